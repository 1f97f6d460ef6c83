#pragma once

#include "StallingPeer.h"

// A TCP relay on loopback in front of a real RDP server that stalls the client's attempt during
// authentication: it passes both directions through until the client has sent its first NLA
// message (the first TLS application-data record after the handshake), and from then on passes
// nothing either way, holding both connections open. The client then waits for the server's NLA
// challenge for good. The first connection is relayed; later ones are only counted.
struct StallingProxy {
    StallingProxy(int port, int serverPort);
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;
    ~StallingProxy();

    // Waits until the relay has stalled the attempt.
    bool waitForStall(int timeoutMs) { return peer.waitForStall(timeoutMs); }
    // Every connection clients have made so far; call it once the client has gone.
    int connections() { return peer.connections(); }
    void stop() { peer.stop(); }

private:
    void relay();

    int serverPort;
    StallingPeer peer;
};
