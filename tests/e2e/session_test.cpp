// The real binary in a live session with a real RDP server (FreeRDP's shadow server on Xvfb).
#include "draw/Grey.h"
#include "support/E2e.h"
#include "support/ExpectedScreens.h"
#include "support/RdpServer.h"

namespace {

// The shadow server's picture path is lossy for mid-tones (measured: #848242 arrives a few grey
// levels lighter), so a mid-tone desktop is checked as one uniform grey close to the formula's, and
// black and white, which every path keeps, exactly.
constexpr const char* DESKTOP_COLOUR = "#848242";
constexpr int DESKTOP_GREY = (77 * 0x84 + 150 * 0x82 + 29 * 0x42) >> 8;

// The grey level an RGB565 pixel holds, or -1 when it is not a packed grey.
int greyOf(uint16_t pixel)
{
    int r = pixel >> 11, g = pixel >> 5 & 0x3F, b = pixel & 0x1F;
    if (r != b || g >> 1 != r)
        return -1;
    return g << 2;
}

int32_t fieldOf(const ReceivedRecord& record, int offset)
{
    return static_cast<int32_t>(record.bytes[offset] | record.bytes[offset + 1] << 8 | record.bytes[offset + 2] << 16 |
                                uint32_t(record.bytes[offset + 3]) << 24);
}

// A partial update inside the view, below the bar.
bool isViewUpdate(const ReceivedRecord& record)
{
    return record.bytes[0] == 1 && fieldOf(record, 4) == 1 && fieldOf(record, 12) >= TOP_BAR_HEIGHT;
}

class Session : public E2eTest {
protected:
    void startServer(int width = 1404, int height = 1780)
    {
        server.width = width;
        server.height = height;
        std::string reason;
        ASSERT_TRUE(server.start(reason)) << reason;
        ASSERT_EQ(server.runX({"xsetroot", "-solid", DESKTOP_COLOUR}), 0);
    }

    void connect(const std::string& password)
    {
        startStandin();
        launch({"--host", "127.0.0.1", "--user", server.user, "--password-hex", hexOf(password)},
               {"WLOG_LEVEL=ERROR"});
    }

    // Index of the first record with these bytes, or -1.
    long indexOf(const std::array<uint8_t, 24>& bytes) const
    {
        std::vector<ReceivedRecord> records = standin->records();
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].bytes == bytes)
                return static_cast<long>(i);
        return -1;
    }

    // Pixels of the view rectangle (view coordinates) that are not the given value.
    size_t viewPixelsNot(uint16_t value, int x0, int y0, int x1, int y1) const
    {
        size_t count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                count += standin->pixel(x, y + TOP_BAR_HEIGHT) != value;
        return count;
    }

    bool waitForView(uint16_t value, int x0, int y0, int x1, int y1, int timeoutMs)
    {
        long long deadline = monotonicMs() + timeoutMs;
        while (monotonicMs() < deadline) {
            if (viewPixelsNot(value, x0, y0, x1, y1) == 0)
                return true;
            sleepMs(50);
        }
        return false;
    }

    // Waits until the view rectangle holds one value other than the session screen's white; returns it.
    uint16_t waitForUniformView(int x0, int y0, int x1, int y1, int timeoutMs)
    {
        long long deadline = monotonicMs() + timeoutMs;
        uint16_t value = 0xFFFF;
        while (monotonicMs() < deadline) {
            value = standin->pixel(x0, y0 + TOP_BAR_HEIGHT);
            if (value != 0xFFFF && viewPixelsNot(value, x0, y0, x1, y1) == 0)
                return value;
            sleepMs(50);
        }
        ADD_FAILURE() << "the view did not settle on one grey: " << viewPixelsNot(value, x0, y0, x1, y1)
                      << " pixels differ from " << value;
        return value;
    }

    RdpServer server;
};

} // namespace

TEST_F(Session, MirrorsTheDesktopInGreyAndReportsTheInterruption)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    connect(server.password);

    // The session screen's requests, in order: the bar, the whole screen, a complete refresh, mode 0.
    ASSERT_TRUE(waitForRecord(recordOf(5, {0}), 0, scaledMs(15000))) << program.out() << program.err();
    long bar = indexOf(recordOf(1, {1, 0, 0, 1404, 92}));
    ASSERT_GE(bar, 4);
    std::vector<ReceivedRecord> records = standin->records();
    EXPECT_EQ(records[bar + 1].bytes, recordOf(1));
    EXPECT_EQ(records[bar + 2].bytes, recordOf(6));
    EXPECT_EQ(records[bar + 3].bytes, recordOf(5, {0}));

    uint16_t grey = waitForUniformView(0, 0, VIEW_WIDTH, VIEW_HEIGHT, scaledMs(10000));
    ASSERT_NEAR(greyOf(grey), DESKTOP_GREY, 6) << grey;
    EXPECT_EQ(standin->pixel(40, 40), greyToRgb565(245)) << "the bar stays";
    EXPECT_EQ(differingPixels(*standin, expectedSessionScreen("CONNECTED", false), 0, 92), 0u) << "the whole bar";

    // The one-shot complete refresh 1.2 s after the session began.
    ASSERT_TRUE(standin->waitUntil(
        [&](const std::vector<ReceivedRecord>& all) {
            for (size_t i = bar + 4; i + 1 < all.size(); ++i)
                if (all[i].bytes == recordOf(1) && all[i + 1].bytes == recordOf(6))
                    return true;
            return false;
        },
        5000));

    // The shadow server repaints a still desktop many times a second: no pixel changes, so
    // nothing may be sent.
    size_t settled = standin->records().size();
    sleepMs(2000);
    EXPECT_EQ(standin->records().size(), settled);

    // A change on the remote screen reaches the view.
    ASSERT_EQ(server.runX({"xsetroot", "-solid", "#ffffff"}), 0);
    ASSERT_TRUE(waitForView(0xFFFF, 0, 0, VIEW_WIDTH, VIEW_HEIGHT, scaledMs(30000)));
    ASSERT_EQ(server.runX({"xsetroot", "-solid", "#000000"}), 0);
    ASSERT_TRUE(waitForView(0x0000, 0, 0, VIEW_WIDTH, VIEW_HEIGHT, scaledMs(30000)));
    records = standin->records();
    bool viewUpdate = false;
    for (size_t i = settled; i < records.size(); ++i)
        viewUpdate |= isViewUpdate(records[i]);
    EXPECT_TRUE(viewUpdate);

    // The server goes away: mode 4, then the interruption screen.
    size_t before = standin->records().size();
    server.stopServer();
    ASSERT_TRUE(waitForRecord(recordOf(5, {4}), before, scaledMs(10000)));
    ASSERT_TRUE(waitForRecord(recordOf(1), before, scaledMs(5000)));
    EXPECT_EQ(standin->pixel(70 + 6, 110), 0x0000) << "the heading of the message screen";
    EXPECT_EQ(standin->pixel(400, 700), 0xFFFF);
    expectCleanExitOn(SIGTERM);
}

TEST_F(Session, WrongPasswordEndsOnTheLoginError)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    connect("not-the-password");
    ASSERT_TRUE(standin->waitForRecords(5, scaledMs(15000)));
    ASSERT_TRUE(program.running());
    std::vector<ReceivedRecord> records = standin->records();
    EXPECT_EQ(records[4].bytes, recordOf(1));
    EXPECT_EQ(indexOf(recordOf(5, {0})), -1) << "no session screen";
    // "CONNECTION OR LOGIN ERROR" at (70, 235), scale 4, grey 80: the C's top row.
    EXPECT_EQ(standin->pixel(70 + 4, 235), greyToRgb565(80));
    expectCleanExitOn(SIGTERM);
}

TEST_F(Session, TerminationSignalEndsALiveSession)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    connect(server.password);
    ASSERT_TRUE(waitForRecord(recordOf(5, {0}), 0, scaledMs(15000)));
    expectCleanExitOn(SIGTERM);
    EXPECT_TRUE(portAccepts(server.port)) << "the server survives the client's departure";
}

TEST_F(Session, ChangedServerCertificateIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    connect(server.password);
    ASSERT_TRUE(waitForRecord(recordOf(5, {0}), 0, scaledMs(15000))) << "first use stores the certificate";
    expectCleanExitOn(SIGTERM);
    EXPECT_TRUE(fileExists("/home/root/.config/freerdp/server/127.0.0.1_3389.pem"));

    // The server starts again with a new certificate on the same host and port.
    server.stopServer();
    ASSERT_EQ(system("rm -rf /home/root/.config/freerdp/shadow"), 0);
    std::string reason;
    ASSERT_TRUE(server.startServer(reason)) << reason;

    connect(server.password);
    ASSERT_TRUE(standin->waitForRecords(5, scaledMs(15000)));
    EXPECT_EQ(indexOf(recordOf(5, {0})), -1);
    EXPECT_EQ(standin->records()[4].bytes, recordOf(1));
    EXPECT_EQ(standin->pixel(70 + 4, 235), greyToRgb565(80)) << "CONNECTION OR LOGIN ERROR";
    expectCleanExitOn(SIGTERM);
}

TEST_F(Session, ServerDesktopOfAnotherSizeIsShownAtItsSize)
{
    ASSERT_NO_FATAL_FAILURE(startServer(1024, 768));
    connect(server.password);
    ASSERT_TRUE(waitForRecord(recordOf(5, {0}), 0, scaledMs(15000)));
    uint16_t grey = waitForUniformView(0, 0, 1024, 768, scaledMs(10000));
    ASSERT_NEAR(greyOf(grey), DESKTOP_GREY, 6) << grey;
    // Beyond the server's desktop the view keeps the session screen's white.
    EXPECT_EQ(viewPixelsNot(0xFFFF, 1024, 0, VIEW_WIDTH, VIEW_HEIGHT), 0u);
    EXPECT_EQ(viewPixelsNot(0xFFFF, 0, 768, 1024, VIEW_HEIGHT), 0u);
    expectCleanExitOn(SIGTERM);
}

TEST_F(Session, DesktopResizedDuringTheSessionKeepsBeingMirrored)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    connect(server.password);
    ASSERT_TRUE(waitForRecord(recordOf(5, {0}), 0, scaledMs(15000))) << program.out() << program.err();
    uint16_t grey = waitForUniformView(0, 0, VIEW_WIDTH, VIEW_HEIGHT, scaledMs(10000));
    ASSERT_NEAR(greyOf(grey), DESKTOP_GREY, 6) << grey;

    // Xvfb's screen shrinks (xrandr also reports that the output no longer fits, and fails):
    // the shadow server sends a desktop resize, and the smaller desktop is mirrored from then on.
    std::string dimensions;
    server.runX({"xrandr", "--fb", "1024x768"});
    ASSERT_EQ(server.runX({"xdpyinfo"}, &dimensions), 0);
    ASSERT_NE(dimensions.find("1024x768 pixels"), std::string::npos) << dimensions;
    ASSERT_EQ(server.runX({"xsetroot", "-solid", "#ffffff"}), 0);
    ASSERT_TRUE(waitForView(0xFFFF, 0, 0, 1024, 768, scaledMs(10000)));
    ASSERT_EQ(server.runX({"xsetroot", "-solid", "#000000"}), 0);
    ASSERT_TRUE(waitForView(0x0000, 0, 0, 1024, 768, scaledMs(10000)));

    // Back to the full size: the whole view follows the desktop again.
    server.runX({"xrandr", "--fb", "1404x1780"});
    ASSERT_EQ(server.runX({"xdpyinfo"}, &dimensions), 0);
    ASSERT_NE(dimensions.find("1404x1780 pixels"), std::string::npos) << dimensions;
    ASSERT_EQ(server.runX({"xsetroot", "-solid", "#ffffff"}), 0);
    ASSERT_TRUE(waitForView(0xFFFF, 0, 0, VIEW_WIDTH, VIEW_HEIGHT, scaledMs(10000)));
    ASSERT_EQ(server.runX({"xsetroot", "-solid", "#000000"}), 0);
    ASSERT_TRUE(waitForView(0x0000, 0, 0, VIEW_WIDTH, VIEW_HEIGHT, scaledMs(10000)));
    ASSERT_TRUE(program.running());
    expectCleanExitOn(SIGTERM);
}
