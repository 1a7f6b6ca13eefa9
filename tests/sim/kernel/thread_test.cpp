// Platform threads: suspension, termination, exit, waits on thread handles, handle closing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/kernel.h"
#include "sim/kernel/sim_kernel.h"
#include "tests/sim/kernel/test_util.h"

namespace {

using namespace plat;
using kerneltest::Clock;
using kerneltest::MsSince;

// What a test thread does; the thread returns the function's result.
struct Body {
    // started is set before fn runs and finished after it returns, so started without finished
    // means the thread left fn some other way.
    std::function<uint32_t()> fn;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};  // the body ran to its end
};

uint32_t RunBody(void* arg) {
    auto* body = static_cast<Body*>(arg);
    body->started = true;
    const uint32_t result = body->fn();
    body->finished = true;
    return result;
}

// Body is passed by address, so it must outlive the thread; the tests keep it on the stack and
// either wait for the thread or keep it from running.
Handle Start(Body& body, uint32_t flags = 0) {
    return ThreadCreate(0, &RunBody, &body, flags, nullptr);
}

// A failed query is reported through the expectation and yields 0.
uint32_t ExitCodeOf(Handle thread) {
    uint32_t code = 0;
    EXPECT_EQ(ThreadGetExitCode(thread, &code), 1);
    return code;
}

class ThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { handlesBefore_ = sim::LiveHandles().size(); }
    void TearDown() override { EXPECT_EQ(sim::LiveHandles().size(), handlesBefore_); }
    size_t handlesBefore_ = 0;
};

TEST_F(ThreadTest, ReturnValueBecomesExitCodeAndSignalsHandle) {
    Handle go = EventCreate();
    Body body{[&] { return WaitOne(go, kInfinite) == kWaitSignalled ? 42u : 1u; }};
    uint32_t id = 0;
    Handle t = ThreadCreate(0, &RunBody, &body, 0, &id);
    ASSERT_NE(t, 0u);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(ExitCodeOf(t), kStillActive);
    const auto start = Clock::now();
    // While the body blocks on go, the thread handle stays unsignalled and a 60 ms wait runs its
    // full time.
    EXPECT_EQ(WaitOne(t, 60), kWaitTimedOut);
    EXPECT_GE(MsSince(start), 60);
    EventSet(go);
    EXPECT_EQ(WaitOne(t, 5000), kWaitSignalled);
    EXPECT_EQ(WaitOne(t, 0), kWaitSignalled);  // stays signalled
    EXPECT_EQ(ExitCodeOf(t), 42u);
    HandleClose(t);
    HandleClose(go);
}

TEST_F(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    Body body{[] { return 7u; }};
    Handle t = Start(body, kThreadCreateSuspended);
    ASSERT_NE(t, 0u);
    // The 50 ms pause gives a thread that ignored the suspended flag time to start, which started
    // would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(body.started.load());
    EXPECT_EQ(ExitCodeOf(t), kStillActive);
    // Resume returns 1 on the suspended thread and 0 once the thread has ended.
    EXPECT_EQ(ThreadResume(t), 1u);
    EXPECT_EQ(WaitOne(t, 5000), kWaitSignalled);
    EXPECT_TRUE(body.finished.load());
    EXPECT_EQ(ExitCodeOf(t), 7u);
    EXPECT_EQ(ThreadResume(t), 0u);
    HandleClose(t);
}

TEST_F(ThreadTest, TerminatedSuspendedThreadNeverRuns) {
    Body body{[] { return 7u; }};
    Handle t = Start(body, kThreadCreateSuspended);
    // Terminating before the thread ever ran signals its handle at once with code 99; the later
    // resume returns 0, and the body never starts.
    EXPECT_EQ(ThreadTerminate(t, 99), 1);
    EXPECT_EQ(WaitOne(t, 0), kWaitSignalled);
    EXPECT_EQ(ExitCodeOf(t), 99u);
    EXPECT_EQ(ThreadResume(t), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(body.started.load());
    HandleClose(t);
}

// A running thread blocked in each kind of platform wait ends there when terminated.
struct BlockingCase {
    const char* name;
    // block gets an event that is never set, so only termination can end it.
    std::function<void(Handle never)> block;
};
// Lets gtest print a failing case by its name.
void PrintTo(const BlockingCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminateRunningTest : public ThreadTest,
                             public ::testing::WithParamInterface<BlockingCase> {};

TEST_P(TerminateRunningTest, EndsAtItsWaitWithTheGivenCode) {
    Handle never = EventCreate();
    std::atomic<bool> unwound{false};
    struct Unwind {
        std::atomic<bool>& flag;
        ~Unwind() { flag = true; }
    };
    Body body{[&] {
        Unwind u{unwound};
        GetParam().block(never);
        return 1u;
    }};
    Handle t = Start(body);
    ASSERT_TRUE(kerneltest::Eventually([&] { return body.started.load(); }));
    // In the BusyThenWait case, the terminate at about 20 ms lands during the 100 ms spin, so the
    // thread ends when it reaches its wait, well inside the 5000 ms bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach the wait
    EXPECT_EQ(ThreadTerminate(t, 77), 1);
    EXPECT_EQ(WaitOne(t, 5000), kWaitSignalled);
    EXPECT_EQ(ExitCodeOf(t), 77u);
    EXPECT_FALSE(body.finished.load());
    // The Unwind destructor sets this flag, so it shows that termination unwound the body's stack
    // rather than cutting the thread off.
    EXPECT_TRUE(unwound.load()) << "the stack was not unwound";
    HandleClose(t);
    HandleClose(never);
}

INSTANTIATE_TEST_SUITE_P(Waits, TerminateRunningTest,
                         ::testing::Values(BlockingCase{"InfiniteWait",
                                                        [](Handle e) { WaitOne(e, kInfinite); }},
                                           BlockingCase{"WaitLoop",
                                                        [](Handle e) {
                                                            // Each 5 ms wait times out, so termination must take
                                                            // effect on one of the later calls.
                                                            for (;;) WaitOne(e, 5);
                                                        }},
                                           BlockingCase{"Sleep", [](Handle) { SleepMs(60000); }},
                                           BlockingCase{"BusyThenWait",
                                                        [](Handle e) {
                                                            const auto start = Clock::now();
                                                            while (MsSince(start) < 100) {
                                                            }
                                                            WaitOne(e, kInfinite);
                                                        }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ThreadTest, ThreadExitUnwindsWithItsCode) {
    std::atomic<bool> unwound{false};
    struct Unwind {
        std::atomic<bool>& flag;
        ~Unwind() { flag = true; }
    };
    Body body{[&]() -> uint32_t {
        Unwind u{unwound};
        // ThreadExit does not return into fn: finished stays false, yet Unwind's destructor runs,
        // and 5 becomes the exit code.
        ThreadExit(5);
    }};
    Handle t = Start(body);
    EXPECT_EQ(WaitOne(t, 5000), kWaitSignalled);
    EXPECT_EQ(ExitCodeOf(t), 5u);
    EXPECT_TRUE(unwound.load());
    EXPECT_FALSE(body.finished.load());
    HandleClose(t);
}

TEST_F(ThreadTest, TerminatingItselfEndsAtOnce) {
    Handle self = 0;
    std::atomic<bool> handleReady{false};
    Body body{[&] {
        while (!handleReady) std::this_thread::yield();
        // self is read only after the main thread sets handleReady, which it does after storing
        // the handle from Start.
        ThreadTerminate(self, 3);
        // This line is never reached, so the exit code is 3 and finished stays false.
        return 1u;
    }};
    self = Start(body);
    handleReady = true;
    EXPECT_EQ(WaitOne(self, 5000), kWaitSignalled);
    EXPECT_EQ(ExitCodeOf(self), 3u);
    EXPECT_FALSE(body.finished.load());
    HandleClose(self);
}

TEST_F(ThreadTest, ClosingTheHandleLetsTheThreadFinish) {
    Handle go = EventCreate();
    Handle done = EventCreate();
    Body body{[&] {
        WaitOne(go, kInfinite);
        EventSet(done);
        return 0u;
    }};
    Handle t = Start(body);
    ASSERT_TRUE(kerneltest::Eventually([&] { return body.started.load(); }));
    // Closing the handle does not stop the thread: it still takes go and sets done.
    EXPECT_EQ(HandleClose(t), 1);
    EventSet(go);
    EXPECT_EQ(WaitOne(done, 5000), kWaitSignalled);
    EXPECT_TRUE(kerneltest::Eventually([&] { return body.finished.load(); }));
    HandleClose(go);
    HandleClose(done);
}

TEST_F(ThreadTest, ClosingTheHandleOfANeverResumedThreadDiscardsIt) {
    Body body{[] { return 0u; }};
    Handle t = Start(body, kThreadCreateSuspended);
    EXPECT_EQ(HandleClose(t), 1);
    // Resume on the closed handle fails with 0xFFFFFFFF, and the body never starts; TearDown
    // checks that no handle was kept.
    EXPECT_EQ(ThreadResume(t), 0xFFFFFFFFu);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(body.started.load());
}

TEST_F(ThreadTest, PriorityIsRecorded) {
    Body body{[] { return 0u; }};
    Handle t = Start(body, kThreadCreateSuspended);
    // The default recorded value is 251; an accepted value replaces it, a rejected one such as 256
    // leaves 159 in place, and after close the query returns -1.
    EXPECT_EQ(sim::ThreadPriorityOf(t), 251);
    EXPECT_EQ(ThreadSetPriority(t, 159), 1);
    EXPECT_EQ(sim::ThreadPriorityOf(t), 159);
    EXPECT_EQ(ThreadSetPriority(t, 256), 0);
    EXPECT_EQ(sim::ThreadPriorityOf(t), 159);
    ThreadResume(t);
    WaitOne(t, 5000);
    HandleClose(t);
    EXPECT_EQ(sim::ThreadPriorityOf(t), -1);
}

TEST_F(ThreadTest, OperationsOnHandlesThatAreNoThreadsFail) {
    Handle e = EventCreate();
    uint32_t code = 0;
    for (Handle h : {Handle{0}, e}) {
        EXPECT_EQ(ThreadResume(h), 0xFFFFFFFFu);
        EXPECT_EQ(ThreadSetPriority(h, 1), 0);
        EXPECT_EQ(ThreadTerminate(h, 1), 0);
        EXPECT_EQ(ThreadGetExitCode(h, &code), 0);
        // Only the error from the last failing call is checked here, which is ThreadGetExitCode's.
        EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
    }
    HandleClose(e);
}

TEST_F(ThreadTest, FailedHandleCreationStartsNothing) {
    Body body{[] { return 0u; }};
    // With handle creation made to fail, Start must return 0 and the body must never run.
    sim::FailNth(sim::FailKind::Handle, 1);
    EXPECT_EQ(Start(body), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(body.started.load());
}

TEST_F(ThreadTest, NewThreadHasItsOwnLastErrorAndPermissions) {
    SetLastErrorCode(87);
    // The main thread's error and permissions are changed first, so the new thread reading 0 and 1
    // shows that it starts from its own values rather than its creator's.
    const uint32_t previous = SetPermissions(0x55);
    EXPECT_EQ(previous, 1u);
    uint32_t seenError = 1, seenPermissions = 0, swapped = 0;
    Body body{[&] {
        seenError = LastErrorCode();
        seenPermissions = GetPermissions();
        swapped = SetPermissions(3);
        return 0u;
    }};
    Handle t = Start(body);
    WaitOne(t, 5000);
    EXPECT_EQ(seenError, 0u);
    EXPECT_EQ(seenPermissions, 1u);
    EXPECT_EQ(swapped, 1u);
    EXPECT_EQ(LastErrorCode(), 87u);
    // Swapping back returns 0x55, showing that the new thread's SetPermissions(3) left the main
    // thread's value alone; restoring previous keeps later tests unaffected.
    EXPECT_EQ(SetPermissions(previous), 0x55u);
    HandleClose(t);
}

// Waits forever on an event nothing sets, so at process exit this thread is blocked in a kernel
// wait.
uint32_t BlockForever(void*) {
    Handle never = EventCreate();
    WaitOne(never, kInfinite);
    return 0;
}

uint32_t KeepBusy(void*) {
    CriticalSection cs{};
    CsInit(&cs, "busy");
    Handle e = EventCreate();
    // The loop keeps this thread moving through a critical section, an event set and wait, and an
    // allocation, so exit can arrive during any of them.
    for (;;) {
        CsEnter(&cs);
        EventSet(e);
        WaitOne(e, 0);
        CsLeave(&cs);
        void* p = MemAlloc(0, 16);
        MemFree(p);
    }
}

TEST(ThreadExitDeathTest, ProcessExitsCleanlyWhileThreadsRun) {
    // The threadsafe style runs the death test in a freshly started process, so the threads
    // created here belong to the child alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child starts a blocked, a busy and a suspended thread, then exits; only exit code 0 is
    // asserted.
    EXPECT_EXIT(
        {
            ThreadCreate(0, &BlockForever, nullptr, 0, nullptr);
            ThreadCreate(0, &KeepBusy, nullptr, 0, nullptr);
            ThreadCreate(0, &KeepBusy, nullptr, kThreadCreateSuspended, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
