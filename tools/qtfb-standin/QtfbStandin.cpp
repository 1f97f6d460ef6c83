#include "QtfbStandin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    // fail() reads errno when it throws, so callers that clean up first save errno and restore it
    // to report the original failure.
    throw std::system_error(errno, std::generic_category(), "qtfb stand-in: " + what);
}

std::string shmNameFor(int32_t id)
{
    return "/qtfb_" + std::to_string(id);
}

bool shmExists(const std::string& name)
{
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd == -1)
        return errno != ENOENT;
    close(fd);
    return false;
}

// Unique ids for stand-ins created without one: the pid keeps processes apart, the counter
// keeps the instances of one process apart.
std::atomic<int32_t> idCounter { 0 };

int32_t nextUniqueId()
{
    // For pid 1234 with the counter at 0 this gives 1234 * 256 + 1 = 315905; the largest value is
    // 3999999 * 256 + 256 = 1024000000, which is within int32_t, and the + 1 keeps the id from
    // being 0.
    return static_cast<int32_t>(getpid() % 4000000) * 256 + (idCounter++ % 256) + 1;
}

// Each poll waits at most this long, so the serve thread notices stopping within about 20 ms.
constexpr int POLL_MS = 20;

} // namespace

QtfbStandin::QtfbStandin(QtfbStandinOptions opts)
    : options(std::move(opts))
{
    // Choose the id and create the object before listening, so a client never meets a half-made server.
    for (int attempt = 0;; ++attempt) {
        id = options.shmId != 0 ? options.shmId : nextUniqueId();
        shmName = shmNameFor(id);
        if (!options.createShm) {
            if (options.shmId != 0 || !shmExists(shmName))
                break;
        } else {
            if (options.shmId != 0)
                shm_unlink(shmName.c_str());  // a stale object left by a killed run
            int fd = shm_open(shmName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
            if (fd != -1) {
                if (ftruncate(fd, static_cast<off_t>(options.shmObjectSize)) == -1) {
                    int saved = errno;
                    close(fd);
                    shm_unlink(shmName.c_str());
                    errno = saved;
                    fail("ftruncate " + shmName);
                }
                // An object of size 0 stays unmapped, so framebuffer() returns null and pixel()
                // returns 0.
                if (options.shmObjectSize > 0) {
                    void* address = mmap(nullptr, options.shmObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (address == MAP_FAILED) {
                        int saved = errno;
                        close(fd);
                        shm_unlink(shmName.c_str());
                        errno = saved;
                        fail("mmap " + shmName);
                    }
                    mapped = static_cast<uint16_t*>(address);
                    // Black, so that the program's own white fill shows.
                    std::memset(mapped, 0, options.shmObjectSize);
                }
                close(fd);
                break;
            }
            if (errno != EEXIST || options.shmId != 0)
                fail("shm_open " + shmName);
        }
        // The check comes after each failed try, so up to 1002 ids are tried before giving up.
        if (attempt > 1000) {
            errno = EEXIST;
            fail("no free shared-memory id");
        }
    }

    // A constructor that throws never runs the destructor, so later failures must release the
    // mapping and the object themselves.
    auto undoShm = [this] {
        if (mapped)
            munmap(mapped, options.shmObjectSize);
        mapped = nullptr;
        if (options.createShm)
            shm_unlink(shmName.c_str());
    };

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path has to hold the path and its terminating NUL, hence >= rather than >.
    if (options.socketPath.empty() || options.socketPath.size() >= sizeof address.sun_path) {
        undoShm();
        errno = ENAMETOOLONG;
        fail("socket path " + options.socketPath);
    }
    std::memcpy(address.sun_path, options.socketPath.c_str(), options.socketPath.size() + 1);
    listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd == -1) {
        undoShm();
        fail("socket");
    }
    // A socket file left from an earlier run would make bind fail with EADDRINUSE.
    unlink(options.socketPath.c_str());
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 || listen(listenFd, 4) == -1) {
        int saved = errno;
        close(listenFd);
        undoShm();
        errno = saved;
        fail("listen on " + options.socketPath);
    }
    // The thread starts last, so serve() only ever sees fully set-up members.
    thread = std::thread([this] { serve(); });
}

QtfbStandin::~QtfbStandin()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    // The thread has already been joined, so no poll can still be using clientFd when it is
    // closed.
    if (clientFd != -1)
        close(clientFd);
    close(listenFd);
    unlink(options.socketPath.c_str());
    if (mapped)
        munmap(mapped, options.shmObjectSize);
    if (options.createShm)
        shm_unlink(shmName.c_str());
}

int32_t QtfbStandin::shmId() const
{
    return id;
}

const std::string& QtfbStandin::socketPath() const
{
    return options.socketPath;
}

// With no client the loop waits to accept one, otherwise it reads; a new client is only accepted
// after dropClient has reset clientFd to -1.
void QtfbStandin::serve()
{
    while (!stopping) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fd = clientFd;
        }
        if (fd == -1)
            acceptClient();
        else
            readClient();
    }
}

void QtfbStandin::acceptClient()
{
    pollfd p { listenFd, POLLIN, 0 };
    // A timeout returns to serve() so that stopping is checked again.
    if (poll(&p, 1, POLL_MS) <= 0 || !(p.revents & POLLIN))
        return;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    clientFd = fd;
    // Per-connection state starts afresh, including the discarded records of the previous client.
    answered = false;
    closedByClient = false;
    closing = false;
    received.clear();
    changed.notify_all();
}

// Reads every pending datagram of the client; the first one is answered as the Init.
void QtfbStandin::readClient()
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex);
        fd = clientFd;
    }
    pollfd p { fd, POLLIN, 0 };
    if (poll(&p, 1, POLL_MS) <= 0)
        return;
    while (!stopping) {
        ReceivedRecord record {};
        // MSG_TRUNC makes recv report the datagram's full length even when it is longer than 24.
        ssize_t n = recv(fd, record.bytes.data(), record.bytes.size(), MSG_DONTWAIT | MSG_TRUNC);
        // EAGAIN means everything pending has been drained, so control returns to serve().
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n == -1) {
            // Any other receive error is treated as the client hanging up.
            dropClient(true);
            return;
        }
        if (n == 0) {
            // Both an empty datagram and the end of the connection read as 0 bytes; only the end hangs up.
            pollfd q { fd, POLLIN, 0 };
            if (poll(&q, 1, 0) > 0 && (q.revents & (POLLHUP | POLLERR))) {
                dropClient(true);
                return;
            }
        }
        // recv with MSG_TRUNC copies at most 24 bytes, so length can exceed bytes.size(); an empty
        // datagram is kept as a record of length 0.
        record.length = static_cast<size_t>(n);
        size_t index;
        bool first;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = !answered && received.empty();
            received.push_back(record);
            index = received.size() - 1;
            // The first record is announced once it has been answered, so that waiters may send input at once.
            if (!first)
                changed.notify_all();
        }
        if (options.onRecord)
            options.onRecord(record, index);
        if (first && !answerInit())
            return;
    }
}

// Answers the client's first record; false when the connection was closed instead.
bool QtfbStandin::answerInit()
{
    if (options.answerLength <= 0) {
        dropClient(false);
        return false;
    }
    QtfbMessage answer = QtfbMessage::zeroed(QtfbMessageType::Init);
    answer.setField(4, id);
    answer.setField(8, static_cast<int32_t>(options.announcedSize));
    // For example, an answerLength of 8 sends only the type and id, and values above 24 are cut to
    // the record's size.
    size_t length = std::min<size_t>(static_cast<size_t>(options.answerLength), sizeof answer.bytes);
    std::lock_guard<std::mutex> lock(mutex);
    if (clientFd == -1)
        return false;
    // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE; the result of the send
    // is not checked.
    send(clientFd, answer.bytes, length, MSG_NOSIGNAL);
    answered = true;
    ++answeredCount;
    changed.notify_all();
    return true;
}

// Closes the connection; byClient tells whether the client ended it.
void QtfbStandin::dropClient(bool byClient)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (clientFd == -1)
        return;
    close(clientFd);
    clientFd = -1;
    if (byClient && !closing)
        closedByClient = true;
    closing = false;
    changed.notify_all();
}

std::vector<ReceivedRecord> QtfbStandin::records() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

bool QtfbStandin::waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A negative timeout is treated as 0, and the predicate form returns its final value, true
    // only if the condition held before the deadline.
    return changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), pred);
}

bool QtfbStandin::waitForClient(int timeoutMs)
{
    return waitFor([this] { return answeredCount > 0; }, timeoutMs);
}

bool QtfbStandin::waitForRecords(size_t count, int timeoutMs)
{
    return waitFor([this, count] { return received.size() >= count; }, timeoutMs);
}

bool QtfbStandin::waitUntil(const std::function<bool(const std::vector<ReceivedRecord>&)>& pred, int timeoutMs)
{
    // pred runs with the non-recursive mutex held, so it must not call records() or any other
    // locking member.
    return waitFor([this, &pred] { return pred(received); }, timeoutMs);
}

bool QtfbStandin::clientClosed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return closedByClient;
}

bool QtfbStandin::waitForClientClosed(int timeoutMs)
{
    return waitFor([this] { return closedByClient; }, timeoutMs);
}

size_t QtfbStandin::clientsAnswered() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return answeredCount;
}

void QtfbStandin::sendInput(QtfbInputKind kind, int32_t touchIdOrZero, int32_t xOrKeyCode, int32_t y)
{
    QtfbMessage message = QtfbMessage::zeroed(QtfbMessageType::Input);
    message.setField(4, static_cast<int32_t>(kind));
    message.setField(8, touchIdOrZero);
    message.setField(12, xOrKeyCode);
    message.setField(16, y);
    sendRaw(message.bytes, sizeof message.bytes);
}

void QtfbStandin::sendRaw(const void* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Input sent before the answer, after a close or while closing is dropped, not queued.
    if (clientFd == -1 || !answered || closing)
        return;
    // MSG_DONTWAIT means a full socket buffer drops the datagram instead of blocking the caller.
    send(clientFd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void QtfbStandin::closeClient()
{
    // The server thread may be polling the descriptor, so only shut it down here: the client sees
    // the end at once, and the thread closes the descriptor when it wakes.
    std::lock_guard<std::mutex> lock(mutex);
    if (clientFd == -1 || closing)
        return;
    shutdown(clientFd, SHUT_RDWR);
    closing = true;
}

const uint16_t* QtfbStandin::framebuffer() const
{
    return mapped;
}

uint16_t QtfbStandin::pixel(int x, int y) const
{
    if (!mapped || x < 0 || y < 0 || x >= STANDIN_WIDTH || y >= STANDIN_HEIGHT)
        return 0;
    size_t index = size_t(y) * STANDIN_WIDTH + size_t(x);
    // This also guards objects smaller than a screen: with shmObjectSize 1000 only indices 0 to
    // 499 are inside it, so pixel(0, 1) at index 1404 returns 0.
    if ((index + 1) * 2 > options.shmObjectSize)
        return 0;
    return mapped[index];
}
