#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A TCP socket listening on 127.0.0.1:port (address reuse on), or -1.
inline int listenOnLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP socket connected to 127.0.0.1:port, or -1.
inline int connectToLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Accepts every connection waiting in a listener's queue, without waiting, and hands each to
// take. A connection the client made and closed again still waits there, so after the client
// has gone this finds every connection it ever made that was not served.
template <typename Take> void acceptPending(int listener, Take take)
{
    pollfd ready {listener, POLLIN, 0};
    while (listener >= 0 && poll(&ready, 1, 0) == 1) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            break;
        take(client);
    }
}

// A TCP listener on loopback that accepts and never says anything: a connection attempt to it is
// seen here and then blocks until the listener goes away.
struct SilentServer {
    int fd = -1;
    std::vector<int> accepted;

    explicit SilentServer(int port) : fd(listenOnLoopback(port)) {}
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() { stop(); }

    // Waits for the client's connection, so that its attempt is known to be under way.
    bool waitForAttempt(int timeoutMs)
    {
        pollfd ready {fd, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1)
            return false;
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            accepted.push_back(client);
        return client >= 0;
    }

    // Every connection the client has made so far, including those still in the queue.
    int connections()
    {
        acceptPending(fd, [this](int client) { accepted.push_back(client); });
        return static_cast<int>(accepted.size());
    }

    // What the client has sent on its connection since the last call: reads until the client
    // closes it (then `closed` is set) or nothing more comes within timeoutMs.
    std::vector<unsigned char> received(int timeoutMs, bool* closed = nullptr)
    {
        std::vector<unsigned char> bytes;
        if (closed)
            *closed = false;
        if (accepted.empty())
            return bytes;
        pollfd ready {accepted.back(), POLLIN, 0};
        while (poll(&ready, 1, timeoutMs) == 1) {
            unsigned char chunk[4096];
            ssize_t count = read(ready.fd, chunk, sizeof chunk);
            if (count <= 0) {
                if (closed)
                    *closed = count == 0;
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + count);
        }
        return bytes;
    }

    // Closes every accepted connection and the listener: a blocked attempt then fails.
    void stop()
    {
        for (int client : accepted)
            close(client);
        accepted.clear();
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};
