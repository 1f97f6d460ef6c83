// The connect watcher when its thread cannot be made. This executable replaces the global
// allocator so that one allocation can be refused, which is why it is apart from unit_tests.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

#include "client/ConnectWatcher.h"

namespace {

std::atomic<bool> refuseAllocations {false};

sigset_t currentMask()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

} // namespace

void* operator new(std::size_t size)
{
    void* block = refuseAllocations.load() ? nullptr : std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

// Not inlined: GCC would otherwise see free() meet a pointer from operator new at the call sites
// and warn of a mismatch that these replacements do not have.
__attribute__((noinline)) void operator delete(void* block) noexcept
{
    std::free(block);
}

__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

// std::thread allocates its state before it asks for the thread: when that allocation fails, the
// attempt must go ahead without a watcher, not end the process, and the signals stay unblocked.
TEST(ConnectWatcher, NoMemoryForTheThreadLeavesTheAttemptWithoutAWatcher)
{
    std::atomic<bool> running {true};
    sigset_t before = currentMask();
    refuseAllocations.store(true);
    bool threw = false;
    try {
        // The context is only used by the watcher's thread, which cannot start here.
        ConnectWatcher watcher(running, nullptr);
    } catch (...) {
        threw = true;
    }
    refuseAllocations.store(false);
    EXPECT_FALSE(threw) << "a failed allocation left the watcher's constructor";
    sigset_t after = currentMask();
    for (int signalNumber : {SIGTERM, SIGINT})
        EXPECT_EQ(sigismember(&after, signalNumber), sigismember(&before, signalNumber)) << strsignal(signalNumber);
}
