// Command-line options applied on top of the profile, and the connect request they make.
#include <gtest/gtest.h>

#include "FakeSession.h"

namespace {

struct Parsed {
    bool connect;
    Profile profile;
};

// args is taken by value, so the char pointers stay valid through the call; argv carries the
// program name and a trailing null, and argc counts neither the null nor anything past it.
Parsed parse(TestDisplay& display, std::vector<std::string> args, Profile start = Profile())
{
    std::vector<char*> argv;
    std::string program = "lumivane";
    argv.push_back(program.data());
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The profile is reset to start before each parse, so one case's values cannot carry into the
    // next.
    display.app->profile = start;
    bool connect = display.app->parseCommandLine(static_cast<int>(args.size()) + 1, argv.data());
    return {connect, display.app->profile};
}

} // namespace

TEST(CommandLine, OptionsAndConnectRequest)
{
    TestDisplay display;
    // The table expects that a bare --host asks for no connection, that any option's value is
    // taken verbatim even when it looks like an option, that ports 0 and -7 become 1 while 65536
    // stays and 80x reads as 80, that the last of repeated options wins, and that stray words and
    // --host=h forms are ignored.
    struct Case {
        std::vector<std::string> args;
        bool connect;
        std::string host;
        std::string user;
        std::string password;
        int32_t port;
    } cases[] = {
        {{}, false, "", "", "", 3389},
        {{"--connect"}, true, "", "", "", 3389},
        {{"--host", "h", "--user", "u", "--port", "3390", "--password-hex", "4142"}, true, "h", "u", "AB", 3390},
        {{"--host"}, false, "", "", "", 3389},
        {{"--host", "--connect"}, true, "--connect", "", "", 3389},
        {{"--host=h", "-host", "x", "HOST", "y"}, false, "", "", "", 3389},
        {{"--password-hex", "zz"}, true, "", "", "", 3389},
        {{"--port", "0"}, true, "", "", "", 1},
        {{"--port", "-7"}, true, "", "", "", 1},
        {{"--port", "65536"}, true, "", "", "", 65536},
        {{"--port", "80x"}, true, "", "", "", 80},
        {{"--host", "a", "--host", "b"}, true, "b", "", "", 3389},
        {{"--host", ""}, true, "", "", "", 3389},
        {{"stray", "--user", "u", "--port"}, true, "", "u", "", 3389},
    };
    for (const Case& c : cases) {
        Parsed parsed = parse(display, c.args);
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        EXPECT_EQ(parsed.connect, c.connect) << joined;
        EXPECT_EQ(parsed.profile.host, c.host) << joined;
        EXPECT_EQ(parsed.profile.user, c.user) << joined;
        EXPECT_EQ(parsed.profile.password, c.password) << joined;
        EXPECT_EQ(parsed.profile.port, c.port) << joined;
    }
}

TEST(CommandLine, OverridesProfileValuesAndInvalidHexKeepsThePassword)
{
    TestDisplay display;
    Profile start;
    start.host = "fromfile";
    start.user = "fileuser";
    start.password = "old";
    // The hex value "4" has an odd length, so the password keeps its profile value while the
    // connection is still requested and the user from the profile stays.
    Parsed parsed = parse(display, {"--host", "fromargs", "--password-hex", "4"}, start);
    EXPECT_TRUE(parsed.connect);
    EXPECT_EQ(parsed.profile.host, "fromargs");
    EXPECT_EQ(parsed.profile.user, "fileuser");
    EXPECT_EQ(parsed.profile.password, "old");
}
