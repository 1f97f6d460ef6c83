#pragma once

#include "StallingPeer.h"

// An RDP server on loopback that answers the client's X.224 connection request with TLS as the
// security protocol and then stalls: either inside the TLS handshake (the client's ClientHello is
// never answered), or once TLS is up, with a fresh self-signed certificate, never sending the MCS
// answer the client waits for. With a trickle interval it sends, once TLS is up, one byte of a
// never-ending PDU at that interval instead of nothing, so the client's reads keep succeeding.
// One connection is served; later ones are only counted.
struct StallingTlsServer {
    enum class Stall { InHandshake, AfterHandshake };

    StallingTlsServer(int port, Stall stall, int trickleMs = 0);
    StallingTlsServer(const StallingTlsServer&) = delete;
    StallingTlsServer& operator=(const StallingTlsServer&) = delete;
    ~StallingTlsServer();

    // Waits until a client's attempt has reached the stall: its ClientHello has arrived, or the
    // TLS handshake is complete.
    bool waitForStall(int timeoutMs) { return peer.waitForStall(timeoutMs); }
    // Every connection clients have made so far; call it once the client has gone.
    int connections() { return peer.connections(); }
    // Ends the connection and the listener.
    void stop() { peer.stop(); }

private:
    void serve();

    Stall stall;
    int trickleMs;
    StallingPeer peer;
};
