// Faults outside the program, on the real binary: the display server closing its socket or flooding
// input, the RDP server killed, the profile's file system full or unwritable, and bursts of
// termination signals at every stage. None of them may crash the program, and once its loop runs
// a termination signal always ends it with status 0.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "display/QtfbClient.h"
#include "draw/Font.h"
#include "draw/Grey.h"
#include "support/E2e.h"
#include "support/ExpectedScreens.h"
#include "support/RdpServer.h"
#include "support/SilentServer.h"
#include "support/StallingProxy.h"
#include "support/TcpSockets.h"

namespace {

const std::string APP_DIR = "/home/root/.config/lumivane";
const std::string PROFILE = APP_DIR + "/profile";
const std::string EARLIER_PROFILE = "host=earlier.example\nuser=carol\ndomain=\nport=3399\npassword_hex=6f6c64\n";

// Pixels that differ from the message screen with this text, as the drawing kit paints it.
size_t differencesFromMessageScreen(const QtfbStandin& standin, const std::string& message)
{
    return differingPixels(standin, expectedMessageScreen(message));
}

// True when a TCP connection to the port on loopback is established.
bool connectionEstablishedTo(int port)
{
    return socketsWhere([port](int, int remote, const std::string& state, long) {
               return state == "01" && remote == port;
           }) > 0;
}

// Whether the process has its own handlers for SIGTERM and SIGINT (the SigCgt mask of its status).
bool terminationHandlersInstalled(pid_t pid)
{
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (SIGTERM - 1) & 1) && (mask >> (SIGINT - 1) & 1);
        }
    }
    return false;
}

// Name, state, kernel wait channel and system call of each thread of a process, for a failure message.
std::string threadStates(pid_t pid)
{
    std::string text;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task.c_str());
    if (dir == nullptr)
        return "(gone)";
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string thread = task + "/" + entry->d_name;
        std::string comm = readFile(thread + "/comm"), stat = readFile(thread + "/stat");
        size_t close = stat.rfind(')');
        text += std::string(entry->d_name) + " " + comm.substr(0, comm.find('\n')) + " state " +
                (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?") +
                " wchan " + readFile(thread + "/wchan") + " syscall " + readFile(thread + "/syscall");
    }
    closedir(dir);
    return text;
}

// The stand-in's end of the program's connection: the connected (not listening) sequenced-packet
// socket bound to the display server's path, found among this process's descriptors.
int standinClientDescriptor()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        int type = 0, listening = 0;
        socklen_t length = sizeof type;
        if (entry->d_name[0] == '.' || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
            type != SOCK_SEQPACKET)
            continue;
        length = sizeof listening;
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        sockaddr_un address {};
        socklen_t addressLength = sizeof address;
        if (!listening && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            std::string(address.sun_path) == QTFB_SOCKET_PATH)
            found = fd;
    }
    closedir(dir);
    return found;
}

class Faults : public E2eTest {
protected:
    void startServer()
    {
        std::string reason;
        ASSERT_TRUE(server.start(reason)) << reason;
    }

    void connect(int port = 3389)
    {
        startStandin();
        launch({"--host", "127.0.0.1", "--user", server.user, "--password-hex", hexOf(server.password), "--port",
                std::to_string(port)},
               {"WLOG_LEVEL=ERROR"});
    }

    void waitForSession()
    {
        ASSERT_TRUE(waitForRecord(recordOf(5, {0}), 0, scaledMs(15000))) << program.out() << program.err();
    }

    // The process ended by itself with status 0, not by a signal.
    void expectExitZero(int timeoutMs = scaledMs(20000))
    {
        ASSERT_TRUE(program.wait(timeoutMs)) << "the program did not end";
        EXPECT_EQ(program.termSignal(), 0) << program.err();
        EXPECT_EQ(program.exitCode(), 0) << program.out() << program.err();
    }

    // Alternating SIGTERM and SIGINT, count of them, as fast as they can be sent.
    void signalBurst(int count)
    {
        for (int i = 0; i < count && program.running(); ++i)
            ::kill(program.pid, i % 2 == 0 ? SIGTERM : SIGINT);
    }

    void killServer()
    {
        ASSERT_EQ(::kill(server.shadow.pid, SIGKILL), 0);
        ASSERT_TRUE(server.shadow.wait(5000));
    }

    RdpServer server;
};

} // namespace

TEST_F(Faults, DisplayServerClosingMidSessionLeavesTheProgramRunning)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    connect();
    ASSERT_NO_FATAL_FAILURE(waitForSession());
    standin->closeClient();
    // Every later drain finds the socket closed; the session goes on and updates fail quietly.
    ASSERT_EQ(server.runX({"xsetroot", "-solid", "#ffffff"}), 0);
    sleepMs(1500);
    ASSERT_TRUE(program.running()) << program.err();
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(expectExitZero());
    EXPECT_TRUE(portAccepts(server.port)) << "the server survives";
}

TEST_F(Faults, FloodOfInputRecordsIsDrainedAndTheSessionGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    connect();
    ASSERT_NO_FATAL_FAILURE(waitForSession());
    // A send buffer that holds the whole flood (the default holds a few hundred records), and the
    // program held still while it is queued, so that its next turn finds all of it waiting.
    int fd = standinClientDescriptor();
    ASSERT_GE(fd, 0);
    int bytes = 16 << 20;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes), 0);
    ASSERT_EQ(::kill(program.pid, SIGSTOP), 0);

    // 6000 records that change nothing: other record types, pointer presses and moves, taps on the
    // bar's empty part, keys without a scancode; then a tap on SHORTCUTS, which draws the panel.
    constexpr int FLOOD = 6000;
    size_t before = standin->records().size();
    for (int i = 0; i < FLOOD; ++i) {
        switch (i % 5) {
        case 0: {
            QtfbMessage other = QtfbMessage::zeroed(QtfbMessageType::Update);
            standin->sendRaw(other.bytes, sizeof other.bytes);
            break;
        }
        case 1:
            standin->sendInput(QtfbInputKind::PointerDown, 0, 500, 700);
            break;
        case 2:
            standin->sendInput(QtfbInputKind::PointerMove, 0, i % 1404, 900);
            break;
        case 3:
            standin->sendInput(QtfbInputKind::TouchDown, 7, 100 + i % 700, 40);
            standin->sendInput(QtfbInputKind::TouchUp, 7, 100 + i % 700, 40);
            break;
        case 4:
            standin->sendInput(QtfbInputKind::KeyDown, 0, 0x01000099, 0);
            break;
        }
    }
    standin->sendInput(QtfbInputKind::PointerUp, 0, 1000, 40);
    ASSERT_EQ(::kill(program.pid, SIGCONT), 0);
    ASSERT_TRUE(waitForRecord(recordOf(1, {1, 0, 92, 1404, 1780}), before, scaledMs(10000))) << "the flood was drained";
    EXPECT_EQ(standin->pixel(200, 331), 0x0000) << "the CTRL+C button's frame";
    ASSERT_TRUE(program.running());

    // The session is still served: BACK closes the panel and the view is redrawn from the desktop.
    before = standin->records().size();
    standin->sendInput(QtfbInputKind::PointerUp, 0, 700, 950);
    ASSERT_TRUE(waitForRecord(recordOf(1, {1, 0, 0, 1404, 92}), before, scaledMs(10000))) << "the bar after the panel";
    expectCleanExitOn(SIGTERM);
}

TEST_F(Faults, RdpServerKilledDuringTheAttemptEndsOnTheLoginError)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    // The stopped server's kernel still accepts the connection; the handshake then waits for it.
    ASSERT_EQ(::kill(server.shadow.pid, SIGSTOP), 0);
    connect();
    ASSERT_TRUE(standin->waitForRecords(4, scaledMs(10000)));
    ASSERT_TRUE(waitFor([] { return connectionEstablishedTo(3389); }, scaledMs(10000))) << "the attempt is under way";
    sleepMs(200);
    ASSERT_TRUE(program.running());
    ASSERT_NO_FATAL_FAILURE(killServer());

    ASSERT_TRUE(waitForRecord(recordOf(1), 4, scaledMs(20000))) << "the failure screen";
    EXPECT_EQ(differencesFromMessageScreen(*standin, "CONNECTION OR LOGIN ERROR"), 0u);
    EXPECT_EQ(standin->records().size(), 5u) << "no session screen and no refresh mode change";
    expectCleanExitOn(SIGTERM);
}

TEST_F(Faults, RdpServerKilledAtAnyPointOfTheAttemptNeverCrashes)
{
    // Kills at spread moments after the start: each run ends on one of the two failure screens.
    for (int delayMs : {0, 30, 80, 150, 300}) {
        SCOPED_TRACE("kill after " + std::to_string(delayMs) + " ms");
        server.stop();
        ASSERT_NO_FATAL_FAILURE(startServer());
        connect();
        ASSERT_TRUE(standin->waitForRecords(4, scaledMs(10000)));
        sleepMs(delayMs);
        ASSERT_NO_FATAL_FAILURE(killServer());
        ASSERT_TRUE(waitFor(
            [&] {
                return differencesFromMessageScreen(*standin, "CONNECTION OR LOGIN ERROR") == 0 ||
                       differencesFromMessageScreen(*standin, "CONNECTION WAS INTERRUPTED") == 0;
            },
            20000))
            << program.err();
        ASSERT_TRUE(program.running());
        expectCleanExitOn(SIGTERM);
        standin.reset();
    }
}

TEST_F(Faults, RdpServerKilledInTheSessionEndsOnTheInterruption)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    connect();
    ASSERT_NO_FATAL_FAILURE(waitForSession());
    size_t before = standin->records().size();
    ASSERT_NO_FATAL_FAILURE(killServer());
    ASSERT_TRUE(waitForRecord(recordOf(5, {4}), before, scaledMs(10000))) << "back to the program's screens";
    ASSERT_TRUE(waitFor([&] { return differencesFromMessageScreen(*standin, "CONNECTION WAS INTERRUPTED") == 0; },
                        10000));
    ASSERT_TRUE(program.running());
    expectCleanExitOn(SIGTERM);
}

TEST_F(Faults, SaveOnAFullFileSystemKeepsTheEarlierProfile)
{
    // A few kilobytes of tmpfs as the program's folder, holding an earlier profile: either no room
    // for the new file's data, or no inode left for the temporary file at all.
    struct Case {
        const char* name;
        const char* options;
        bool fill;
    } cases[] = {
        {"no room for data", "size=8k,mode=0700", true},
        {"no inode left", "size=64k,nr_inodes=2,mode=0700", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("mkdir -p " + APP_DIR).c_str()), 0);
        ASSERT_EQ(mount("tmpfs", APP_DIR.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, c.options), 0) << strerror(errno);
        ASSERT_TRUE(writeFile(PROFILE, EARLIER_PROFILE, 0600));
        if (c.fill) {
            // Fill every remaining byte.
            int fd = open((APP_DIR + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            std::string block(512, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            while (write(fd, block.data(), 1) > 0) {
            }
            close(fd);
        }

        SilentServer listener(3400);
        startStandin();
        launch({"--host", "127.0.0.1", "--user", "dave", "--password-hex", "6e6577", "--port", "3400"});
        ASSERT_TRUE(listener.waitForAttempt(scaledMs(10000))) << "the attempt goes ahead";
        EXPECT_EQ(readFile(PROFILE), EARLIER_PROFILE);
        EXPECT_FALSE(fileExists(PROFILE + ".tmp"));
        EXPECT_EQ(standin->records().size(), 4u) << "the connecting screen";
        listener.stop();
        ASSERT_TRUE(waitForRecord(recordOf(1), 4, scaledMs(20000)));
        expectCleanExitOn(SIGTERM);
        EXPECT_EQ(readFile(PROFILE), EARLIER_PROFILE);
        standin.reset();
        ASSERT_EQ(umount(APP_DIR.c_str()), 0);
    }
}

TEST_F(Faults, SaveWhereTheFolderCannotBeMadeOrWrittenGoesAhead)
{
    struct Case {
        const char* name;
        std::string setup;
        std::string cleanup;
        bool earlier; // an earlier profile sits in a read-only program folder
    } cases[] = {
        {"the configuration folder is a file", "touch /home/root/.config", "rm -f /home/root/.config", false},
        {"the home folder is read-only", "mount -t tmpfs -o ro,mode=0700 tmpfs /home/root", "umount /home/root", false},
        {"the program's folder is read-only",
         "mkdir -p " + APP_DIR + " && mount -t tmpfs -o mode=0700 tmpfs " + APP_DIR,
         "umount " + APP_DIR + " && rm -rf /home/root/.config", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(c.setup.c_str()), 0);
        if (c.earlier) {
            ASSERT_TRUE(writeFile(PROFILE, EARLIER_PROFILE, 0600));
            ASSERT_EQ(mount(nullptr, APP_DIR.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
        }
        SilentServer listener(3400);
        startStandin();
        launch({"--host", "127.0.0.1", "--user", "dave", "--port", "3400"});
        ASSERT_TRUE(listener.waitForAttempt(scaledMs(10000))) << "the attempt goes ahead";
        if (c.earlier)
            EXPECT_EQ(readFile(PROFILE), EARLIER_PROFILE);
        else
            EXPECT_FALSE(fileExists(PROFILE));
        EXPECT_FALSE(fileExists(PROFILE + ".tmp"));
        listener.stop();
        ASSERT_TRUE(waitForRecord(recordOf(1), 4, scaledMs(20000)));
        expectCleanExitOn(SIGTERM);
        standin.reset();
        ASSERT_EQ(system(c.cleanup.c_str()), 0);
    }
}

TEST_F(Faults, SignalBurstsAtStartUpEndTheRunWithStatusZero)
{
    // From the moment the handlers are installed, whether or not the loop has been reached.
    for (int attempt = 0; attempt < 5; ++attempt) {
        startStandin();
        launch({"--host", "127.0.0.1", "--user", "u", "--port", "1"});
        ASSERT_TRUE(waitFor([&] { return terminationHandlersInstalled(program.pid) || !program.running(); }, scaledMs(10000)));
        // Small bursts every few milliseconds, spanning the rest of the start-up.
        for (int burst = 0; burst < 20 && !program.wait(0); ++burst) {
            signalBurst(4);
            sleepMs(2 + attempt);
        }
        // A burst that came entirely before the loop was reached is ignored: one more signal ends it.
        if (!program.wait(scaledMs(1000)))
            ::kill(program.pid, SIGTERM);
        ASSERT_NO_FATAL_FAILURE(expectExitZero());
        standin.reset();
    }
}

TEST_F(Faults, SignalBurstsDuringTheAttemptCancelIt)
{
    // The server is stopped: its kernel accepts the connection, and the attempt waits on it. The
    // program reaches it through a relay of the test's own, which counts the program's connections
    // and no one else's (the launcher's start-up check, say, may still sit in the server's queue).
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_EQ(::kill(server.shadow.pid, SIGSTOP), 0);
    const int relayPort = 3390;
    StallingProxy relay(relayPort, server.port);
    connect(relayPort);
    ASSERT_TRUE(standin->waitForRecords(4, scaledMs(10000)));
    ASSERT_TRUE(waitFor([&] { return connectionEstablishedTo(relayPort); }, scaledMs(10000)));
    for (int burst = 0; burst < 3; ++burst) {
        signalBurst(40);
        sleepMs(50);
    }
    ASSERT_NO_FATAL_FAILURE(expectExitZero());
    expectTerminated();
    EXPECT_EQ(standin->records().size(), 5u) << "the connecting screen, then only Terminate";
    EXPECT_EQ(relay.connections(), 1) << "a cancelled attempt is not retried";
    ASSERT_EQ(::kill(server.shadow.pid, SIGCONT), 0);
}

TEST_F(Faults, NoThreadToBeHadEndsTheAttemptWithTheErrorScreenNotTheProcess)
{
    // A process that can make no thread (a process or memory limit) has no watcher to cancel its
    // attempt, which goes ahead as a plain blocking one; FreeRDP itself then fails to set up its
    // codecs' threads, and the attempt ends like any failed one. (The listener would hold an
    // attempt that got as far as the network.)
    SilentServer listener(3400);
    startStandin();
    launch({"--host", "127.0.0.1", "--user", "u", "--port", "3400"}, {"WLOG_LEVEL=OFF"}, true);
    ASSERT_TRUE(standin->waitForRecords(5, scaledMs(10000))) << program.err();
    EXPECT_TRUE(program.running()) << "ended with status " << program.exitCode() << ", signal " << program.termSignal();
    EXPECT_EQ(standin->records()[4].bytes, recordOf(1));
    EXPECT_EQ(differencesFromMessageScreen(*standin, "CONNECTION OR LOGIN ERROR"), 0u);
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(expectExitZero());
    expectTerminated();
}

TEST_F(Faults, SignalBurstsInTheSessionAndDuringShutdownEndWithStatusZero)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    for (bool untilGone : {false, true}) {
        SCOPED_TRACE(untilGone ? "signals until the process is gone" : "one burst in the session");
        connect();
        ASSERT_NO_FATAL_FAILURE(waitForSession());
        signalBurst(60);
        // During the shutdown (session disconnect, destruction, exit) the signals keep coming.
        long long deadline = monotonicMs() + scaledMs(20000);
        while (untilGone && !program.wait(0) && monotonicMs() < deadline)
            signalBurst(10);
        ASSERT_TRUE(program.wait(untilGone ? 0 : scaledMs(20000))) << "the program did not end; its threads:\n"
                                                          << threadStates(program.pid);
        ASSERT_NO_FATAL_FAILURE(expectExitZero());
        expectTerminated();
        standin.reset();
    }
}
