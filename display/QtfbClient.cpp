#include "QtfbClient.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

[[noreturn]] void failSetup(const std::string& message, int status)
{
    std::fputs(message.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::exit(status);
}

// strtoul in base 10 as the tablet's 32-bit unsigned long gives it, on every machine: leading
// white space and one sign, digits up to the first other character, 0 without digits, a minus
// sign negating modulo 2 to the power 32, and 4294967295 for any number beyond 32 bits (of
// either sign), where a 64-bit strtoul would give its low bits instead.
uint32_t parseKey(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*text - '0');
        if (magnitude > UINT32_MAX)
            return UINT32_MAX;
    }
    uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

} // namespace

unsigned long getIDFromAppload()
{
    const char* value = std::getenv("QTFB_KEY");
    if (value == nullptr) {
        std::fputs("getIDFromAppload(): Application not started via appload!\n", stderr);
        std::fflush(stderr);
        std::abort();
    }
    return parseKey(value);
}

QtfbClient::QtfbClient(uint32_t key, uint8_t format, std::optional<QtfbCustomSize> customSize, bool nonBlocking,
                       const char* socketPath)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd == -1)
        failSetup("Failed to initialize the socket!", -1);

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1)
        failSetup("Failed to connect. " + std::to_string(errno), -2);

    QtfbMessage init = QtfbMessage::zeroed(customSize ? QtfbMessageType::InitCustomSize : QtfbMessageType::Init);
    init.setField(4, static_cast<int32_t>(key));
    init.bytes[8] = format;
    if (format == 0 || (format >= 7 && format <= 9)) {
        width = 1404;
        height = 1872;
    } else if (format >= 1 && format <= 3) {
        width = 1620;
        height = 2160;
    } else if (format >= 4 && format <= 6) {
        width = 954;
        height = 1696;
    }
    if (customSize) {
        width = customSize->width;
        height = customSize->height;
        init.bytes[10] = static_cast<uint8_t>(width);
        init.bytes[11] = static_cast<uint8_t>(width >> 8);
        init.bytes[12] = static_cast<uint8_t>(height);
        init.bytes[13] = static_cast<uint8_t>(height >> 8);
    }
    if (send(fd, init.bytes, sizeof init.bytes, 0) == -1)
        failSetup("Failed to send init message!", -3);

    // The answer buffer starts zeroed so that a short answer cannot leave stale bytes behind.
    QtfbMessage answer = QtfbMessage::zeroed(QtfbMessageType::Init);
    ssize_t received = recv(fd, answer.bytes, sizeof answer.bytes, 0);
    if (received <= 0)
        failSetup("Failed to recv init message!", -4);
    // shmId and shmSize end at byte 12; anything shorter names no framebuffer.
    if (received < 12)
        failSetup("Init answer too short!", -9);

    if (nonBlocking) {
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1)
            failSetup("Failed to get socket status!", -7);
        if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
            failSetup("Failed to set socket nonblock!", -8);
    }

    char shmName[32];
    std::snprintf(shmName, sizeof shmName, "/qtfb_%d", answer.shmId());
    int memFd = shm_open(shmName, O_RDWR, 0);
    if (memFd == -1)
        failSetup("Failed to get shm!", -5);

    // Everything draws into a full 1404 x 1872 framebuffer and the start-up fill covers the
    // announced size: both must lie inside the object, or a write would leave the mapping.
    size_t announced = answer.shmSize();
    struct stat info {};
    if (fstat(memFd, &info) == -1)
        failSetup("Failed to get shm!", -5);
    if (announced < FRAMEBUFFER_BYTES || static_cast<size_t>(info.st_size) < announced)
        failSetup("Shared memory too small!", -10);

    void* mapped = mmap(nullptr, announced, PROT_READ | PROT_WRITE, MAP_SHARED, memFd, 0);
    if (mapped == MAP_FAILED)
        failSetup("Failed to mmap() shm!", -6);

    framebuffer = static_cast<uint16_t*>(mapped);
    shmFd = memFd;
    shmSize = announced;
    socketFd = fd;
}

QtfbClient::~QtfbClient()
{
    munmap(framebuffer, shmSize);
    QtfbMessage terminate = QtfbMessage::zeroed(QtfbMessageType::Terminate);
    send(socketFd, terminate.bytes, sizeof terminate.bytes, 0);
    close(socketFd);
}

void QtfbClient::sendMessage(const QtfbMessage& message)
{
    send(socketFd, message.bytes, sizeof message.bytes, 0);
}

void QtfbClient::sendFullUpdate()
{
    sendMessage(QtfbMessage::zeroed(QtfbMessageType::Update));
}

void QtfbClient::sendPartialUpdate(int x, int y, int w, int h)
{
    QtfbMessage update = QtfbMessage::zeroed(QtfbMessageType::Update);
    update.setField(4, 1);
    update.setField(8, x);
    update.setField(12, y);
    update.setField(16, w);
    update.setField(20, h);
    sendMessage(update);
}

void QtfbClient::setRefreshMode(int mode)
{
    refreshMode = mode;
    QtfbMessage message = QtfbMessage::zeroed(QtfbMessageType::SetRefreshMode);
    message.setField(4, mode);
    sendMessage(message);
}

void QtfbClient::sendCompleteRefresh()
{
    sendMessage(QtfbMessage::zeroed(QtfbMessageType::CompleteRefresh));
}

bool QtfbClient::pollMessage(QtfbMessage& out)
{
    return recv(socketFd, out.bytes, sizeof out.bytes, 0) > 0;
}
