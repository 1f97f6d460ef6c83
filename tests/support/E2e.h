#pragma once

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "display/QtfbMessage.h"
#include "display/Screen.h"
#include "tools/qtfb-standin/QtfbStandin.h"

// The password hex form of the command line and the profile: lower-case digits, high nibble first.
inline std::string hexOf(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Every end-to-end case runs in its own private namespaces (see enterSandbox).
class E2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        ASSERT_TRUE(enterSandbox(reason)) << reason;
    }
    void TearDown() override
    {
        for (ChildProcess* child : children)
            child->kill();
    }

    // The stand-in display server at the program's fixed socket path.
    QtfbStandin& startStandin(QtfbStandinOptions options = {})
    {
        standin.reset(); // the old one unlinks the socket path when it goes
        standin = std::make_unique<QtfbStandin>(options);
        return *standin;
    }

    // Starts lumivane with QTFB_KEY set to the stand-in's key; with noThreads it can make no thread.
    ChildProcess& launch(const std::vector<std::string>& args = {}, std::vector<std::string> env = {},
                         bool noThreads = false)
    {
        if (standin)
            env.push_back("QTFB_KEY=" + std::to_string(standin->shmId()));
        program = spawnLumivane(args, env, noThreads);
        children.push_back(&program);
        return program;
    }

    // Sends SIGTERM and expects a normal exit with status 0 and a final Terminate record.
    void expectCleanExitOn(int signalNumber)
    {
        ASSERT_EQ(::kill(program.pid, signalNumber), 0);
        ASSERT_TRUE(program.wait(scaledMs(20000))) << "the program did not end";
        EXPECT_EQ(program.exitCode(), 0) << program.out() << program.err();
        expectTerminated();
    }

    void expectTerminated()
    {
        ASSERT_TRUE(standin->waitForClientClosed(scaledMs(5000)));
        std::vector<ReceivedRecord> records = standin->records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().bytes, recordOf(3));
    }

    static std::array<uint8_t, 24> recordOf(uint8_t type, std::vector<int32_t> fields = {})
    {
        std::array<uint8_t, 24> bytes {};
        bytes[0] = type;
        for (size_t i = 0; i < fields.size(); ++i)
            for (int b = 0; b < 4; ++b)
                bytes[4 + 4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(fields[i]) >> (8 * b));
        return bytes;
    }

    // Waits until a record with these exact bytes has arrived at or after index from.
    bool waitForRecord(const std::array<uint8_t, 24>& bytes, size_t from = 0, int timeoutMs = scaledMs(10000))
    {
        return standin->waitUntil(
            [&](const std::vector<ReceivedRecord>& records) {
                for (size_t i = from; i < records.size(); ++i)
                    if (records[i].bytes == bytes)
                        return true;
                return false;
            },
            timeoutMs);
    }

    std::unique_ptr<QtfbStandin> standin;
    ChildProcess program;
    std::vector<ChildProcess*> children;
};
