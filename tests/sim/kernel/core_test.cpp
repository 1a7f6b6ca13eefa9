// Handle table, failure injection, memory, the fault guard, notifications and debug output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "platform/debug.h"
#include "platform/kernel.h"
#include "sim/kernel/sim_kernel.h"

namespace {

using namespace plat;
using ::testing::HasSubstr;

// A kernel object with a fixed description; OnClose bumps the optional counter, so tests can see
// how many closes reached the object.
struct Counted : sim::KernelObject {
    explicit Counted(std::string text, std::atomic<int>* closes = nullptr)
        : text(std::move(text)), closes(closes) {}
    std::string Describe() const override { return text; }
    void OnClose() override {
        if (closes != nullptr) closes->fetch_add(1);
    }
    std::string text;
    std::atomic<int>* closes;
};

// All 100 handles must be distinct, nonzero, multiples of 4 and have the top bit clear. Each must
// close with a return of 1.
TEST(HandleTest, HandlesAreSmallDistinctMultiplesOfFour) {
    std::vector<Handle> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(EventCreate());
    std::set<Handle> distinct(handles.begin(), handles.end());
    EXPECT_EQ(distinct.size(), handles.size());
    for (Handle h : handles) {
        EXPECT_NE(h, 0u);
        EXPECT_EQ(h % 4, 0u);
        EXPECT_EQ(h & 0x80000000u, 0u);
    }
    for (Handle h : handles) EXPECT_EQ(HandleClose(h), 1);
}

// Four threads insert 500 objects each; all 2000 handles must be distinct and none may be 0.
TEST(HandleTest, ConcurrentInsertsGetDistinctHandles) {
    std::vector<Handle> got[4];
    std::vector<std::thread> threads;
    for (auto& list : got) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i) {
                list.push_back(sim::HandleInsert(std::make_shared<Counted>("c")));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<Handle> all;
    for (auto& list : got) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_FALSE(all.contains(0));
    for (Handle h : all) EXPECT_TRUE(sim::HandleRemove(h));
}

// Long-lived handles stay reachable while many short-lived ones come and go around them,
// and while the long-lived ones themselves are closed in an unrelated order.
TEST(HandleTest, LongLivedHandlesSurviveChurn) {
    // Holding the shared_ptr keeps each object alive, and lets lookups be compared by identity.
    std::vector<std::pair<Handle, std::shared_ptr<Counted>>> kept;
    // A fixed seed makes every run the same. next drops the low 8 bits, whose period is short in a
    // power-of-two modulus generator.
    uint32_t lcg = 12345;
    auto next = [&lcg] {
        lcg = lcg * 1103515245u + 12345u;
        return lcg >> 8;
    };
    // Few survivors spread over many handle values: they share table slots.
    for (int i = 0; i < 100000; ++i) {
        auto object = std::make_shared<Counted>("c");
        const Handle h = sim::HandleInsert(object);
        // About 1 in 50 inserts survives, so roughly 2000 of the 100000 handles stay live and are
        // spread among freed ones.
        if (next() % 50 == 0) {
            kept.emplace_back(h, object);
        } else {
            ASSERT_TRUE(sim::HandleRemove(h));
        }
    }
    // After each random removal, every remaining kept handle must still resolve to its own object.
    while (!kept.empty()) {
        const size_t victim = next() % kept.size();
        ASSERT_TRUE(sim::HandleRemove(kept[victim].first));
        EXPECT_EQ(sim::HandleLookup(kept[victim].first), nullptr);
        kept.erase(kept.begin() + victim);
        for (const auto& [h, object] : kept) ASSERT_EQ(sim::HandleLookup(h), object) << h;
    }
}

// New handles appear after whatever was live before, in creation order. The expectation shows that
// EventCreate(1, 0) is described as a manual-reset event.
TEST(HandleTest, LiveHandlesListsInCreationOrderUntilClosed) {
    const auto before = sim::LiveHandles();
    Handle a = sim::HandleInsert(std::make_shared<Counted>("first"));
    Handle b = EventCreate(1, 0);
    Handle c = sim::HandleInsert(std::make_shared<Counted>("third"));
    auto live = sim::LiveHandles();
    ASSERT_EQ(live.size(), before.size() + 3);
    const size_t n = live.size();
    EXPECT_EQ(live[n - 3].handle, a);
    EXPECT_EQ(live[n - 3].description, "first");
    EXPECT_EQ(live[n - 2].handle, b);
    EXPECT_EQ(live[n - 2].description, "event (manual-reset)");
    EXPECT_EQ(live[n - 1].description, "third");
    HandleClose(b);
    live = sim::LiveHandles();
    ASSERT_EQ(live.size(), before.size() + 2);
    EXPECT_EQ(live.back().handle, c);
    EXPECT_EQ(live[live.size() - 2].handle, a);
    HandleClose(a);
    HandleClose(c);
    EXPECT_EQ(sim::LiveHandles().size(), before.size());
}

// The first close returns 1 and calls OnClose once. Clearing the error code first shows that the
// refused second close sets the invalid-handle error itself. Closing 0 is also refused, so the
// refused count rises by exactly 2, and HandleRemove refuses both as well.
TEST(HandleTest, DoubleCloseAndCloseOfZeroAreRefused) {
    std::atomic<int> closes{0};
    Handle h = sim::HandleInsert(std::make_shared<Counted>("x", &closes));
    const uint64_t refusedBefore = sim::RefusedCloseCount();
    EXPECT_EQ(HandleClose(h), 1);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(sim::HandleLookup(h), nullptr);
    SetLastErrorCode(0);
    EXPECT_EQ(HandleClose(h), 0);
    EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
    EXPECT_EQ(HandleClose(0), 0);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(sim::RefusedCloseCount(), refusedBefore + 2);
    EXPECT_FALSE(sim::HandleRemove(h));
    EXPECT_FALSE(sim::HandleRemove(0));
}

// An event handle is live but not a Counted, so the typed lookup returns null.
TEST(HandleTest, LookupAsChecksTheObjectType) {
    Handle h = sim::HandleInsert(std::make_shared<Counted>("x"));
    EXPECT_NE(sim::HandleLookupAs<Counted>(h), nullptr);
    Handle e = EventCreate();
    EXPECT_EQ(sim::HandleLookupAs<Counted>(e), nullptr);
    HandleClose(h);
    HandleClose(e);
}

// Failure injection: the n-th call of a kind fails, once.
struct InjectionCase {
    // Used as the test-name suffix and as the output of PrintTo.
    const char* name;
    sim::FailKind kind;
    std::function<bool()> call;  // true when the call succeeded; cleans up after itself
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const InjectionCase& c, std::ostream* os) {
    *os << c.name;
}

class FailureInjectionTest : public ::testing::TestWithParam<InjectionCase> {
  protected:
    // Disarming here keeps a counter that an early assertion left unfired from failing calls in
    // later tests.
    void TearDown() override { sim::DisarmAllFailures(); }
};

// With 3 armed, calls 1 and 2 succeed, call 3 fails, and calls 4 and 5 succeed again. The failed
// call still counts, so CallCount rises by 5.
TEST_P(FailureInjectionTest, NthCallFailsOnce) {
    const auto& c = GetParam();
    const uint64_t callsBefore = sim::CallCount(c.kind);
    sim::FailNth(c.kind, 3);
    EXPECT_TRUE(c.call());
    EXPECT_TRUE(c.call());
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(c.call());
    EXPECT_TRUE(c.call());
    EXPECT_EQ(sim::CallCount(c.kind), callsBefore + 5);
}

// Arming with 0 disarms, and DisarmAllFailures clears a counter that is still armed.
TEST_P(FailureInjectionTest, DisarmedCounterFailsNothing) {
    const auto& c = GetParam();
    sim::FailNth(c.kind, 2);
    sim::FailNth(c.kind, 0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.call());
    sim::FailNth(c.kind, 1);
    sim::DisarmAllFailures();
    EXPECT_TRUE(c.call());
}

// The block is freed at once, so the case leaves no allocation behind; the result depends only on
// whether the allocation succeeded.
bool TryMemAlloc() {
    void* p = MemAlloc(kMemZeroInit, 16);
    MemFree(p);
    return p != nullptr;
}

// Both allocators share the Allocation kind, and both handle creators share the Handle kind. The
// registry case queries ShouldFail directly and inverts it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureInjectionTest,
    ::testing::Values(InjectionCase{"MemAlloc", sim::FailKind::Allocation, TryMemAlloc},
                      InjectionCase{"ObjectAlloc", sim::FailKind::Allocation,
                                    [] {
                                        void* p = ObjectAlloc(24);
                                        ObjectFree(p);
                                        return p != nullptr;
                                    }},
                      InjectionCase{"EventCreate", sim::FailKind::Handle,
                                    [] {
                                        Handle h = EventCreate();
                                        if (h != 0) HandleClose(h);
                                        return h != 0;
                                    }},
                      InjectionCase{"HandleInsert", sim::FailKind::Handle,
                                    [] {
                                        Handle h =
                                            sim::HandleInsert(std::make_shared<Counted>("x"));
                                        if (h != 0) HandleClose(h);
                                        return h != 0;
                                    }},
                      InjectionCase{"RegistryCounter", sim::FailKind::Registry,
                                    [] { return !sim::ShouldFail(sim::FailKind::Registry); }}),
    [](const auto& info) { return info.param.name; });

// Arming 1 makes the realloc itself fail, which also uses up the counter. The block keeps its 8
// bytes and its contents, and the error is not-enough-memory.
TEST(FailureInjectionReallocTest, ReallocCountsAndKeepsTheBlockOnFailure) {
    char* p = static_cast<char*>(MemAlloc(0, 8));
    std::memcpy(p, "abcdefg", 8);
    sim::FailNth(sim::FailKind::Allocation, 1);
    EXPECT_EQ(MemRealloc(p, 64, kMemMovable), nullptr);
    EXPECT_EQ(LastErrorCode(), kErrorNotEnoughMemory);
    EXPECT_STREQ(p, "abcdefg");
    EXPECT_EQ(MemSize(p), 8u);
    MemFree(p);
}

class MemoryTest : public ::testing::Test {
  protected:
    // Every MemoryTest must free all it allocates, because TearDown compares blocks and bytes with
    // this snapshot.
    void SetUp() override { before_ = sim::LiveAllocations(); }
    void TearDown() override {
        const auto after = sim::LiveAllocations();
        EXPECT_EQ(after.blocks, before_.blocks);
        EXPECT_EQ(after.bytes, before_.bytes);
    }
    sim::AllocationStats before_{};
};

// Bytes rise by exactly the requested 100. A successful MemFree returns null.
TEST_F(MemoryTest, ZeroInitAndSize) {
    auto* p = static_cast<unsigned char*>(MemAlloc(kMemZeroInit, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MemSize(p), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(sim::LiveAllocations().blocks, before_.blocks + 1);
    EXPECT_EQ(sim::LiveAllocations().bytes, before_.bytes + 100);
    EXPECT_EQ(MemFree(p), nullptr);
}

TEST_F(MemoryTest, MovableGrowthKeepsContentAndZeroesGrowthOfZeroInitBlock) {
    auto* p = static_cast<unsigned char*>(MemAlloc(kMemZeroInit, 4));
    std::memcpy(p, "xyz", 4);
    // Shrink and regrow: the bytes given up come back as zeros.
    p = static_cast<unsigned char*>(MemRealloc(p, 2, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MemSize(p), 2u);
    // After "xyz" plus its terminator is shrunk to "xy", growing to 4000 with kMemMovable keeps
    // "xy". Bytes 2 to 3999, including the given-up 'z' and terminator, read as zero.
    p = static_cast<unsigned char*>(MemRealloc(p, 4000, kMemMovable));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MemSize(p), 4000u);
    EXPECT_EQ(p[0], 'x');
    EXPECT_EQ(p[1], 'y');
    for (int i = 2; i < 4000; ++i) ASSERT_EQ(p[i], 0) << i;
    MemFree(p);
}

// Without kMemMovable, growing 16 to 32 fails and leaves the size at 16, while a same-size request
// returns the same pointer.
TEST_F(MemoryTest, GrowthWithoutMovableFailsAndKeepsTheBlock) {
    void* p = MemAlloc(0, 16);
    EXPECT_EQ(MemRealloc(p, 32, 0), nullptr);
    EXPECT_EQ(MemSize(p), 16u);
    EXPECT_EQ(MemRealloc(p, 16, 0), p);
    MemFree(p);
}

// A refused MemFree returns its argument: an object block is not a heap block, and its MemSize is
// 0. Freeing null returns null, and ObjectFree accepts null.
TEST_F(MemoryTest, WrongFreesAreRefused) {
    void* p = MemAlloc(0, 8);
    void* o = ObjectAlloc(8);
    EXPECT_EQ(MemFree(o), o);  // an object is not a heap block
    EXPECT_EQ(MemSize(o), 0u);
    EXPECT_EQ(MemFree(nullptr), nullptr);
    EXPECT_EQ(MemFree(p), nullptr);
    ObjectFree(o);
    ObjectFree(nullptr);
}

// Object blocks count in LiveAllocations and are aligned to max_align_t.
TEST_F(MemoryTest, ObjectsAreCounted) {
    void* o = ObjectAlloc(40);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(sim::LiveAllocations().blocks, before_.blocks + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % alignof(std::max_align_t), 0u);
    ObjectFree(o);
}

// Forward overlap: moving "01234" to offset 2 gives "0101234789". Backward overlap: moving "12347"
// from offset 3 to 0 gives "1234734789".
TEST(MemMoveTest, OverlappingMoveKeepsTheBytes) {
    char text[] = "0123456789";
    MemMove(text + 2, text, 5);
    EXPECT_STREQ(text, "0101234789");
    MemMove(text, text + 3, 5);
    EXPECT_STREQ(text, "1234734789");
}

// Raises a simulated processor fault whose text is the argument; Normal only sets its flag.
void Fault(void* reason) {
    sim::RaiseProcessorFault(static_cast<const char*>(reason));
}
void Normal(void* flag) {
    *static_cast<bool*>(flag) = true;
}

// RunGuarded returns 0 when it catches a fault and 1 when the routine finishes. Only the faulting
// run raises the caught count, and the fault's text is kept.
TEST(GuardTest, FaultInsideGuardIsCaughtAndExecutionGoesOn) {
    const uint64_t before = sim::CaughtFaultCount();
    EXPECT_EQ(RunGuarded(&Fault, const_cast<char*>("unmapped read at 0x1234")), 0);
    EXPECT_EQ(sim::CaughtFaultCount(), before + 1);
    EXPECT_EQ(sim::LastCaughtFault(), "unmapped read at 0x1234");
    bool ran = false;
    EXPECT_EQ(RunGuarded(&Normal, &ran), 1);
    EXPECT_TRUE(ran);
    EXPECT_EQ(sim::CaughtFaultCount(), before + 1);
}

TEST(GuardTest, InnerGuardCatchesAndOuterGoesOn) {
    struct Nested {
        static void Outer(void* result) {
            *static_cast<Bool*>(result) = RunGuarded(&Fault, const_cast<char*>("inner"));
        }
    };
    // 2 is neither result, so a 0 afterwards proves Outer stored the inner guard's result.
    Bool inner = 2;
    EXPECT_EQ(RunGuarded(&Nested::Outer, &inner), 1);
    EXPECT_EQ(inner, 0);
}

// The threadsafe style re-runs the test binary for the death test. An unguarded fault aborts with
// a "processor fault: " prefix.
TEST(GuardDeathTest, FaultOutsideGuardAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool ran = false;
    RunGuarded(&Normal, &ran);  // a finished guard no longer protects
    EXPECT_DEATH(sim::RaiseProcessorFault("write of 0xdead"), "processor fault: write of 0xdead");
}

TEST(GuardDeathTest, PureVirtualCallAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(PureVirtualCalled(), "pure virtual function called");
}

// Events are kept in the order raised; the expectation shows kNotifyRs232Detected recorded as 9.
TEST(SystemEventTest, RaisedEventsAreRecorded) {
    sim::ClearRaisedSystemEvents();
    RaiseSystemEvent(kNotifyRs232Detected, nullptr);
    RaiseSystemEvent(3, u"");
    EXPECT_EQ(sim::RaisedSystemEvents(), (std::vector<uint32_t>{9, 3}));
    sim::ClearRaisedSystemEvents();
    EXPECT_TRUE(sim::RaisedSystemEvents().empty());
}

// The disable is recorded per module pointer: it returns 1, and an unrelated pointer stays
// unmarked.
TEST(LibraryCallsTest, DisableIsRecordedPerModule) {
    int module = 0, other = 0;
    EXPECT_EQ(DisableThreadLibraryCalls(&module), 1);
    EXPECT_TRUE(sim::ThreadLibraryCallsDisabled(&module));
    EXPECT_FALSE(sim::ThreadLibraryCallsDisabled(&other));
}

class DebugMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink lambda captures nothing, so lines go to a function-local static, which each
        // test clears.
        lines().clear();
        sim::SetDebugSink([](const std::string& line) { lines().push_back(line); });
        std::memset(&zones_, 0, sizeof zones_);
        std::memcpy(zones_.moduleName, u"Serial", sizeof u"Serial");
        // Zone mask 0x8001 turns on bits 0 and 15.
        zones_.zoneMask = 0x8001;
    }
    void TearDown() override { sim::SetDebugSink(nullptr); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> collected;
        return collected;
    }
    DebugZones zones_;
};

// 0x0001 & 0x8001 is nonzero and prints, 0x0002 gives 0 and is dropped, and 0x8002 shares bit 15
// and prints. Each line gets the "Serial: " prefix, and the trailing "\r\n" is removed.
TEST_F(DebugMessageTest, PrintsOnlyZonesThatAreOnWithTheModuleName) {
    DebugMessage(&zones_, 0x0001, "Init port %d\r\n", 3);
    DebugMessage(&zones_, 0x0002, "Open %s", "hidden");
    DebugMessage(&zones_, 0x8002, "Error %u", 7u);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Serial: Init port 3", "Serial: Error 7"}));
}

}  // namespace
