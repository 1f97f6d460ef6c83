// qtfb-standin: runs the display-server stand-in and drives it from a script of commands, so that
// a person or a shell script can watch the program's screens and feed it touches and keys.

#include "QtfbStandin.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A stretch with no records for this long counts as the client having finished drawing, for
// wait-update.
constexpr auto SETTLE_TIME = std::chrono::milliseconds(300);

const char* USAGE =
    "usage: qtfb-standin [--socket PATH] [--id N] [--log FILE] [--script FILE|-]\n"
    "Prints QTFB_KEY=<id> once listening, then runs one command per line (# starts a comment):\n"
    "  wait-client MS | wait-records N MS | wait-update MS | wait-closed MS | sleep MS\n"
    "  png FILE | png-next-update FILE | tap X Y | touch-down ID X Y | touch-move ID X Y | touch-up ID X Y | pointer-up X Y\n"
    "  key CODE | key-down CODE | key-up CODE | close | quit\n"
    "wait-update waits up to MS for an Update record that came after the last input or close sent and\n"
    "the last wait-update (even one that came before the command), then up to MS more until 300 ms\n"
    "pass without any record. png-next-update saves the screen the moment the next Update record arrives, before\n"
    "the client can draw anything else. A wait that times out reports 'timeout: <command>' and the exit status becomes 1.\n";

// What the server thread has seen, for wait-update and the log.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t total = 0;
    // Compared against total, so this is "the total count when the latest Update arrived"; it
    // spans clients, unlike the per-client index.
    uint64_t lastUpdate = 0;  // number (1-based) of the latest Update record, 0 for none
    // wait-update only accepts an Update whose number is greater than this.
    uint64_t updateMark = 0;  // records seen when input was last sent or a wait-update last ended
    Clock::time_point lastArrival = Clock::now();
    FILE* log = nullptr;
    // Empty means not armed; logRecord clears it after one save.
    std::string pngOnNextUpdate;              // armed by png-next-update
    // Set only once construction has returned, so records that arrive earlier cannot trigger
    // png-next-update.
    std::atomic<QtfbStandin*> standin {nullptr};
};

// Names the signal handler removes, so that a killed stand-in leaves nothing behind.
char socketToRemove[128];
char shmToRemove[64];

// Reads only fixed buffers filled before the handlers are installed and calls only unlink,
// shm_unlink and _exit; the status follows the shell convention, e.g. SIGTERM (15) gives 143.
extern "C" void removeAndExit(int signal)
{
    if (socketToRemove[0])
        unlink(socketToRemove);
    if (shmToRemove[0])
        shm_unlink(shmToRemove);
    _exit(128 + signal);
}

// A decimal or 0x-prefixed hexadecimal number, optionally negative, that fits 32 bits
// (signed or unsigned, so key codes like 0xFFFFFFFF are accepted and wrap).
bool parseNumber(const std::string& text, int64_t& value)
{
    const char* s = text.c_str();
    bool negative = *s == '-';
    if (negative)
        ++s;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    // strtoull would itself skip spaces and take a sign, so they are rejected here; "--5", "-+5",
    // "0x" and "" all fail.
    if (*s == '\0' || *s == '-' || *s == '+' || *s == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long magnitude = std::strtoull(s, &end, base);
    // errno catches overflow of unsigned long long and end catches trailing text such as "12ms".
    if (errno != 0 || *end != '\0' || magnitude > UINT32_MAX)
        return false;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    // "-2147483648" passes, "-2147483649" fails; positives up to 4294967295 pass.
    return value >= INT32_MIN;
}

int32_t as32(int64_t value)
{
    // Wraps through 32 bits: 4294967295 becomes -1, and -1 stays -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

class ScriptRunner {
public:
    ScriptRunner(QtfbStandin& standin, Arrivals& arrivals)
        : standin(standin)
        , arrivals(arrivals)
    {
    }

    // Runs one line; false at quit.
    bool run(const std::string& line)
    {
        // Everything from the first '#' is dropped, so a comment-only or blank line returns true
        // without effect.
        std::string text = line.substr(0, line.find('#'));
        std::istringstream words(text);
        std::string command;
        if (!(words >> command))
            return true;
        std::vector<int64_t> numbers;
        std::string word;
        std::vector<std::string> rest;
        while (words >> word)
            rest.push_back(word);

        // png, png-next-update, quit and close take no numbers, so they are handled before the
        // arguments are parsed as numbers.
        if (command == "png") {
            if (rest.size() != 1)
                return bad(line);
            if (!standin.savePng(rest[0])) {
                std::fprintf(stderr, "png failed: %s\n", rest[0].c_str());
                failed = true;
            }
            return true;
        }
        if (command == "png-next-update") {
            if (rest.size() != 1)
                return bad(line);
            std::lock_guard<std::mutex> lock(arrivals.mutex);
            arrivals.pngOnNextUpdate = rest[0];
            return true;
        }
        if (command == "quit" || command == "close") {
            if (!rest.empty())
                return bad(line);
            if (command == "quit")
                return false;
            // Moving the mark before closing makes the next wait-update wait for an Update sent
            // after the close.
            markInput();
            standin.closeClient();
            return true;
        }
        for (const std::string& r : rest) {
            int64_t n;
            if (!parseNumber(r, n))
                return bad(line);
            numbers.push_back(n);
        }
        auto needs = [&](size_t count) { return numbers.size() == count; };
        // A negative timeout counts as 0.
        auto ms = [&](size_t i) { return static_cast<int>(std::max<int64_t>(numbers[i], 0)); };

        if (command == "wait-client" && needs(1))
            timedOut(!standin.waitForClient(ms(0)), line);
        else if (command == "wait-records" && needs(2))
            timedOut(numbers[0] < 0 || !standin.waitForRecords(size_t(numbers[0]), ms(1)), line);
        else if (command == "wait-update" && needs(1))
            timedOut(!waitUpdate(ms(0)), line);
        else if (command == "wait-closed" && needs(1))
            timedOut(!standin.waitForClientClosed(ms(0)), line);
        else if (command == "sleep" && needs(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(ms(0)));
        else
            return sendInput(command, numbers) || bad(line);
        return true;
    }

    // Set by any bad command, failed png or timeout; main turns it into exit status 1.
    bool failed = false;

private:
    // The input commands; false for an unknown command or a wrong number of arguments.
    bool sendInput(const std::string& command, const std::vector<int64_t>& numbers)
    {
        auto needs = [&](size_t count) { return numbers.size() == count; };
        // The mark moves before the command is matched, so an unrecognised command also moves it.
        markInput();
        if (command == "tap" && needs(2)) {
            // A tap is touch id 1 going down and up at the same point, with no move in between.
            standin.sendInput(QtfbInputKind::TouchDown, 1, as32(numbers[0]), as32(numbers[1]));
            standin.sendInput(QtfbInputKind::TouchUp, 1, as32(numbers[0]), as32(numbers[1]));
        } else if (command == "touch-down" && needs(3))
            touch(QtfbInputKind::TouchDown, numbers);
        else if (command == "touch-move" && needs(3))
            touch(QtfbInputKind::TouchMove, numbers);
        else if (command == "touch-up" && needs(3))
            touch(QtfbInputKind::TouchUp, numbers);
        else if (command == "pointer-up" && needs(2))
            standin.sendInput(QtfbInputKind::PointerUp, 0, as32(numbers[0]), as32(numbers[1]));
        else if (command == "key" && needs(1)) {
            // A key press sends down then up for the same code, with y 0.
            standin.sendInput(QtfbInputKind::KeyDown, 0, as32(numbers[0]), 0);
            standin.sendInput(QtfbInputKind::KeyUp, 0, as32(numbers[0]), 0);
        } else if (command == "key-down" && needs(1))
            standin.sendInput(QtfbInputKind::KeyDown, 0, as32(numbers[0]), 0);
        else if (command == "key-up" && needs(1))
            standin.sendInput(QtfbInputKind::KeyUp, 0, as32(numbers[0]), 0);
        else
            return false;
        return true;
    }

    // What the program draws in answer to input may arrive before the next wait-update starts.
    void markInput()
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        arrivals.updateMark = arrivals.total;
    }

    bool bad(const std::string& line)
    {
        std::fprintf(stderr, "bad command: %s\n", line.c_str());
        failed = true;
        // Returning true keeps the script running after a bad line.
        return true;
    }

    void timedOut(bool timeout, const std::string& line)
    {
        if (!timeout)
            return;
        std::fprintf(stderr, "timeout: %s\n", line.c_str());
        failed = true;
    }

    void touch(QtfbInputKind kind, const std::vector<int64_t>& n)
    {
        standin.sendInput(kind, as32(n[0]), as32(n[1]), as32(n[2]));
    }

    // A new Update record, then quiet for SETTLE_TIME; each phase may take up to timeoutMs.
    bool waitUpdate(int timeoutMs)
    {
        // The whole wait holds the arrivals lock except inside the condition-variable waits, so
        // records are counted consistently with the mark.
        std::unique_lock<std::mutex> lock(arrivals.mutex);
        uint64_t mark = arrivals.updateMark;
        auto limit = std::chrono::milliseconds(timeoutMs);
        // An Update that arrived after the last input but before this command already satisfies
        // this check.
        if (!arrivals.changed.wait_for(lock, limit, [&] { return arrivals.lastUpdate > mark; }))
            return false;
        // The quiet phase gets its own full timeoutMs, starting now.
        auto deadline = Clock::now() + limit;
        for (;;) {
            // Each new record moves lastArrival and so pushes quietAt later; with a 1000 ms
            // timeout and records every 100 ms for 2 s, the deadline passes first and this returns
            // false.
            auto quietAt = arrivals.lastArrival + SETTLE_TIME;
            auto now = Clock::now();
            if (now >= quietAt)
                break;
            if (now >= deadline)
                return false;
            // Wakes at whichever comes first; a wake by a record or a spurious wake just rechecks
            // both times.
            arrivals.changed.wait_until(lock, std::min(quietAt, deadline));
        }
        // The next wait-update then needs an Update newer than everything seen so far.
        arrivals.updateMark = arrivals.total;
        return true;
    }

    QtfbStandin& standin;
    Arrivals& arrivals;
};

void logRecord(Arrivals& arrivals, const ReceivedRecord& record, size_t index)
{
    std::lock_guard<std::mutex> lock(arrivals.mutex);
    ++arrivals.total;
    // length is checked because an empty datagram leaves bytes all zero.
    if (record.length > 0 && record.bytes[0] == static_cast<uint8_t>(QtfbMessageType::Update)) {
        arrivals.lastUpdate = arrivals.total;
        QtfbStandin* standin = arrivals.standin.load();
        if (!arrivals.pngOnNextUpdate.empty() && standin != nullptr) {
            // Saved while the arrivals lock is held, so a script command that takes the lock next
            // sees the file already written.
            if (!standin->savePng(arrivals.pngOnNextUpdate))
                std::fprintf(stderr, "png failed: %s\n", arrivals.pngOnNextUpdate.c_str());
            arrivals.pngOnNextUpdate.clear();
        }
    }
    arrivals.lastArrival = Clock::now();
    if (arrivals.log) {
        // One line per record: index, real length, then all 24 stored bytes in hex, zeros included
        // past the length.
        std::fprintf(arrivals.log, "%zu %zu", index, record.length);
        for (uint8_t b : record.bytes)
            std::fprintf(arrivals.log, " %02X", b);
        std::fputc('\n', arrivals.log);
        std::fflush(arrivals.log);
    }
    arrivals.changed.notify_all();
}

} // namespace

int main(int argc, char** argv)
{
    // Ignoring SIGPIPE turns writing to a client that has gone into an error return instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QtfbStandinOptions options;
    std::string logPath;
    std::string scriptPath = "-";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        int64_t number;
        if (arg == "--socket" && hasValue)
            options.socketPath = argv[++i];
        else if (arg == "--id" && hasValue && parseNumber(argv[i + 1], number) && number >= INT32_MIN &&
                 number <= INT32_MAX) {
            options.shmId = static_cast<int32_t>(number);
            ++i;
        } else if (arg == "--log" && hasValue)
            logPath = argv[++i];
        else if (arg == "--script" && hasValue)
            scriptPath = argv[++i];
        else {
            // An unknown option, or one missing its value, prints the usage and exits with 2;
            // --help or -h prints it to stdout and exits with 0.
            std::fputs(USAGE, arg == "--help" || arg == "-h" ? stdout : stderr);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    Arrivals arrivals;
    if (!logPath.empty()) {
        arrivals.log = std::fopen(logPath.c_str(), "w");
        if (!arrivals.log) {
            std::fprintf(stderr, "qtfb-standin: cannot write %s: %s\n", logPath.c_str(), std::strerror(errno));
            return 2;
        }
    }
    std::ifstream scriptFile;
    if (scriptPath != "-") {
        scriptFile.open(scriptPath);
        if (!scriptFile) {
            std::fprintf(stderr, "qtfb-standin: cannot read %s\n", scriptPath.c_str());
            return 2;
        }
    }
    std::istream& script = scriptPath == "-" ? std::cin : scriptFile;

    options.onRecord = [&arrivals](const ReceivedRecord& record, size_t index) { logRecord(arrivals, record, index); };
    std::unique_ptr<QtfbStandin> standin;
    try {
        standin = std::make_unique<QtfbStandin>(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }

    arrivals.standin.store(standin.get());
    std::snprintf(socketToRemove, sizeof socketToRemove, "%s", options.socketPath.c_str());
    // The same "/qtfb_<id>" name the options describe for the shared-memory object, using the id
    // actually chosen.
    std::snprintf(shmToRemove, sizeof shmToRemove, "/qtfb_%d", standin->shmId());
    // Installed only after both names are filled in, so the handler never sees half-written names.
    std::signal(SIGINT, removeAndExit);
    std::signal(SIGTERM, removeAndExit);
    std::signal(SIGHUP, removeAndExit);

    // Printed only once construction has succeeded and is flushed at once, so a reader of a pipe
    // knows the socket is ready and which key to use.
    std::printf("QTFB_KEY=%d\n", standin->shmId());
    std::fflush(stdout);

    ScriptRunner runner(*standin, arrivals);
    std::string line;
    // Stops at quit or at the end of the script.
    while (std::getline(script, line))
        if (!runner.run(line))
            break;

    standin.reset();
    if (arrivals.log)
        std::fclose(arrivals.log);
    return runner.failed ? 1 : 0;
}
