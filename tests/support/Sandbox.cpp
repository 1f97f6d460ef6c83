/*
 * Moves the test process into private mount and network namespaces and starts child processes
 * inside them. Before anything is mounted, enterSandbox opens the three executables as O_PATH
 * descriptors kept in file-scope state, so the spawn functions can still fexecve them once tmpfs
 * covers the build folder's path. Each spawn forks, points the child's stdout and stderr at
 * numbered files in /tmp, and gives it a small fixed environment. ChildProcess then polls waitpid
 * until the child exits and keeps its raw status. The remaining functions are file, clock and
 * polling helpers for tests.
 */
#include "Sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LUMIVANE_BINARY
#define LUMIVANE_BINARY "lumivane"
#endif
#ifndef STANDIN_BINARY
#define STANDIN_BINARY "qtfb-standin"
#endif
#ifndef RDP_DESKTOP_SCRIPT
#define RDP_DESKTOP_SCRIPT "rdp-desktop.sh"
#endif

namespace {

int lumivaneFd = -1;
int standinFd = -1;
int launcherFd = -1;
// Combined with the pid, it gives each spawn its own output files: the third spawn of process 42
// writes /tmp/child-42-3.out and /tmp/child-42-3.err.
int childCounter = 0;

// Opens an executable the tests run, once: the descriptor stays valid after the private mounts
// hide the build folder's path.
bool openOnce(int& fd, const char* path, std::string& reason)
{
    // Opens only on the first call; later calls reuse the descriptor, so calling enterSandbox
    // again opens nothing new.
    if (fd < 0)
        fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        reason = std::string("cannot open ") + path;
    return fd >= 0;
}

bool mountTmpfs(const char* target, std::string& reason)
{
    // Mode 1777 makes the mount world-writable with the sticky bit, like a usual /tmp; whatever
    // lay under the target is hidden in this namespace.
    if (mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        reason = std::string("mount tmpfs on ") + target + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool loopbackUp(std::string& reason)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = "socket for loopback set-up failed";
        return false;
    }
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting IFF_UP keeps the others; when the read
    // fails, the set is skipped.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    if (!ok)
        reason = "bringing up loopback failed";
    return ok;
}

// A stack size limit far beyond the address space: every new thread's stack, which takes the
// limit's size, fails to map, so the child can make no thread (pthread_create fails with EAGAIN).
// The main thread's stack is already there and only grows within the limit.
void refuseThreadStacks()
{
    rlimit limit {};
    getrlimit(RLIMIT_STACK, &limit);
    // 2^50 bytes, one pebibyte; a finite hard limit below it is raised as well, which needs root
    // (enterSandbox already requires it).
    limit.rlim_cur = rlim_t(1) << 50;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
        limit.rlim_max = limit.rlim_cur;
    setrlimit(RLIMIT_STACK, &limit);
}

[[noreturn]] void execChild(int exeFd, bool script, bool noThreads, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& outPath, const std::string& errPath)
{
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    // Exits with 127, the same code as a failed exec, so an exit code of 127 means the program
    // never ran.
    if (out < 0 || err < 0 || in < 0)
        _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A clean signal state: the test runner's blocked or ignored signals must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        signal(s, SIG_DFL);

    // The parent's environment is not passed on; only these two entries, the sanitizer settings
    // and the caller's entries follow.
    std::vector<std::string> environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                            "HOME=/home/root"};
    // A sanitizer build's settings (report files, suppressions) reach the programs it starts.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> args, envs;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment)
        envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    // A script's interpreter opens it as /dev/fd/N, which must stay open across the exec.
    if (script)
        fcntl(exeFd, F_SETFD, 0);
    if (noThreads)
        refuseThreadStacks();
    if (exeFd >= 0)
        fexecve(exeFd, args.data(), envs.data());
    else
        execvpe(args[0], args.data(), envs.data());
    // Reached only when the exec failed.
    _exit(127);
}

ChildProcess spawnWith(int exeFd, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       bool script = false, bool noThreads = false)
{
    ChildProcess child;
    int n = ++childCounter;
    child.stdoutPath = "/tmp/child-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".out";
    child.stderrPath = "/tmp/child-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".err";
    // When fork fails, pid is -1, so the returned child is never running and wait() returns false.
    pid_t pid = fork();
    if (pid == 0)
        execChild(exeFd, script, noThreads, argv, env, child.stdoutPath, child.stderrPath);
    child.pid = pid;
    return child;
}

} // namespace

bool enterSandbox(std::string& reason)
{
    if (geteuid() != 0) {
        reason = "needs root for private namespaces";
        return false;
    }
    // Must come before the mounts below, which may hide these paths.
    if (!openOnce(lumivaneFd, LUMIVANE_BINARY, reason) || !openOnce(standinFd, STANDIN_BINARY, reason)
        || !openOnce(launcherFd, RDP_DESKTOP_SCRIPT, reason))
        return false;
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        reason = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // Without this, the tmpfs mounts could propagate back into the parent namespace and cover the
    // host's /tmp.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason = std::string("making mounts private: ") + std::strerror(errno);
        return false;
    }
    // A working directory under a covered path would still lead into the hidden tree.
    if (chdir("/") != 0) {
        reason = "chdir /";
        return false;
    }
    if (!mountTmpfs("/tmp", reason) || !mountTmpfs("/home", reason) || !mountTmpfs("/dev/shm", reason))
        return false;
    // Created on the fresh /home, matching the HOME that execChild gives every child.
    mkdir("/home/root", 0700);
    setenv("HOME", "/home/root", 1);
    // Programs that read it then fall back to paths under the new HOME.
    unsetenv("XDG_CONFIG_HOME");
    return loopbackUp(reason);
}

bool ChildProcess::wait(int timeoutMs)
{
    // A child never spawned, or whose fork failed, cannot be waited for.
    if (pid <= 0)
        return false;
    // Already reaped: calling waitpid again would fail with ECHILD, so the stored status stands.
    if (status != -1)
        return true;
    long long deadline = monotonicMs() + timeoutMs;
    for (;;) {
        int raw = 0;
        pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            status = raw;
            return true;
        }
        // Any error other than an interrupted call, such as ECHILD, ends the wait as a failure.
        if (done < 0 && errno != EINTR)
            return false;
        if (monotonicMs() >= deadline)
            return false;
        sleepMs(5);
    }
}

void ChildProcess::kill()
{
    if (running()) {
        ::kill(pid, SIGKILL);
        // Reaping right after SIGKILL sets status, so running() turns false and exitCode() gives
        // -1.
        wait(5000);
    }
}

int ChildProcess::exitCode() const
{
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::termSignal() const
{
    return status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::string ChildProcess::out() const
{
    return readFile(stdoutPath);
}

std::string ChildProcess::err() const
{
    return readFile(stderrPath);
}

ChildProcess spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    return spawnWith(-1, argv, env);
}

ChildProcess spawnLumivane(const std::vector<std::string>& args, const std::vector<std::string>& env, bool noThreads)
{
    // LUMIVANE_E2E_PROGRAM, words separated by spaces, runs another build of the program in its
    // place: the tablet bundle under emulation ("qemu-arm -cpu cortex-a7 -L ROOT BUNDLE/lumivane").
    std::vector<std::string> argv;
    if (const char* command = getenv("LUMIVANE_E2E_PROGRAM")) {
        // Splits on whitespace with no quoting, so a path that contains a space cannot be given.
        std::istringstream words(command);
        for (std::string word; words >> word;)
            argv.push_back(word);
    }
    // An overriding command is started by name, through execvpe, and not through the descriptor.
    int exeFd = argv.empty() ? lumivaneFd : -1;
    if (argv.empty())
        argv.push_back("lumivane");
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnWith(exeFd, argv, env, false, noThreads);
}

ChildProcess spawnStandinTool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"qtfb-standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnWith(standinFd, argv, {});
}

ChildProcess spawnDesktopLauncher(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"rdp-desktop.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnWith(launcherFd, argv, {}, true);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields an empty string.
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Sets the mode exactly, because open applies the umask and leaves an existing file's mode
    // alone.
    fchmod(fd, mode);
    return close(fd) == 0 && ok;
}

bool fileExists(const std::string& path)
{
    struct stat info {};
    // lstat does not follow a symlink, so a dangling link counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

int fileMode(const std::string& path)
{
    struct stat info {};
    // Keeps the permission, setuid, setgid and sticky bits: a regular file with st_mode 0100644
    // gives 0644.
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

long long monotonicMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(int ms)
{
    // For 1500 ms this is {1, 500000000}; nanosleep writes the time left into ts, so a sleep
    // interrupted by a signal resumes for only the rest.
    timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

int scaledMs(int ms)
{
    // Computed once, on the first call: a value of 1 or more wins; unset, zero, negative or
    // non-numeric text falls back to the build's LUMIVANE_TEST_SLOWDOWN. With
    // LUMIVANE_E2E_SLOWDOWN=4, scaledMs(500) returns 2000.
    static const int slowdown = [] {
        const char* value = getenv("LUMIVANE_E2E_SLOWDOWN");
        int given = value != nullptr ? atoi(value) : 0;
        return given >= 1 ? given : LUMIVANE_TEST_SLOWDOWN;
    }();
    return ms * slowdown;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    long long deadline = monotonicMs() + timeoutMs;
    while (monotonicMs() < deadline) {
        if (condition())
            return true;
        sleepMs(10);
    }
    // One last check after the deadline counts a condition met during the final sleep; a time-out
    // of 0 still checks once.
    return condition();
}
