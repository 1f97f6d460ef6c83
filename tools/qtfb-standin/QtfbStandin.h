#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/QtfbMessage.h"

// A stand-in for the tablet's qtfb display server, for tests and for running the program's
// screens on a desktop machine. It owns a shared-memory RGB565 framebuffer and a sequenced-packet
// Unix socket, serves one client at a time, answers the client's first record (whatever its type)
// as the Init and records everything the client sends. Requests are recorded, never acted on.

constexpr int STANDIN_WIDTH = 1404;
constexpr int STANDIN_HEIGHT = 1872;
constexpr size_t STANDIN_FRAMEBUFFER_BYTES = size_t(STANDIN_WIDTH) * STANDIN_HEIGHT * 2;

// One datagram received from the client. length is the size the datagram really had; bytes holds
// its first min(length, 24) bytes and zeros after them.
struct ReceivedRecord {
    std::array<uint8_t, 24> bytes;
    size_t length;
};

struct QtfbStandinOptions {
    std::string socketPath = "/tmp/qtfb.sock";
    int32_t shmId = 0;                          // 0: choose a unique one
    uint32_t announcedSize = STANDIN_FRAMEBUFFER_BYTES;  // shmSize sent in the answer
    size_t shmObjectSize = STANDIN_FRAMEBUFFER_BYTES;    // real size of the object "/qtfb_<shmId>"
    int answerLength = 24;                      // bytes of the answer (at most 24); 0 or less closes the connection instead
    bool createShm = true;                      // false: the answer names an object that does not exist
    // Called on the server thread for every received record, after it was stored; index is its
    // position in records(). Must not call back into the stand-in.
    std::function<void(const ReceivedRecord&, size_t index)> onRecord;
};

class QtfbStandin {
public:
    // Creates the shared memory (filled with 0x0000), listens on the socket and starts the server
    // thread. Throws std::system_error when any of that fails.
    explicit QtfbStandin(QtfbStandinOptions options = {});
    ~QtfbStandin();
    QtfbStandin(const QtfbStandin&) = delete;
    QtfbStandin& operator=(const QtfbStandin&) = delete;

    int32_t shmId() const;
    const std::string& socketPath() const;

    // Records of the current client (or of the last one, once it has gone); a new client starts a
    // new list whose first entry is its Init record.
    std::vector<ReceivedRecord> records() const;
    bool waitForClient(int timeoutMs);  // some client has connected and been answered
    bool waitForRecords(size_t count, int timeoutMs);
    // pred runs with the stand-in's lock held: it must not call back into the stand-in.
    bool waitUntil(const std::function<bool(const std::vector<ReceivedRecord>&)>& pred, int timeoutMs);
    bool clientClosed() const;  // the current (last) client closed its end
    bool waitForClientClosed(int timeoutMs);
    size_t clientsAnswered() const;  // clients answered since construction

    // Sends to the answered client; without one these do nothing.
    void sendInput(QtfbInputKind kind, int32_t touchIdOrZero, int32_t xOrKeyCode, int32_t y);
    void sendRaw(const void* data, size_t length);
    void closeClient();

    // The mapped framebuffer, nullptr when no object was created or its size is 0.
    const uint16_t* framebuffer() const;
    // The pixel at column x, row y (stride 1404); 0 outside the screen or the object.
    uint16_t pixel(int x, int y) const;
    // Writes the 1404 x 1872 screen as an 8-bit RGB PNG; false when there is no full framebuffer
    // or the file cannot be written.
    bool savePng(const std::string& path) const;

private:
    void serve();
    void acceptClient();
    void readClient();
    bool answerInit();
    void dropClient(bool byClient);
    bool waitFor(const std::function<bool()>& pred, int timeoutMs);

    QtfbStandinOptions options;
    int32_t id = 0;
    std::string shmName;
    uint16_t* mapped = nullptr;
    int listenFd = -1;

    mutable std::mutex mutex;
    std::condition_variable changed;
    int clientFd = -1;
    bool answered = false;
    bool closedByClient = false;
    bool closing = false;  // closeClient shut the connection down; the thread closes it
    size_t answeredCount = 0;
    std::vector<ReceivedRecord> received;

    std::atomic<bool> stopping { false };
    std::thread thread;
};
