// The real binary against the stand-in display server: attaching, the first screen, taps, signals,
// the profile on the connect path and every display-link set-up failure.

#include "support/E2e.h"
#include "support/ExpectedScreens.h"
#include "support/FreeRdpPatches.h"
#include "support/RdpServer.h"
#include "support/SilentServer.h"
#include "support/StallingProxy.h"
#include "support/StallingTlsServer.h"
#include "support/SynCounter.h"
#include "support/TcpSockets.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <iostream>

namespace {

const std::string PROFILE = "/home/root/.config/lumivane/profile";

} // namespace

class Startup : public E2eTest {
protected:
    // Starts a run whose connection attempt hangs on the silent server, and waits until it does.
    void startBlockedAttempt(SilentServer& silent)
    {
        QtfbStandin& server = startStandin();
        launch({"--host", "127.0.0.1", "--user", "u", "--port", "3399"});
        ASSERT_TRUE(server.waitForRecords(4, scaledMs(10000)));
        ASSERT_TRUE(silent.waitForAttempt(scaledMs(10000)));
    }
};

TEST_F(Startup, WithoutDetailsShowsTheHintAndBackEndsTheRun)
{
    QtfbStandin& server = startStandin();
    launch();
    ASSERT_TRUE(server.waitForRecords(3, scaledMs(10000))) << program.out();
    std::vector<ReceivedRecord> records = server.records();
    EXPECT_EQ(records[0].bytes, recordOf(0, {server.shmId(), 0}));
    EXPECT_EQ(records[1].bytes, recordOf(5, {4})) << "refresh mode 4 before anything is drawn";
    EXPECT_EQ(records[2].bytes, recordOf(1)) << "one whole-screen update";

    EXPECT_EQ(differingPixels(server, expectedMessageScreen("OPEN ORBISTELL AND CHOOSE RDP")), 0u);
    // Independent of the drawing kit: the heading's first C at scale 6 has ink in columns 1 to 3 of row 0.
    EXPECT_EQ(server.pixel(70, 110), 0xFFFF);
    EXPECT_EQ(server.pixel(76, 110), 0x0000);
    EXPECT_EQ(server.pixel(93, 115), 0x0000);
    EXPECT_EQ(server.pixel(94, 110), 0xFFFF);

    server.sendInput(QtfbInputKind::TouchUp, 1, 300, 420);
    ASSERT_TRUE(program.wait(scaledMs(10000)));
    EXPECT_EQ(program.exitCode(), 0);
    expectTerminated();
    EXPECT_EQ(server.records().size(), 4u) << "nothing is drawn or sent at shutdown";
    EXPECT_FALSE(fileExists("/home/root/.config")) << "the hint path writes no profile";
}

TEST_F(Startup, MessageScreenTapsOutsideTheButtonsDoNothing)
{
    QtfbStandin& server = startStandin();
    launch();
    ASSERT_TRUE(server.waitForRecords(3, scaledMs(10000)));
    // Releases just outside the zones, finger-downs inside them, pointer kinds and keys.
    const int32_t misses[][2] = {{1139, 149}, {1140, 150}, {650, 400}, {300, 329}, {300, 520}, {1200, 300}};
    for (const auto& point : misses)
        server.sendInput(QtfbInputKind::TouchUp, 1, point[0], point[1]);
    server.sendInput(QtfbInputKind::TouchDown, 2, 300, 420);
    server.sendInput(QtfbInputKind::TouchMove, 2, 300, 420);
    server.sendInput(QtfbInputKind::PointerDown, 0, 300, 420);
    server.sendInput(QtfbInputKind::KeyDown, 0, 0x01000004, 0);
    server.sendInput(QtfbInputKind::TouchUp, 2, 800, 800); // put down on BACK, lifted elsewhere
    sleepMs(200);
    EXPECT_TRUE(program.running());
    EXPECT_EQ(server.records().size(), 3u) << "no redraw and no request";
    expectCleanExitOn(SIGTERM);
}

TEST_F(Startup, MessageScreenButtonZonesEndTheRun)
{
    const int32_t hits[][3] = {
        {0x11, 1140, 149}, {0x11, 1403, 0}, {0x11, 649, 330}, {0x11, 0, 519}, {0x21, 1200, 60}, {0x21, 300, 420},
    };
    for (const auto& hit : hits) {
        QtfbStandin& server = startStandin();
        launch();
        ASSERT_TRUE(server.waitForRecords(3, scaledMs(10000)));
        server.sendInput(static_cast<QtfbInputKind>(hit[0]), 1, hit[1], hit[2]);
        ASSERT_TRUE(program.wait(scaledMs(10000))) << "release at " << hit[1] << "," << hit[2];
        EXPECT_EQ(program.exitCode(), 0);
        ASSERT_TRUE(server.waitForClientClosed(scaledMs(5000)));
    }
}

TEST_F(Startup, SignalsEndTheRunWithStatusZero)
{
    for (int signalNumber : {SIGTERM, SIGINT}) {
        QtfbStandin& server = startStandin();
        launch();
        ASSERT_TRUE(server.waitForRecords(3, scaledMs(10000)));
        expectCleanExitOn(signalNumber);
        standin.reset();
    }
}

TEST_F(Startup, FramebufferKeyIsReadLike32BitStrtoul)
{
    struct Case {
        std::string value;
        uint32_t key;
    } cases[] = {
        {" 42abc", 42}, {"", 0}, {"x", 0}, {"-1", 0xFFFFFFFFu}, {"+7", 7},
        // Beyond 32 bits the tablet's conversion saturates, whatever the machine's long.
        {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0xFFFFFFFFu}, {"4294967338", 0xFFFFFFFFu},
        {"-4294967295", 1}, {"-4294967296", 0xFFFFFFFFu}, {"99999999999999999999999", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        QtfbStandin& server = startStandin();
        program = spawnLumivane({}, {"QTFB_KEY=" + c.value});
        children = {&program};
        ASSERT_TRUE(server.waitForRecords(3, scaledMs(10000))) << c.value;
        EXPECT_EQ(server.records()[0].bytes, recordOf(0, {static_cast<int32_t>(c.key), 0})) << c.value;
        expectCleanExitOn(SIGTERM);
    }
}

TEST_F(Startup, MissingKeyAbortsWithTheMessageOnStandardError)
{
    ChildProcess& child = launch();
    ASSERT_TRUE(child.wait(scaledMs(10000)));
    EXPECT_EQ(child.termSignal(), SIGABRT);
    EXPECT_EQ(child.err(), "getIDFromAppload(): Application not started via appload!\n");
    EXPECT_EQ(child.out(), "");
}

TEST_F(Startup, DisplayLinkFailuresPrintOneLineAndExitNegative)
{
    struct Case {
        const char* name;
        bool server;
        QtfbStandinOptions options;
        std::string line;
        int status;
    };
    QtfbStandinOptions closeAfterInit, noShm, shortAnswer, smallShm, objectSmallerThanAnnounced;
    closeAfterInit.answerLength = 0;
    noShm.createShm = false;
    shortAnswer.answerLength = 11;
    smallShm.announcedSize = STANDIN_FRAMEBUFFER_BYTES - 2;
    smallShm.shmObjectSize = STANDIN_FRAMEBUFFER_BYTES - 2;
    objectSmallerThanAnnounced.announcedSize = STANDIN_FRAMEBUFFER_BYTES + 65536;
    Case cases[] = {
        {"no server", false, {}, "Failed to connect. 2\n", 256 - 2},
        {"closed after init", true, closeAfterInit, "Failed to recv init message!\n", 256 - 4},
        {"no shared memory", true, noShm, "Failed to get shm!\n", 256 - 5},
        {"answer shorter than 12 bytes", true, shortAnswer, "Init answer too short!\n", 256 - 9},
        {"framebuffer too small", true, smallShm, "Shared memory too small!\n", 256 - 10},
        {"object smaller than announced", true, objectSmallerThanAnnounced, "Shared memory too small!\n", 256 - 10},
    };
    for (Case& c : cases) {
        standin.reset();
        if (c.server)
            startStandin(c.options);
        ChildProcess& child = launch({}, c.server ? std::vector<std::string>() : std::vector<std::string> {"QTFB_KEY=1"});
        ASSERT_TRUE(child.wait(scaledMs(10000))) << c.name;
        EXPECT_EQ(child.out(), c.line) << c.name;
        EXPECT_EQ(child.exitCode(), c.status) << c.name;
    }
}

TEST_F(Startup, WholeAnnouncedMappingIsWhitenedFirst)
{
    QtfbStandinOptions options;
    options.announcedSize = STANDIN_FRAMEBUFFER_BYTES + 4096;
    options.shmObjectSize = STANDIN_FRAMEBUFFER_BYTES + 4096;
    QtfbStandin& server = startStandin(options);
    launch();
    ASSERT_TRUE(server.waitForRecords(3, scaledMs(10000)));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(server.framebuffer());
    size_t white = 0;
    for (size_t i = STANDIN_FRAMEBUFFER_BYTES; i < STANDIN_FRAMEBUFFER_BYTES + 4096; ++i)
        white += bytes[i] == 0xFF;
    EXPECT_EQ(white, 4096u);
    expectCleanExitOn(SIGTERM);
}

TEST_F(Startup, ConnectPathSavesTheProfileAndShowsTheConnectingScreen)
{
    SilentServer silent(3399);
    QtfbStandin& server = startStandin();
    launch({"--host", "127.0.0.1", "--user", "alice", "--password-hex", "70617373", "--port", "3399"});
    ASSERT_TRUE(server.waitForRecords(4, scaledMs(10000))) << program.out();
    std::vector<ReceivedRecord> records = server.records();
    EXPECT_EQ(records[1].bytes, recordOf(5, {4}));
    EXPECT_EQ(records[2].bytes, recordOf(1));
    EXPECT_EQ(records[3].bytes, recordOf(6)) << "the connecting screen ends with a complete refresh";

    EXPECT_EQ(readFile(PROFILE), "host=127.0.0.1\nuser=alice\ndomain=\nport=3399\npassword_hex=70617373\n");
    EXPECT_EQ(fileMode(PROFILE), 0600);
    EXPECT_EQ(fileMode("/home/root/.config/lumivane"), 0700);
    EXPECT_FALSE(fileExists(PROFILE + ".tmp"));
    EXPECT_EQ(differingPixels(server, expectedConnectingScreen("127.0.0.1")), 0u);

    // The attempt blocks on the silent server; when it goes away the attempt fails.
    ASSERT_TRUE(silent.waitForAttempt(scaledMs(10000)));
    silent.stop();
    ASSERT_TRUE(waitForRecord(recordOf(1), 4, scaledMs(20000))) << "the failure screen";
    EXPECT_EQ(differingPixels(server, expectedMessageScreen("CONNECTION OR LOGIN ERROR")), 0u);
    expectCleanExitOn(SIGTERM);
}

TEST_F(Startup, ProfileWithHostAndUserConnectsWithoutArguments)
{
    ASSERT_EQ(system("mkdir -p /home/root/.config/lumivane"), 0);
    ASSERT_TRUE(writeFile(PROFILE, "user=bob\nhost=127.0.0.1\nport=1\nextra=line\n", 0644));
    QtfbStandin& server = startStandin();
    launch();
    // Nothing listens on port 1: the attempt fails at once and the error screen follows.
    ASSERT_TRUE(server.waitForRecords(5, scaledMs(20000))) << program.out();
    EXPECT_EQ(readFile(PROFILE), "host=127.0.0.1\nuser=bob\ndomain=\nport=1\npassword_hex=\n");
    EXPECT_EQ(fileMode(PROFILE), 0600);
    EXPECT_EQ(server.records()[4].bytes, recordOf(1));
    EXPECT_EQ(differingPixels(server, expectedMessageScreen("CONNECTION OR LOGIN ERROR")), 0u);
    expectCleanExitOn(SIGINT);
}

TEST_F(Startup, AnythingButARegularFileAtTheProfileIsNoProfile)
{
    // Neither a FIFO without a writer nor a link to an endless device may hold up start-up.
    const std::pair<const char*, const char*> commands[] = {
        {"fifo", "mkfifo /home/root/.config/lumivane/profile"},
        {"device", "ln -s /dev/urandom /home/root/.config/lumivane/profile"},
    };
    for (const auto& [name, command] : commands) {
        ASSERT_EQ(system(("rm -rf /home/root/.config && mkdir -p /home/root/.config/lumivane && " +
                          std::string(command)).c_str()),
                  0);
        QtfbStandin& server = startStandin();
        launch();
        ASSERT_TRUE(server.waitForRecords(3, scaledMs(10000))) << name;
        EXPECT_EQ(differingPixels(server, expectedMessageScreen("OPEN ORBISTELL AND CHOOSE RDP")), 0u) << name;
        expectCleanExitOn(SIGTERM);
    }
}

TEST_F(Startup, SaveReplacesFifosWithItsOwnFile)
{
    ASSERT_EQ(system("mkdir -p /home/root/.config/lumivane && mkfifo /home/root/.config/lumivane/profile "
                     "/home/root/.config/lumivane/profile.tmp"),
              0);
    QtfbStandin& server = startStandin();
    launch({"--host", "127.0.0.1", "--user", "u", "--port", "1"});
    // Nothing listens on port 1: the attempt fails at once and the error screen follows.
    ASSERT_TRUE(server.waitForRecords(5, scaledMs(20000))) << program.out();
    struct stat info {};
    ASSERT_EQ(lstat(PROFILE.c_str(), &info), 0);
    ASSERT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(PROFILE), "host=127.0.0.1\nuser=u\ndomain=\nport=1\npassword_hex=\n");
    EXPECT_FALSE(fileExists(PROFILE + ".tmp"));
    EXPECT_EQ(differingPixels(server, expectedMessageScreen("CONNECTION OR LOGIN ERROR")), 0u);
    expectCleanExitOn(SIGTERM);
}

TEST_F(Startup, ConnectWithoutDetailsWritesEmptyHostAndUser)
{
    QtfbStandin& server = startStandin();
    launch({"--connect"});
    ASSERT_TRUE(server.waitForRecords(5, scaledMs(20000)));
    EXPECT_EQ(readFile(PROFILE), "host=\nuser=\ndomain=\nport=3389\npassword_hex=\n");
    expectCleanExitOn(SIGTERM);
}

TEST_F(Startup, SignalCancelsAStalledAttempt)
{
    // Servers on which the attempt would wait for good (or for a very long time): an address whose
    // TCP connect is never answered; a TCP listener that says nothing; an RDP server that never
    // answers the TLS ClientHello; one that stalls once TLS is up, silent or trickling a byte; and
    // the real RDP server behind a relay that stops passing anything on once the client has sent
    // its first NLA message.
    enum class Peer { UnansweredConnect, SilentTcp, StalledHandshake, StalledTls, TricklingTls, ShadowInAuthentication };
    struct Case {
        const char* name;
        Peer peer;
        int signalNumber;
    } cases[] = {
        {"unanswered TCP connect, SIGTERM", Peer::UnansweredConnect, SIGTERM},
        {"unanswered TCP connect, SIGINT", Peer::UnansweredConnect, SIGINT},
        {"silent TCP, SIGTERM", Peer::SilentTcp, SIGTERM},
        {"silent TCP, SIGINT", Peer::SilentTcp, SIGINT},
        {"stalled TLS handshake, SIGTERM", Peer::StalledHandshake, SIGTERM},
        {"stalled TLS handshake, SIGINT", Peer::StalledHandshake, SIGINT},
        {"stalled TLS, SIGTERM", Peer::StalledTls, SIGTERM},
        {"stalled TLS, SIGINT", Peer::StalledTls, SIGINT},
        {"trickling TLS, SIGTERM", Peer::TricklingTls, SIGTERM},
        {"trickling TLS, SIGINT", Peer::TricklingTls, SIGINT},
        {"shadow server in authentication, SIGTERM", Peer::ShadowInAuthentication, SIGTERM},
        {"shadow server in authentication, SIGINT", Peer::ShadowInAuthentication, SIGINT},
    };
    // Only a FreeRDP whose TLS handshake waits on the abort event ends a stalled handshake (the
    // tablet bundle's does); Debian's holds the attempt until the server gives up.
    const bool handshakeCancels = freerdpHasPatch("tls-handshake-abort");
    RdpServer shadow;
    // Packets to the unanswered address go out on one end of a virtual link, to a hardware address
    // that nothing on the other end has: the connect's SYN is never answered. The other end sees
    // every SYN, which counts the connections. Where the link cannot be made, those rows are skipped.
    const std::string unanswered = "10.9.0.2";
    int linkStatus = system("ip link add lumivane0 type veth peer name lumivane1 && ip addr add 10.9.0.1/24 dev lumivane0 && "
                            "ip link set lumivane0 up && ip link set lumivane1 up && "
                            "ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:01 dev lumivane0 nud permanent");
    const std::string noLink = linkStatus == 0 ? "" : "the virtual link to " + unanswered + " cannot be made (exit status " +
                                                          std::to_string(WIFEXITED(linkStatus) ? WEXITSTATUS(linkStatus) : -1) + ")";
    int port = 3399;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A port of its own per case: each stalling server has a new certificate, which FreeRDP's
        // store would refuse as changed on the same host and port.
        ++port;
        if (c.peer == Peer::UnansweredConnect && !noLink.empty()) {
            std::cout << "skipped row: " << c.name << ": " << noLink << std::endl;
            continue;
        }
        std::unique_ptr<SilentServer> silent;
        std::unique_ptr<StallingTlsServer> tls;
        std::unique_ptr<StallingProxy> relay;
        std::unique_ptr<SynCounter> syns;
        std::string host = "127.0.0.1";
        std::string user = "u";
        std::string password = "pw";
        if (c.peer == Peer::UnansweredConnect) {
            host = unanswered;
            syns = std::make_unique<SynCounter>();
            std::string reason;
            ASSERT_TRUE(syns->open("lumivane1", unanswered, port, reason)) << reason;
        } else if (c.peer == Peer::SilentTcp) {
            silent = std::make_unique<SilentServer>(port);
        } else if (c.peer == Peer::ShadowInAuthentication) {
            std::string reason;
            if (!portAccepts(shadow.port)) {
                ASSERT_TRUE(shadow.start(reason)) << reason;
            }
            relay = std::make_unique<StallingProxy>(port, shadow.port);
            user = shadow.user;
            password = shadow.password;
        } else {
            tls = std::make_unique<StallingTlsServer>(
                port, c.peer == Peer::StalledHandshake ? StallingTlsServer::Stall::InHandshake
                                                       : StallingTlsServer::Stall::AfterHandshake,
                c.peer == Peer::TricklingTls ? 300 : 0);
        }
        // Every connection the client made: after the signal it must not speak to the server again.
        auto connections = [&] {
            return silent ? silent->connections() : tls ? tls->connections() : relay ? relay->connections() : syns->connections();
        };
        auto connecting = [&] {
            return socketsWhere([&](int, int remotePort, const std::string& state, long) {
                return state == "02" && remotePort == port; // SYN_SENT
            });
        };
        QtfbStandin& server = startStandin();
        launch({"--host", host, "--user", user, "--password-hex", hexOf(password), "--port", std::to_string(port)},
               {"WLOG_LEVEL=ERROR"});
        ASSERT_TRUE(server.waitForRecords(4, scaledMs(10000)));
        if (c.peer == Peer::UnansweredConnect) {
            ASSERT_TRUE(waitFor([&] { return connections() == 1 && connecting() == 1; }, scaledMs(10000)))
                << "the attempt's SYN is on the link and its TCP connect is under way";
        } else if (silent) {
            ASSERT_TRUE(silent->waitForAttempt(scaledMs(10000)));
        } else if (tls) {
            ASSERT_TRUE(tls->waitForStall(scaledMs(10000))) << "the attempt reaches the stalled TLS stage";
        } else {
            ASSERT_TRUE(relay->waitForStall(scaledMs(10000))) << "the attempt reaches authentication";
        }
        sleepMs(300);
        ASSERT_TRUE(program.running()) << "the attempt is stalled";
        if (silent) {
            EXPECT_FALSE(silent->received(100).empty()) << "the client's connection request";
        }

        ASSERT_EQ(::kill(program.pid, c.signalNumber), 0);
        if (c.peer == Peer::StalledHandshake && !handshakeCancels) {
            // Without the patch (Debian's FreeRDP) the handshake is waited out whatever the signal:
            // the run ends only when the server gives up, without an error screen and without a
            // second connection.
            EXPECT_FALSE(program.wait(2000)) << "a FreeRDP without the patch ended a stalled handshake";
            EXPECT_EQ(connections(), 1);
            tls->stop();
        }
        // The attempt stalls for good without the cancel, and the cancel is quick: this bound does not
        // scale with the build. Measured from the signal to the exit with eight copies of this table
        // running at once: at most 193 ms in the sanitizer build, 157 ms in the sanitizer build
        // against the bundle's FreeRDP, 569 ms for the emulated tablet program (trickling TLS).
        ASSERT_TRUE(program.wait(4000)) << "the signal ends the stalled attempt";
        EXPECT_EQ(program.exitCode(), 0) << program.out() << program.err();
        if (silent) {
            // The cancel only ends the attempt's waits and writes nothing on the connection: the
            // attempt's own thread owns it, and a write from a second thread races with its use and
            // teardown there.
            bool closed = false;
            EXPECT_EQ(silent->received(2000, &closed), std::vector<unsigned char>());
            EXPECT_TRUE(closed);
        }
        if (c.peer != Peer::StalledHandshake || handshakeCancels) {
            EXPECT_EQ(connections(), 1) << "a cancelled attempt is not retried";
        }
        ASSERT_TRUE(server.waitForClientClosed(scaledMs(5000)));
        // Init, refresh mode 4, the connecting screen's update and complete refresh, then Terminate:
        // a cancelled attempt is no connection error and draws nothing more.
        std::vector<ReceivedRecord> records = server.records();
        ASSERT_EQ(records.size(), 5u);
        EXPECT_EQ(records[3].bytes, recordOf(6));
        EXPECT_EQ(records[4].bytes, recordOf(3));
        EXPECT_EQ(differingPixels(server, expectedConnectingScreen(host)), 0u);
        standin.reset();
    }
}

TEST_F(Startup, InputDuringTheAttemptIsHandledUnderTheStateItLeft)
{
    SilentServer silent(3399);
    ASSERT_NO_FATAL_FAILURE(startBlockedAttempt(silent));
    QtfbStandin& server = *standin;
    // A release on the connecting screen's CLOSE does nothing while the attempt lasts ...
    server.sendInput(QtfbInputKind::TouchUp, 1, 1200, 60);
    sleepMs(300);
    EXPECT_TRUE(program.running());
    // ... and once the attempt has failed it lies in the message screen's CLOSE zone.
    silent.stop();
    ASSERT_TRUE(program.wait(scaledMs(20000))) << "the queued release ends the run";
    EXPECT_EQ(program.exitCode(), 0);
    expectTerminated();
}
