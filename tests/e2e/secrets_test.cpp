// The password through whole sessions with FreeRDP's default logging: it never shows on standard
// output or error, no file the run leaves behind holds it except the profile in hex, and every save
// leaves the profile 0600 in a 0700 folder.
#include <cctype>
#include <dirent.h>
#include <sys/stat.h>

#include "support/E2e.h"
#include "support/RdpServer.h"

namespace {

const std::string APP_DIR = "/home/root/.config/lumivane";
const std::string PROFILE = APP_DIR + "/profile";
const std::string PASSWORD = "Qv7-lumi-Passw0rd-Zx9";

// The password as FreeRDP holds it for authentication: UTF-16, little-endian.
std::string utf16Of(const std::string& text)
{
    std::string wide;
    for (char c : text) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// The ways the password can be written down: as typed, in UTF-16 and in hex (either case).
std::vector<std::string> passwordForms()
{
    std::string upperHex = hexOf(PASSWORD);
    for (char& c : upperHex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return {PASSWORD, utf16Of(PASSWORD), hexOf(PASSWORD), upperHex};
}

// Every regular file under a folder, symbolic links not followed.
void listFiles(const std::string& folder, std::vector<std::string>& files)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            listFiles(path, files);
        else if (S_ISREG(info.st_mode))
            files.push_back(path);
    }
    closedir(dir);
}

class Secrets : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure())
            return;
        server.password = PASSWORD;
        std::string reason;
        ASSERT_TRUE(server.start(reason)) << reason;
    }

    // One whole session with FreeRDP's default logging: connect, a tap and a few keys, SIGTERM.
    void runSession(const std::vector<std::string>& args)
    {
        startStandin();
        launch(args);
        ASSERT_TRUE(waitForRecord(recordOf(5, {0}), 0, scaledMs(15000))) << program.out() << program.err();
        standin->sendInput(QtfbInputKind::TouchDown, 1, 300, 500);
        standin->sendInput(QtfbInputKind::TouchUp, 1, 300, 500);
        for (int32_t key : {0x41, 0x42, 0x01000004}) {
            standin->sendInput(QtfbInputKind::KeyDown, 0, key, 0);
            standin->sendInput(QtfbInputKind::KeyUp, 0, key, 0);
        }
        sleepMs(500);
        expectCleanExitOn(SIGTERM);
        outputs.push_back(program.out() + program.err());
        standin.reset();
    }

    void expectProfileModes(const char* when)
    {
        EXPECT_EQ(fileMode(PROFILE), 0600) << when;
        EXPECT_EQ(fileMode(APP_DIR), 0700) << when;
        EXPECT_FALSE(fileExists(PROFILE + ".tmp")) << when;
    }

    RdpServer server;
    std::vector<std::string> outputs;
};

} // namespace

TEST_F(Secrets, PasswordStaysOutOfOutputAndFilesAndTheProfileStaysPrivate)
{
    // First run: the details from the command line; the save creates the folder and the profile.
    ASSERT_NO_FATAL_FAILURE(
        runSession({"--host", "127.0.0.1", "--user", server.user, "--password-hex", hexOf(PASSWORD)}));
    expectProfileModes("after the first save");
    EXPECT_EQ(readFile(PROFILE),
              "host=127.0.0.1\nuser=" + server.user + "\ndomain=\nport=3389\npassword_hex=" + hexOf(PASSWORD) + "\n");

    // Second run from the profile alone, after the modes were loosened and a stale temporary file
    // with other modes was left behind: the save tightens them again.
    ASSERT_EQ(chmod(APP_DIR.c_str(), 0755), 0);
    ASSERT_EQ(chmod(PROFILE.c_str(), 0644), 0);
    ASSERT_TRUE(writeFile(PROFILE + ".tmp", "stale", 0666));
    ASSERT_NO_FATAL_FAILURE(runSession({}));
    expectProfileModes("after the second save");

    // Nothing the program printed holds the password in any form, its hex form included.
    ASSERT_EQ(outputs.size(), 2u);
    for (const std::string& output : outputs) {
        EXPECT_FALSE(output.empty()) << "FreeRDP's default logging prints something";
        for (const std::string& form : passwordForms())
            EXPECT_EQ(output.find(form), std::string::npos) << "printed: " << output;
    }

    // No file under /home or /tmp holds it, except the profile in lower-case hex. The RDP server's
    // own files (its user database, certificate and output) are the test's, not the program's.
    std::vector<std::string> files;
    listFiles("/home", files);
    listFiles("/tmp", files);
    size_t scanned = 0;
    for (const std::string& file : files) {
        if (file.rfind(server.stateDir + "/", 0) == 0 || file.rfind("/home/root/.config/freerdp/shadow/", 0) == 0)
            continue;
        ++scanned;
        std::string content = readFile(file);
        std::vector<std::string> forms = passwordForms();
        for (size_t i = 0; i < forms.size(); ++i) {
            bool allowed = file == PROFILE && forms[i] == hexOf(PASSWORD);
            if (!allowed) {
                EXPECT_EQ(content.find(forms[i]), std::string::npos) << file << " holds form " << i;
            }
        }
    }
    EXPECT_GE(scanned, 5u) << "the profile, the trust store entry and the program's outputs at least";
    EXPECT_NE(readFile(PROFILE).find("password_hex=" + hexOf(PASSWORD) + "\n"), std::string::npos);
}
