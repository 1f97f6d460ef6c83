// Any argument vector (the input split at zero bytes; the first piece is the program name): the
// command line never fails, and each value option takes the next argument whole, whatever it holds.
#include <vector>

#include "FuzzSupport.h"
#include "FuzzTarget.h"

FUZZ_TARGET(command_line)
{
    std::vector<std::string> arguments(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    AppState& app = fuzzApp();
    app.profile = Profile();
    app.profile.password = "before";
    bool connect = app.parseCommandLine(static_cast<int>(arguments.size()), argv.data());

    // The expected outcome, option by option from the left.
    Profile expected;
    expected.password = "before";
    bool expectedConnect = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--connect") {
            expectedConnect = true;
            continue;
        }
        if (a != "--host" && a != "--user" && a != "--password-hex" && a != "--port")
            continue;
        if (i + 1 >= arguments.size())
            break;
        const std::string& value = arguments[++i];
        expectedConnect = true;
        if (a == "--host")
            expected.host = value;
        else if (a == "--user")
            expected.user = value;
        else if (a == "--password-hex")
            hexDecode(value, expected.password);
        else
            expected.port = parsePort(value);
    }
    FUZZ_CHECK(connect == expectedConnect);
    FUZZ_CHECK(app.profile.host == expected.host);
    FUZZ_CHECK(app.profile.user == expected.user);
    FUZZ_CHECK(app.profile.domain.empty());
    FUZZ_CHECK(app.profile.password == expected.password);
    FUZZ_CHECK(app.profile.port == expected.port && app.profile.port >= 1);
    return 0;
}
