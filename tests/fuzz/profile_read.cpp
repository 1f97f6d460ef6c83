// Any bytes as the profile file: reading never fails, and what it read survives the written form
// unchanged (a save followed by the next run's read gives the same details).
#include <fcntl.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "FuzzTarget.h"

namespace {

void writeWhole(const std::string& path, const void* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, bytes + written, size - written);
        FUZZ_CHECK(n > 0);
        written += static_cast<size_t>(n);
    }
    close(fd);
}

} // namespace

FUZZ_TARGET(profile_read)
{
    const ProfilePaths& paths = fuzzProfilePaths();
    writeWhole(paths.file, data, size);
    Profile first;
    first.read(paths);
    FUZZ_CHECK(first.port >= 1);
    // Lines come from line feeds, so no value read can hold one.
    FUZZ_CHECK(first.host.find('\n') == std::string::npos);
    FUZZ_CHECK(first.user.find('\n') == std::string::npos);
    FUZZ_CHECK(first.domain.find('\n') == std::string::npos);

    std::string text = first.fileText();
    writeWhole(paths.file, text.data(), text.size());
    Profile second;
    second.host = "unchanged?";
    second.read(paths);
    FUZZ_CHECK(second.host == first.host);
    FUZZ_CHECK(second.user == first.user);
    FUZZ_CHECK(second.domain == first.domain);
    FUZZ_CHECK(second.password == first.password);
    FUZZ_CHECK(second.port == first.port);
    return 0;
}
