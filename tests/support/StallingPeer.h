#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Sandbox.h"
#include "SilentServer.h"

// What the stalling test peers share: a listener on loopback, one thread that serves the first
// connection until it is stopped through a pipe, and the count of the connections clients made.
struct StallingPeer {
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::atomic<bool> stalled {false};
    std::atomic<int> served {0};
    int unserved = 0;
    std::thread thread;

    StallingPeer() = default;
    StallingPeer(const StallingPeer&) = delete;
    StallingPeer& operator=(const StallingPeer&) = delete;
    ~StallingPeer() { stop(); }

    template <typename Serve> void start(int port, Serve serve)
    {
        listener = listenOnLoopback(port);
        if (pipe2(stopPipe, O_CLOEXEC) != 0)
            stopPipe[0] = stopPipe[1] = -1;
        thread = std::thread(serve);
    }

    // On the serving thread: the first connection, or -1 when the peer is stopped first.
    int acceptFirst()
    {
        pollfd waiting[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(waiting, 2, -1) <= 0 || (waiting[1].revents & POLLIN) != 0)
            return -1;
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            served.store(1);
        return client;
    }

    // On the serving thread: waits until the peer is stopped.
    void waitForStop()
    {
        pollfd stopOnly {stopPipe[0], POLLIN, 0};
        while (poll(&stopOnly, 1, -1) < 0) {
        }
    }

    bool waitForStall(int timeoutMs)
    {
        return waitFor([this] { return stalled.load(); }, timeoutMs);
    }

    // Every connection clients have made so far, the served one included; call it once the
    // client has gone. The serving thread no longer touches the listener once it has accepted.
    int connections()
    {
        if (served.load() > 0)
            acceptPending(listener, [this](int client) {
                close(client);
                ++unserved;
            });
        return served.load() + unserved;
    }

    // Ends the serving thread, its connection and the listener.
    void stop()
    {
        if (thread.joinable()) {
            char byte = 0;
            (void)!write(stopPipe[1], &byte, 1);
            thread.join();
        }
        for (int* fd : {&listener, &stopPipe[0], &stopPipe[1]}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }
};
