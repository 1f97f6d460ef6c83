// The desktop launcher that the tests, the demo and the benchmarks share: a start counts only when
// the process it started is the one that answers, not another X server on the display or another
// listener on the port.
#include "support/E2e.h"
#include "support/RdpServer.h"
#include "support/SilentServer.h"

using RdpDesktop = E2eTest;

TEST_F(RdpDesktop, XStartFailsWhileAnotherXServerHoldsTheDisplay)
{
    std::string reason;
    RdpServer first;
    ASSERT_TRUE(first.startX(reason)) << reason;

    RdpServer second;
    second.stateDir = "/tmp/second-desktop";
    EXPECT_FALSE(second.startX(reason)) << "the first X server's answer counted for the second";
    EXPECT_NE(reason.find("already active for display 5"), std::string::npos) << reason;
    EXPECT_FALSE(second.xvfb.running());
    EXPECT_EQ(first.runX({"xdpyinfo"}), 0) << "the first one goes on";
}

TEST_F(RdpDesktop, ServerStartFailsWhileAnotherProcessListensOnThePort)
{
    SilentServer other(3389);
    RdpServer server;
    std::string reason;
    ASSERT_TRUE(server.startX(reason)) << reason;
    EXPECT_FALSE(server.startServer(reason)) << "the other listener counted as the server";
    EXPECT_NE(reason.find("shadow server exited"), std::string::npos) << reason;
    EXPECT_FALSE(server.shadow.running());
    EXPECT_TRUE(portAccepts(3389)) << "the other listener goes on";
}
