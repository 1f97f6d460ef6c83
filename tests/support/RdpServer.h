#pragma once

#include <string>

#include "Sandbox.h"

// A real RDP server on loopback: Xvfb with FreeRDP's shadow server on it, NLA against a SAM
// file, started and stopped by tools/rdp-desktop.sh (the launcher the demo and the emulated
// tablet test use as well). Run inside the sandbox so the display number, the port and $HOME are
// private.
struct RdpServer {
    std::string display = ":5";
    int width = 1404;
    int height = 1780;
    int port = 3389;
    std::string user = "alice";
    std::string password = "secret123";
    // The launcher's pid files, logs and SAM file.
    std::string stateDir = "/tmp/rdp-desktop";

    // The launcher's processes, adopted by this process once the launcher has ended, so they can be
    // signalled and waited for like its own children; their output is the launcher's log files.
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

private:
    bool runLauncher(const std::string& command, std::string& reason);
    ChildProcess adopt(const std::string& name);
};

// True when a TCP connection to 127.0.0.1:port succeeds.
bool portAccepts(int port);
