#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "QtfbMessage.h"
#include "Screen.h"

// Where the display server listens.
constexpr const char* QTFB_SOCKET_PATH = "/tmp/qtfb.sock";

// Bytes of the RGB565 framebuffer the program draws into; the server must share at least this much.
constexpr size_t FRAMEBUFFER_BYTES = FRAMEBUFFER_PIXELS * 2;

struct QtfbCustomSize {
    uint16_t width;
    uint16_t height;
};

// The framebuffer key from QTFB_KEY; aborts when the launcher did not set it.
unsigned long getIDFromAppload();

// The program's link to the qtfb display server: owns the socket, the shared-memory
// descriptor and the mapped framebuffer. Any failure while attaching ends the process.
class QtfbClient {
public:
    QtfbClient(uint32_t key, uint8_t format, std::optional<QtfbCustomSize> customSize, bool nonBlocking,
               const char* socketPath = QTFB_SOCKET_PATH);
    ~QtfbClient();
    QtfbClient(const QtfbClient&) = delete;
    QtfbClient& operator=(const QtfbClient&) = delete;

    void sendFullUpdate();
    void sendPartialUpdate(int x, int y, int w, int h);
    void setRefreshMode(int mode);
    void sendCompleteRefresh();
    void sendMessage(const QtfbMessage& message);

    // Fetches one pending record into out; false (and out untouched) when none is pending.
    bool pollMessage(QtfbMessage& out);

    uint16_t getWidth() const { return width; }
    uint16_t getHeight() const { return height; }
    int getRefreshMode() const { return refreshMode; }

    uint16_t* framebuffer = nullptr;
    int shmFd = -1;
    size_t shmSize = 0;
    int socketFd = -1;
    uint16_t width = 0;
    uint16_t height = 0;
    int refreshMode;
};
