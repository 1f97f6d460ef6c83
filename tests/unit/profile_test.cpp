// Profile file, password hex, port numbers and the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "client/AppState.h"

namespace {

struct TempFolder {
    std::string path;
    TempFolder()
    {
        char pattern[] = "/tmp/lumivane-profile-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    ProfilePaths paths() const
    {
        ProfilePaths p;
        p.configDir = path + "/.config";
        p.appDir = p.configDir + "/lumivane";
        p.file = p.appDir + "/profile";
        p.tempFile = p.appDir + "/profile.tmp";
        return p;
    }
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

int modeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

Profile readText(const TempFolder& folder, const std::string& text)
{
    ProfilePaths p = folder.paths();
    mkdir(p.configDir.c_str(), 0700);
    mkdir(p.appDir.c_str(), 0700);
    put(p.file, text);
    Profile profile;
    profile.read(p);
    return profile;
}

} // namespace

TEST(HexDecode, ValidTextReplacesTheOutput)
{
    struct Case {
        std::string hex;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"41", "A"},
        {"00ff7F", std::string("\0\xff\x7f", 3)},
        {"DeadBEEF", "\xde\xad\xbe\xef"},
    };
    for (const Case& c : cases) {
        std::string out = "previous";
        hexDecode(c.hex, out);
        EXPECT_EQ(out, c.expected) << c.hex;
    }
}

TEST(HexDecode, InvalidTextLeavesTheOutputUntouched)
{
    for (const std::string hex : {"4", "414", "4g", "zz", "41\r", " 41", "41 ", "0x41", "--"}) {
        std::string out = "keep";
        hexDecode(hex, out);
        EXPECT_EQ(out, "keep") << hex;
    }
}

TEST(PortNumber, ReadsLikeStrtolAndIsAtLeastOne)
{
    struct Case {
        std::string text;
        int32_t port;
    } cases[] = {
        {"3389", 3389}, {"0", 1}, {"-7", 1}, {"", 1}, {"abc", 1}, {"12ab", 12}, {"  +80", 80},
        {"65536", 65536}, {"99999999999", 2147483647}, {"-99999999999", 1}, {"3390\r", 3390},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsePort(c.text), c.port) << '"' << c.text << '"';
}

TEST(ProfileFile, SavesFiveLinesInFixedOrderWithModes)
{
    TempFolder folder;
    ProfilePaths p = folder.paths();
    Profile profile;
    profile.host = "rdp.example";
    profile.user = "alice";
    profile.password = std::string("p\0w\xff", 4);
    profile.port = 3390;
    profile.save(p);

    EXPECT_EQ(slurp(p.file), "host=rdp.example\nuser=alice\ndomain=\nport=3390\npassword_hex=700077ff\n");
    EXPECT_EQ(modeOf(p.file), 0600);
    EXPECT_EQ(modeOf(p.appDir), 0700);
    EXPECT_EQ(modeOf(p.configDir), 0700);
    EXPECT_FALSE(access(p.tempFile.c_str(), F_OK) == 0);
}

TEST(ProfileFile, SaveTightensExistingModesAndReplacesTheFileWhole)
{
    TempFolder folder;
    ProfilePaths p = folder.paths();
    mkdir(p.configDir.c_str(), 0755);
    mkdir(p.appDir.c_str(), 0755);
    chmod(p.appDir.c_str(), 0755);
    put(p.file, "host=old\nuser=old\nsomething=else\n");
    chmod(p.file.c_str(), 0644);
    put(p.tempFile, "stale temporary file from an interrupted run, longer than the new profile text");
    chmod(p.tempFile.c_str(), 0644);

    Profile profile;
    profile.host = "h";
    profile.user = "u";
    profile.save(p);

    EXPECT_EQ(slurp(p.file), "host=h\nuser=u\ndomain=\nport=3389\npassword_hex=\n");
    EXPECT_EQ(modeOf(p.file), 0600);
    EXPECT_EQ(modeOf(p.appDir), 0700);
    EXPECT_EQ(modeOf(p.configDir), 0755) << "the configuration folder keeps its mode";
    EXPECT_NE(access(p.tempFile.c_str(), F_OK), 0);
}

TEST(ProfileFile, UnwritableFolderLeavesEverythingAsItWas)
{
    TempFolder folder;
    ProfilePaths p = folder.paths();
    // A plain file where the configuration folder should be: mkdir fails with ENOTDIR/EEXIST paths.
    put(p.configDir, "not a folder");
    Profile profile;
    profile.host = "h";
    profile.save(p);
    EXPECT_EQ(slurp(p.configDir), "not a folder");
    EXPECT_NE(access(p.file.c_str(), F_OK), 0);
}

TEST(ProfileFile, LineFeedInAValueCannotAddALine)
{
    TempFolder folder;
    ProfilePaths p = folder.paths();
    Profile profile;
    profile.host = "evil\npassword_hex=41";
    profile.user = "bob\n";
    profile.save(p);
    EXPECT_EQ(slurp(p.file), "host=evil\nuser=bob\ndomain=\nport=3389\npassword_hex=\n");

    Profile back;
    back.read(p);
    EXPECT_EQ(back.host, "evil");
    EXPECT_EQ(back.password, "");
}

TEST(ProfileFile, ReadsKeysAsTheFormatSays)
{
    TempFolder folder;
    Profile profile = readText(folder,
                               "host=first\n"
                               "garbage line\n"
                               "\n"
                               "host=second\n"
                               "user =ignored\n"
                               "user=a=b=c\n"
                               "domain=CORP\n"
                               "Port=1\n"
                               "port=3391\n"
                               "password_hex=4142\n"
                               "password_hex=zz\n"
                               "unknown=1");
    EXPECT_EQ(profile.host, "second");
    EXPECT_EQ(profile.user, "a=b=c");
    EXPECT_EQ(profile.domain, "CORP");
    EXPECT_EQ(profile.port, 3391);
    EXPECT_EQ(profile.password, "AB") << "invalid hex keeps the earlier value";
}

TEST(ProfileFile, EdgeValues)
{
    TempFolder folder;
    Profile emptyPort = readText(folder, "port=\n");
    EXPECT_EQ(emptyPort.port, 1);

    Profile cleared = readText(folder, "password_hex=41\npassword_hex=\n");
    EXPECT_EQ(cleared.password, "");

    Profile lastLine = readText(folder, "host=h\nuser=u");
    EXPECT_EQ(lastLine.user, "u");
}

TEST(ProfileFile, CarriageReturnsStayInValuesAndRoundTrip)
{
    TempFolder folder;
    Profile profile = readText(folder, "host=h\r\nuser=u\r\ndomain=d\r\nport=3392\r\npassword_hex=41\r\n");
    EXPECT_EQ(profile.host, "h\r");
    EXPECT_EQ(profile.user, "u\r");
    EXPECT_EQ(profile.port, 3392);
    EXPECT_EQ(profile.password, "") << "a trailing carriage return is not hex";
    profile.save(folder.paths());
    EXPECT_EQ(slurp(folder.paths().file), "host=h\r\nuser=u\r\ndomain=d\r\nport=3392\npassword_hex=\n");
}

TEST(ProfileFile, UpperCaseHexIsWrittenBackLowerCase)
{
    TempFolder folder;
    Profile profile = readText(folder, "password_hex=ABCDEF\n");
    profile.save(folder.paths());
    EXPECT_NE(slurp(folder.paths().file).find("password_hex=abcdef\n"), std::string::npos);
}

TEST(ProfileFile, MissingFileKeepsInitialValues)
{
    TempFolder folder;
    Profile profile;
    profile.read(folder.paths());
    EXPECT_EQ(profile.host, "");
    EXPECT_EQ(profile.port, 3389);
}
