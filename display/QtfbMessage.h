#pragma once

#include <cstdint>
#include <cstring>

// The fixed 24-byte record exchanged with the qtfb display server, one per datagram.
// Byte 0 is the type, bytes 1 to 3 are zero, little-endian fields follow from byte 4.

enum class QtfbMessageType : uint8_t {
    Init = 0,
    Update = 1,
    InitCustomSize = 2,
    Terminate = 3,
    Input = 4,
    SetRefreshMode = 5,
    CompleteRefresh = 6,
};

enum class QtfbInputKind : int32_t {
    TouchDown = 0x10,
    TouchUp = 0x11,
    TouchMove = 0x12,
    PointerDown = 0x20,
    PointerUp = 0x21,
    PointerMove = 0x22,
    KeyDown = 0x30,
    KeyUp = 0x31,
    SecondaryKeyDown = 0x40,
    SecondaryKeyUp = 0x41,
};

enum class RefreshMode : int32_t {
    RemoteDesktop = 0,
    AppScreens = 4,
};

// A key code whose top byte is this tag carries a UTF-16 code unit in its low 16 bits.
constexpr uint32_t CHARACTER_KEY_TAG = 0x02000000;

constexpr int QTFB_MESSAGE_SIZE = 24;

struct QtfbMessage {
    uint8_t bytes[QTFB_MESSAGE_SIZE];

    uint8_t type() const { return bytes[0]; }

    // Little-endian 32-bit field at a byte offset, independent of the host's byte order.
    int32_t field(int offset) const
    {
        return static_cast<int32_t>(uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
                                    uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24);
    }
    void setField(int offset, int32_t value)
    {
        uint32_t v = static_cast<uint32_t>(value);
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    // Fields of an Input record.
    int32_t kind() const { return field(4); }
    int32_t touchId() const { return field(8); }
    int32_t x() const { return field(12); }
    int32_t keyCode() const { return field(12); }
    int32_t y() const { return field(16); }

    // Fields of the server's answer to Init.
    int32_t shmId() const { return field(4); }
    uint32_t shmSize() const { return static_cast<uint32_t>(field(8)); }

    static QtfbMessage zeroed(QtfbMessageType type)
    {
        QtfbMessage m;
        std::memset(m.bytes, 0, sizeof m.bytes);
        m.bytes[0] = static_cast<uint8_t>(type);
        return m;
    }
};

static_assert(sizeof(QtfbMessage) == QTFB_MESSAGE_SIZE, "a qtfb record is 24 bytes");
