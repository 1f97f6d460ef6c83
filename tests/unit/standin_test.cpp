// The display-server stand-in against the program's real display link client.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <png.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QtfbStandin.h"
#include "display/QtfbClient.h"

namespace {

using Bytes = std::array<uint8_t, 24>;

constexpr int WAIT_MS = 5000;

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/standin-test-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the name of the directory it
        // made.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        socketPath = dir + "/qtfb.sock";
    }

    void TearDown() override
    {
        standin.reset();
        std::remove((dir + "/screen.png").c_str());
        rmdir(dir.c_str());
    }

    QtfbStandin& start(QtfbStandinOptions options = {})
    {
        options.socketPath = socketPath;
        standin = std::make_unique<QtfbStandin>(options);
        return *standin;
    }

    // A connected, answered client of the stand-in.
    std::unique_ptr<QtfbClient> attach(uint32_t key = 0)
    {
        auto client = std::make_unique<QtfbClient>(key, 0, std::nullopt, true, socketPath.c_str());
        EXPECT_TRUE(standin->waitForClient(WAIT_MS));
        return client;
    }

    std::string dir;
    std::string socketPath;
    std::unique_ptr<QtfbStandin> standin;
};

// The client's next Input record, polled on its non-blocking socket; false if none comes.
bool nextMessage(QtfbClient& client, QtfbMessage& out)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.pollMessage(out))
            return true;
        // The 1 ms sleep keeps the loop from spinning at full speed while the client's socket is
        // empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(StandinTest, AnswerMapsTheWholeFramebufferForTheClient)
{
    QtfbStandin& server = start();
    auto client = attach(0x12345678);

    std::vector<ReceivedRecord> records = server.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].length, 24u);
    EXPECT_EQ(records[0].bytes, (Bytes { 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12 })) << "the Init record with key, format 0";

    EXPECT_EQ(client->shmSize, STANDIN_FRAMEBUFFER_BYTES);
    EXPECT_EQ(server.pixel(700, 900), 0x0000) << "starts non-white so the program's fill shows";
    client->framebuffer[0] = 0xF800;
    client->framebuffer[5 * 1404 + 9] = 0x1234;
    client->framebuffer[1404 * 1872 - 1] = 0xFFFF;
    EXPECT_EQ(server.pixel(0, 0), 0xF800);
    EXPECT_EQ(server.pixel(9, 5), 0x1234);
    EXPECT_EQ(server.pixel(1403, 1871), 0xFFFF);
    // x = 1404 with y = 0 would fall on pixel (0, 1) if only the index were checked, so pixel()
    // must reject the coordinate itself.
    EXPECT_EQ(server.pixel(1404, 0), 0) << "outside the screen";
    EXPECT_EQ(server.pixel(-1, 5), 0);
}

TEST_F(StandinTest, RequestsArriveAsExactBytesInOrder)
{
    QtfbStandin& server = start();
    auto client = attach();

    // Record 0 is the Init, so expected[i] is compared with records[i + 1]; x = -2 arrives
    // unclamped.
    client->sendPartialUpdate(0, 0, 1404, 92);
    client->sendFullUpdate();
    client->setRefreshMode(4);
    client->sendCompleteRefresh();
    client->sendPartialUpdate(-2, 1871, 3, 1);
    // Each brace list is a 24-byte std::array, so { 1 } means a 1 followed by 23 zeros.
    const std::vector<Bytes> expected = {
        { 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7C, 0x05, 0, 0, 0x5C, 0, 0, 0 },
        { 1 },
        { 5, 0, 0, 0, 4 },
        { 6 },
        { 1, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x4F, 0x07, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0 },
    };
    ASSERT_TRUE(server.waitForRecords(1 + expected.size(), WAIT_MS));
    std::vector<ReceivedRecord> records = server.records();
    ASSERT_EQ(records.size(), 1 + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i + 1].bytes, expected[i]) << "request " << i;
        EXPECT_EQ(records[i + 1].length, 24u) << "request " << i;
    }
}

TEST_F(StandinTest, InputReachesTheClientsPoll)
{
    struct Case {
        QtfbInputKind kind;
        int32_t touchId, x, y;
    };
    const Case cases[] = {
        { QtfbInputKind::TouchDown, 1, 100, 200 },
        { QtfbInputKind::TouchMove, 7, -5, 1871 },
        { QtfbInputKind::TouchUp, 7, 1403, -1 },
        { QtfbInputKind::PointerUp, 0, 702, 936 },
        { QtfbInputKind::KeyDown, 0, 0x01000004, 0 },
        { QtfbInputKind::SecondaryKeyUp, 0, static_cast<int32_t>(0x02FF00E9), 0 },
    };
    QtfbStandin& server = start();
    auto client = attach();

    // All six records are sent before any is read, so the client's socket must queue them, and
    // SOCK_SEQPACKET keeps their order.
    for (const Case& c : cases)
        server.sendInput(c.kind, c.touchId, c.x, c.y);
    for (const Case& c : cases) {
        // The message starts as an Init, so a poll that did not overwrite it would fail the type
        // check of 4 below.
        QtfbMessage message = QtfbMessage::zeroed(QtfbMessageType::Init);
        ASSERT_TRUE(nextMessage(*client, message)) << "kind " << static_cast<int>(c.kind);
        EXPECT_EQ(message.type(), 4);
        EXPECT_EQ(message.kind(), static_cast<int32_t>(c.kind));
        EXPECT_EQ(message.touchId(), c.touchId);
        EXPECT_EQ(message.x(), c.x);
        EXPECT_EQ(message.y(), c.y);
    }
    QtfbMessage untouched = QtfbMessage::zeroed(QtfbMessageType::Update);
    EXPECT_FALSE(client->pollMessage(untouched)) << "nothing beyond what was sent";

    // A short raw datagram arrives with its own length.
    const uint8_t shortRecord[5] = { 4, 0, 0, 0, 0x30 };
    server.sendRaw(shortRecord, sizeof shortRecord);
    QtfbMessage message = QtfbMessage::zeroed(QtfbMessageType::Update);
    ASSERT_TRUE(nextMessage(*client, message));
    EXPECT_EQ(message.type(), 4);
    EXPECT_EQ(message.bytes[4], 0x30);
}

TEST_F(StandinTest, DestroyingTheClientRecordsTerminateThenClose)
{
    QtfbStandin& server = start();
    auto client = attach();
    // That gives three records: the Init, the full update, and the Terminate that the client's
    // destruction sends before its socket closes.
    client->sendFullUpdate();
    EXPECT_FALSE(server.clientClosed());

    client.reset();
    ASSERT_TRUE(server.waitForClientClosed(WAIT_MS));
    std::vector<ReceivedRecord> records = server.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].bytes, (Bytes { 3 }));
    EXPECT_EQ(records[2].length, 24u);

    // The next client is served afresh, its Init first.
    auto second = attach(9);
    EXPECT_FALSE(server.clientClosed());
    EXPECT_EQ(server.clientsAnswered(), 2u);
    ASSERT_EQ(server.records().size(), 1u);
    // Key 9 fits in one byte, so it is the whole low byte at offset 4.
    EXPECT_EQ(server.records()[0].bytes[4], 9);
}

TEST_F(StandinTest, SavedPngHoldsTheScreenWithBitReplicatedColours)
{
    QtfbStandin& server = start();
    auto client = attach();
    client->framebuffer[0] = 0xF800;                    // red
    client->framebuffer[1404 * 1872 - 1] = 0x07E0;      // green, last pixel
    client->framebuffer[10 * 1404 + 20] = 0x8410;       // r 16 -> 132, g 32 -> 130, b 16 -> 132
    std::string path = dir + "/screen.png";
    ASSERT_TRUE(server.savePng(path));

    // libpng's simplified read API needs version set and the other fields zeroed before
    // begin_read.
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    EXPECT_EQ(image.width, 1404u);
    EXPECT_EQ(image.height, 1872u);
    // Asking for PNG_FORMAT_RGB has libpng convert to 3 bytes per pixel; a row stride of 0 means
    // tightly packed rows of 1404 * 3 bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    auto at = [&](int x, int y) {
        size_t i = (size_t(y) * 1404 + x) * 3;
        return std::array<int, 3> { rgb[i], rgb[i + 1], rgb[i + 2] };
    };
    EXPECT_EQ(at(0, 0), (std::array<int, 3> { 255, 0, 0 }));
    EXPECT_EQ(at(1403, 1871), (std::array<int, 3> { 0, 255, 0 }));
    // Bit replication copies each channel's top bits into its low bits: 5-bit 16 becomes (16 << 3)
    // | (16 >> 2) = 132, and 6-bit 32 becomes (32 << 2) | (32 >> 4) = 130.
    EXPECT_EQ(at(20, 10), (std::array<int, 3> { 132, 130, 132 }));
    EXPECT_EQ(at(1, 0), (std::array<int, 3> { 0, 0, 0 }));

    EXPECT_FALSE(server.savePng(dir + "/missing/screen.png")) << "an unwritable path is reported";
}

// QTFB_KEY as the tablet's strtoul reads it into its 32-bit unsigned long (values measured there
// with the armhf C library).
TEST(FramebufferKey, ReadsLikeThe32BitStrtoul)
{
    // Worked cases: "-1" is 1 negated in 32-bit unsigned arithmetic, giving 4294967295;
    // "-4294967295" gives 1; "4294967296" is out of range and saturates to 4294967295; a string
    // without digits gives 0.
    struct Case {
        const char* value;
        unsigned long key;
    } cases[] = {
        {"42", 42}, {" \t\n\v\f\r42", 42}, {" 42abc", 42}, {"", 0}, {"x", 0}, {"+7", 7}, {"-0", 0},
        {"--5", 0}, {"- 5", 0}, {"+-5", 0}, {"-1", 4294967295}, {"-4294967295", 1},
        {"4294967295", 4294967295}, {"4294967296", 4294967295}, {"4294967338", 4294967295},
        {"-4294967296", 4294967295}, {"99999999999999999999999", 4294967295},
        {"-99999999999999999999999", 4294967295}, {"000000000000000000000042", 42},
    };
    for (const Case& c : cases) {
        setenv("QTFB_KEY", c.value, 1);
        EXPECT_EQ(getIDFromAppload(), c.key) << '"' << c.value << '"';
    }
    // Unset, so that later tests in the same process do not see the last value.
    unsetenv("QTFB_KEY");
}

// The options that make a misbehaving server for the client's failure paths, seen from a raw socket.
TEST_F(StandinTest, OptionsShapeTheAnswer)
{
    struct Case {
        int answerLength;
        bool createShm;
        uint32_t announced;
        ssize_t expectedAnswer;  // 0: the connection is closed instead
    };
    const Case cases[] = {
        { 24, true, 1000, 24 },
        { 8, true, STANDIN_FRAMEBUFFER_BYTES, 8 },
        { 0, true, STANDIN_FRAMEBUFFER_BYTES, 0 },
        { 24, false, STANDIN_FRAMEBUFFER_BYTES, 24 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("answer " + std::to_string(c.answerLength) + (c.createShm ? " with shm" : " without shm"));
        QtfbStandinOptions options;
        options.answerLength = c.answerLength;
        options.createShm = c.createShm;
        options.announcedSize = c.announced;
        QtfbStandin& server = start(options);

        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QtfbMessage init = QtfbMessage::zeroed(QtfbMessageType::Init);
        ASSERT_EQ(send(fd, init.bytes, 24, 0), 24);
        QtfbMessage answer = QtfbMessage::zeroed(QtfbMessageType::Terminate);
        ssize_t n = recv(fd, answer.bytes, 24, 0);
        EXPECT_EQ(n, c.expectedAnswer);
        // 12 bytes cover the type, id and size fields at offsets 0, 4 and 8.
        if (n >= 12) {
            EXPECT_EQ(answer.type(), 0);
            EXPECT_EQ(answer.shmId(), server.shmId());
            EXPECT_EQ(answer.shmSize(), c.announced);
            std::string name = "/qtfb_" + std::to_string(server.shmId());
            int shm = shm_open(name.c_str(), O_RDWR, 0);
            EXPECT_EQ(shm != -1, c.createShm);
            if (shm != -1)
                close(shm);
            EXPECT_EQ(server.framebuffer() != nullptr, c.createShm);
        }
        if (n > 0) {
            // closeClient only shuts the socket down, so the raw socket reads 0, and the closing
            // flag keeps this from counting as a client close.
            server.closeClient();
            EXPECT_EQ(recv(fd, answer.bytes, 24, 0), 0) << "closed from the server side";
            EXPECT_FALSE(server.clientClosed()) << "the client did not close";
        }
        close(fd);
        std::string name = "/qtfb_" + std::to_string(server.shmId());
        standin.reset();
        int shm = shm_open(name.c_str(), O_RDONLY, 0);
        EXPECT_EQ(shm, -1) << "the object is removed with the stand-in";
        EXPECT_NE(access(socketPath.c_str(), F_OK), 0) << "the socket file is removed with the stand-in";
    }
}

} // namespace
