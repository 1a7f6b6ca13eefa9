// The machine's time, stepped by the test: events served at their exact instants, a served UART
// holding time just short of what it would lose, the lag limit forcing time on, and a UART
// nobody serves losing bytes as the hardware would.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "sim/hw/card.h"
#include "sim/irq/sim_irq.h"
#include "tests/sim/hw/uart_fixture.h"

namespace uarttest {
namespace {

constexpr Ps kMs = LineClock::kMillisecond;

class SteppedClock : public ::testing::Test {
  protected:
    void SetUp() override {
        clock.SetLagLimit(20 * kMs);
        clock.ResetCounters();
    }
    void TearDown() override { clock.SetLagLimit(LineClock::kDefaultLagLimit); }

    // A UART at 115200 8N1 with FIFOs, fed by a far end the test drives.
    struct Fed {
        Port port;
        std::shared_ptr<sim::RecordingEndpoint> far = std::make_shared<sim::RecordingEndpoint>();
        std::unique_ptr<sim::ExternalWire> wire;
        Fed() {
            port.Program(1);
            wire = sim::ConnectEndpoint(*port.uart, far);
        }
    };

    ManualClock manual;
    LineClock& clock = LineClock::Shared();
    const Ps ct = static_cast<Ps>(std::ceil(CharPs(10, 1)));
};

TEST_F(SteppedClock, AdvanceServesEachEventAtItsInstant) {
    Port a, b;
    a.Program(1);
    b.Program(1, kLcr8N1, kFcrEnable | kFcrTrigger14);
    auto cable = sim::ConnectNullModem(*a.uart, *b.uart);
    std::vector<Ps> rises;
    b.uart->SetInterruptCallback([&](bool up) {
        if (up) rises.push_back(LineClock::Now());
    });
    b.Set(kRegIer, kIerReceivedData);

    const Ps start = LineClock::Now();
    a.Send(Sequence(20));
    clock.Advance(13 * ct);
    EXPECT_TRUE(rises.empty()) << "13 characters are below the trigger";
    clock.Advance(10 * kMs);
    ASSERT_EQ(rises.size(), 1u);
    EXPECT_EQ(rises[0], start + 14 * ct) << "the 14th stop bit raises the interrupt";
    EXPECT_EQ(b.RxLevel(), 20);
    EXPECT_EQ(LineClock::Now(), start + 13 * ct + 10 * kMs) << "nobody holds time";
    b.uart->SetInterruptCallback(nullptr);
}

struct Hold {
    const char* what;
    bool served;
    Ps lagLimit;
    Ps step;
    Ps expectNow;  // in character times after the send (-1: the wall clock)
    uint64_t overruns;
    uint64_t limitOverruns;
};

class ReceiverHold : public SteppedClock, public ::testing::WithParamInterface<Hold> {};

// 100 bytes arrive from the far end into a 64-byte FIFO that nobody reads.
TEST_P(ReceiverHold, HoldsShortOfTheOverflowOnlyWhileServed) {
    const Hold& c = GetParam();
    clock.SetLagLimit(c.lagLimit);
    Fed f;
    f.port.uart->SetServed(c.served);
    f.port.Set(kRegIer, kIerReceivedData);
    const Ps start = LineClock::Now();
    f.wire->Send(Sequence(100));
    clock.Advance(c.step);

    const Ps wall = LineClock::WallNow();
    if (c.expectNow < 0) {
        EXPECT_EQ(LineClock::Now(), wall);
    } else {
        EXPECT_EQ(LineClock::Now(), start + c.expectNow * ct - 1);
    }
    EXPECT_EQ(f.port.uart->Stats().overruns, c.overruns);
    EXPECT_EQ(clock.Stats().limitOverruns, c.limitOverruns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverHold,
    ::testing::Values(
        // The 65th arrival would overflow: time stands one picosecond before it.
        Hold{"ServedWithinTheLimit", true, 20 * kMs, 10 * kMs, 65, 0, 0},
        // No driver behind the UART: the line runs on the wall clock and overruns.
        Hold{"NotServed", false, 20 * kMs, 10 * kMs, -1, 36, 0},
        // Lag limit 0: the wall clock, whatever the UART asks.
        Hold{"LagLimitZero", true, 0, 10 * kMs, -1, 36, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SteppedClock, LagLimitForcesTimeOnAndCountsIt) {
    Fed f;
    f.port.uart->SetServed(true);
    f.port.Set(kRegIer, kIerReceivedData);
    f.wire->Send(Sequence(1000));
    clock.Advance(50 * kMs);
    const LineClock::Counters c = clock.Stats();
    // Time trails the wall clock by the limit, and holds again short of the next arrival.
    EXPECT_GE(c.machineNow, c.wallNow - 20 * kMs);
    EXPECT_LT(c.machineNow, c.wallNow - 20 * kMs + ct);
    EXPECT_EQ(c.largestLag, 20 * kMs);
    EXPECT_GE(c.limitOverruns, 1u);
    const uint64_t lost = f.port.uart->Stats().overruns;
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(f.port.uart->Stats().charsReceived, 64u);
    EXPECT_NE(f.port.Lsr() & kLsrOverrun, 0) << "the loss shows in LSR";
}

// Reading the FIFO lifts the deadline: time catches up with the wall clock at once, as far as
// the next deadline, and every byte arrives.
TEST_F(SteppedClock, DrainingLetsTimeCatchUpWithNothingLost) {
    Fed f;
    f.port.uart->SetServed(true);
    f.port.Set(kRegIer, kIerReceivedData);
    const Ps start = LineClock::Now();
    f.wire->Send(Sequence(200));
    std::vector<uint8_t> got;
    for (int i = 0; i < 8 && got.size() < 200; ++i) {
        clock.Advance(10 * kMs);  // longer than the 5.6 ms a full FIFO takes: held each time
        auto part = f.port.Drain();
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, Sequence(200));
    EXPECT_EQ(f.port.uart->Stats().overruns, 0u);
    clock.Advance(kMs);
    EXPECT_EQ(LineClock::Now(), LineClock::WallNow()) << "nothing holds time any more";
    EXPECT_GE(LineClock::Now(), start + 200 * ct);
    EXPECT_GT(clock.Stats().heldTime, 0);
}

// With the transmit-empty interrupt on, time stands just before the line would go idle, so a
// late refill still follows the last character back to back.
TEST_F(SteppedClock, TransmitterHoldsBeforeTheLineRunsDry) {
    Fed f;
    f.port.uart->SetServed(true);
    f.port.Set(kRegIer, kIerTransmitEmpty);
    const Ps start = LineClock::Now();
    f.port.Send(Sequence(10));
    clock.Advance(5 * kMs);
    EXPECT_EQ(LineClock::Now(), start + 10 * ct - 1);
    f.port.Send({0xAA});
    clock.Advance(5 * kMs);
    EXPECT_EQ(LineClock::Now(), start + 11 * ct - 1) << "the refill went out back to back";
    f.port.Set(kRegIer, 0);  // nothing more to send: the driver turns the interrupt off
    EXPECT_EQ(LineClock::Now(), LineClock::WallNow());
    clock.Advance(kMs);
    auto sent = f.far->Symbols();
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent.back().at, start + 11 * ct);
}

// The kernel's tick count is the driver's and the application's contract with the world outside
// and keeps the wall clock while the machine's time stands still.
TEST_F(SteppedClock, TickCountKeepsTheWallClockWhileMachineTimeStands) {
    const Ps machine = LineClock::Now();
    const uint32_t tick = plat::TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(plat::TickCount() - tick, 30u);
    EXPECT_EQ(LineClock::Now(), machine);
}

// A card's UARTs hold time only while the card's system interrupt is bound and not masked; the
// mask between a signal and its end of interrupt does not count.
TEST_F(SteppedClock, CardUartsHoldOnlyWhileTheInterruptIsServed) {
    constexpr uint32_t kIrq = 41;
    constexpr uint32_t kSysIntr = 141;
    ASSERT_TRUE(sim::IrqMapSysIntr(kSysIntr, kIrq));
    sim::CardConfig config;
    config.irq = kIrq;
    config.clockRate = kClock;
    auto card = sim::Card::Create(config);
    card->Attach();
    sim::Uart& uart = card->UartOf(1);
    auto far = std::make_shared<sim::RecordingEndpoint>();
    auto wire = sim::ConnectEndpoint(uart, far);
    Port p;
    p.uart = uart.shared_from_this();
    p.Program(1);
    p.Set(kRegIer, kIerReceivedData);
    wire->Send(Sequence(100));

    const plat::Handle event = plat::EventCreate(0, 0);
    EXPECT_EQ(uart.Deadline(), LineClock::kNever) << "no driver bound yet";
    ASSERT_TRUE(plat::InterruptBind(kSysIntr, event));
    EXPECT_NE(uart.Deadline(), LineClock::kNever);
    plat::InterruptMask(kSysIntr, 1);
    EXPECT_EQ(uart.Deadline(), LineClock::kNever) << "masked";
    plat::InterruptMask(kSysIntr, 0);
    EXPECT_NE(uart.Deadline(), LineClock::kNever);
    clock.Advance(5 * kMs);  // the FIFO fills: the interrupt is signalled and stays in service
    EXPECT_TRUE(sim::IrqCountersOf(kSysIntr).inService);
    EXPECT_NE(uart.Deadline(), LineClock::kNever) << "in service still counts as served";
    plat::InterruptDisable(kSysIntr);
    EXPECT_EQ(uart.Deadline(), LineClock::kNever);

    wire.reset();
    card->Detach();
    card.reset();
    sim::IrqUnmapSysIntr(kSysIntr);
    plat::HandleClose(event);
}

}  // namespace
}  // namespace uarttest
