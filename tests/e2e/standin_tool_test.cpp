// The stand-in's script tool, which the demo and the tablet-bundle test drive the real program with:
// its waits must not depend on how fast the program draws.

#include "support/E2e.h"

class StandinTool : public E2eTest {
protected:
    // Runs the tool with this script and the real program (no details: the hint screen) to their ends.
    void runScript(const std::string& script)
    {
        ASSERT_TRUE(writeFile("/tmp/hint.script", script));
        tool = spawnStandinTool({"--id", "77", "--script", "/tmp/hint.script"});
        children.push_back(&tool);
        for (int i = 0; i < 500 && !fileExists("/tmp/qtfb.sock"); ++i)
            sleepMs(10);
        launch({}, {"QTFB_KEY=77"});
        ASSERT_TRUE(tool.wait(scaledMs(20000))) << tool.err();
        ASSERT_TRUE(program.wait(scaledMs(10000)));
        EXPECT_EQ(program.exitCode(), 0) << program.out() << program.err();
    }

    ChildProcess tool;
};

namespace {

// A script wait for the program's own work, scaled like the tests' own waits.
std::string scaled(int ms)
{
    return std::to_string(scaledMs(ms));
}

} // namespace

// The hint screen is drawn long before the script reaches wait-update; that update still counts.
TEST_F(StandinTool, WaitUpdateCountsAnUpdateThatCameBeforeIt)
{
    runScript("wait-client " + scaled(5000) + "\n"
              "sleep 1000\n"
              "wait-update " + scaled(3000) + "\n"
              "png /tmp/screen.png\n"
              "tap 300 420\n"
              "wait-closed " + scaled(5000) + "\n");
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
    EXPECT_TRUE(fileExists("/tmp/screen.png"));
}

// Once a wait-update has returned, the next one waits for a newer update: the hint screen is drawn
// once, so the second wait times out and the tool says so.
TEST_F(StandinTool, SecondWaitUpdateWaitsForANewerUpdate)
{
    runScript("wait-client " + scaled(5000) + "\n"
              "wait-update " + scaled(3000) + "\n"
              "wait-update 500\n"
              "tap 300 420\n"
              "wait-closed " + scaled(5000) + "\n");
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_NE(tool.err().find("timeout: wait-update 500"), std::string::npos) << tool.err();
}
