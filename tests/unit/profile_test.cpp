// Profile file, password hex, port numbers and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "client/AppState.h"

namespace {

// A fresh folder under /tmp for one test. mkdtemp fills in the six X's and creates the folder with
// mode 0700, and the destructor removes it with everything the test left in it, planted links
// included; rm -rf removes a link itself and does not follow it.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        char pattern[] = "/tmp/lumivane-profile-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Lays out the paths the profile code works with inside the temporary folder: .config,
    // lumivane in it, and profile and profile.tmp side by side, so the temporary file sits in the
    // folder of the file it replaces. None of them exist yet.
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

// The file's bytes; a file that cannot be opened gives an empty text.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text)
{
    // Creates or truncates path; binary mode keeps carriage returns and zero bytes as given.
    std::ofstream(path, std::ios::binary) << text;
}

int modeOf(const std::string& path)
{
    struct stat info {};
    // Permission bits including the setuid, setgid and sticky bits, following links; -1 when
    // nothing is there.
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Makes both folders at 0700 (a failure because they already exist is ignored, so one folder can
// be read several times), writes text as the profile and reads it into a default Profile, so keys
// the text lacks keep their initial values.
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

// Each pair of digits in either case becomes one byte, zero bytes included, so expected texts with
// a zero byte give their length; an empty text is valid and gives an empty output.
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
        // Starting from "previous" shows that the output is replaced, not appended to.
        std::string out = "previous";
        hexDecode(c.hex, out);
        EXPECT_EQ(out, c.expected) << c.hex;
    }
}

TEST(HexDecode, InvalidTextLeavesTheOutputUntouched)
{
    // Odd lengths, non-hex characters, spaces, a carriage return and a 0x prefix all reject the
    // whole text, even where a prefix would decode: "414" leaves "keep", not "A".
    for (const std::string hex : {"4", "414", "4g", "zz", "41\r", " 41", "41 ", "0x41", "--"}) {
        std::string out = "keep";
        hexDecode(hex, out);
        EXPECT_EQ(out, "keep") << hex;
    }
}

TEST(PortNumber, ReadsLikeStrtolAndIsAtLeastOne)
{
    // parsePort skips leading spaces, takes a sign and stops at the first non-digit ("12ab" gives
    // 12); results below 1 become 1, overflow clamps to 2147483647 or, when negative, to 1, and
    // 65536 passes unchanged.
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

// All five keys are written in a fixed order, empty ones too; the password's four bytes become 70
// 00 77 ff, two lower-case digits each, so the zero byte survives. No temporary file may remain.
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

// Loose modes left from earlier are tightened on the program's folder and the file, unknown keys
// are dropped, and the stale temporary file, longer than the new text, must leave none of its
// bytes behind in the profile.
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

TEST(ProfileFile, ModesDoNotDependOnTheUmask)
{
    TempFolder folder;
    ProfilePaths p = folder.paths();
    // A umask of 0377 would strip write permission from anything made with default modes; the save
    // must still reach exactly 0600 and 0700. The umask is restored before the checks.
    mode_t previous = umask(0377);
    Profile profile;
    profile.host = "h";
    profile.save(p);
    umask(previous);
    EXPECT_EQ(modeOf(p.file), 0600);
    EXPECT_EQ(modeOf(p.appDir), 0700);
    EXPECT_EQ(slurp(p.file), "host=h\nuser=\ndomain=\nport=3389\npassword_hex=\n");
}

TEST(ProfileFile, UnwritableFolderLeavesEverythingAsItWas)
{
    TempFolder folder;
    ProfilePaths p = folder.paths();
    // A plain file where the configuration folder should be: mkdir fails with ENOTDIR/EEXIST paths.
    put(p.configDir, "not a folder");
    // save returns nothing, so success or failure shows only on disk.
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
    // Values end at their first line feed when saved, so the text after it cannot become a
    // password line, and reading back finds no password.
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
    // Lines without '=' are skipped, a later key overrides an earlier one, keys match exactly
    // ("user " and "Port" are ignored), the value is everything after the first '=', and the last
    // line counts without a line feed.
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
    // An empty port reads as 1, as parsePort gives; an empty password_hex is valid and clears the
    // earlier value.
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
    // Only line feeds end lines, so a carriage return stays in text values and is saved back;
    // "3392\r" still reads as 3392 and is written as a plain number, while "41\r" is not hex and
    // leaves the password empty.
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
    // The password is kept as bytes, so its hex is written again in lower case.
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

namespace {

// Runs work in a child process and gives its exit status, or -1 when it has not ended within
// timeoutMs (it is then killed): an open or a read that blocks or never ends shows as -1.
int statusWithin(const std::function<int()>& work, int timeoutMs = 5000)
{
    // The child ends with _exit, so neither exit handlers nor the test framework's teardown run in
    // it; the parent only inspects the filesystem afterwards.
    pid_t pid = fork();
    if (pid == 0)
        _exit(work());
    // Polls every 5 ms: the default 5000 ms gives up to 1000 polls.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(5000);
    }
    // The child is reaped after the kill, so no zombie remains.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// What lies at path, without following links: type, mode, a link's target, a file's bytes and
// a folder's entries, so that any change below path shows as a different text.
std::string describe(const std::string& path)
{
    struct stat info {};
    // lstat describes a link itself rather than what it points to.
    if (lstat(path.c_str(), &info) != 0)
        return "nothing";
    // The mode is printed in decimal: 0600 shows as 384, 0700 as 448 and 0755 as 493, as the
    // expected texts below use.
    std::string mode = std::to_string(info.st_mode & 07777);
    if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX];
        // readlink adds no terminating zero, so only its n bytes are used; a failure gives an
        // empty target.
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // A fifo is described without opening it, since opening one for reading waits for a writer.
    if (S_ISFIFO(info.st_mode))
        return "fifo " + mode;
    if (S_ISREG(info.st_mode))
        return "file " + mode + " [" + slurp(path) + "]";
    if (!S_ISDIR(info.st_mode))
        return "other " + mode;
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    // Sorting makes the text independent of readdir's order; each entry is described recursively,
    // still without following links.
    std::sort(names.begin(), names.end());
    std::string text = "folder " + mode + " {";
    for (const std::string& name : names)
        text += name + ": " + describe(path + "/" + name) + "; ";
    return text + "}";
}

// Reading this shows as host "far" and user "away", which no save in these tests writes.
const std::string FAR_PROFILE = "host=far\nuser=away\n";

// Something planted in or at the profile folder; elsewhere is a folder outside it that holds
// "target" (a profile text, 0644) and "dir" (0755, with a "profile" of the same text).
struct Planted {
    const char* name;
    // Runs after both profile folders exist at 0700 and hold nothing.
    void (*plant)(const ProfilePaths& paths, const std::string& elsewhere);
    bool saves; // the save leaves a proper profile; otherwise it fails and changes nothing
    bool reads; // reading finds the far profile; otherwise it finds none
};

// Test listings show the case's name, not its bytes.
void PrintTo(const Planted& planted, std::ostream* out)
{
    *out << planted.name;
}

void linkFolderElsewhere(const ProfilePaths& paths, const std::string& target)
{
    // rmdir succeeds because the program's folder is still empty when the case is planted.
    rmdir(paths.appDir.c_str());
    symlink(target.c_str(), paths.appDir.c_str());
}

// A link or fifo at the temporary path is replaced by the save's own file; a folder at either path
// makes the save fail. Reading follows a link to a regular file, including through a linked
// program folder, which the save refuses to write into, but takes nothing from a fifo, a device or
// a dangling link.
const Planted PLANTED[] = {
    {"TempLinksToAFileElsewhere",
     [](const ProfilePaths& p, const std::string& e) { symlink((e + "/target").c_str(), p.tempFile.c_str()); },
     true, false},
    {"TempIsADanglingLink",
     [](const ProfilePaths& p, const std::string& e) { symlink((e + "/missing").c_str(), p.tempFile.c_str()); },
     true, false},
    {"TempIsAFifo", [](const ProfilePaths& p, const std::string&) { mkfifo(p.tempFile.c_str(), 0644); }, true, false},
    {"TempIsAFolder", [](const ProfilePaths& p, const std::string&) { mkdir(p.tempFile.c_str(), 0755); }, false,
     false},
    {"ProfileLinksToAFileElsewhere",
     [](const ProfilePaths& p, const std::string& e) { symlink((e + "/target").c_str(), p.file.c_str()); }, true,
     true},
    {"ProfileIsADanglingLink",
     [](const ProfilePaths& p, const std::string& e) { symlink((e + "/missing").c_str(), p.file.c_str()); }, true,
     false},
    {"ProfileIsAFifo", [](const ProfilePaths& p, const std::string&) { mkfifo(p.file.c_str(), 0644); }, true, false},
    {"ProfileLinksToRandomBytes",
     [](const ProfilePaths& p, const std::string&) { symlink("/dev/urandom", p.file.c_str()); }, true, false},
    {"ProfileIsAFolder", [](const ProfilePaths& p, const std::string&) { mkdir(p.file.c_str(), 0755); }, false,
     false},
    {"FolderLinksToAFolderElsewhere",
     [](const ProfilePaths& p, const std::string& e) { linkFolderElsewhere(p, e + "/dir"); }, false, true},
    {"FolderIsADanglingLink",
     [](const ProfilePaths& p, const std::string& e) { linkFolderElsewhere(p, e + "/missing"); }, false, false},
};

class PlantedTest : public testing::TestWithParam<Planted> {
protected:
    void SetUp() override
    {
        elsewhere = folder.path + "/elsewhere";
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((elsewhere + "/dir").c_str(), 0755), 0);
        put(elsewhere + "/target", FAR_PROFILE);
        put(elsewhere + "/dir/profile", FAR_PROFILE);
        chmod((elsewhere + "/target").c_str(), 0644);
        chmod((elsewhere + "/dir/profile").c_str(), 0644);
        ASSERT_EQ(mkdir(paths.configDir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(paths.appDir.c_str(), 0700), 0);
        // Planting comes last, after the far profiles exist, so a dangling case points at a name
        // that is never made.
        GetParam().plant(paths, elsewhere);
    }

    TempFolder folder;
    // Initialised from folder, which is declared first and so is constructed first.
    ProfilePaths paths = folder.paths();
    std::string elsewhere;
};

} // namespace

TEST_P(PlantedTest, SaveMakesItsOwnFileOrFailsWithoutWritingThroughIt)
{
    std::string outsideBefore = describe(elsewhere);
    std::string folderBefore = describe(paths.appDir);
    Profile profile;
    profile.host = "h";
    profile.user = "u";
    profile.password = "pw";
    // The save runs in a child with a time limit, so an open that blocks on a fifo ends the test
    // instead of hanging it.
    ASSERT_EQ(statusWithin([&] {
                  profile.save(paths);
                  return 0;
              }),
              0)
        << "the save did not end";

    EXPECT_EQ(describe(elsewhere), outsideBefore) << "nothing outside the folder changes";
    if (GetParam().saves) {
        // Mode 0600 (384), with "pw" written as 7077.
        EXPECT_EQ(describe(paths.file), "file 384 [host=h\nuser=u\ndomain=\nport=3389\npassword_hex=7077\n]");
        EXPECT_EQ(describe(paths.tempFile), "nothing");
        EXPECT_EQ(modeOf(paths.appDir), 0700);
    } else {
        EXPECT_EQ(describe(paths.appDir), folderBefore) << "a failed save changes nothing";
    }
}

TEST_P(PlantedTest, ReadEndsAndTakesOnlyARegularFile)
{
    // The child's status says what was read: 1 for the far profile, 0 for the untouched defaults,
    // 2 for anything else.
    int found = statusWithin([&] {
        Profile profile;
        profile.read(paths);
        if (profile.host == "far" && profile.user == "away")
            return 1;
        return profile.host.empty() && profile.user.empty() && profile.port == 3389 ? 0 : 2;
    });
    EXPECT_EQ(found, GetParam().reads ? 1 : 0) << "-1: the read did not end";
}

// Tests are named after each case's name rather than an index.
INSTANTIATE_TEST_SUITE_P(Things, PlantedTest, testing::ValuesIn(PLANTED),
                         [](const testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

TEST(ProfileFile, ALinkedConfigurationFolderIsFollowed)
{
    // Only the program's own folder must be a real folder; a configuration folder kept elsewhere
    // and linked in is used as it is.
    TempFolder folder;
    ProfilePaths paths = folder.paths();
    std::string real = folder.path + "/real-config";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), paths.configDir.c_str()), 0);
    Profile profile;
    profile.host = "h";
    profile.save(paths);
    // The linked configuration folder keeps 0755 (493), while the program's folder and the profile
    // in it get 0700 (448) and 0600 (384).
    EXPECT_EQ(describe(real), "folder 493 {lumivane: folder 448 {profile: file 384 [host=h\nuser=\ndomain=\nport=3389"
                              "\npassword_hex=\n]; }; }");
}

TEST(ProfileFile, AnOwnFolderWithoutReadOrWritePermissionIsSetTo0700AndWritten)
{
    // As its owner, but not as root, who passes every permission check: the folder needs no read
    // permission, and becomes writable before the temporary file is made in it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    // A user other than root that is given the folder, the profile and the stale temporary file.
    const uid_t owner = 65534;
    // Write and search without read, search only, nothing, and read and search without write.
    for (mode_t mode : {0300, 0100, 0000, 0500}) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        SCOPED_TRACE(std::string("folder mode ") + octal);
        TempFolder folder;
        ProfilePaths p = folder.paths();
        // mkdtemp made the folder 0700 for root; 0755 lets the other user reach the folders below.
        ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(p.configDir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(p.appDir.c_str(), 0700), 0);
        put(p.file, "host=old\nuser=old\n");
        put(p.tempFile, "stale temporary file");
        for (const std::string& path : {p.appDir, p.file, p.tempFile})
            ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(p.appDir.c_str(), mode), 0);

        int status = statusWithin([&] {
            // Groups and the group id are dropped before the user id, since without root the user
            // could no longer change its groups.
            if (setgroups(0, nullptr) != 0 || setresgid(owner, owner, owner) != 0 ||
                setresuid(owner, owner, owner) != 0)
                return 3;
            // Getting root back must fail, or the save would pass every permission check and test
            // nothing.
            if (setuid(0) == 0 || geteuid() != owner)
                return 4;
            Profile profile;
            profile.host = "h";
            profile.user = "u";
            profile.port = 3390;
            profile.save(p);
            return 0;
        });
        ASSERT_EQ(status, 0) << "3: dropping privileges failed, 4: they were not dropped, -1: no end";
        EXPECT_EQ(modeOf(p.appDir), 0700);
        EXPECT_EQ(slurp(p.file), "host=h\nuser=u\ndomain=\nport=3390\npassword_hex=\n");
        EXPECT_EQ(modeOf(p.file), 0600);
        EXPECT_NE(access(p.tempFile.c_str(), F_OK), 0);
    }
}

TEST(ProfileFile, WithoutProcTheReadableFolderIsStillSetTo0700)
{
    // Where /proc is not mounted, the folder's mode is changed through a descriptor of "." in it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to unmount /proc in a private mount namespace";
    TempFolder folder;
    ProfilePaths p = folder.paths();
    ASSERT_EQ(mkdir(p.configDir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(p.appDir.c_str(), 0755), 0);
    int status = statusWithin([&] {
        // Making every mount private first keeps the detach of /proc inside the child's own
        // namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            umount2("/proc", MNT_DETACH) != 0)
            return 3;
        // /proc/self/fd must really be gone, or the save could still use it.
        if (access("/proc/self/fd", F_OK) == 0)
            return 4;
        Profile profile;
        profile.host = "h";
        profile.save(p);
        return 0;
    });
    // 3 and 4 come only from the child's setup, not from the save, so the test is skipped rather
    // than failed.
    if (status == 3 || status == 4)
        GTEST_SKIP() << "no private mount namespace without /proc here";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(modeOf(p.appDir), 0700);
    EXPECT_EQ(slurp(p.file), "host=h\nuser=\ndomain=\nport=3389\npassword_hex=\n");
    EXPECT_EQ(modeOf(p.file), 0600);
}
