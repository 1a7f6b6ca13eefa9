// Interrupt identification, FIFO transfer, line status, modem lines and register save and
// restore of a UART port, against a scripted UART where exact readings matter.
#include <gtest/gtest.h>

#include <chrono>

#include "hw/uart16550.h"
#include "sim/bus/sim_bus.h"
#include "tests/common/scripted_uart.h"
#include "tests/common/uart_harness.h"

namespace zeltest {
namespace {

using namespace zel;

using Reg = ScriptedUart::Reg;
using Access = ScriptedUart::Access;

// ---------------------------------------------------------------------------------------------
// Interrupt identification.

TEST(UartPortInterrupts, IdentificationToInterruptKinds) {
    // Each case queues one IIR reading and lists the interrupt kinds the port should report. An
    // empty list means nothing is reported, and 0 marks an identification the port does not map to
    // a kind.
    struct Case {
        uint8_t iir;
        std::vector<uint32_t> reported;
    };
    const Case cases[] = {
        {0xC1, {}},
        {0xC0, {zel::InterruptModem}},
        {0xC2, {zel::InterruptTransmit}},
        {0xC4, {zel::InterruptReceive}},
        {0xC6, {zel::InterruptLine}},
        {0xCC, {zel::InterruptReceive}},
        {0xCE, {zel::InterruptReceive}},
        {0xC8, {0}},
        {0xCA, {0}},
    };
    for (const Case& c : cases) {
        ScriptedPort p;
        ASSERT_NE(p.port, nullptr);
        p.port->ClearRecords();
        p.uart->Queue(Reg::IirFcr, {c.iir});
        p.port->ServiceInterrupt();
        // A reading with the none-pending bit set ends the service after that single access. Any
        // other reading is reported and followed by a second IIR read that ends the loop.
        EXPECT_EQ(p.port->InterruptCalls(), c.reported) << int{c.iir};
        // The identification register alone is read, and nothing else is touched.
        EXPECT_EQ(p.uart->Log().size(), c.iir & kIirNonePending ? 1u : 2u) << int{c.iir};
    }
}

// A UART whose identification never reads "none pending" (a card that reads zeros, or all ones
// except bit 0) must not keep the interrupt thread inside one service call for ever.
TEST(UartPortInterrupts, ServiceEndsWhenIdentificationNeverClears) {
    // All three readings have bit 0 clear: all zeros, an identification the port maps to receive,
    // and all ones but bit 0.
    for (uint8_t iir : {uint8_t{0x00}, uint8_t{0xC4}, uint8_t{0xFE}}) {
        ScriptedPort p;
        ASSERT_NE(p.port, nullptr);
        p.uart->SetSteady(Reg::IirFcr, iir);
        p.port->ClearRecords();
        p.port->ServiceInterrupt();
        // Each pass reports one interrupt call, so the call count equals the pass limit, showing
        // the loop stopped at kMaxServicePasses.
        EXPECT_EQ(p.port->InterruptCalls().size(), UartPort::kMaxServicePasses) << int{iir};
    }
}

// ---------------------------------------------------------------------------------------------
// Transmit side.

struct TransmitCase {
    // One transmit case: the FIFO level the UART reports, the bytes offered, the bytes the port
    // should accept, and how many 4-byte and 1-byte FIFO writes carry them.
    const char* what;
    uint32_t txLevel;  // bytes already in the transmit FIFO
    uint32_t count;
    uint32_t sent;
    uint64_t wordWrites, byteWrites;
};

TEST(UartPortTransmit, MovesWhatTheFifoHasRoomForInWordsAndBytes) {
    // The FIFO holds 64 bytes, and room is 64 minus the level. Data goes out as whole words, then
    // the remainder as bytes. 10 bytes take 2 words and 2 bytes. 100 bytes are capped at 64 and
    // take 16 words. Level 59 leaves room for 5: 1 word and 1 byte.
    const TransmitCase cases[] = {
        {"10 bytes into an empty FIFO", 0, 10, 10, 2, 2},
        {"100 bytes: one FIFO full", 0, 100, 64, 16, 0},
        {"3 bytes", 0, 3, 3, 0, 3},
        {"room for 5", 59, 10, 5, 1, 1},
        {"full FIFO", 64, 10, 0, 0, 0},
    };
    for (const TransmitCase& c : cases) {
        ScriptedPort p;
        ASSERT_NE(p.port, nullptr);
        // InitTransmit turns the FIFOs on; without it the port sends one byte per call, as a later
        // test shows.
        p.port->InitTransmit(1);
        p.uart->SetSteady(Reg::TxLevel, static_cast<uint8_t>(c.txLevel));
        p.uart->ClearLog();
        // The caller's buffer need not be aligned.
        std::vector<uint8_t> storage = Pattern(c.count + 1);
        const uint8_t* data = storage.data() + 1;
        uint32_t count = c.count;
        sim::ResetCounters(p.uart.get());
        p.port->TransmitData(data, &count);
        EXPECT_EQ(count, c.sent) << c.what;
        EXPECT_EQ(p.uart->Transmitted(), std::vector<uint8_t>(data, data + c.sent)) << c.what;
        size_t words = 0, bytes = 0, status = 0;
        for (const Access& a : p.uart->Log()) {
            if (a.write && a.reg == Reg::Fifo) (a.width == 4 ? words : bytes)++;
            if (!a.write && (a.reg == Reg::Lsr || a.reg == Reg::Msr)) ++status;
        }
        EXPECT_EQ(words, c.wordWrites) << c.what;
        EXPECT_EQ(bytes, c.byteWrites) << c.what;
        // No status register is polled on the way: the level register says it all.
        EXPECT_EQ(status, 0u) << c.what;
        // The transmit interrupt goes on to ask for more.
        EXPECT_EQ(p.uart->Written(Reg::Ier) & kIerTransmitEmpty, kIerTransmitEmpty) << c.what;
    }
}

// With a count of zero the port writes nothing and clears the transmit-empty enable in IER, so an
// idle transmitter stops raising interrupts.
TEST(UartPortTransmit, NothingToSendSwitchesTheInterruptOff) {
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    p.port->InitTransmit(1);
    p.port->EnableTransmitInterrupt(1);
    uint8_t byte = 0x55;
    uint32_t count = 0;
    p.port->TransmitData(&byte, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p.uart->Written(Reg::Ier) & kIerTransmitEmpty, 0);
    EXPECT_TRUE(p.uart->Transmitted().empty());
}

// Without InitTransmit or InitReceive the FIFOs stay off. Each transfer then moves a single byte
// and reads neither level register, even with ten bytes offered or waiting.
TEST(UartPortTransmit, OneByteAtATimeBeforeTheFifosAreOn) {
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    const std::vector<uint8_t> data = Pattern(10);
    uint32_t count = 10;
    p.port->TransmitData(data.data(), &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(p.uart->CountOf(false, Reg::TxLevel), 0u);
    p.uart->QueueReceived(Pattern(10));
    p.uart->SetSteady(Reg::RxLevel, 10);
    uint8_t buffer[16];
    count = sizeof(buffer);
    p.port->ReceiveData(buffer, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(p.uart->CountOf(false, Reg::RxLevel), 0u);
}

// A level that changes on every read, and a steady level of 65 above the 64-byte FIFO, both make
// the port give up after ten TxLevel reads and allow a single byte.
TEST(UartPortTransmit, UnsteadyLevelReadingsAllowOneByte) {
    struct Case {
        const char* what;
        std::vector<uint8_t> levels;
        uint8_t steady;
    };
    const Case cases[] = {
        {"never the same twice", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
        {"beyond the FIFO", {}, 65},
    };
    for (const Case& c : cases) {
        ScriptedPort p;
        ASSERT_NE(p.port, nullptr);
        p.port->InitTransmit(1);
        p.uart->Queue(Reg::TxLevel, c.levels);
        p.uart->SetSteady(Reg::TxLevel, c.steady);
        EXPECT_EQ(p.port->GetTransmitFifoRoom(), 1u) << c.what;
        EXPECT_EQ(p.uart->CountOf(false, Reg::TxLevel), 10u) << c.what;
    }
}

// With CTS or DSR flow control on and MSR reading 0, the port holds the data and turns the
// transmit interrupt off. The next modem status read that sees the line releases the hold.
TEST(UartPortTransmit, HandShakingHoldsAndTheLineComingBackResumes) {
    struct Case {
        const char* what;
        uint32_t flowFlag;
        uint8_t lineBack;
    };
    const Case cases[] = {{"CTS", plat::kDcbOutxCtsFlow, kMsrCts},
                          {"DSR", plat::kDcbOutxDsrFlow, kMsrDsr}};
    for (const Case& c : cases) {
        ScriptedPort p;
        ASSERT_NE(p.port, nullptr);
        ASSERT_TRUE(p.port->Open());
        // Starts from the DCB already applied, so only the flow flag changes.
        plat::Dcb dcb = p.port->AppliedDcb();
        dcb.flags |= c.flowFlag;
        ASSERT_TRUE(p.port->SetDCB(&dcb));
        p.uart->SetSteady(Reg::Msr, 0);
        const std::vector<uint8_t> data = Pattern(10);
        uint32_t count = 10;
        p.port->TransmitData(data.data(), &count);
        EXPECT_EQ(count, 0u) << c.what;
        EXPECT_TRUE(p.uart->Transmitted().empty()) << c.what;
        EXPECT_EQ(p.uart->Written(Reg::Ier) & kIerTransmitEmpty, 0) << c.what;
        // The line returns: the next modem status read lets the transmit interrupt run.
        p.uart->SetSteady(Reg::Msr, c.lineBack);
        p.port->GetModemStatus();
        EXPECT_EQ(p.uart->Written(Reg::Ier) & kIerTransmitEmpty, kIerTransmitEmpty) << c.what;
        // Once only: a later read finds nothing held.
        p.port->EnableTransmitInterrupt(0);
        p.port->GetModemStatus();
        EXPECT_EQ(p.uart->Written(Reg::Ier) & kIerTransmitEmpty, 0) << c.what;
        p.port->Close();
    }
}

// With THR and transmitter empty, the character is written to Data once and at once; the 500 ms
// bound catches a port that waits before writing.
TEST(UartPortTransmit, ImmediateCharacterGoesOutAtOnceWhenTheHoldingRegisterIsEmpty) {
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    p.uart->SetSteady(Reg::Lsr, kLsrThrEmpty | kLsrTxEmpty);
    const auto start = std::chrono::steady_clock::now();
    p.port->TransmitImmediate(0x13);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(p.uart->Written(Reg::Data), 0x13);
    EXPECT_EQ(p.uart->CountOf(true, Reg::Data), 1u);
    EXPECT_LT(elapsed, std::chrono::milliseconds(500));
}

// ---------------------------------------------------------------------------------------------
// Receive side.

TEST(UartPortReceive, MovesWhatIsWantedUpToTheFifoLevel) {
    // Each case sets RxLevel and a steady LSR, asks for a number of bytes, and gives how many
    // should move and how many of those move as 4-byte FIFO reads.
    struct Case {
        const char* what;
        uint8_t level;
        uint8_t lsr;
        uint32_t wanted;
        uint32_t moved;
        size_t wordReads;
    };
    // 16 of 40 moves 16 bytes as 4 words. All of 7 moves 7 with one word and the rest as bytes. An
    // LSR showing a FIFO error limits the transfer to one byte read singly. Wanting 0 moves
    // nothing.
    const Case cases[] = {
        {"16 of 40", 40, kLsrDataReady, 16, 16, 4},
        {"all of 7", 7, kLsrDataReady, 64, 7, 1},
        {"an error in the FIFO: one byte", 40, kLsrDataReady | kLsrFifoError, 16, 1, 0},
        {"nothing wanted", 40, kLsrDataReady, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ScriptedPort p;
        ASSERT_NE(p.port, nullptr);
        p.port->InitTransmit(1);
        const std::vector<uint8_t> data = Pattern(c.level, 0x40);
        p.uart->QueueReceived(data);
        p.uart->SetSteady(Reg::RxLevel, c.level);
        p.uart->SetSteady(Reg::Lsr, c.lsr);
        p.uart->ClearLog();
        std::vector<uint8_t> buffer(64, 0);
        uint32_t count = c.wanted;
        // ReceiveData returns 0 in every case here.
        EXPECT_EQ(p.port->ReceiveData(buffer.data(), &count), 0u);
        EXPECT_EQ(count, c.moved) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + count),
                  std::vector<uint8_t>(data.begin(), data.begin() + c.moved))
            << c.what;
        size_t words = 0;
        for (const Access& a : p.uart->Log()) {
            if (!a.write && a.reg == Reg::Fifo && a.width == 4) ++words;
        }
        EXPECT_EQ(words, c.wordReads) << c.what;
    }
}

// A null buffer or a null count returns 0, leaves the count untouched and makes no register
// access.
TEST(UartPortReceive, NullArgumentsDoNothing) {
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    uint8_t byte = 0;
    uint32_t count = 1;
    EXPECT_EQ(p.port->ReceiveData(nullptr, &count), 0u);
    EXPECT_EQ(p.port->ReceiveData(&byte, nullptr), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(p.uart->Log().empty());
}

// The filter hook runs per received byte. A purge from inside it on the first byte makes the port
// report zero bytes instead of handing back data read before the purge.
TEST(UartPortReceive, PurgeDuringTheTransferDropsWhatWasRead) {
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    p.port->InitTransmit(1);
    p.uart->QueueReceived(Pattern(8));
    p.uart->SetSteady(Reg::RxLevel, 8);
    bool purged = false;
    p.port->onFilter = [&](ProbePort& port, uint8_t, plat::Bool) {
        if (!purged) {
            purged = true;
            port.ClearReceive();
        }
    };
    uint8_t buffer[16];
    uint32_t count = sizeof(buffer);
    p.port->ReceiveData(buffer, &count);
    EXPECT_TRUE(purged);
    EXPECT_EQ(count, 0u);
    // The next transfer is not affected.
    p.port->onFilter = nullptr;
    p.uart->QueueReceived(Pattern(2));
    p.uart->SetSteady(Reg::RxLevel, 2);
    count = sizeof(buffer);
    p.port->ReceiveData(buffer, &count);
    EXPECT_EQ(count, 2u);
}

TEST(UartPortReceive, ErrorSeenWhileSizingTheTransferIsReported) {
    // The line status read that sizes the transfer clears the error bits of the byte at the top
    // of the FIFO; they must still reach the line errors and that byte.
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    p.port->InitTransmit(1);
    p.uart->QueueReceived({0x41});
    p.uart->SetSteady(Reg::RxLevel, 1);
    // The error bits appear on the first LSR read only, and every later read shows THR empty. The
    // parity error can therefore come only from the reading that sized the transfer.
    p.uart->Queue(Reg::Lsr, {kLsrDataReady | kLsrFifoError | kLsrParityError});
    p.uart->SetSteady(Reg::Lsr, kLsrThrEmpty);
    std::vector<plat::Bool> parity;
    p.port->onFilter = [&](ProbePort&, uint8_t, plat::Bool error) { parity.push_back(error); };
    uint8_t buffer[4];
    uint32_t count = sizeof(buffer);
    p.port->ReceiveData(buffer, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(parity, (std::vector<plat::Bool>{1}));
    // The parity error is counted once in the line errors and raises one EV_ERR event.
    EXPECT_EQ(p.port->GetLineErrors(), plat::CE_RXPARITY);
    EXPECT_EQ(p.port->EventCount(plat::EV_ERR), 1u);
}

TEST(UartPortLineStatus, ErrorsAndBreakAreReported) {
    // Each case gives a steady LSR, the line errors it should add and whether it raises a break
    // event; ServiceLineStatus returns the LSR it read.
    struct Case {
        uint8_t lsr;
        uint32_t errors;
        bool breakEvent;
    };
    // Break with data ready adds no error but raises EV_BREAK. kLsrLineErrors yields all three
    // errors and a break, so it carries the break bit too.
    const Case cases[] = {
        {kLsrThrEmpty, 0, false},
        {kLsrOverrun, plat::CE_OVERRUN, false},
        {kLsrParityError | kLsrFramingError, plat::CE_RXPARITY | plat::CE_FRAME, false},
        {kLsrBreak | kLsrDataReady, 0, true},
        {kLsrLineErrors, plat::CE_OVERRUN | plat::CE_RXPARITY | plat::CE_FRAME, true},
    };
    for (const Case& c : cases) {
        ScriptedPort p;
        ASSERT_NE(p.port, nullptr);
        p.port->ClearRecords();
        p.uart->SetSteady(Reg::Lsr, c.lsr);
        EXPECT_EQ(p.port->ServiceLineStatus(), c.lsr);
        EXPECT_EQ(p.port->GetLineErrors(), c.errors) << int{c.lsr};
        // Any number of error bits raises a single EV_ERR.
        EXPECT_EQ(p.port->EventCount(plat::EV_ERR), c.errors ? 1u : 0u) << int{c.lsr};
        EXPECT_EQ(p.port->EventCount(plat::EV_BREAK), c.breakEvent ? 1u : 0u) << int{c.lsr};
    }
}

// ---------------------------------------------------------------------------------------------
// FIFO resets.

TEST(UartPortFifoControl, EachResetEmptiesOnlyItsOwnFifo) {
    // After each init or clear, FCR carries trigger 8 and enable plus only that side's reset bit,
    // so the other FIFO keeps its data.
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    p.port->InitReceive(1);
    EXPECT_EQ(p.uart->Written(Reg::IirFcr), kFcrTrigger8 | kFcrEnable | kFcrRxReset);
    p.port->InitTransmit(1);
    EXPECT_EQ(p.uart->Written(Reg::IirFcr), kFcrTrigger8 | kFcrEnable | kFcrTxReset);
    p.port->ClearReceive();
    EXPECT_EQ(p.uart->Written(Reg::IirFcr), kFcrTrigger8 | kFcrEnable | kFcrRxReset);
    p.port->ClearTransmit();
    EXPECT_EQ(p.uart->Written(Reg::IirFcr), kFcrTrigger8 | kFcrEnable | kFcrTxReset);
    // A purge of both: receive side first.
    p.uart->ClearLog();
    // A purge of both writes two separate FCR values, receive then transmit, not one combined
    // reset.
    p.port->Purge(plat::PURGE_RXCLEAR | plat::PURGE_TXCLEAR);
    std::vector<uint32_t> fcr;
    for (const Access& a : p.uart->Log()) {
        if (a.write && a.reg == Reg::IirFcr) fcr.push_back(a.value);
    }
    EXPECT_EQ(fcr, (std::vector<uint32_t>{kFcrTrigger8 | kFcrEnable | kFcrRxReset,
                                          kFcrTrigger8 | kFcrEnable | kFcrTxReset}));
}

// ---------------------------------------------------------------------------------------------
// Modem and control lines.

TEST(UartPortModem, StatusRegisterToEventsAndStatus) {
    // Each case gives one MSR reading, the event calls it should raise with their status argument,
    // and the status GetModemStatus returns.
    struct Case {
        uint8_t msr;
        std::vector<ProbePort::EventCall> events;
        uint32_t status;
    };
    // Events arrive in a single call whose second argument is the current status. 0xB0 raises no
    // event though three lines are on, and 0x2A raises RLSD while only DSR is on.
    const Case cases[] = {
        {0x11, {{plat::EV_CTS, plat::MS_CTS_ON}}, plat::MS_CTS_ON},
        {0xB0, {}, plat::MS_CTS_ON | plat::MS_DSR_ON | plat::MS_RLSD_ON},
        {0x04, {{plat::EV_RING, 0}}, 0},
        {0x2A, {{plat::EV_DSR | plat::EV_RLSD, plat::MS_DSR_ON}}, plat::MS_DSR_ON},
        {0xFF,
         {{plat::EV_CTS | plat::EV_DSR | plat::EV_RING | plat::EV_RLSD,
           plat::MS_CTS_ON | plat::MS_DSR_ON | plat::MS_RING_ON | plat::MS_RLSD_ON}},
         plat::MS_CTS_ON | plat::MS_DSR_ON | plat::MS_RING_ON | plat::MS_RLSD_ON},
    };
    for (const Case& c : cases) {
        ScriptedPort p;
        ASSERT_NE(p.port, nullptr);
        p.port->ClearRecords();
        p.uart->Queue(Reg::Msr, {c.msr});
        EXPECT_EQ(p.port->GetModemStatus(), c.status) << int{c.msr};
        EXPECT_EQ(p.port->EventCalls(), c.events) << int{c.msr};
        // Exactly one MSR read per call, so the status and the events come from the same reading.
        EXPECT_EQ(p.uart->CountOf(false, Reg::Msr), 1u);
    }
}

TEST(UartPortModem, ControlLinesAndInterruptEnables) {
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    // After setup MCR holds OUT2 alone, with DTR and RTS low.
    EXPECT_EQ(p.uart->Written(Reg::Mcr), kMcrOut2);
    p.port->SetDTR(1);
    p.port->SetRTS(1);
    EXPECT_EQ(p.uart->Written(Reg::Mcr), kMcrOut2 | kMcrDtr | kMcrRts);
    p.port->SetDTR(0);
    EXPECT_EQ(p.uart->Written(Reg::Mcr), kMcrOut2 | kMcrRts);
    p.port->SetDTR(1);
    // InitModem(1) rewrites MCR to OUT2 alone, dropping the DTR raised just before.
    p.port->InitModem(1);
    EXPECT_EQ(p.uart->Written(Reg::Mcr), kMcrOut2);
    // InitInterrupts(0) leaves only the modem status source; InitInterrupts(1) adds received data
    // and line status.
    p.port->InitInterrupts(0);
    EXPECT_EQ(p.uart->Written(Reg::Ier), kIerModemStatus);
    p.port->InitInterrupts(1);
    EXPECT_EQ(p.uart->Written(Reg::Ier), kIerReceivedData | kIerLineStatus | kIerModemStatus);
    // InitModem(0) clears MCR entirely and removes modem status from IER, leaving the other two
    // sources on.
    p.port->InitModem(0);
    EXPECT_EQ(p.uart->Written(Reg::Mcr), 0);
    EXPECT_EQ(p.uart->Written(Reg::Ier), kIerReceivedData | kIerLineStatus);
}

// ---------------------------------------------------------------------------------------------
// Power: register save and restore.

TEST(UartPortPower, SavesOnceOnTheWayDownAndRestoresOnceOnTheWayUp) {
    ScriptedPort p;
    ASSERT_NE(p.port, nullptr);
    // 9600 baud and 7-bit bytes change LCR and the divisor, so the restore below has non-default
    // values to reproduce.
    ASSERT_TRUE(p.port->SetBaudRate(9600, 0));
    p.port->SetByteSize(7);
    p.port->SetDTR(1);
    // These are the last values written to each register; the expected log below has the UART
    // return them on reads and expects them back on restore.
    const uint8_t ier = p.uart->Written(Reg::Ier);
    const uint8_t lcr = p.uart->Written(Reg::Lcr);
    const uint8_t mcr = p.uart->Written(Reg::Mcr);
    const uint8_t fcr = p.uart->Written(Reg::IirFcr);
    p.uart->ClearLog();

    // Going down to D3 reads IER, LCR and MCR once each and writes nothing.
    ASSERT_TRUE(p.port->SetDevicePowerState(plat::D3));
    EXPECT_EQ(p.uart->Log(), (std::vector<Access>{{false, Reg::Ier, 1, ier},
                                                  {false, Reg::Lcr, 1, lcr},
                                                  {false, Reg::Mcr, 1, mcr}}));
    p.uart->ClearLog();
    // Moving from D3 to D4 touches no register, and the state saved on the way to D3 is kept.
    ASSERT_TRUE(p.port->SetDevicePowerState(plat::D4));
    EXPECT_TRUE(p.uart->Log().empty());
    EXPECT_EQ(p.port->GetDevicePowerState(), plat::D4);

    // Coming up writes FCR, IER, LCR and MCR back, then reprograms the divisor. It reads LCR, sets
    // DLAB, writes 12 to Dll and 0 to Dlm for 9600 baud, and puts LCR back.
    ASSERT_TRUE(p.port->SetDevicePowerState(plat::D0));
    EXPECT_EQ(p.uart->Log(), (std::vector<Access>{{true, Reg::IirFcr, 1, fcr},
                                                  {true, Reg::Ier, 1, ier},
                                                  {true, Reg::Lcr, 1, lcr},
                                                  {true, Reg::Mcr, 1, mcr},
                                                  {false, Reg::Lcr, 1, lcr},
                                                  {true, Reg::Lcr, 1, uint32_t{lcr} | kLcrDlab},
                                                  {true, Reg::Dll, 1, 12},
                                                  {true, Reg::Dlm, 1, 0},
                                                  {true, Reg::Lcr, 1, lcr}}));
    EXPECT_EQ(p.port->GetDevicePowerState(), plat::D0);
    // Back at full power a second D0 does nothing.
    p.uart->ClearLog();
    // A second D0 succeeds without any register access.
    EXPECT_TRUE(p.port->SetDevicePowerState(plat::D0));
    EXPECT_TRUE(p.uart->Log().empty());
}

}  // namespace
}  // namespace zeltest
