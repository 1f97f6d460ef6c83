#include "RdpServer.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool portAccepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

bool waitForPort(int port, int timeoutMs)
{
    long long deadline = monotonicMs() + timeoutMs;
    while (monotonicMs() < deadline) {
        if (portAccepts(port))
            return true;
        sleepMs(20);
    }
    return false;
}

bool RdpServer::startX(std::string& reason)
{
    // Xvfb now and then fails to compile its keymap when many start at once; a new start succeeds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        xvfb = spawnProcess({"Xvfb", display, "-screen", "0",
                             std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                             "-noreset"});
        long long deadline = monotonicMs() + 10000;
        while (monotonicMs() < deadline) {
            if (xvfb.wait(0)) {
                reason = "Xvfb exited: " + xvfb.err();
                break;
            }
            if (runX({"xdpyinfo"}, nullptr, 5000) == 0)
                return true;
            sleepMs(30);
        }
        if (xvfb.running()) {
            reason = "Xvfb did not answer";
            xvfb.kill();
        }
    }
    return false;
}

bool RdpServer::startServer(std::string& reason)
{
    std::string samPath = "/tmp/rdp-users.sam";
    ChildProcess hash = spawnProcess({"winpr-hash3", "-u", user, "-p", password, "-f", "sam"});
    if (!hash.wait(10000) || hash.exitCode() != 0) {
        hash.kill();
        reason = "winpr-hash3 failed";
        return false;
    }
    if (!writeFile(samPath, hash.out(), 0600)) {
        reason = "cannot write the SAM file";
        return false;
    }
    shadow = spawnProcess({"freerdp-shadow-cli3", "/bind-address:127.0.0.1", "/port:" + std::to_string(port),
                           "/sam-file:" + samPath},
                          {"DISPLAY=" + display, "WLOG_LEVEL=ERROR"});
    long long deadline = monotonicMs() + 15000;
    while (monotonicMs() < deadline) {
        if (shadow.wait(0)) {
            reason = "shadow server exited: " + shadow.err();
            return false;
        }
        if (portAccepts(port))
            return true;
        sleepMs(20);
    }
    reason = "shadow server did not listen";
    return false;
}

void RdpServer::stopServer()
{
    if (shadow.running()) {
        ::kill(shadow.pid, SIGTERM);
        if (!shadow.wait(5000))
            shadow.kill();
    }
}

void RdpServer::stop()
{
    stopServer();
    if (xvfb.running()) {
        ::kill(xvfb.pid, SIGTERM);
        if (!xvfb.wait(3000))
            xvfb.kill();
    }
}

int RdpServer::runX(const std::vector<std::string>& argv, std::string* output, int timeoutMs)
{
    ChildProcess client = spawnProcess(argv, {"DISPLAY=" + display});
    if (!client.wait(timeoutMs)) {
        client.kill();
        return -1;
    }
    if (output != nullptr)
        *output = client.out();
    return client.exitCode();
}

ChildProcess RdpServer::launchX(const std::vector<std::string>& argv)
{
    return spawnProcess(argv, {"DISPLAY=" + display});
}
