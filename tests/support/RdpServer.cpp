/*
 * Runs the desktop launcher script with one subcommand plus this server's display, size, port,
 * user, password and state folder, and after a start subcommand takes over the process the
 * launcher left behind by reading its pid file from the state folder. Because runLauncher makes
 * this process a child subreaper, the Xvfb and shadow server processes become its own children
 * once the launcher exits, so xvfb and shadow can be waited for and killed like processes it
 * spawned. startX must come before startServer, and the stop methods only call the launcher while
 * an adopted process still runs.
 */
#include "RdpServer.h"

#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

#include "SilentServer.h"

// The probe connection is closed at once, so each call costs the server one empty connection.
bool portAccepts(int port)
{
    int fd = connectToLoopback(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

bool RdpServer::runLauncher(const std::string& command, std::string& reason)
{
    // The launcher leaves Xvfb and the server running when it ends; as their subreaper this
    // process inherits them and can wait for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ChildProcess launcher = spawnDesktopLauncher(
        {command, "--state", stateDir, "--display", display, "--size",
         std::to_string(width) + "x" + std::to_string(height), "--port", std::to_string(port), "--user", user,
         "--password", password});
    // Its own waits are bounded: at most three Xvfb starts of about 20 s each.
    if (!launcher.wait(90000)) {
        launcher.kill();
        reason = "rdp-desktop.sh " + command + " did not finish";
        return false;
    }
    if (launcher.exitCode() != 0) {
        reason = "rdp-desktop.sh " + command + ": " + launcher.err();
        return false;
    }
    return true;
}

ChildProcess RdpServer::adopt(const std::string& name)
{
    ChildProcess child;
    // A missing or empty pid file gives pid 0, which running() treats as not running, so the stop
    // methods then do nothing.
    child.pid = std::atoi(readFile(stateDir + "/" + name + ".pid").c_str());
    // Both streams point at the launcher's one log file, so out() and err() return the same text.
    child.stdoutPath = child.stderrPath = stateDir + "/" + name + ".log";
    return child;
}

bool RdpServer::startX(std::string& reason)
{
    if (!runLauncher("start-x", reason))
        return false;
    xvfb = adopt("xvfb");
    return true;
}

bool RdpServer::startServer(std::string& reason)
{
    if (!runLauncher("start-server", reason))
        return false;
    shadow = adopt("server");
    return true;
}

void RdpServer::stopServer()
{
    if (!shadow.running())
        return;
    // The launcher's outcome is ignored; the wait below decides what happens to the process.
    std::string reason;
    runLauncher("stop-server", reason);
    // Reaps it; kills it should the launcher have failed.
    if (!shadow.wait(1000))
        shadow.kill();
}

void RdpServer::stop()
{
    if (!shadow.running() && !xvfb.running())
        return;
    std::string reason;
    runLauncher("stop", reason);
    // The server is reaped before Xvfb, each given one second before SIGKILL.
    for (ChildProcess* child : {&shadow, &xvfb})
        if (!child->wait(1000))
            child->kill();
}

int RdpServer::runX(const std::vector<std::string>& argv, std::string* output, int timeoutMs)
{
    ChildProcess client = spawnProcess(argv, {"DISPLAY=" + display});
    if (!client.wait(timeoutMs)) {
        client.kill();
        // A time-out returns -1, and so does a client killed by a signal, because exitCode() gives
        // -1 when there was no normal exit.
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
