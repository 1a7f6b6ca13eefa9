// The machine's time against a host that stalls the adapter's interrupt thread, as a loaded host
// or a VM's stolen time does: within the lag limit nothing is lost and time catches up; past it
// the receiver overruns and the loss is counted and reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sim/hw/line_clock.h"
#include "sim/hw/uart.h"
#include "tests/common/stream_check.h"
#include "tests/e2e/serial.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;
using sim::LineClock;

class MachineTimeTest : public E2eTest {
  protected:
    void TearDown() override {
        a.Close();
        b.Close();
        E2eTest::TearDown();
    }

    // COM1 and COM2 on one cable, the machine's lag limit as given.
    void BootPair(uint32_t lagLimitMs, uint32_t baud, bool handShake) {
        Boot(TestMachine()
                 .Card("Card1", u"ZelKap", 1, 0x0A40)
                 .NullModem("Card1", 1, "Card1", 2)
                 .LagLimitMs(lagLimitMs));
        auto settings = [&](plat::Dcb& d) {
            if (handShake) api::UseRtsCts(&d, true);
        };
        for (PortHandle* p : {&a, &b}) {
            *p = PortHandle(machine->PortDeviceName("Card1", p == &a ? 1 : 2));
            ASSERT_NE(*p, 0u);
            ASSERT_TRUE(Configure(*p, baud, settings));
            ASSERT_TRUE(SetTimeouts(*p, 100, 1000, 30000));
        }
        LineClock::Shared().ResetCounters();
    }

    // Holds the adapter's interrupt thread at its next interrupt, for `length` from now.
    void StallInterruptThread(std::chrono::milliseconds length) {
        const plat::Handle event = sim::IrqBoundEvent(machine->FindCard("Card1")->sysIntr);
        ASSERT_NE(event, 0u);
        ASSERT_TRUE(sim::HoldWaitsOn(event, true));
        std::this_thread::sleep_for(length);
        sim::HoldWaitsOn(event, false);
    }

    // Sends `block` from COM1 to COM2 while the interrupt thread is stalled `stalls` times;
    // returns what arrived.
    std::vector<uint8_t> Transfer(const std::vector<uint8_t>& block, int stalls,
                                  std::chrono::milliseconds length, std::chrono::milliseconds gap,
                                  std::chrono::milliseconds readLimit = 20s) {
        std::vector<uint8_t> arrived;
        std::thread reader([&] { arrived = ReadBlock(b, block.size(), readLimit); });
        std::thread writer([&] { EXPECT_EQ(WriteBlock(a, block), block.size()); });
        for (int i = 0; i < stalls; ++i) {
            std::this_thread::sleep_for(gap);
            StallInterruptThread(length);
        }
        writer.join();
        reader.join();
        return arrived;
    }

    PortHandle a{u""}, b{u""};
};

struct Stall {
    const char* what;
    uint32_t baud;
    size_t bytes;
};

void PrintTo(const Stall& s, std::ostream* os) {
    *os << s.what;
}

class StallWithinLimitTest : public MachineTimeTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(StallWithinLimitTest, LosesNothingAndCatchesUp) {
    const Stall& c = GetParam();
    BootPair(100, c.baud, true);
    const auto block = Pattern(c.bytes, 3);
    const auto arrived = Transfer(block, 3, 10ms, 40ms);

    EXPECT_TRUE(arrived == block) << arrived.size() << " of " << block.size() << " arrived";
    uint32_t errors = 99;
    Status(b, &errors);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(machine->UartOf("Card1", 2)->Stats().overruns, 0u);
    const LineClock::Counters held = LineClock::Shared().Stats();
    EXPECT_EQ(held.limitOverruns, 0u);
    // The stalls held machine time back (a FIFO fills in at most 5.6 ms at these speeds)...
    EXPECT_GE(held.largestLag, LineClock::kMillisecond);
    EXPECT_LE(held.largestLag, 100 * LineClock::kMillisecond);
    // ... and once the thread runs again, time follows the wall clock.
    EXPECT_TRUE(WaitFor([] { return LineClock::Shared().Stats().lag == 0; }, 2000));
}

INSTANTIATE_TEST_SUITE_P(Speeds, StallWithinLimitTest,
                         ::testing::Values(Stall{"At921600", 921600, 96 * 1024},
                                           Stall{"At115200", 115200, 12 * 1024}),
                         [](const auto& info) { return std::string(info.param.what); });

// A stall five times the limit while a far end keeps sending (a transmitter on the same card
// would stall with its driver): time is forced on, the receiver overruns, and every lost byte
// is one the UART counted and the driver reported.
TEST_F(MachineTimeTest, StallPastTheLimitOverrunsAndSaysSo) {
    Boot(TestMachine()
             .Card("Card1", u"ZelKap", 1, 0x0A40)
             .Wire("Card1", 1, sim::WireKind::External)
             .LagLimitMs(20));
    b = PortHandle(machine->PortDeviceName("Card1", 1));
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(Configure(b, 115200));
    ASSERT_TRUE(SetTimeouts(b, 100, 1000, 30000));
    LineClock::Shared().ResetCounters();

    const auto block = Pattern(8 * 1024, 4);
    std::vector<uint8_t> arrived;
    std::thread reader([&] { arrived = ReadBlock(b, block.size(), 3s); });
    machine->ExternalOf("Card1", 1)->Send(block);
    std::this_thread::sleep_for(100ms);
    StallInterruptThread(100ms);
    reader.join();

    const uint64_t overruns = machine->UartOf("Card1", 1)->Stats().overruns;
    EXPECT_GT(overruns, 0u);
    EXPECT_EQ(zeltest::SentLessLost(block, arrived, overruns), "");
    uint32_t errors = 0;
    Status(b, &errors);
    EXPECT_TRUE(errors & plat::CE_OVERRUN) << errors;
    const LineClock::Counters held = LineClock::Shared().Stats();
    EXPECT_GE(held.limitOverruns, 1u);
    EXPECT_GE(held.largestLag, 19 * LineClock::kMillisecond);
    EXPECT_LE(held.largestLag, 20 * LineClock::kMillisecond);
}

// With a lag limit of 0 the machine's time is the wall clock: nothing is ever held.
TEST_F(MachineTimeTest, LagLimitZeroIsThePlainWallClock) {
    BootPair(0, 115200, true);
    const auto block = Pattern(2048, 5);
    const auto arrived = Transfer(block, 0, 0ms, 0ms, 2s);
    EXPECT_EQ(arrived.size() + machine->UartOf("Card1", 2)->Stats().overruns, block.size());
    const LineClock::Counters c = LineClock::Shared().Stats();
    EXPECT_EQ(c.largestLag, 0);
    EXPECT_EQ(c.heldTime, 0);
}

}  // namespace
}  // namespace e2etest
