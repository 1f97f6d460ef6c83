#include "StallingProxy.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Sandbox.h"
#include "SilentServer.h"

namespace {

bool writeAll(int fd, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Follows the client's side of an RDP connection with TLS security record by record: the X.224
// connection request in its TPKT, then TLS records (type, version, 16-bit length). The first NLA
// message is the first application-data record (type 23) that is not the one right after the
// client's ChangeCipherSpec (type 20): that one is the client's Finished, sent as application
// data under TLS 1.3 and as a handshake record under TLS 1.2.
struct ClientStream {
    std::vector<uint8_t> pending;
    bool tpktDone = false;
    int recordsSinceChangeCipherSpec = -1;

    // Takes the next bytes; returns how many of them end with the first NLA message, or 0 when
    // it has not ended in them.
    size_t take(const uint8_t* bytes, size_t count)
    {
        size_t before = pending.size();
        pending.insert(pending.end(), bytes, bytes + count);
        size_t at = 0;
        for (;;) {
            size_t header = tpktDone ? 5 : 4;
            if (pending.size() - at < header)
                break;
            size_t length = tpktDone ? header + (pending[at + 3] << 8 | pending[at + 4]) : (pending[at + 2] << 8 | pending[at + 3]);
            if (pending.size() - at < length)
                break;
            bool nla = false;
            if (!tpktDone) {
                tpktDone = true;
            } else {
                uint8_t type = pending[at];
                if (recordsSinceChangeCipherSpec >= 0)
                    ++recordsSinceChangeCipherSpec;
                if (type == 20)
                    recordsSinceChangeCipherSpec = 0;
                nla = type == 23 && recordsSinceChangeCipherSpec > 1;
            }
            at += length;
            if (nla)
                return at - before;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
        return 0;
    }
};

} // namespace

StallingProxy::StallingProxy(int port, int targetPort) : serverPort(targetPort)
{
    peer.start(port, [this] { relay(); });
}

StallingProxy::~StallingProxy()
{
    stop();
}

void StallingProxy::relay()
{
    int client = peer.acceptFirst();
    if (client < 0)
        return;
    int server = connectToLoopback(serverPort);
    ClientStream stream;
    uint8_t chunk[16384];
    while (server >= 0 && !peer.stalled.load()) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {peer.stopPipe[0], POLLIN, 0}};
        if (poll(fds, 3, -1) <= 0 || (fds[2].revents & POLLIN) != 0)
            break;
        if (fds[0].revents != 0) {
            ssize_t n = read(client, chunk, sizeof chunk);
            if (n <= 0)
                break;
            // Passes on the bytes up to the end of the first NLA message and nothing after it.
            size_t end = stream.take(chunk, static_cast<size_t>(n));
            if (!writeAll(server, chunk, end != 0 ? end : static_cast<size_t>(n)))
                break;
            if (end != 0)
                peer.stalled.store(true);
        } else if (fds[1].revents != 0) {
            ssize_t n = read(server, chunk, sizeof chunk);
            if (n <= 0 || !writeAll(client, chunk, static_cast<size_t>(n)))
                break;
        }
    }
    // Stalled (or broken): both connections stay open until the relay is stopped.
    peer.waitForStop();
    close(client);
    if (server >= 0)
        close(server);
}
