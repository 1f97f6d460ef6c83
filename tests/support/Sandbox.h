#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Moves the calling (single-threaded) test process into private mount and network namespaces:
// fresh tmpfs on /tmp, /home (with /home/root) and /dev/shm, loopback up, HOME=/home/root, cwd /.
// The program's fixed paths then touch nothing outside, and tests can run side by side.
// Returns false (with a reason) when the machine does not allow it.
bool enterSandbox(std::string& reason);

// A child process whose standard output and error go to files in the sandbox's /tmp.
struct ChildProcess {
    pid_t pid = -1;
    std::string stdoutPath;
    std::string stderrPath;
    int status = -1; // raw wait status once reaped

    bool running() const { return pid > 0 && status == -1; }
    // Waits up to timeoutMs for the exit; false on time-out (the child keeps running).
    bool wait(int timeoutMs);
    // SIGKILL and reap, when still running.
    void kill();
    // The exit status as the parent sees it (0 to 255), or -1 when it did not exit normally.
    int exitCode() const;
    // The terminating signal, or 0.
    int termSignal() const;
    std::string out() const;
    std::string err() const;
};

// Starts a program with argv (argv[0] is the program path or name) and the given extra
// environment entries ("NAME=value") on top of a small clean environment.
ChildProcess spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The lumivane binary, started through a descriptor opened before /tmp was covered, so that a
// build tree that lies under /tmp still works. With noThreads it cannot make any thread.
ChildProcess spawnLumivane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           bool noThreads = false);

// The display-server stand-in's command-line tool, opened the same way.
ChildProcess spawnStandinTool(const std::vector<std::string>& args);

// tools/rdp-desktop.sh, which starts and stops the Xvfb desktop and the RDP server; opened the same way.
ChildProcess spawnDesktopLauncher(const std::vector<std::string>& args);

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text, int mode = 0644);
bool fileExists(const std::string& path);
int fileMode(const std::string& path); // permission bits, or -1
long long monotonicMs();
void sleepMs(int ms);
// The time-out of a wait on the program's own work, given as it holds on the Release build, times
// how many times longer the program under test may take: 1 on the Release build, the factor CMake
// sets for an instrumented (sanitizer) build, or LUMIVANE_E2E_SLOWDOWN where another build of the
// program runs in place of the native one (LUMIVANE_E2E_PROGRAM: the tablet program under emulation).
int scaledMs(int ms);
// Polls condition every 10 ms until it holds or timeoutMs have passed; its last answer.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);
