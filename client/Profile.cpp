#include "AppState.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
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

std::string leafName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// fchmod refuses an O_PATH descriptor; chmod of its /proc/self/fd name reaches the folder the
// descriptor holds, which is no link (the open refused one), and follows nothing else. Without
// /proc, a readable descriptor of "." in the folder does the same, for a folder that can be read.
void setFolderMode(int folder, mode_t mode)
{
    std::string name = "/proc/self/fd/" + std::to_string(folder);
    if (chmod(name.c_str(), mode) == 0)
        return;
    int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        return;
    fchmod(readable, mode);
    close(readable);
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

namespace {

// One line of the profile file: "key=value", unknown keys and lines without "=" ignored.
void readLine(Profile& profile, const std::string& line)
{
    size_t equals = line.find('=');
    if (equals == std::string::npos)
        return;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "host")
        profile.host = value;
    else if (key == "user")
        profile.user = value;
    else if (key == "domain")
        profile.domain = value;
    else if (key == "port")
        profile.port = parsePort(value);
    else if (key == "password_hex")
        hexDecode(value, profile.password);
}

} // namespace

std::string Profile::fileText() const
{
    return "host=" + lineValue(host) + "\n" + "user=" + lineValue(user) + "\n" + "domain=" + lineValue(domain) +
           "\n" + "port=" + std::to_string(port) + "\n" + "password_hex=" + hexEncode(password) + "\n";
}

void Profile::save(const ProfilePaths& paths) const
{
    if (!makeFolder(paths.configDir) || !makeFolder(paths.appDir))
        return;
    // Everything below works through a descriptor of the folder itself: a link in its place is
    // refused, so nothing is moded or written through it. O_PATH needs no read permission on the
    // folder, only search permission on its parent, so a folder left at 0300, 0100 or 0000 is
    // still reached and set to 0700.
    int folder = open(paths.appDir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    // O_DIRECTORY already refuses a link; the type check keeps the chmod below aimed at a folder
    // whatever the kernel makes of O_PATH with O_NOFOLLOW.
    struct stat info {};
    if (fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
        close(folder);
        return;
    }
    // Before anything is made in it, so that an unwritable folder becomes writable first.
    setFolderMode(folder, 0700);
    std::string tempName = leafName(paths.tempFile);
    std::string fileName = leafName(paths.file);

    // The temporary file is always a new one of this run: whatever a stale name holds (a file,
    // a link, a FIFO) is removed, never opened or followed.
    unlinkat(folder, tempName.c_str(), 0);
    int fd = openat(folder, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        close(folder);
        return;
    }
    // The creation mode passed through the umask.
    fchmod(fd, 0600);

    std::string text = fileText();
    size_t written = 0;
    bool ok = true;
    while (ok && written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        ok = n > 0;
        if (ok)
            written += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    // The rename replaces whatever is at the profile's name (a link included) with the new file.
    if (!ok || renameat(folder, tempName.c_str(), folder, fileName.c_str()) != 0)
        unlinkat(folder, tempName.c_str(), 0);
    close(folder);
}

void Profile::read(const ProfilePaths& paths)
{
    // Only a regular file is a profile (a link to one counts); O_NONBLOCK keeps the open of a
    // FIFO from waiting for a writer, and the type check keeps devices and FIFOs from being read.
    int fd = open(paths.file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }
    std::string pending;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Only the new bytes can hold a line feed: what is pending holds none.
        size_t searchFrom = pending.size();
        pending.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', searchFrom)) != std::string::npos; start = searchFrom = end + 1)
            readLine(*this, pending.substr(start, end - start));
        pending.erase(0, start);
    }
    close(fd);
    // A last line without a line feed counts as well.
    readLine(*this, pending);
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
