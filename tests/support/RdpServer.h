#pragma once

#include <string>

#include "Sandbox.h"

// A real RDP server on loopback: Xvfb with FreeRDP's shadow server on it, NLA against a SAM
// file. Run inside the sandbox so the display number, the port and $HOME are private.
struct RdpServer {
    std::string display = ":5";
    int width = 1404;
    int height = 1780;
    int port = 3389;
    std::string user = "alice";
    std::string password = "secret123";

    ChildProcess xvfb;
    ChildProcess shadow;

    ~RdpServer() { stop(); }

    // Starts Xvfb and waits until it answers (bounded).
    bool startX(std::string& reason);
    // Writes the SAM file and starts the shadow server; waits until the port accepts (bounded).
    bool startServer(std::string& reason);
    bool start(std::string& reason) { return startX(reason) && startServer(reason); }
    // Stops the shadow server (SIGTERM by pid, SIGKILL after a bound).
    void stopServer();
    void stop();

    // Runs an X client (xsetroot, xdotool, ...) on this display and waits for it; returns its exit code.
    int runX(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 10000);
    // Starts an X client in the background on this display.
    ChildProcess launchX(const std::vector<std::string>& argv);
};

// True when a TCP connection to 127.0.0.1:port succeeds.
bool portAccepts(int port);
// Waits until the port accepts, or the time-out passes.
bool waitForPort(int port, int timeoutMs);
