// The UART model on the line: FIFO window, trigger levels, character time-out, timing, wires,
// frame mismatches, break, overrun, the interrupt output and the timing thread. The line is
// watched on the stepped clock, at exact instants; the timing thread's own tests come last.
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/sim/hw/uart_fixture.h"

namespace uarttest {
namespace {

using namespace std::chrono_literals;

// A UART with a recording endpoint on its wire, on the stepped clock.
struct Endpointed {
    explicit Endpointed(const sim::UartConfig& config = {}) : p(config) {}
    ManualClock clock;
    Port p;
    std::shared_ptr<sim::RecordingEndpoint> far = std::make_shared<sim::RecordingEndpoint>();
    std::unique_ptr<sim::ExternalWire> wire = sim::ConnectEndpoint(*p.uart, far);
};

TEST(UartFifoWindow, WordsMoveFourBytesLowestAddressFirst) {
    Endpointed e;
    e.p.Program(1);
    const Ps ct = e.p.uart->CharacterTime();
    e.p.uart->Write32(kFifoWindowOffset, 0x44434241);
    e.p.uart->Write8(kFifoWindowOffset + 63, 0x45);  // anywhere in the window
    e.clock.Advance(5 * ct);
    EXPECT_EQ(e.far->Bytes(), (std::vector<uint8_t>{0x41, 0x42, 0x43, 0x44, 0x45}));

    e.wire->Send(Sequence(6, 1));
    e.clock.Advance(6 * ct);
    ASSERT_EQ(e.p.RxLevel(), 6);
    EXPECT_EQ(e.p.uart->Read32(kFifoWindowOffset + 4), 0x04030201u);
    EXPECT_EQ(e.p.RxLevel(), 2);
    EXPECT_EQ(e.p.uart->Read8(kFifoWindowOffset), 5);
    EXPECT_EQ(e.p.Get(kRegData), 6);                   // RBR pops the same FIFO
    EXPECT_EQ(e.p.uart->Read8(kFifoWindowOffset), 0);  // empty
}

TEST(UartTrigger, ReceivedDataAtTheTriggerLevelNotBelow) {
    struct {
        uint8_t fcr;
        uint32_t level;
    } cases[] = {{kFcrTrigger1, 1}, {kFcrTrigger4, 4}, {kFcrTrigger8, 8}, {kFcrTrigger14, 14}};
    for (const auto& c : cases) {
        Endpointed e;
        e.p.Program(1, kLcr8N1, kFcrEnable | c.fcr);
        e.p.Set(kRegIer, kIerReceivedData);
        const Ps ct = e.p.uart->CharacterTime();
        if (c.level > 1) {
            e.wire->Send(Sequence(c.level - 1));
            e.clock.Advance((c.level - 1) * ct);
            ASSERT_EQ(e.p.RxLevel(), c.level - 1);
            // Below the trigger nothing shows (a time-out would need four quiet characters).
            EXPECT_EQ(e.p.Iir(), kIirFifosOn | kIirNonePending) << c.level;
        }
        e.wire->Send(std::vector<uint8_t>{0xEE});
        e.clock.Advance(ct - 1);
        EXPECT_EQ(e.p.Iir(), kIirFifosOn | kIirNonePending) << c.level;
        e.clock.Advance(1);
        ASSERT_EQ(e.p.RxLevel(), c.level);
        EXPECT_EQ(e.p.Iir(), kIirFifosOn | kIirReceivedData) << c.level;
        e.p.uart->Read8(kFifoWindowOffset);
        EXPECT_NE(e.p.Iir() & kIirIdMask, kIirReceivedData) << c.level;
    }
}

TEST(UartTimeout, CharacterTimeOutFallsDueFourCharacterTimesAfterTheLastArrival) {
    Endpointed e;
    e.p.Program(12, kLcr8N1, kFcrEnable | kFcrTrigger8);  // 9600 baud
    const Ps ct = e.p.uart->CharacterTime();
    std::vector<std::pair<bool, Ps>> edges;
    e.p.uart->SetInterruptCallback([&](bool asserted) {
        edges.push_back({asserted, LineClock::Now()});
    });
    e.p.Set(kRegIer, kIerReceivedData);
    const Ps start = LineClock::Now();
    e.wire->Send(std::vector<uint8_t>{1, 2});  // the second restarts the timer
    e.clock.Advance(2 * ct);
    ASSERT_EQ(e.p.RxLevel(), 2);
    EXPECT_EQ(e.p.uart->LastReceiveTime(), LineClock::ToTimePoint(start + 2 * ct));
    const Ps due = start + 2 * ct + 4 * ct;
    e.clock.AdvanceTo(due - 1);
    EXPECT_EQ(e.p.Iir(), kIirFifosOn | kIirNonePending) << "never early";
    EXPECT_TRUE(edges.empty());
    e.clock.AdvanceTo(due);
    EXPECT_EQ(e.p.Iir(), kIirFifosOn | kIirCharTimeout) << "due at the instant";
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0], std::make_pair(true, due)) << "the output rose at the same instant";
    EXPECT_EQ(e.p.uart->Read8(kFifoWindowOffset), 1);  // a read clears it
    EXPECT_EQ(e.p.Iir(), kIirFifosOn | kIirNonePending);
    e.p.uart->SetInterruptCallback(nullptr);
}

// Kept filled every millisecond (11.5 characters at 115200 baud), the line never runs dry:
// character i leaves exactly i + 1 character times after the first write.
TEST(UartTiming, ThousandBytesKeptFedTakeExactlyAThousandCharacterTimes) {
    Endpointed e;
    e.p.Program(1);
    const Ps ct = e.p.uart->CharacterTime();
    ASSERT_GE(ct, CharPs(10, 1));
    const std::vector<uint8_t> data = Sequence(1000, 7);
    const Ps start = LineClock::Now();
    size_t sent = 0;
    while (sent < data.size()) {
        size_t room = kFifoDepth - e.p.TxLevel();
        for (; room > 0 && sent < data.size(); --room) e.p.Send({data[sent++]});
        e.clock.Advance(LineClock::kMillisecond);
    }
    e.clock.AdvanceTo(start + static_cast<Ps>(data.size()) * ct - 1);
    EXPECT_EQ(e.far->Bytes().size(), data.size() - 1);
    e.clock.AdvanceTo(start + static_cast<Ps>(data.size()) * ct);
    std::vector<sim::LineSymbol> symbols = e.far->Symbols();
    ASSERT_EQ(symbols.size(), data.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
        ASSERT_EQ(symbols[i].data, data[i]) << i;
        ASSERT_EQ(symbols[i].at, start + static_cast<Ps>(i + 1) * ct) << i;
    }
}

TEST(UartTiming, BackToBackCharactersAreExactlyOneCharacterTimeApart) {
    struct {
        uint8_t lcr;
        uint16_t divisor;
        double bits;
    } frames[] = {{kLcr8N1, 2, 10},
                  {0x02 | kLcrParityOdd | kLcrStopBits, 1, 11},
                  {0x00 | kLcrStopBits, 3, 7.5}};
    for (const auto& f : frames) {
        Endpointed e;
        e.p.Program(f.divisor, f.lcr);
        const Ps ct = e.p.uart->CharacterTime();
        EXPECT_GE(ct, CharPs(f.bits, f.divisor));
        const Ps start = LineClock::Now();
        e.p.Send(Sequence(40));
        e.clock.Advance(40 * ct);
        std::vector<sim::LineSymbol> s = e.far->Symbols();
        ASSERT_EQ(s.size(), 40u);
        EXPECT_EQ(s[0].at, start + ct);
        for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].at - s[i - 1].at, ct);
        EXPECT_EQ(s[0].frame.dataBits, 5 + (f.lcr & kLcrWordLengthMask));
    }
}

// Sends the next bytes of data while no more than one receive FIFO is outstanding, so that a
// test thread held up on a loaded machine cannot make the far receiver overrun.
void Feed(Port& tx, const std::vector<uint8_t>& data, size_t& sent, size_t received) {
    while (sent < data.size() && sent - received < kFifoDepth && tx.TxLevel() < kFifoDepth) {
        tx.Send({data[sent++]});
    }
}

TEST(UartWires, LoopbackPlugReturnsDataAndTiesRtsToCtsAndDtrToDsrAndDcd) {
    ManualClock clock;
    Port p;
    auto plug = sim::ConnectLoopbackPlug(*p.uart);
    ASSERT_TRUE(plug);
    EXPECT_FALSE(sim::ConnectLoopbackPlug(*p.uart));  // one wire per UART
    p.Program(1);
    p.Set(kRegMcr, kMcrRts);
    EXPECT_EQ(p.Msr(), kMsrCts | kMsrDeltaCts);
    p.Set(kRegMcr, kMcrDtr);
    EXPECT_EQ(p.Msr(), kMsrDsr | kMsrDcd | kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd);
    p.Send({'h', 'e', 'l', 'l', 'o'});
    clock.Advance(5 * p.uart->CharacterTime() - 1);
    EXPECT_EQ(p.RxLevel(), 4);
    clock.Advance(1);
    ASSERT_EQ(p.RxLevel(), 5);
    EXPECT_EQ(p.Drain(), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    plug.reset();
    EXPECT_EQ(p.Msr(), kMsrDeltaDsr | kMsrDeltaDcd);  // unplugged: the lines drop
}

TEST(UartWires, NullModemCarriesDataAndCrossesTheModemLinesBothWays) {
    ManualClock clock;
    Port a;
    Port b;
    auto cable = sim::ConnectNullModem(*a.uart, *b.uart);
    ASSERT_TRUE(cable);
    EXPECT_FALSE(sim::ConnectNullModem(*a.uart, *b.uart));
    a.Program(1);
    b.Program(1);
    a.Set(kRegMcr, kMcrDtr);
    EXPECT_EQ(b.Msr(), kMsrDsr | kMsrDcd | kMsrDeltaDsr | kMsrDeltaDcd);
    b.Set(kRegMcr, kMcrRts);
    EXPECT_EQ(a.Msr(), kMsrCts | kMsrDeltaCts);

    const std::vector<uint8_t> ab = Sequence(300, 0);
    const std::vector<uint8_t> ba = Sequence(300, 100);
    std::vector<uint8_t> gotB, gotA;
    size_t sentA = 0, sentB = 0;
    // Fed and drained every 16 characters, both lines stay busy: 300 characters each way
    // take 300 character times, and not one more.
    const Ps ct = a.uart->CharacterTime();
    const Ps start = LineClock::Now();
    for (Ps step = 16 * ct; gotA.size() < ba.size() || gotB.size() < ab.size();) {
        const Ps left = start + 300 * ct - LineClock::Now();
        ASSERT_GT(left, 0) << "300 character times and not all 300 each way";
        Feed(a, ab, sentA, gotB.size());
        Feed(b, ba, sentB, gotA.size());
        clock.Advance(std::min(step, left));
        for (uint8_t x : b.Drain()) gotB.push_back(x);
        for (uint8_t x : a.Drain()) gotA.push_back(x);
    }
    EXPECT_EQ(LineClock::Now(), start + 300 * ct);
    EXPECT_EQ(gotB, ab);
    EXPECT_EQ(gotA, ba);
    EXPECT_EQ(a.uart->Stats().overruns + b.uart->Stats().overruns, 0u);
    EXPECT_EQ(a.Lsr() & kLsrLineErrors, 0);
    EXPECT_EQ(b.Lsr() & kLsrLineErrors, 0);
}

TEST(UartWires, FarEndMismatchFlagsFramingAndParityErrors) {
    constexpr uint8_t k7N1 = 0x02;
    constexpr uint8_t k8N2 = kLcr8N1 | kLcrStopBits;
    struct Case {
        const char* what;
        uint8_t txLcr;
        uint16_t txDivisor;
        uint32_t txClock;
        uint8_t rxLcr;
        uint16_t rxDivisor;
        uint8_t data;  // as received
        uint8_t errors;
    } cases[] = {
        {"same frame", kLcr8N1, 1, kClock, kLcr8N1, 1, 0xA5, 0},
        {"speed within 2 %", kLcr8N1, 1, kClock + kClock / 100, kLcr8N1, 1, 0xA5, 0},
        {"word length", kLcr8N1, 1, kClock, k7N1, 1, 0x25, kLsrFramingError},
        {"stop bits", k8N2, 1, kClock, kLcr8N1, 1, 0xA5, kLsrFramingError},
        {"parity kind", kLcr8N1 | kLcrParityEven, 1, kClock, kLcr8N1 | kLcrParityOdd, 1, 0xA5,
         kLsrParityError},
        {"mark against space", kLcr8N1 | kLcrParityMark, 1, kClock, kLcr8N1 | kLcrParitySpace, 1,
         0xA5, kLsrParityError},
        {"parity at the receiver only", kLcr8N1, 1, kClock, kLcr8N1 | kLcrParityEven, 1, 0xA5,
         kLsrFramingError | kLsrParityError},
        {"parity at the transmitter only", kLcr8N1 | kLcrParityEven, 1, kClock, kLcr8N1, 1, 0xA5,
         kLsrFramingError},
        // Sampled at half the speed: bits 2, 4 and 6 of the byte, then the stop bit and idle.
        {"speed", kLcr8N1, 1, kClock, kLcr8N1, 2, 0xF9, kLsrFramingError},
    };
    ManualClock clock;
    for (const Case& c : cases) {
        Port tx(sim::UartConfig{.clockHz = c.txClock});
        Port rx;
        auto cable = sim::ConnectNullModem(*tx.uart, *rx.uart);
        tx.Program(c.txDivisor, c.txLcr);
        rx.Program(c.rxDivisor, c.rxLcr);
        tx.Send({0xA5});
        // It arrives with the transmitter's stop bit, whatever the receiver expects.
        clock.Advance(tx.uart->CharacterTime() - 1);
        EXPECT_EQ(rx.RxLevel(), 0) << c.what;
        clock.Advance(1);
        ASSERT_EQ(rx.RxLevel(), 1) << c.what;
        EXPECT_EQ(rx.Lsr() & kLsrLineErrors, c.errors) << c.what;
        EXPECT_EQ(rx.uart->Read8(kFifoWindowOffset), c.data) << c.what;
    }
}

// A far end paced by RTS begins no character while the UART's RTS is off: the one under way
// completes, the rest wait (still pending) and follow back to back once RTS rises. Unpaced, the
// far end keeps sending whatever RTS says.
TEST(UartWires, AFarEndPacedByRtsBeginsNoCharacterWhileRtsIsOff) {
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "not paced");
        Endpointed e;
        e.p.Program(1);
        e.p.Set(kRegMcr, kMcrRts);
        e.wire->SetPacedByRts(paced);
        const Ps ct = e.p.uart->CharacterTime();
        const std::vector<uint8_t> data = Sequence(40, 3);
        const Ps start = LineClock::Now();
        e.wire->Send(std::vector<uint8_t>(data.begin(), data.begin() + 30));
        e.clock.AdvanceTo(start + 10 * ct + ct / 2);
        ASSERT_EQ(e.p.RxLevel(), 10);
        e.p.Set(kRegMcr, 0);  // RTS off while the 11th is on the line
        e.wire->Send(std::vector<uint8_t>(data.begin() + 30, data.end()));
        const Ps off = start + 30 * ct;
        e.clock.AdvanceTo(off);
        if (!paced) {
            EXPECT_EQ(e.p.RxLevel(), 30);
            continue;
        }
        EXPECT_EQ(e.p.RxLevel(), 11);
        EXPECT_EQ(e.wire->PendingToUart(), 29u);
        e.p.Set(kRegMcr, kMcrRts);
        e.clock.AdvanceTo(off + ct - 1);
        EXPECT_EQ(e.p.RxLevel(), 11);
        e.clock.AdvanceTo(off + 29 * ct);
        EXPECT_EQ(e.p.RxLevel(), 40);
        EXPECT_EQ(e.wire->PendingToUart(), 0u);
        EXPECT_EQ(e.p.Drain(), data);
    }
}

TEST(UartBreak, ReceiverGetsOneZeroByteWithBreakPerBreak) {
    ManualClock clock;
    Port a;
    Port b;
    auto cable = sim::ConnectNullModem(*a.uart, *b.uart);
    a.Program(1);
    b.Program(1);
    b.Set(kRegIer, kIerLineStatus);
    const Ps ct = a.uart->CharacterTime();
    const Ps start = LineClock::Now();
    a.Set(kRegLcr, kLcr8N1 | kLcrBreak);
    a.Send({0x11});  // sent into the break: lost
    // The break is taken for one once it has lasted a character time.
    clock.AdvanceTo(start + ct - 1);
    EXPECT_EQ(b.RxLevel(), 0);
    clock.AdvanceTo(start + ct);
    EXPECT_EQ(b.RxLevel(), 1);
    clock.Advance(20 * ct);  // held for many character times
    EXPECT_EQ(b.RxLevel(), 1);
    EXPECT_EQ(b.Iir(), kIirFifosOn | kIirLineStatus);
    EXPECT_EQ(b.Lsr() & (kLsrBreak | kLsrDataReady), kLsrBreak | kLsrDataReady);
    EXPECT_EQ(b.uart->Read8(kFifoWindowOffset), 0);
    a.Set(kRegLcr, kLcr8N1);
    clock.Advance(5 * ct);
    EXPECT_EQ(b.RxLevel(), 0);
    a.Send({0x22});
    clock.Advance(ct);
    ASSERT_EQ(b.RxLevel(), 1);
    EXPECT_EQ(b.Drain(), std::vector<uint8_t>{0x22});
    EXPECT_EQ(a.uart->Stats().breaksSent, 1u);
}

TEST(UartBreak, ABreakShorterThanACharacterArrivesAsAFramingError) {
    ManualClock clock;
    Port a;
    Port b;
    auto cable = sim::ConnectNullModem(*a.uart, *b.uart);
    a.Program(1);
    b.Program(1);
    a.Set(kRegLcr, kLcr8N1 | kLcrBreak);
    clock.Advance(a.uart->CharacterTime() - 1);  // one picosecond short
    EXPECT_EQ(b.RxLevel(), 0);
    a.Set(kRegLcr, kLcr8N1);
    ASSERT_EQ(b.RxLevel(), 1) << "the released break arrives at once";
    EXPECT_EQ(b.Lsr() & kLsrLineErrors, kLsrFramingError);
    EXPECT_EQ(b.uart->Read8(kFifoWindowOffset), 0);
}

TEST(UartOverrun, AFullFifoLosesTheArrivingBytesAndFlagsOverrunOnce) {
    Endpointed e;
    e.p.Program(1);
    e.p.Set(kRegIer, kIerLineStatus);
    const Ps ct = e.p.uart->CharacterTime();
    e.wire->Send(Sequence(70));
    // The 65th arrival is the first one lost.
    e.clock.Advance(65 * ct - 1);
    EXPECT_EQ(e.p.RxLevel(), kFifoDepth);
    EXPECT_EQ(e.p.uart->Stats().overruns, 0u);
    EXPECT_EQ(e.p.Iir(), kIirFifosOn | kIirNonePending);
    e.clock.Advance(1);
    EXPECT_EQ(e.p.uart->Stats().overruns, 1u);
    e.clock.Advance(5 * ct);
    EXPECT_EQ(e.wire->PendingToUart(), 0u);
    EXPECT_EQ(e.p.RxLevel(), kFifoDepth);
    EXPECT_EQ(e.p.Iir(), kIirFifosOn | kIirLineStatus);
    EXPECT_EQ(e.p.Lsr() & kLsrOverrun, kLsrOverrun);
    EXPECT_EQ(e.p.Lsr() & kLsrOverrun, 0);
    EXPECT_EQ(e.p.Drain(), Sequence(64));  // the first 64 were kept
    EXPECT_EQ(e.p.uart->Stats().overruns, 6u);
}

// On the stepped clock the output changes only in the clock's rounds, never inside a register
// access, each change at the instant the access made it due: a fall kFallDelivery later, or
// together with the next rise when that comes first.
TEST(UartInterruptOutput, ChangesOnlyInRoundsAtExactInstants) {
    ManualClock clock;
    Port p;
    p.Program(1);
    std::vector<std::pair<bool, Ps>> edges;
    p.uart->SetInterruptCallback([&](bool up) { edges.push_back({up, LineClock::Now()}); });
    const Ps t0 = LineClock::Now();
    p.Set(kRegIer, kIerTransmitEmpty);
    EXPECT_TRUE(edges.empty()) << "not inside the access";
    EXPECT_FALSE(p.uart->InterruptOutput());
    clock.Advance(0);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0], std::make_pair(true, t0));
    EXPECT_TRUE(p.uart->InterruptOutput());

    p.Iir();  // clears it
    clock.Advance(sim::Uart::kFallDelivery - 1);
    EXPECT_EQ(edges.size(), 1u) << "a fall waits";
    EXPECT_TRUE(p.uart->InterruptOutput());
    clock.Advance(1);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[1], std::make_pair(false, t0 + sim::Uart::kFallDelivery));

    const Ps t1 = LineClock::Now();
    p.Send({1});  // the FIFO empties again when the byte enters the shifter
    clock.Advance(0);
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[2], std::make_pair(true, t1));
    // Cleared and pending again before the fall was delivered: both edges, at the rise.
    p.Iir();
    p.Set(kRegIer, 0);
    p.Set(kRegIer, kIerTransmitEmpty);
    clock.Advance(0);
    ASSERT_EQ(edges.size(), 5u);
    EXPECT_EQ(edges[3], std::make_pair(false, t1));
    EXPECT_EQ(edges[4], std::make_pair(true, t1));
    p.uart->SetInterruptCallback(nullptr);
}

// The receiver's own trigger is served at the fourth character's stop bit, to the picosecond,
// although only the transmitter was touched (whose own next event lies 59 characters later).
TEST(UartClock, FarReceiverInterruptRisesExactlyAtItsTrigger) {
    ManualClock clock;
    Port a;
    Port b;
    auto cable = sim::ConnectNullModem(*a.uart, *b.uart);
    a.Program(0);  // stopped: the FIFO fills without sending
    a.Send(Sequence(kFifoDepth));
    b.Program(48, kLcr8N1, kFcrEnable | kFcrTrigger4);
    b.Set(kRegIer, kIerReceivedData);
    std::vector<Ps> rises;
    b.uart->SetInterruptCallback([&](bool up) {
        if (up) rises.push_back(LineClock::Now());
    });
    clock.Advance(0);
    const Ps start = LineClock::Now();
    a.Set(kRegLcr, kLcr8N1 | kLcrDlab);
    a.Set(kRegData, 48);
    a.Set(kRegLcr, kLcr8N1);
    const Ps ct = b.uart->CharacterTime();
    clock.AdvanceTo(start + 4 * ct - 1);
    EXPECT_TRUE(rises.empty());
    clock.AdvanceTo(start + 4 * ct);
    ASSERT_EQ(rises.size(), 1u);
    EXPECT_EQ(rises[0], start + 4 * ct);
    b.uart->SetInterruptCallback(nullptr);
}

// A receiver's next event follows its far transmitter however the driver fills it: by THR,
// by the FIFO window a byte or a word at a time, while the shifter is already busy.
TEST(UartClock, FarReceiverFollowsEveryWayOfFillingTheTransmitter) {
    struct Case {
        const char* what;
        // Seven or eight more characters: the transmit FIFO empties after the receiver's
        // trigger, so only the receiver's own plan can raise its interrupt on time.
        std::function<void(Port&)> fill;
    } cases[] = {
        {"THR", [](Port& a) { a.Send(Sequence(7, 1)); }},
        {"FIFO window bytes",
         [](Port& a) {
             for (uint8_t v = 1; v <= 7; ++v) a.uart->Write8(kFifoWindowOffset, v);
         }},
        {"FIFO window words",
         [](Port& a) {
             a.uart->Write32(kFifoWindowOffset, 0x04030201);
             a.uart->Write32(kFifoWindowOffset, 0x08070605);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        Port a;
        Port b;
        auto cable = sim::ConnectNullModem(*a.uart, *b.uart);
        a.Program(48);
        b.Program(48, kLcr8N1, kFcrEnable | kFcrTrigger4);
        b.Set(kRegIer, kIerReceivedData);
        std::vector<Ps> rises;
        b.uart->SetInterruptCallback([&](bool up) {
            if (up) rises.push_back(LineClock::Now());
        });
        clock.Advance(0);
        const Ps start = LineClock::Now();
        const Ps ct = b.uart->CharacterTime();
        a.Send({0});
        clock.Advance(ct / 2);  // the receiver has planned for one character
        c.fill(a);
        clock.AdvanceTo(start + 4 * ct - 1);
        EXPECT_TRUE(rises.empty());
        clock.AdvanceTo(start + 4 * ct);
        ASSERT_EQ(rises.size(), 1u);
        EXPECT_EQ(rises[0], start + 4 * ct);
        b.uart->SetInterruptCallback(nullptr);
    }
}

// The tests from here on are about the timing thread itself (which thread calls back, how it
// sleeps, wakes and batches, what runs beside it) and so run on the host's clock.
TEST(UartInterruptOutput, RaisedAndDroppedOnTheTimingThreadOnly) {
    Port p;
    p.Program(1);
    struct Edge {
        bool asserted;
        std::thread::id thread;
        bool onTimingThread;
    };
    std::mutex m;
    std::vector<Edge> edges;
    p.uart->SetInterruptCallback([&](bool asserted) {
        std::lock_guard lock(m);
        edges.push_back(
            {asserted, std::this_thread::get_id(), LineClock::Shared().OnTimingThread()});
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return edges.size();
    };
    p.Set(kRegIer, kIerTransmitEmpty);  // pending at once, but raised by the timing thread
    ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
    EXPECT_TRUE(p.uart->InterruptOutput());
    p.Iir();  // clears it
    ASSERT_TRUE(WaitUntil([&] { return count() == 2; }));
    p.Send({1});  // FIFO empties again when the byte enters the shifter
    ASSERT_TRUE(WaitUntil([&] { return count() == 3; }));
    std::this_thread::sleep_for(5ms);
    p.uart->SetInterruptCallback(nullptr);
    std::lock_guard lock(m);
    ASSERT_EQ(edges.size(), 3u);  // one call per change
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].asserted, i % 2 == 0) << i;
        EXPECT_NE(edges[i].thread, std::this_thread::get_id()) << i;
        EXPECT_TRUE(edges[i].onTimingThread) << i;
    }
}

// The timing thread raises a far receiver's interrupt at its trigger even when nobody touches
// that receiver (nor the transmitter, whose own next event lies much later): a thread asleep
// until a far-off event is woken for an earlier one.
TEST(UartClock, FarReceiverInterruptRisesAtItsTriggerUntouched) {
    Port a;
    Port b;
    auto cable = sim::ConnectNullModem(*a.uart, *b.uart);
    a.Program(0);  // stopped: the FIFO fills without sending
    a.Send(Sequence(kFifoDepth));
    b.Program(48, kLcr8N1, kFcrEnable | kFcrTrigger4);  // 2400 baud: 4.2 ms per character
    b.Set(kRegIer, kIerReceivedData);
    std::atomic<Ps> raised{0};
    b.uart->SetInterruptCallback([&](bool asserted) {
        if (asserted && raised == 0) raised = LineClock::Now();
    });
    const double ct = CharPs(10, 48);
    std::this_thread::sleep_for(10ms);  // let the timing thread settle after the callback change
    // Starting the line: the transmitter's own next event (its FIFO empty) is 63 characters on.
    Ps start = LineClock::Now();
    a.Set(kRegLcr, kLcr8N1 | kLcrDlab);
    a.Set(kRegData, 48);
    a.Set(kRegLcr, kLcr8N1);
    ASSERT_TRUE(WaitUntil([&] { return raised != 0; }));
    EXPECT_GE(raised - start, 4 * ct);
    // Rounds are a millisecond apart while the machine keeps up; the transmitter's own next
    // event would come 59 characters (246 ms) later.
    EXPECT_LT(raised - start, 4 * ct + LineClock::kMinRoundGap + 50e9)
        << "raised only when something else woke the line";
    b.uart->SetInterruptCallback(nullptr);
}

TEST(UartClock, TheLineIsAdvancedInBatchesNotPerCharacter) {
    Port a;
    Port b;
    auto cable = sim::ConnectNullModem(*a.uart, *b.uart);
    a.Program(1);  // 86.8 us per character, above the clock's smallest round gap
    b.Program(1, kLcr8N1, kFcrEnable | kFcrTrigger14);
    // As a driver moves data: FIFO-full bursts into the transmitter, the next one once the far
    // side has everything (so nothing can overrun), and the receiver drained when its trigger
    // level is reached or the rest of the burst has arrived.
    const size_t bursts = 16;
    size_t got = 0;
    uint64_t roundsBefore = LineClock::Shared().Rounds();
    for (size_t i = 0; i < bursts; ++i) {
        a.Send(Sequence(kFifoDepth));
        const size_t expected = (i + 1) * kFifoDepth;
        ASSERT_TRUE(WaitUntil([&] {
            size_t level = b.RxLevel();
            if (level >= 14 || got + level == expected) got += b.Drain().size();
            return got == expected;
        }));
    }
    uint64_t rounds = LineClock::Shared().Rounds() - roundsBefore;
    EXPECT_LT(rounds, bursts * kFifoDepth / 4) << "one wake-up per character or worse";
}

TEST(UartLifetime, WiresAndUartsMayGoWhileTrafficRuns) {
    for (int round = 0; round < 20; ++round) {
        auto a = std::make_shared<Port>(sim::UartConfig{.charTimeScale = 0.05});
        auto b = std::make_shared<Port>(sim::UartConfig{.charTimeScale = 0.05});
        a->Program(1);
        b->Program(1);
        b->Set(kRegIer, kIerReceivedData | kIerLineStatus);
        b->uart->SetInterruptCallback([](bool) {});
        auto cable = sim::ConnectNullModem(*a->uart, *b->uart);
        std::atomic<bool> stop{false};
        std::thread feeder([a, b, &stop] {
            while (!stop) {
                a->Send({1, 2, 3, 4});
                b->Drain();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 3));
        if (round % 2) {
            cable.reset();  // the wire first, then the UARTs
        } else {
            a.reset();  // a UART goes while its cable object remains
            EXPECT_EQ(b->uart->ModemInputs(), sim::ModemLines{});
        }
        std::this_thread::sleep_for(1ms);
        stop = true;
        feeder.join();
        cable.reset();
    }
}

}  // namespace
}  // namespace uarttest
