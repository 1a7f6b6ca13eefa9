// Register behaviour of the UART model: reset values, read side effects, interrupt
// identification, FIFO control, the divisor latch, stride, power and internal loopback.
#include "platform/bus.h"
#include "platform/kernel.h"
#include "sim/bus/sim_bus.h"
#include "sim/registry/registry.h"
#include "tests/sim/hw/uart_fixture.h"

namespace uarttest {
namespace {

TEST(UartRegisters, PowerOnValuesAreThoseOfA16550AtReset) {
    Port p;
    // The reads run while the array is built, and a braced initializer evaluates its elements left
    // to right, so IIR, LSR and MSR are read in the order listed, before any check.
    struct {
        const char* what;
        uint8_t value;
        uint8_t expected;
    } cases[] = {
        {"IER", p.Get(kRegIer), kResetIer}, {"IIR", p.Iir(), kResetIir},
        {"LCR", p.Get(kRegLcr), kResetLcr}, {"MCR", p.Get(kRegMcr), kResetMcr},
        {"LSR", p.Lsr(), kResetLsr},        {"MSR", p.Msr(), 0},
        {"SCR", p.Get(kRegScr), kResetScr}, {"TX level", p.TxLevel(), 0},
        {"RX level", p.RxLevel(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.what;
    // Setting DLAB turns offsets 0 and 1 into the divisor latch, so the next two reads show the
    // divisor's low and high byte.
    p.Set(kRegLcr, kLcrDlab);
    EXPECT_EQ(p.Get(kRegData), 0);
    EXPECT_EQ(p.Get(kRegIer), 0);
    EXPECT_EQ(p.uart->CharacterTime(), 0);  // divisor 0: the line does not run
}

// The divisor bytes and IER share offsets and are told apart only by DLAB; IER and MCR keep only
// their writable bits, while SCR keeps any value.
TEST(UartRegisters, DivisorLatchSharesOffsetsZeroAndOneUnderLcrBit7) {
    Port p;
    p.Set(kRegLcr, kLcrDlab | kLcr8N1);
    // Under DLAB offset 0 takes the low byte and offset 1 the high byte, so 0x34 and 0x12 make the
    // divisor 0x1234 checked below.
    p.Set(kRegData, 0x34);
    p.Set(kRegIer, 0x12);
    EXPECT_EQ(p.Get(kRegData), 0x34);
    EXPECT_EQ(p.Get(kRegIer), 0x12);
    p.Set(kRegLcr, kLcr8N1);
    EXPECT_EQ(p.Get(kRegIer), 0);  // IER itself was not written
    p.Set(kRegIer, 0xFF);
    EXPECT_EQ(p.Get(kRegIer), kIerWritable);
    EXPECT_EQ(p.uart->Frame().divisor, 0x1234u);
    p.Set(kRegScr, 0x5A);
    EXPECT_EQ(p.Get(kRegScr), 0x5A);
    p.Set(kRegMcr, 0xFF);
    EXPECT_EQ(p.Get(kRegMcr), kMcrWritable);
}

TEST(UartRegisters, StrideSpacesTheRegistersAndBadConfigurationsAreRefused) {
    Port wide(sim::UartConfig{.stride = 4});
    ASSERT_TRUE(wide.uart);
    // With stride 4 register n sits at byte 4n: LSR, register 5, answers at byte 20, and byte 28
    // is register 7, which stores what is written.
    EXPECT_EQ(wide.uart->Read8(20), kResetLsr);
    wide.uart->Write8(28, 0x99);
    EXPECT_EQ(wide.uart->Read8(28), 0x99);
    EXPECT_EQ(wide.uart->Read8(5), 0);  // between registers nothing decodes

    // Each row is a configuration handed to Create, and valid says whether a UART comes back.
    // Strides 0, 2, 5 and 33 are refused, as are a zero clock and a zero scale.
    struct {
        uint32_t stride;
        uint32_t clock;
        double scale;
        bool valid;
    } cases[] = {{1, kClock, 1, true},  {3, kClock, 1, true},   {32, kClock, 1, true},
                 {0, kClock, 1, false}, {2, kClock, 1, false},  // LSR would sit on byte 10
                 {5, kClock, 1, false}, {33, kClock, 1, false}, {1, 0, 1, false},
                 {1, kClock, 0, false}};
    for (const auto& c : cases) {
        auto u =
            sim::Uart::Create({.clockHz = c.clock, .stride = c.stride, .charTimeScale = c.scale});
        EXPECT_EQ(u != nullptr, c.valid) << "stride " << c.stride << " clock " << c.clock;
    }
}

// The bit count is the start bit plus data, parity and stop bits: 8N1 gives 1+8+1=10, 7E2 gives
// 1+7+1+2=11, five bits with 1.5 stop bits give 7.5, and eight bits with mark parity and two stop
// bits give 12.
TEST(UartRegisters, CharacterTimeFollowsClockDivisorFrameAndScale) {
    struct {
        uint8_t lcr;
        uint16_t divisor;
        double bits;
        double scale;
    } cases[] = {
        {kLcr8N1, 1, 10, 1},                               // 8N1
        {0x02 | kLcrParityEven | kLcrStopBits, 2, 11, 1},  // 7E2
        {0x00 | kLcrStopBits, 3, 7.5, 1},                  // 5 bits, 1.5 stop bits
        {kLcr8N1 | kLcrParityMark | kLcrStopBits, 12, 12, 1},
        {kLcr8N1, 1, 10, 0.01},
    };
    for (const auto& c : cases) {
        Port p(sim::UartConfig{.charTimeScale = c.scale});
        p.Program(c.divisor, c.lcr);
        double expected = CharPs(c.bits, c.divisor) * c.scale;
        // The two bounds accept the exact time rounded up to a whole picosecond, so the 0.01 row
        // expects a hundredth of the 8N1 time, rounded up.
        EXPECT_GE(p.uart->CharacterTime(), expected);
        EXPECT_LT(p.uart->CharacterTime(), expected + 1.0) << "lcr " << int(c.lcr);
    }
}

// Sets up all four interrupt sources at once through an external wire, on the stepped clock.
struct AllSources {
    ManualClock clock;
    Port p;
    std::shared_ptr<sim::RecordingEndpoint> far = std::make_shared<sim::RecordingEndpoint>();
    // The initializer dereferences p.uart, which works because members are built in declaration
    // order and p comes first.
    std::unique_ptr<sim::ExternalWire> wire = sim::ConnectEndpoint(*p.uart, far);

    // Leaves all four sources true at once: trigger level 1 makes one byte enough, the byte
    // carries a parity error, CTS rises, and the transmitter is empty because nothing was sent.
    void Prepare(uint8_t ier) {
        p.Program(1, kLcr8N1, kFcrEnable | kFcrTrigger1);
        p.Set(kRegIer, ier);
        wire->SendWithError(0x41, /*parityError=*/true, false);
        wire->SetModemLines({.cts = true});
        // The character arrives with its stop bit, one character time after the send.
        clock.Advance(p.uart->CharacterTime() - 1);
        // One picosecond short of the character time the FIFO is still empty, so the last
        // picosecond pins arrival to the exact instant.
        ASSERT_EQ(p.RxLevel(), 0);
        clock.Advance(1);
        ASSERT_EQ(p.RxLevel(), 1);
    }
};

// IIR is expected to report line status, received data, transmitter empty and modem status in that
// order; each source is cleared only by its own action: an LSR read, a FIFO pop, an IIR read, an
// MSR read.
TEST(UartInterrupts, IirReportsSourcesInPriorityOrderAndEachReadClearsOnlyItsOwn) {
    AllSources s;
    s.Prepare(kIerReceivedData | kIerTransmitEmpty | kIerLineStatus | kIerModemStatus);
    Port& p = s.p;
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirLineStatus);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirLineStatus);  // reading IIR does not clear it
    EXPECT_EQ(p.Lsr() & kLsrParityError, kLsrParityError);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirReceivedData);
    // Popping the only byte drops the FIFO below trigger level 1, which ends the received-data
    // source.
    EXPECT_EQ(p.uart->Read8(kFifoWindowOffset), 0x41);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirTransmitEmpty);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirModemStatus);  // the IIR read cleared THRE
    EXPECT_EQ(p.Msr(), kMsrCts | kMsrDeltaCts);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirNonePending);
    EXPECT_FALSE(p.uart->InterruptPending());
}

// With IER 0 all four conditions hold but nothing is pending; then each source alone is enabled,
// from lowest priority to highest.
TEST(UartInterrupts, ASourceCountsOnlyWhileItsEnableIsSet) {
    AllSources s;
    s.Prepare(0);
    Port& p = s.p;
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirNonePending);
    struct {
        uint8_t ier;
        uint8_t id;
    } order[] = {{kIerModemStatus, kIirModemStatus},
                 {kIerTransmitEmpty, kIirTransmitEmpty},  // enabled while empty
                 {kIerReceivedData, kIirReceivedData},
                 {kIerLineStatus, kIirLineStatus}};
    for (const auto& c : order) {
        // Each write replaces IER, so one source is enabled per step; the IIR read in the
        // transmitter step clears that source before the next step.
        p.Set(kRegIer, c.ier);
        EXPECT_EQ(p.Iir(), kIirFifosOn | c.id) << "IER " << int(c.ier);
    }
}

TEST(UartInterrupts, TransmitterEmptyOnEnableWhileEmptyClearedByIirReadOrByData) {
    Port p;
    p.Program(0);  // the line does not run: written bytes stay in the FIFO
    p.Set(kRegIer, kIerTransmitEmpty);
    // The first IIR read reports the source and clears it, so the second finds nothing; toggling
    // the enable while still empty raises it again.
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirTransmitEmpty);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirNonePending);
    p.Set(kRegIer, 0);
    p.Set(kRegIer, kIerTransmitEmpty);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirTransmitEmpty);

    p.Set(kRegIer, 0);
    p.Set(kRegIer, kIerTransmitEmpty);  // pending again
    p.Set(kRegData, 0x55);              // writing data clears it
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirNonePending);
    EXPECT_EQ(p.TxLevel(), 1);
    // With no divisor nothing leaves the FIFO, so both LSR empty bits stay clear.
    EXPECT_EQ(p.Lsr() & (kLsrThrEmpty | kLsrTxEmpty), 0);
    p.Set(kRegIer, 0);
    p.Set(kRegIer, kIerTransmitEmpty);  // not empty: enabling raises nothing
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirNonePending);

    // Emptying the transmit FIFO sets both LSR empty bits and raises the source although IER was
    // not touched.
    p.Set(kRegFcr, kFcrEnable | kFcrTxReset);  // emptying the FIFO sets it
    EXPECT_EQ(p.TxLevel(), 0);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirTransmitEmpty);
    EXPECT_EQ(p.Lsr() & (kLsrThrEmpty | kLsrTxEmpty), kLsrThrEmpty | kLsrTxEmpty);
}

TEST(UartInterrupts, TransmitterEmptyWhenTheLastByteMovesIntoTheShifter) {
    ManualClock clock;
    Port p;
    p.Program(12);  // 9600 baud
    const Ps ct = p.uart->CharacterTime();
    ASSERT_GE(ct, CharPs(10, 12));
    std::vector<std::pair<bool, Ps>> edges;
    p.uart->SetInterruptCallback([&](bool up) { edges.push_back({up, LineClock::Now()}); });
    p.Set(kRegIer, kIerTransmitEmpty);
    ASSERT_EQ(p.Iir(), kIirFifosOn | kIirTransmitEmpty);
    const Ps start = LineClock::Now();
    // The idle shifter takes the first byte at once, so two of the three wait in the FIFO.
    p.Send({1, 2, 3});
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirNonePending);
    EXPECT_EQ(p.TxLevel(), 2);  // the first is in the shifter
    // The FIFO empties when the third byte starts, two character times after the first.
    clock.AdvanceTo(start + 2 * ct - 1);
    // One picosecond before, the second byte is in the shifter and the third still waits.
    EXPECT_EQ(p.Lsr() & (kLsrThrEmpty | kLsrTxEmpty), 0);
    EXPECT_EQ(p.TxLevel(), 1);
    EXPECT_TRUE(edges.empty()) << "the output does not rise before";
    // At 2 ct the third byte enters the shifter: the FIFO is empty, so THRE is set, but TEMT is
    // not while the shifter is busy.
    clock.AdvanceTo(start + 2 * ct);
    EXPECT_EQ(p.Lsr() & (kLsrThrEmpty | kLsrTxEmpty), kLsrThrEmpty);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0], std::make_pair(true, start + 2 * ct)) << "the output rises then";
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirTransmitEmpty);
    // The shifter empties with the third byte's stop bit.
    clock.AdvanceTo(start + 3 * ct - 1);
    EXPECT_EQ(p.Lsr() & kLsrTxEmpty, 0);
    clock.AdvanceTo(start + 3 * ct);
    EXPECT_EQ(p.Lsr() & kLsrTxEmpty, kLsrTxEmpty);
    // The callback captures the local vector by reference, so it is removed before the vector goes
    // out of scope.
    p.uart->SetInterruptCallback(nullptr);
}

// Each case sends one faulty character and then a good 0x62; the error bit belongs to the head
// byte, while kLsrFifoError covers any errored byte still in the FIFO.
TEST(UartLineStatus, ErrorBitsFollowTheTopByteAndReadingLsrClearsThem) {
    struct {
        const char* what;
        void (*send)(sim::ExternalWire&);
        uint8_t bit;
    } cases[] = {
        {"parity", [](sim::ExternalWire& w) { w.SendWithError(0x61, true, false); },
         kLsrParityError},
        {"framing", [](sim::ExternalWire& w) { w.SendWithError(0x61, false, true); },
         kLsrFramingError},
        {"break", [](sim::ExternalWire& w) { w.SendBreak(); }, kLsrBreak},
    };
    for (const auto& c : cases) {
        AllSources s;
        Port& p = s.p;
        p.Program(1);
        c.send(*s.wire);
        s.wire->Send(std::vector<uint8_t>{0x62});
        s.clock.Advance(2 * p.uart->CharacterTime());
        ASSERT_EQ(p.RxLevel(), 2) << c.what;
        const uint8_t idle = kLsrThrEmpty | kLsrTxEmpty | kLsrDataReady;
        // Reading LSR reports the head byte's error and clears that bit, as the next read shows.
        EXPECT_EQ(p.Lsr(), idle | c.bit | kLsrFifoError) << c.what;
        EXPECT_EQ(p.Lsr(), idle | kLsrFifoError) << c.what;  // the byte is still in the FIFO
        // A break is received as a 0 byte; parity and framing errors keep the data 0x61.
        EXPECT_EQ(p.uart->Read8(kFifoWindowOffset), c.bit == kLsrBreak ? 0 : 0x61) << c.what;
        EXPECT_EQ(p.Lsr(), idle | kLsrFifoError) << c.what;  // latched until a read finds none
        EXPECT_EQ(p.Lsr(), idle) << c.what;
        EXPECT_EQ(p.uart->Read8(kFifoWindowOffset), 0x62) << c.what;
        // After the last pop data ready drops, leaving only the transmitter empty bits.
        EXPECT_EQ(p.Lsr(), kLsrThrEmpty | kLsrTxEmpty) << c.what;
    }
}

TEST(UartModemStatus, ChangeBitsAreSetByEdgesAndClearedByReadingMsr) {
    AllSources s;
    Port& p = s.p;
    // Lines start low, since Prepare is never called here. In the third step RI falls and sets the
    // trailing-edge bit; in the last, CTS, DSR and DCD fall and set their change bits, while RI,
    // already low, sets none.
    struct {
        sim::ModemLines lines;
        uint8_t msr;
    } steps[] = {
        {{.cts = true}, kMsrCts | kMsrDeltaCts},
        {{.cts = true, .dsr = true, .ri = true, .dcd = true},
         kMsrLineMask | kMsrDeltaDsr | kMsrDeltaDcd},  // RI rising sets nothing
        {{.cts = true, .dsr = true, .dcd = true}, kMsrCts | kMsrDsr | kMsrDcd | kMsrTrailingRi},
        {{}, kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd},
    };
    for (const auto& step : steps) {
        s.wire->SetModemLines(step.lines);
        // Reading MSR clears the change bits, so the second read shows only the line bits.
        EXPECT_EQ(p.Msr(), step.msr);
        EXPECT_EQ(p.Msr(), step.msr & kMsrLineMask);
    }
}

TEST(UartFifoControl, EnableResetAndTriggerBits) {
    Port p;
    p.Program(0, kLcr8N1, 0);  // FIFOs off: one byte each way, IIR bits 7..6 clear
    EXPECT_EQ(p.Iir(), kIirNonePending);
    // With FIFOs off and the line stopped by divisor 0, the transmitter holds one byte and the
    // other two are dropped.
    p.Send({1, 2, 3});
    EXPECT_EQ(p.TxLevel(), 1);
    p.Set(kRegFcr, kFcrEnable);  // switching the FIFOs on empties them
    EXPECT_EQ(p.TxLevel(), 0);
    EXPECT_EQ(p.Iir(), kIirFifosOn | kIirNonePending);
    p.Send(Sequence(70));
    EXPECT_EQ(p.TxLevel(), kFifoDepth);  // the rest is lost
    // A receive reset leaves the transmit FIFO untouched.
    p.Set(kRegFcr, kFcrEnable | kFcrRxReset);
    EXPECT_EQ(p.TxLevel(), kFifoDepth);
    p.Set(kRegFcr, kFcrTrigger14 | kFcrTxReset);  // without bit 0: FIFOs off, nothing else taken
    EXPECT_EQ(p.Iir(), kIirNonePending);
    EXPECT_EQ(p.TxLevel(), 0);
}

// Registers are programmed away from reset, then the state is entered: D1 and D2 keep every value,
// while D3 and D4 restore the reset values, turn the FIFOs off and empty them.
TEST(UartPower, D3AndD4LoseTheRegistersD1AndD2KeepThem) {
    struct {
        uint32_t state;
        bool lost;
    } cases[] = {{1, false}, {2, false}, {3, true}, {4, true}};
    for (const auto& c : cases) {
        Port p;
        p.Program(0x0C, 0x1B, kFcrEnable | kFcrTrigger8);
        p.Set(kRegIer, 0x0D);
        p.Set(kRegMcr, kMcrDtr | kMcrRts | kMcrOut2);
        p.Set(kRegScr, 0x77);
        p.Send({1, 2});
        ASSERT_TRUE(p.uart->SetPower(0, c.state));
        EXPECT_EQ(p.uart->PowerState(), c.state);
        EXPECT_EQ(p.Get(kRegIer), c.lost ? kResetIer : 0x0D) << c.state;
        EXPECT_EQ(p.Get(kRegLcr), c.lost ? kResetLcr : 0x1B) << c.state;
        EXPECT_EQ(p.Get(kRegMcr), c.lost ? kResetMcr : kMcrDtr | kMcrRts | kMcrOut2) << c.state;
        EXPECT_EQ(p.Get(kRegScr), c.lost ? kResetScr : 0x77) << c.state;
        EXPECT_EQ(p.Iir() & kIirFifosOn, c.lost ? 0 : kIirFifosOn) << c.state;
        EXPECT_EQ(p.uart->Frame().divisor, c.lost ? kResetDivisor : 0x0Cu) << c.state;
        // The reset divisor stops the line, as at power-on, so CharacterTime reads 0 only when the
        // registers were lost.
        EXPECT_EQ(p.uart->CharacterTime() == 0, c.lost) << c.state;
        // Returning to D0 does not bring lost values back.
        ASSERT_TRUE(p.uart->SetPower(0, 0));
        EXPECT_EQ(p.Get(kRegScr), c.lost ? kResetScr : 0x77) << "back at D0 " << c.state;
    }
    Port p;
    EXPECT_FALSE(p.uart->SetPower(0, 5));
}

TEST(UartLoopback, McrBit4LoopsDataAndModemLinesInsideTheUart) {
    AllSources s;
    Port& p = s.p;
    p.Program(1);
    // In loopback RTS shows as CTS, DTR as DSR, OUT1 as RI and OUT2 as DCD, so all four line bits
    // rise, with change bits for all but RI.
    p.Set(kRegMcr, kMcrLoop | kMcrDtr | kMcrRts | kMcrOut1 | kMcrOut2);
    EXPECT_EQ(p.Msr(), kMsrLineMask | kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd);
    EXPECT_EQ(s.wire->UartControlLines(), sim::ControlLines{});  // the wire sees them off
    p.Set(kRegMcr, kMcrLoop | kMcrDtr);
    // Dropping RTS, OUT1 and OUT2 sets the CTS and DCD change bits and the trailing-edge RI bit,
    // while DSR stays high from DTR.
    EXPECT_EQ(p.Msr(), kMsrDsr | kMsrDeltaCts | kMsrTrailingRi | kMsrDeltaDcd);

    const Ps ct = p.uart->CharacterTime();
    const Ps start = LineClock::Now();
    // The bytes go from the shifter to the receiver inside the UART, arriving with their stop bits
    // at ct, 2 ct and 3 ct.
    p.Send({0x10, 0x20, 0x30});
    s.wire->Send(std::vector<uint8_t>{0x99});  // lost: the receiver does not listen
    s.clock.Advance(ct);
    // The wire still takes the far end's byte, leaving nothing pending, but the receiver hears
    // only the loop.
    EXPECT_EQ(s.wire->PendingToUart(), 0u);
    EXPECT_EQ(p.RxLevel(), 1);
    s.clock.AdvanceTo(start + 3 * ct - 1);
    EXPECT_EQ(p.RxLevel(), 2);
    s.clock.AdvanceTo(start + 3 * ct);
    EXPECT_EQ(p.RxLevel(), 3);
    EXPECT_EQ(p.Drain(), (std::vector<uint8_t>{0x10, 0x20, 0x30}));
    EXPECT_TRUE(s.far->Symbols().empty());

    p.Set(kRegMcr, kMcrDtr | kMcrRts);
    EXPECT_EQ(s.wire->UartControlLines(), (sim::ControlLines{.dtr = true, .rts = true}));
    const Ps sent = LineClock::Now();
    p.Send({0x40});
    s.clock.Advance(ct);
    const std::vector<sim::LineSymbol> out = s.far->Symbols();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, 0x40);
    // Out of loopback the byte reaches the far end one character time after it was written.
    EXPECT_EQ(out[0].at, sent + ct);
}

// The UART reached through the bus as the driver reaches it, with device power through a
// bus-access handle.
class UartOnTheBus : public ::testing::Test {
  protected:
    static constexpr uint64_t kBase = 0xE8000000;
    void SetUp() override {
        // The active key names the device key, whose MemBase is kBase; the handle is then opened
        // by the active key.
        sim::BusAttach(kBase, kWindowLength, p.uart);
        sim::reg::SetString(u"Drivers\\Active\\95", u"Key", u"Drivers\\UartModel\\Port");
        sim::reg::SetDword(u"Drivers\\UartModel\\Port", u"MemBase", kBase);
        bus = plat::BusOpen(u"Drivers\\Active\\95");
        ASSERT_NE(bus, 0u);
    }
    void TearDown() override {
        // Teardown runs in reverse: mappings are released before the handle is closed and the
        // window detached.
        for (plat::VirtAddr va : mapped_) plat::BusUnmap(va, 0);
        plat::BusClose(bus);
        sim::BusDetach(kBase);
    }
    // Maps `length` bytes of the window from `offset`; 0 when refused.
    plat::VirtAddr Map(uint32_t offset, uint32_t length) {
        uint32_t space = 0;
        plat::VirtAddr va = 0;
        // Any result other than 1 counts as refused; each accepted mapping is recorded for
        // TearDown.
        if (plat::BusTranslateAndMap(bus, plat::kInterfaceTypePci, 0, kBase + offset, length,
                                     &space, &va) != 1) {
            return 0;
        }
        mapped_.push_back(va);
        return va;
    }

    Port p;
    plat::Handle bus = 0;

  private:
    std::vector<plat::VirtAddr> mapped_;
};

TEST_F(UartOnTheBus, RegistersAndPowerThroughTheBusServices) {
    const plat::VirtAddr regs = Map(0, 15);
    const plat::VirtAddr fifo = Map(kFifoWindowOffset, 64);
    ASSERT_NE(regs, 0u);
    ASSERT_NE(fifo, 0u);
    plat::WriteRegisterByte(regs + kRegScr, 0x3C);
    plat::WriteRegisterByte(regs + kRegFcr, kFcrEnable);
    // Two 32-bit writes queue eight bytes, and the counter counts the two word accesses, not the
    // bytes.
    const uint32_t words[2] = {0x04030201, 0x08070605};
    plat::WriteRegisterWords(fifo, words, 2);  // the line does not run: they stay queued
    EXPECT_EQ(plat::ReadRegisterByte(regs + kTxLevelOffset), 8);
    EXPECT_EQ(sim::CountersOf(p.uart.get()).wordWrites, 2u);

    // D3 through the bus handle restores SCR to its reset value and drops the queued bytes.
    EXPECT_EQ(plat::BusSetDevicePower(bus, plat::D3, nullptr), 1);
    EXPECT_EQ(plat::ReadRegisterByte(regs + kRegScr), kResetScr);
    EXPECT_EQ(plat::ReadRegisterByte(regs + kTxLevelOffset), 0);
}

// String accesses (the bus services' buffer reads and writes) reach the model as one burst at
// one instant: the same bytes in the same order as access by access, each word still counted.
TEST_F(UartOnTheBus, StringAccessesMoveTheFifosInOrderAndRepeatedRegisterReadsActInTurn) {
    ManualClock clock;
    const plat::VirtAddr regs = Map(0, kWindowLength);
    ASSERT_NE(regs, 0u);
    const plat::VirtAddr fifo = regs + kFifoWindowOffset;
    p.Program(1);
    // Loopback returns every transmitted byte to the receiver, so the FIFO reads below see the
    // bytes written here.
    p.Set(kRegMcr, kMcrLoop);
    p.Set(kRegIer, kIerTransmitEmpty);
    // Reading IIR twice in one string read: the first read takes the transmitter-empty source.
    uint8_t iir[2] = {};
    // A two-byte string read at one address reads IIR twice in turn, so the first read clears the
    // source the second would see.
    plat::ReadRegisterBytes(regs + kRegIir, iir, 2);
    EXPECT_EQ(iir[0], kIirFifosOn | kIirTransmitEmpty);
    EXPECT_EQ(iir[1], kIirFifosOn | kIirNonePending);

    // Three words and two bytes make 14 bytes, 0x01 through 0x0E; fourteen character times let all
    // of them loop back.
    const uint32_t words[3] = {0x04030201, 0x08070605, 0x0C0B0A09};
    plat::WriteRegisterWords(fifo, words, 3);
    const uint8_t more[2] = {0x0D, 0x0E};
    plat::WriteRegisterBytes(fifo, more, 2);
    // The first byte went straight into the idle shifter.
    EXPECT_EQ(p.TxLevel(), 13);
    clock.Advance(14 * p.uart->CharacterTime());
    ASSERT_EQ(p.RxLevel(), 14);

    uint32_t in[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    plat::ReadRegisterWords(fifo, in, 3);
    uint8_t tail[3] = {0xFF, 0xFF, 0xFF};
    plat::ReadRegisterBytes(fifo, tail, 3);
    // The words come back unchanged, so the bytes left the FIFO in the order they went in.
    EXPECT_EQ(in[0], words[0]);
    EXPECT_EQ(in[1], words[1]);
    EXPECT_EQ(in[2], words[2]);
    // Two bytes were left; a pop from the empty FIFO reads 0.
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 3), (std::vector<uint8_t>{0x0D, 0x0E, 0}));
    EXPECT_EQ(p.RxLevel(), 0);
    const sim::BusCounters c = sim::CountersOf(p.uart.get());
    EXPECT_EQ(c.wordWrites, 3u);
    EXPECT_EQ(c.wordReads, 3u);
    EXPECT_EQ(c.byteWrites, 2u);
    // Two byte reads come from the IIR string read and three from the FIFO, each counted even when
    // the FIFO was empty.
    EXPECT_EQ(c.byteReads, 2u + 3u);
}

}  // namespace
}  // namespace uarttest
