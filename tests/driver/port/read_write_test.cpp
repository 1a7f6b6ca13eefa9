// Read under its time-out regimes, the receive ring, and Write with completion, time-out and
// abort.
#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/driver/port/port_fixture.h"

namespace zel::test {
namespace {

constexpr uint32_t kMax = plat::kMaxDword;
// Stored as the last error before an aborted call, so finding it unchanged afterwards shows the
// call set no error of its own.
constexpr uint32_t kSentinelError = 0x5A5A;

// ---------------------------------------------------------------------------------------------
// Read time-outs. Lower bounds are exact, upper bounds generous.

struct ReadCase {
    const char* name;
    // The three Read time-outs in milliseconds, passed to SetTimeouts in this order.
    uint32_t interval, multiplier, constant;
    uint32_t length;
    uint32_t before;  // bytes in the ring when Read starts
    uint32_t later;   // bytes arriving laterMs after Read starts (0: none)
    int laterMs;
    uint32_t expected;  // bytes returned
    // minMs and maxMs bound, in milliseconds, how long Read took.
    int minMs;
    int maxMs;
};

class ReadTimeoutTest : public PortTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTimeoutTest, ReturnsWhatArrivedWithinItsTimeouts) {
    const ReadCase& c = GetParam();
    OpenHandle* h = OpenOwner();
    SetTimeouts(h, c.interval, c.multiplier, c.constant);
    // One pattern covers both parts, so the late bytes continue the early ones and the result can
    // be compared against the start of data.
    const std::vector<uint8_t> data = Pattern(c.before + c.later);
    // Receive waits until the interrupt path is idle, so these bytes are already in the ring when
    // Read begins; the late bytes are injected without such a wait.
    if (c.before > 0) Receive(std::vector<uint8_t>(data.begin(), data.begin() + c.before));
    std::thread late;
    if (c.later > 0) {
        late = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.laterMs));
            port->InjectReceive(data.data() + c.before, c.later);
        });
    }
    std::vector<uint8_t> buf(c.length);
    const auto start = Clock::now();
    const uint32_t n = Read(h, buf.data(), c.length);
    const int64_t took = MsSince(start);
    // Joined before the checks so the thread never outlives c and data, which it captures by
    // reference; with no late bytes no thread was started.
    if (late.joinable()) late.join();
    EXPECT_EQ(n, c.expected);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    // The min keeps the resize at length if Read returned kMax.
    buf.resize(std::min(n, c.length));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
    CloseHandle(h);
}

// Worked totals for the cases below: TotalWithMultiplier 20 x 10 + 100 = 300 ms; Defaults30 10 x
// 30 + 100 = 400 ms; IntervalPlusEightMultipliers 20 + 8 x 10 = 100 ms after its one byte;
// AllArrive has 3 bytes in the ring and 5 more at 50 ms, which reach the 8 asked for, so it ends
// near 50 ms.
INSTANTIATE_TEST_SUITE_P(
    Regimes, ReadTimeoutTest,
    ::testing::Values(
        // MAXDWORD, 0, 0: what the ring holds, at once.
        ReadCase{"ImmediateEmpty", kMax, 0, 0, 10, 0, 0, 0, 0, 0, 500},
        ReadCase{"ImmediateWithData", kMax, 0, 0, 10, 5, 0, 0, 5, 0, 500},
        ReadCase{"LengthZero", 0, 0, 0, 0, 0, 0, 0, 0, 0, 500},
        // Total time-out only.
        ReadCase{"TotalConstant", 0, 0, 300, 10, 0, 0, 0, 0, 300, 1500},
        ReadCase{"TotalWithMultiplier", 0, 20, 100, 10, 0, 0, 0, 0, 300, 1500},
        ReadCase{"TotalWithPartialData", 0, 0, 300, 10, 2, 0, 0, 2, 300, 1500},
        ReadCase{"MultiplierMaxUsesConstant", 0, kMax, 150, 10, 0, 0, 0, 0, 150, 1000},
        // The Init defaults: 10 x L + 100.
        ReadCase{"Defaults10", 250, 10, 100, 10, 0, 0, 0, 0, 200, 1200},
        ReadCase{"Defaults30", 250, 10, 100, 30, 0, 0, 0, 0, 400, 2000},
        // MAXDWORD interval with a total: the first data, or the total.
        ReadCase{"FirstDataOrTotalNoData", kMax, 0, 250, 10, 0, 0, 0, 0, 250, 1500},
        ReadCase{"FirstDataOrTotalData", kMax, 0, 5000, 10, 0, 4, 50, 4, 50, 2500},
        // Interval after the first byte; lengthened by 8 x multiplier.
        ReadCase{"Interval", 100, 0, 0, 10, 3, 0, 0, 3, 100, 1000},
        ReadCase{"IntervalPlusEightMultipliers", 20, 10, 0, 100, 1, 0, 0, 1, 100, 900},
        // Everything asked for arrives: no waiting past it.
        ReadCase{"AllArrive", 0, 0, 0, 8, 3, 5, 50, 8, 50, 2500}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads and writes in progress end on a purge or on PreClose of their handle.
struct AbortCase {
    const char* name;
    // True ends the call with PreClose of its handle; false ends it with a purge.
    bool byPreClose;
};

class AbortTest : public PortTest, public ::testing::WithParamInterface<AbortCase> {
  protected:
    // purgeFlag is used only when aborting by purge.
    void Abort(OpenHandle* h, uint32_t purgeFlag) {
        if (GetParam().byPreClose) {
            EXPECT_EQ(PreClose(h), 1);
        } else {
            Purge(h, purgeFlag);
        }
    }
    // After PreClose the handle needs only Close; after a purge it still needs both, which
    // CloseHandle does.
    void CloseAborted(OpenHandle* h) {
        if (GetParam().byPreClose) {
            EXPECT_EQ(Close(h), 1);
        } else {
            CloseHandle(h);
        }
    }
};

// With 0, 0, 0 a Read waits until it has everything, or until it is aborted.
TEST_P(AbortTest, InfiniteReadEndsOnlyOnAbort) {
    OpenHandle* h = OpenOwner();
    SetTimeouts(h, 0, 0, 0);
    std::atomic<bool> done{false};
    uint32_t n = 0;
    uint32_t error = 0;
    std::vector<uint8_t> buf(10);
    std::thread reader([&] {
        // Set and read in the reader thread, immediately around Read, so the check sees only what
        // Read left.
        plat::SetLastErrorCode(kSentinelError);
        n = Read(h, buf.data(), 10);
        error = plat::LastErrorCode();
        done = true;
    });
    // 150 ms with no data shows Read is still blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done);
    port->InjectReceive(Pattern(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done) << "4 of 10 bytes do not end it";
    // The abort ends the Read with the 4 bytes it already had and no error set.
    Abort(h, plat::PURGE_RXABORT);
    reader.join();
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(error, kSentinelError);
    buf.resize(4);
    EXPECT_EQ(buf, Pattern(4));
    CloseAborted(h);
}

TEST_F(PortTest, AnAbortBeforeTheReadDoesNotEndIt) {
    OpenHandle* h = OpenOwner();
    // The purge comes before any Read is in progress, so the Read below still runs its full 200 ms
    // constant and returns 0.
    Purge(h, plat::PURGE_RXABORT);
    SetTimeouts(h, 0, 0, 200);
    uint8_t buf[4];
    const auto start = Clock::now();
    EXPECT_EQ(Read(h, buf, 4), 0u);
    EXPECT_GE(MsSince(start), 200);
    CloseHandle(h);
}

TEST_F(PortTest, ReadRefusals) {
    OpenHandle* writer = OpenOwner(plat::kAccessWrite);
    OpenHandle* monitor = OpenOwner(0);
    uint8_t buf[4];
    const struct {
        OpenHandle* handle;
        void* buffer;
        uint32_t error;
    } cases[] = {{nullptr, buf, 6}, {writer, buf, 12}, {monitor, buf, 12}};
    for (const auto& c : cases) {
        plat::SetLastErrorCode(0);
        EXPECT_EQ(Read(c.handle, c.buffer, 4), kMax);
        EXPECT_EQ(plat::LastErrorCode(), c.error);
    }
    CloseHandle(writer);
    OpenHandle* reader = OpenOwner(plat::kAccessRead);
    plat::SetLastErrorCode(0);
    // A handle with read access gets past the access check, so the null buffer is refused as an
    // invalid parameter.
    EXPECT_EQ(Read(reader, nullptr, 4), kMax);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidParameter);
    CloseHandle(reader);
    CloseHandle(monitor);
}

TEST_F(PortTest, TwoReadersAreServedOneAfterTheOther) {
    OpenHandle* h = OpenOwner();
    // With 0, 0, 0 each Read waits until it has all 5 bytes.
    SetTimeouts(h, 0, 0, 0);
    std::vector<uint8_t> a(5), b(5);
    uint32_t na = 0, nb = 0;
    std::thread ta([&] { na = Read(h, a.data(), 5); });
    std::thread tb([&] { nb = Read(h, b.data(), 5); });
    // 50 ms lets both readers block before all 10 bytes arrive in one injection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<uint8_t> data = Pattern(10);
    port->InjectReceive(data);
    ta.join();
    tb.join();
    EXPECT_EQ(na, 5u);
    EXPECT_EQ(nb, 5u);
    std::vector<uint8_t> ab(a);
    ab.insert(ab.end(), b.begin(), b.end());
    std::vector<uint8_t> ba(b);
    ba.insert(ba.end(), a.begin(), a.end());
    // Which thread is served first is not fixed, but each must get one contiguous half of the
    // data.
    EXPECT_TRUE(ab == data || ba == data) << "each read takes one whole run, in order";
    CloseHandle(h);
}

// ---------------------------------------------------------------------------------------------
// The ring.

TEST_F(PortTest, DataWrappingTheRingComesBackInOrder) {
    OpenHandle* h = OpenOwner();
    // Reading these 1500 bytes back moves the read position to 1500, so the next 1000 bytes pass
    // the end of the 2048-byte ring and wrap: the write position becomes 2500 - 2048 = 452.
    Receive(Pattern(1500, 1));
    EXPECT_EQ(ReadNow(h, 1500), Pattern(1500, 1));
    const std::vector<uint8_t> wrapped = Pattern(1000, 2);
    Receive(wrapped);
    EXPECT_LT(device->RxWrite, device->RxRead) << "the data wrapped";
    EXPECT_EQ(RingCount(), 1000u);
    EXPECT_EQ(ReadNow(h, 2000), wrapped);
    // Even across the wrap every byte was received straight into the ring.
    EXPECT_EQ(port->foreignReceiveCalls.load(), 0u);
    EXPECT_GT(port->ringReceiveCalls.load(), 0u);
    CloseHandle(h);
}

TEST_F(PortTest, ReceivedBytesGoStraightIntoTheRing) {
    OpenHandle* h = OpenOwner();
    Receive(Pattern(300));
    EXPECT_EQ(port->ringReceiveBytes.load(), 300u);
    EXPECT_EQ(port->foreignReceiveCalls.load(), 0u)
        << "while the ring has room, ReceiveData is handed a pointer into RxBuffer";
    CloseHandle(h);
}

TEST_F(PortTest, AFullRingHoldsOneByteLessAndDrainsTheRestAway) {
    OpenHandle* h = OpenOwner();
    const std::vector<uint8_t> data = Pattern(2100);
    Receive(data);
    // 2048 slots hold 2047 bytes; 2100 - 2047 = 53 are drained, 16 at a time, in at least 4 calls
    // (16 + 16 + 16 + 5).
    EXPECT_EQ(RingCount(), 2047u);
    EXPECT_EQ(port->foreignReceiveBytes.load(), 53u) << "lost, drained 16 at a time";
    EXPECT_GE(port->foreignReceiveCalls.load(), 4u);
    EXPECT_EQ(port->GetLineErrors() & plat::CE_RXOVER, plat::CE_RXOVER)
        << "the dropped bytes are reported, not lost in silence";
    EXPECT_EQ(ReadNow(h, 2100), std::vector<uint8_t>(data.begin(), data.begin() + 2047));
    CloseHandle(h);
}

// ---------------------------------------------------------------------------------------------
// Write.

using WriteTest = OwnerPortTest;

TEST_F(WriteTest, CompletesChunkByChunkFromTheCallersBuffer) {
    // Draining 16 bytes per tick keeps the 64-byte FIFO from emptying at once, so the write is
    // handed over in several chunks.
    port->SetDrainPerTick(16);
    const std::vector<uint8_t> data = Pattern(1000);
    // A marker permission value is set only for the duration of Write, so each transmit call can
    // be checked against it.
    const uint32_t saved = plat::SetPermissions(0x1234);
    EXPECT_EQ(Write(h, data.data(), 1000), 1000u);
    plat::SetPermissions(saved);
    EXPECT_TRUE(WaitUntil([&] { return port->Wire().size() == 1000; }));
    EXPECT_EQ(port->Wire(), data);
    // Walks the calls in order: each must start at the caller's buffer plus what earlier calls
    // took, and ask for all that remains.
    uint32_t offset = 0;
    bool onInterruptPath = false;
    for (const TransmitCall& call : port->TransmitCalls()) {
        EXPECT_EQ(call.buffer, data.data() + offset) << "no intermediate copy";
        EXPECT_EQ(call.requested, 1000 - offset);
        EXPECT_LE(call.taken, 64u);
        EXPECT_EQ(call.permissions, 0x1234u) << "the writer's permissions on every path";
        offset += call.taken;
        onInterruptPath = onInterruptPath || call.onFakeThread;
    }
    EXPECT_EQ(offset, 1000u);
    // At least one chunk was handed over from the fake's interrupt thread, not only from the
    // writing thread.
    EXPECT_TRUE(onInterruptPath);
    // Once complete, the device keeps no pointer into the caller's buffer and no count pending.
    EXPECT_EQ(device->TxBuffer, nullptr);
    EXPECT_EQ(device->TxPending, 0u);
}

TEST_F(WriteTest, ZeroLengthReturnsAtOnceAndRaisesTxEmpty) {
    SetWaitMask(h, plat::EV_TXEMPTY);
    uint8_t none = 0;
    const auto start = Clock::now();
    // A zero-length write with a valid pointer returns 0 without waiting.
    EXPECT_EQ(Write(h, &none, 0), 0u);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(h->EventsSeen & plat::EV_TXEMPTY, plat::EV_TXEMPTY);
}

TEST_F(WriteTest, TimeOutReturnsTheCountHandedOver) {
    // With the drain paused the FIFO fills at 64 bytes and takes no more, so the write can only
    // end by its time-out.
    port->SetDrainPaused(true);
    SetTimeouts(h, 0, 0, 0, 1, 100);  // 1 x 200 + 100 ms
    const std::vector<uint8_t> data = Pattern(200);
    const auto start = Clock::now();
    EXPECT_EQ(Write(h, data.data(), 200), 64u) << "one FIFO-full was handed over";
    EXPECT_GE(MsSince(start), 300);
    port->SetDrainPaused(false);
    EXPECT_TRUE(WaitUntil([&] { return port->Wire().size() == 64; }));
    // A further 100 ms after the drain resumes shows the driver stopped sending from the timed-out
    // buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(port->Accepted().size(), 64u) << "nothing more is sent from that buffer";
    EXPECT_EQ(port->Wire(), std::vector<uint8_t>(data.begin(), data.begin() + 64));
    // The completion left behind is consumed by the next write.
    EXPECT_EQ(Write(h, data.data(), 10), 10u);
}

TEST_P(AbortTest, WriteReturnsTheCountHandedOverSoFar) {
    OpenHandle* h = OpenOwner();
    port->SetDrainPaused(true);
    const std::vector<uint8_t> data = Pattern(500);
    uint32_t n = 0;
    uint32_t error = 0;
    std::thread writer([&] {
        plat::SetLastErrorCode(kSentinelError);
        n = Write(h, data.data(), 500);
        error = plat::LastErrorCode();
    });
    // Waits until the FIFO holds its 64 bytes, then 50 ms more so the writer is blocked for the
    // rest.
    ASSERT_TRUE(WaitUntil([&] { return port->Accepted().size() == 64; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Abort(h, plat::PURGE_TXABORT);
    writer.join();
    // The abort returns only the 64 bytes handed over, leaving the error untouched.
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(error, kSentinelError);
    CloseAborted(h);
}

// Each AbortTest runs twice, once ended by a purge and once by PreClose.
INSTANTIATE_TEST_SUITE_P(By, AbortTest,
                         ::testing::Values(AbortCase{"Purge", false}, AbortCase{"PreClose", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteTest, TransmitClearEmptiesTheHardwareFifo) {
    // 40 bytes fit in the 64-byte FIFO, so Write returns 40 though nothing drained; TXCLEAR then
    // discards all 40 from the FIFO.
    port->SetDrainPaused(true);
    SetTimeouts(h, 0, 0, 0, 0, 50);
    const std::vector<uint8_t> data = Pattern(40);
    EXPECT_EQ(Write(h, data.data(), 40), 40u);
    Purge(h, plat::PURGE_TXCLEAR);
    EXPECT_EQ(port->txCleared.load(), 40u);
    EXPECT_EQ(port->TransmitFifoLevel(), 0u);
}

TEST_F(PortTest, WriteRefusals) {
    OpenHandle* reader = OpenOwner(plat::kAccessRead);
    OpenHandle* monitor = OpenOwner(0);
    uint8_t buf[4] = {};
    const struct {
        OpenHandle* handle;
        uint32_t error;
    } cases[] = {{nullptr, 6}, {reader, 12}, {monitor, 12}};
    for (const auto& c : cases) {
        plat::SetLastErrorCode(0);
        EXPECT_EQ(Write(c.handle, buf, 4), kMax);
        EXPECT_EQ(plat::LastErrorCode(), c.error);
    }
    CloseHandle(reader);
    OpenHandle* writer = OpenOwner(plat::kAccessWrite);
    plat::SetLastErrorCode(0);
    // A handle with write access gets past the access check, so the null buffer is refused as an
    // invalid parameter.
    EXPECT_EQ(Write(writer, nullptr, 4), kMax);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidParameter);
    CloseHandle(writer);
    CloseHandle(monitor);
}

}  // namespace
}  // namespace zel::test
