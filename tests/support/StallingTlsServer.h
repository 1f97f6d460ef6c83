#pragma once

#include <atomic>
#include <thread>

// An RDP server on loopback that stalls once TLS is up: it answers the client's X.224 connection
// request with TLS as the security protocol, completes the TLS handshake with a fresh self-signed
// certificate, and then never sends the MCS answer the client waits for. With a trickle interval it
// sends one byte of a never-ending PDU at that interval instead of nothing, so the client's reads
// keep succeeding. One connection is served.
struct StallingTlsServer {
    explicit StallingTlsServer(int port, int trickleMs = 0);
    StallingTlsServer(const StallingTlsServer&) = delete;
    StallingTlsServer& operator=(const StallingTlsServer&) = delete;
    ~StallingTlsServer();

    // Waits until a client has completed the TLS handshake.
    bool waitForHandshake(int timeoutMs);
    // Ends the connection and the listener.
    void stop();

private:
    void serve();

    int listener = -1;
    int stopPipe[2] = {-1, -1};
    int trickleMs;
    std::atomic<bool> handshakeDone {false};
    std::thread thread;
};
