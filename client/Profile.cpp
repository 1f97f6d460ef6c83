#include "AppState.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int hexNibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hexEncode(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// A line feed cannot be stored in the one-line-per-key format: the value is cut at it,
// so that it can never add or shadow a line of the file.
std::string lineValue(const std::string& value)
{
    return value.substr(0, value.find('\n'));
}

bool makeFolder(const std::string& path)
{
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

void hexDecode(const std::string& hex, std::string& out)
{
    if (hex.size() % 2 != 0)
        return;
    std::string decoded;
    decoded.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hexNibble(hex[i]);
        int low = hexNibble(hex[i + 1]);
        if (high < 0 || low < 0)
            return;
        decoded += static_cast<char>(high << 4 | low);
    }
    out.swap(decoded);
}

int32_t parsePort(const std::string& text)
{
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    return value < 1 ? 1 : static_cast<int32_t>(value);
}

std::string Profile::fileText() const
{
    return "host=" + lineValue(host) + "\n" + "user=" + lineValue(user) + "\n" + "domain=" + lineValue(domain) +
           "\n" + "port=" + std::to_string(port) + "\n" + "password_hex=" + hexEncode(password) + "\n";
}

void Profile::save(const ProfilePaths& paths) const
{
    if (!makeFolder(paths.configDir) || !makeFolder(paths.appDir))
        return;
    chmod(paths.appDir.c_str(), 0700);

    int fd = open(paths.tempFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // A temporary file left by an interrupted earlier run may carry other modes.
    fchmod(fd, 0600);

    std::string text = fileText();
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            close(fd);
            unlink(paths.tempFile.c_str());
            return;
        }
        written += static_cast<size_t>(n);
    }
    int synced = fsync(fd);
    int closed = close(fd);
    if (synced != 0 || closed < 0 || rename(paths.tempFile.c_str(), paths.file.c_str()) != 0) {
        unlink(paths.tempFile.c_str());
        return;
    }
    chmod(paths.file.c_str(), 0600);
}

void Profile::read(const ProfilePaths& paths)
{
    std::ifstream in(paths.file);
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "host")
            host = value;
        else if (key == "user")
            user = value;
        else if (key == "domain")
            domain = value;
        else if (key == "port")
            port = parsePort(value);
        else if (key == "password_hex")
            hexDecode(value, password);
    }
}

void AppState::readProfile(const ProfilePaths& paths)
{
    profile.read(paths);
}

bool AppState::parseCommandLine(int argc, char** argv)
{
    bool connectRequest = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--connect") {
            connectRequest = true;
            continue;
        }
        bool valueOption = argument == "--host" || argument == "--user" || argument == "--password-hex" ||
                           argument == "--port";
        if (!valueOption)
            continue;
        if (i + 1 >= argc)
            break;
        std::string value = argv[++i];
        if (argument == "--host")
            profile.host = value;
        else if (argument == "--user")
            profile.user = value;
        else if (argument == "--password-hex")
            hexDecode(value, profile.password);
        else
            profile.port = parsePort(value);
        connectRequest = true;
    }
    return connectRequest;
}

void AppState::chooseFirstScreen(bool connectRequest, const ProfilePaths& paths)
{
    if (connectRequest || (!profile.host.empty() && !profile.user.empty())) {
        profile.save(paths);
        screenState = ScreenState::Connecting;
        showConnectingScreen();
    } else {
        showMessageScreen("OPEN ORBISTELL AND CHOOSE RDP");
    }
}
