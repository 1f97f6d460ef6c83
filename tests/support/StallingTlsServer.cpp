#include "StallingTlsServer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "Sandbox.h"
#include "SilentServer.h"

namespace {

// X.224 Connection Confirm in a TPKT, with an RDP negotiation response selecting TLS (protocol 1).
const uint8_t CONNECTION_CONFIRM[] = {
    0x03, 0x00, 0x00, 0x13,                         // TPKT, 19 bytes
    0x0e, 0xd0, 0x00, 0x00, 0x12, 0x34, 0x00,       // X.224 CC
    0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, // RDP_NEG_RSP: TLS
};

// The start of a TPKT that announces 32767 bytes; the rest of it is zeros, sent a byte at a time.
const uint8_t TRICKLE_HEADER[] = {0x03, 0x00, 0x7f, 0xff};

// Waits until fd is readable or the stop pipe is; true for fd.
bool waitReadable(int fd, int stopFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0)
        return false;
    return (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Reads exactly count bytes, giving up when the stop pipe becomes readable.
bool readExactly(int fd, int stopFd, uint8_t* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        if (!waitReadable(fd, stopFd, -1))
            return false;
        ssize_t n = read(fd, bytes + done, count - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A self-signed certificate and its RSA key, made for this run.
bool makeIdentity(SSL_CTX* context)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    bool ok = key != nullptr && certificate != nullptr;
    if (ok) {
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stalling"),
                                   -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        ok = X509_sign(certificate, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(context, certificate) == 1 &&
             SSL_CTX_use_PrivateKey(context, key) == 1;
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace

StallingTlsServer::StallingTlsServer(int port, Stall where, int trickleInterval) : stall(where), trickleMs(trickleInterval)
{
    peer.start(port, [this] { serve(); });
}

StallingTlsServer::~StallingTlsServer()
{
    stop();
}

void StallingTlsServer::serve()
{
    // A client that has gone makes writes fail with EPIPE instead of ending the test process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    int client = peer.acceptFirst();
    if (client < 0)
        return;
    const int stopFd = peer.stopPipe[0];
    // A client that stops half-way through the handshake cannot hold the server for good.
    timeval limit {10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL* tls = nullptr;
    uint8_t header[4];
    uint8_t request[512];
    // The client's connection request: a TPKT header, then the rest of the PDU.
    if (context != nullptr && makeIdentity(context) && readExactly(client, stopFd, header, sizeof header)) {
        size_t length = static_cast<size_t>(header[2]) << 8 | header[3];
        if (length > sizeof header && length - sizeof header <= sizeof request &&
            readExactly(client, stopFd, request, length - sizeof header) &&
            write(client, CONNECTION_CONFIRM, sizeof CONNECTION_CONFIRM) == sizeof CONNECTION_CONFIRM) {
            if (stall == Stall::InHandshake) {
                // The ClientHello arrives and is never answered.
                if (waitReadable(client, stopFd, -1)) {
                    peer.stalled.store(true);
                    peer.waitForStop();
                }
            } else {
                tls = SSL_new(context);
                SSL_set_fd(tls, client);
            }
            if (tls != nullptr && SSL_accept(tls) == 1) {
                peer.stalled.store(true);
                // Stall: nothing, or one byte of a PDU that never ends at each interval.
                for (size_t sent = 0; !waitReadable(stopFd, -1, trickleMs > 0 ? trickleMs : -1); ++sent) {
                    uint8_t byte = sent < sizeof TRICKLE_HEADER ? TRICKLE_HEADER[sent] : 0;
                    if (SSL_write(tls, &byte, 1) != 1)
                        break;
                }
            }
        }
    }
    SSL_free(tls);
    SSL_CTX_free(context);
    close(client);
}
