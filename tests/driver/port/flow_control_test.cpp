// Settings records and flow control: XON/XOFF both ways, DTR and RTS hand-shake thresholds,
// RTS toggling around writes.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/driver/port/port_fixture.h"

namespace zel::test {
namespace {

using FlowTest = OwnerPortTest;

// ---------------------------------------------------------------------------------------------
// Receive-side thresholds at the defaults (ring 2048, XoffLim 128).

struct ThresholdCase {
    // edit switches on one flow mode in the record; held and released each check both what the
    // fake port shows (immediate characters or line level) and the matching device flag, so a case
    // passes only when the hardware and the stream layer's state agree.
    const char* name;
    void (*edit)(plat::Dcb&);
    uint32_t trigger;  // bytes held at which the sender is held back (one fewer: not yet)
    uint32_t release;  // bytes held at which it is released (one more: still held)
    bool (*held)(FakePort*, PortDevice*);
    bool (*released)(FakePort*, PortDevice*);
};

// Exactly one XOFF (0x13, the record's default XoffChar) among the immediate characters, and
// XoffSent set.
bool XoffOut(FakePort* p, PortDevice* d) {
    return p->Immediates() == std::vector<uint8_t>{0x13} && HasFlags(d, XoffSent);
}
// The XON (0x11) must follow the single XOFF with nothing between, so a repeated XOFF or a missing
// XON both fail this check.
bool XonOut(FakePort* p, PortDevice* d) {
    return p->Immediates() == std::vector<uint8_t>{0x13, 0x11} && !HasFlags(d, XoffSent);
}
bool DtrLow(FakePort* p, PortDevice* d) {
    return !p->Dtr() && HasFlags(d, DtrFlowOff);
}
bool DtrHigh(FakePort* p, PortDevice* d) {
    return p->Dtr() && !HasFlags(d, DtrFlowOff);
}
bool RtsLow(FakePort* p, PortDevice* d) {
    return !p->Rts() && HasFlags(d, RtsFlowOff);
}
bool RtsHigh(FakePort* p, PortDevice* d) {
    return p->Rts() && !HasFlags(d, RtsFlowOff);
}

class ThresholdTest : public FlowTest, public ::testing::WithParamInterface<ThresholdCase> {};

// For Xoff: 1919 bytes is not held and the 1920th holds; ReadNow(1920 - 1920 = 0) leaves 1920 =
// release + 1, still held, and one byte read brings 1919 and the XON. For DtrHandshake: 1536 is
// not held and 1537 holds; reading 513 leaves 1024, still held, and one more leaves 1023, which
// raises DTR.
TEST_P(ThresholdTest, HoldsAndReleasesAtExactFillLevels) {
    const ThresholdCase& c = GetParam();
    EditDcb(h, c.edit);
    Receive(Pattern(c.trigger - 1));
    EXPECT_FALSE(c.held(port, device)) << "at " << c.trigger - 1;
    Receive(Pattern(1));
    EXPECT_TRUE(c.held(port, device)) << "at " << c.trigger;
    // Reading down to one above the release level keeps it held, one more releases it.
    ReadNow(h, c.trigger - (c.release + 1));
    EXPECT_EQ(RingCount(), c.release + 1);
    EXPECT_TRUE(c.held(port, device)) << "at " << c.release + 1;
    ReadNow(h, 1);
    EXPECT_TRUE(c.released(port, device)) << "at " << c.release;
}

// 1920 is the 2048-byte ring less the default XoffLim of 128. 1537 is one above three quarters of
// 2048 (1536), and 1023 is one below half of it (1024). The Xoff release sits one below its
// trigger, so the first byte read sends XON.
INSTANTIATE_TEST_SUITE_P(
    Levels, ThresholdTest,
    ::testing::Values(ThresholdCase{"Xoff", [](plat::Dcb& d) { d.flags |= plat::kDcbInX; }, 1920,
                                    1919, XoffOut, XonOut},
                      ThresholdCase{"DtrHandshake",
                                    [](plat::Dcb& d) {
                                        d.flags = plat::WithDtrControl(d.flags,
                                                                       plat::kDtrControlHandshake);
                                    },
                                    1537, 1023, DtrLow, DtrHigh},
                      ThresholdCase{"RtsHandshake",
                                    [](plat::Dcb& d) {
                                        d.flags = plat::WithRtsControl(d.flags,
                                                                       plat::kRtsControlHandshake);
                                    },
                                    1537, 1023, RtsLow, RtsHigh}),
    [](const auto& info) { return std::string(info.param.name); });

// With fTXContinueOnXoff, the XOFF this side sends does not hold its own transmitter, and the 100
// bytes arriving above the trigger must not send a second XOFF.
TEST_F(FlowTest, XoffGoesOutOnceHowEverMuchMoreArrives) {
    EditDcb(h, [](plat::Dcb& d) { d.flags |= plat::kDcbInX | plat::kDcbTxContinueOnXoff; });
    Receive(Pattern(1920));
    Receive(Pattern(100));
    EXPECT_EQ(port->Immediates(), std::vector<uint8_t>{0x13});
    EXPECT_FALSE(HasFlags(device, TransmitHeld)) << "fTXContinueOnXoff keeps sending";
}

// Without fTXContinueOnXoff, sending XOFF also sets TransmitHeld. The write gets a 100 ms total
// limit so it returns 0 instead of waiting; one byte read drops the ring from 1920 to 1919, the
// release level, which clears the hold.
TEST_F(FlowTest, OwnXoffHoldsTheTransmitterUntilXon) {
    EditDcb(h, [](plat::Dcb& d) { d.flags |= plat::kDcbInX; });
    Receive(Pattern(1920));
    EXPECT_TRUE(HasFlags(device, TransmitHeld));
    SetTimeouts(h, plat::kMaxDword, 0, 0, 0, 100);
    const std::vector<uint8_t> data = Pattern(10);
    EXPECT_EQ(Write(h, data.data(), 10), 0u) << "held: nothing handed over";
    ReadNow(h, 1);
    EXPECT_FALSE(HasFlags(device, TransmitHeld));
    // Drops the 100 ms write limit for the second write, which must hand over all 10 bytes.
    SetTimeouts(h, plat::kMaxDword, 0, 0, 0, 0);
    EXPECT_EQ(Write(h, data.data(), 10), 10u);
}

TEST_F(FlowTest, ReceivedXoffHoldsAWriteAndXonResumesIt) {
    EditDcb(h, [](plat::Dcb& d) { d.flags |= plat::kDcbOutX; });
    // Slow enough that the write is still going when the XOFF arrives.
    port->SetTxFifoCapacity(16);
    port->SetDrainPerTick(1);
    const std::vector<uint8_t> data = Pattern(600);
    uint32_t n = 0;
    std::thread writer([&] { n = Write(h, data.data(), 600); });
    // Waits until the write is well under way: at least two FIFOs' worth (32 bytes) taken, with
    // most of the 600 still queued.
    ASSERT_TRUE(WaitUntil([&] { return port->Accepted().size() >= 32; }));
    // The XOFF arrives between two data bytes; the stream layer must act on it and still keep 'a'
    // and 'b' as data.
    port->InjectReceive({'a', 0x13, 'b'});
    ASSERT_TRUE(WaitUntil([&] { return HasFlags(device, TransmitHeld); }));
    // Once the FIFO has drained, any growth of Accepted during the sleep would mean TransmitData
    // was still being called while held.
    ASSERT_TRUE(WaitUntil([&] { return port->TransmitFifoLevel() == 0; }));
    const size_t heldAt = port->Accepted().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(port->Accepted().size(), heldAt) << "nothing handed over while held";
    EXPECT_LT(heldAt, 600u);
    const plat::SerialDevStatus status = CommStatus(h);
    EXPECT_TRUE(status.ComStat.flags & plat::kComStatXoffHold);
    // cbOutQue still reports the whole 600-byte request while it is held, although some of it has
    // already been taken by the port.
    EXPECT_EQ(status.ComStat.cbOutQue, 600u);
    // XON resumes the write; 'c' after it is data, so the read below gets a, b, c with both flow
    // characters removed.
    port->InjectReceive({0x11, 'c'});
    writer.join();
    EXPECT_EQ(n, 600u);
    EXPECT_EQ(ReadNow(h, 10), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(CommStatus(h).ComStat.cbOutQue, 0u);
}

// The characters are stored through char, so this checks that a byte above 0x7F on the wire still
// matches them; 'x' between them is the only byte kept as data.
TEST_F(FlowTest, FlowCharactersAboveSevenBitsAreRecognised) {
    EditDcb(h, [](plat::Dcb& d) {
        d.flags |= plat::kDcbOutX;
        d.XonChar = static_cast<char>(0x91);
        d.XoffChar = static_cast<char>(0x93);
    });
    Receive({0x93, 'x'});
    EXPECT_TRUE(HasFlags(device, TransmitHeld));
    Receive({0x91});
    EXPECT_FALSE(HasFlags(device, TransmitHeld));
    EXPECT_EQ(ReadNow(h, 10), std::vector<uint8_t>{'x'});
}

// With XonChar equal to XoffChar, a received 0x13 is taken as XOFF: it holds the transmitter and
// is not stored in the ring.
TEST_F(FlowTest, EqualFlowCharactersCountAsXoff) {
    EditDcb(h, [](plat::Dcb& d) {
        d.flags |= plat::kDcbInX;
        d.XonChar = 0x13;
    });
    Receive({0x13});
    EXPECT_TRUE(HasFlags(device, TransmitHeld));
    EXPECT_EQ(RingCount(), 0u);
}

// Flow characters taken by OutX neither set EV_RXCHAR nor signal ReceiveEvent, so a zero-timeout
// wait on it times out; only the data byte 'z' raises the event.
TEST_F(FlowTest, FlowCharactersAloneAreNoArrivedData) {
    EditDcb(h, [](plat::Dcb& d) { d.flags |= plat::kDcbOutX; });
    SetWaitMask(h, plat::EV_RXCHAR);
    Receive({0x13, 0x11, 0x13});
    EXPECT_EQ(h->EventsSeen, 0u);
    EXPECT_EQ(RingCount(), 0u);
    EXPECT_EQ(plat::WaitOne(device->ReceiveEvent, 0), plat::kWaitTimedOut);
    Receive({'z'});
    EXPECT_EQ(h->EventsSeen, plat::EV_RXCHAR);
}

// ---------------------------------------------------------------------------------------------
// Adopting records.

struct LineModeCase {
    uint32_t mode;  // for both DTR and RTS
    bool before;    // both lines before the record is adopted
    bool dtrAfter;
    bool rtsAfter;
};

class LineModeTest : public FlowTest, public ::testing::WithParamInterface<LineModeCase> {};

// Sets both lines by hand to before, then adopts a record using mode for DTR and RTS alike; mode 3
// is run from both starting states to show it leaves the lines as they were.
TEST_P(LineModeTest, AdoptingARecordDrivesTheLines) {
    const LineModeCase& c = GetParam();
    port->SetDTR(c.before);
    port->SetRTS(c.before);
    EditDcb(h, [&](plat::Dcb& d) {
        d.flags = plat::WithRtsControl(plat::WithDtrControl(d.flags, c.mode), c.mode);
    });
    EXPECT_EQ(port->Dtr(), c.dtrAfter);
    EXPECT_EQ(port->Rts(), c.rtsAfter);
}

INSTANTIATE_TEST_SUITE_P(Modes, LineModeTest,
                         ::testing::Values(LineModeCase{0, true, false, false},
                                           LineModeCase{1, false, true, true},
                                           LineModeCase{2, false, true, true},  // ring empty
                                           LineModeCase{3, true, true, true},   // unchanged
                                           LineModeCase{3, false, false, false}));

// 1600 bytes is above the 1537 handshake trigger, so both lines drop. Re-adopting the unchanged
// record then raises DTR whatever the fill, but keeps RTS low because 1600 is still above 1536,
// three quarters of the ring.
TEST_F(FlowTest, ReadoptingHandshakeOverAFullRingTreatsDtrAndRtsDifferently) {
    EditDcb(h, [](plat::Dcb& d) {
        d.flags = plat::WithRtsControl(plat::WithDtrControl(d.flags, plat::kDtrControlHandshake),
                                       plat::kRtsControlHandshake);
    });
    Receive(Pattern(1600));
    ASSERT_TRUE(DtrLow(port, device));
    ASSERT_TRUE(RtsLow(port, device));
    EditDcb(h, [](plat::Dcb&) {});
    EXPECT_TRUE(DtrHigh(port, device)) << "a set DtrFlowOff is always released";
    EXPECT_TRUE(RtsLow(port, device)) << "RtsFlowOff stays while more than 3/4 full";
}

// The hardware object takes the new speed before SetByteSize refuses 9, since it accepts only 5 to
// 8. The test checks that the record, the flags, the applied copy and the speed are all put back,
// and that CTS flow from the refused record never took hold.
TEST_F(FlowTest, ARefusedRecordChangesNothing) {
    const plat::Dcb before = GetDcb(h);
    const plat::Dcb appliedBefore = port->AppliedDcb();
    plat::Dcb bad = before;
    bad.BaudRate = 19200;  // accepted by the hardware before the byte size is refused
    bad.ByteSize = 9;
    bad.flags |= plat::kDcbOutX | plat::kDcbOutxCtsFlow | plat::kDcbNull;
    plat::SetLastErrorCode(0);
    EXPECT_EQ(SetDcb(h, bad), 0);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidParameter);
    const plat::Dcb after = GetDcb(h);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_FALSE(HasFlags(device, SoftwareFlow));
    // The hardware object's record and line are as they were too.
    const plat::Dcb appliedAfter = port->AppliedDcb();
    EXPECT_EQ(std::memcmp(&appliedBefore, &appliedAfter, sizeof(appliedBefore)), 0);
    EXPECT_EQ(port->LastBaudRate(), before.BaudRate) << "the accepted speed is taken back";
    EXPECT_FALSE(CommStatus(h).ComStat.flags & plat::kComStatCtsHold);
}

// IOCTL_SERIAL_SET_XON lets a write held by XOFF go on at once.
TEST_F(FlowTest, SetXonResumesAHeldWrite) {
    EditDcb(h, [](plat::Dcb& d) { d.flags |= plat::kDcbOutX; });
    // Two ways to hold the transmitter, the manual request and an XOFF from the wire; SET_XON must
    // end either hold.
    const struct {
        const char* what;
        std::function<void()> hold;
    } cases[] = {
        {"SET_XOFF", [&] { ASSERT_EQ(Ioctl(h, plat::IOCTL_SERIAL_SET_XOFF), 1); }},
        {"received XOFF", [&] { Receive({0x13}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.hold();
        ASSERT_TRUE(HasFlags(device, TransmitHeld));
        const std::vector<uint8_t> data = Pattern(300);
        // 0xDEAD marks that Write has not returned yet.
        std::atomic<uint32_t> written{0xDEAD};
        std::thread writer([&] { written = Write(h, data.data(), 300); });
        // TxPending reaching 300 shows the write is queued before the test checks that it stays
        // held.
        EXPECT_TRUE(WaitUntil([&] { return plat::AtomicLoad(device->TxPending) == 300u; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(written.load(), 0xDEADu) << "held";
        ASSERT_EQ(Ioctl(h, plat::IOCTL_SERIAL_SET_XON), 1);
        const bool resumed = WaitUntil([&] { return written.load() != 0xDEADu; });
        if (!resumed) Purge(h, plat::PURGE_TXABORT);  // release it so the test can end
        writer.join();
        EXPECT_TRUE(resumed) << "SET_XON left the write held";
        EXPECT_EQ(written.load(), 300u);
    }
}

// In each row the line not under test is left at mode 1, which allows manual control. Only the
// handshake modes refuse SET and CLR with kErrorInvalidParameter; toggle and disable accept them.
TEST_F(FlowTest, HandshakeModesRefuseManualLineControl) {
    const struct {
        uint32_t code;
        uint32_t dtrMode;
        uint32_t rtsMode;
        bool allowed;
    } cases[] = {
        {plat::IOCTL_SERIAL_SET_DTR, plat::kDtrControlHandshake, 1, false},
        {plat::IOCTL_SERIAL_CLR_DTR, plat::kDtrControlHandshake, 1, false},
        {plat::IOCTL_SERIAL_SET_DTR, plat::kDtrControlEnable, 1, true},
        {plat::IOCTL_SERIAL_SET_RTS, 1, plat::kRtsControlHandshake, false},
        {plat::IOCTL_SERIAL_CLR_RTS, 1, plat::kRtsControlHandshake, false},
        {plat::IOCTL_SERIAL_SET_RTS, 1, plat::kRtsControlToggle, true},
        {plat::IOCTL_SERIAL_CLR_RTS, 1, plat::kRtsControlDisable, true},
    };
    for (const auto& c : cases) {
        EditDcb(h, [&](plat::Dcb& d) {
            d.flags = plat::WithRtsControl(plat::WithDtrControl(d.flags, c.dtrMode), c.rtsMode);
        });
        plat::SetLastErrorCode(0);
        EXPECT_EQ(Ioctl(h, c.code), c.allowed ? 1 : 0) << std::hex << c.code;
        EXPECT_EQ(plat::LastErrorCode(), c.allowed ? 0u : plat::kErrorInvalidParameter);
    }
    // Back at mode 1, CLR_DTR and SET_DTR must actually move the fake port's DTR.
    EditDcb(h, [](plat::Dcb& d) { d.flags = plat::WithDtrControl(d.flags, 1); });
    ASSERT_EQ(Ioctl(h, plat::IOCTL_SERIAL_CLR_DTR), 1);
    EXPECT_FALSE(port->Dtr());
    ASSERT_EQ(Ioctl(h, plat::IOCTL_SERIAL_SET_DTR), 1);
    EXPECT_TRUE(port->Dtr());
}

// Without OutX, SET_XOFF succeeds but changes nothing; with it, SET_XOFF holds the transmitter and
// marks XoffSent, yet neither request puts a character on the wire.
TEST_F(FlowTest, ManualXoffAndXonOnlyWithSoftwareFlow) {
    EXPECT_EQ(Ioctl(h, plat::IOCTL_SERIAL_SET_XOFF), 1);
    EXPECT_FALSE(HasFlags(device, TransmitHeld | XoffSent));
    EditDcb(h, [](plat::Dcb& d) { d.flags |= plat::kDcbOutX; });
    EXPECT_EQ(Ioctl(h, plat::IOCTL_SERIAL_SET_XOFF), 1);
    EXPECT_TRUE(HasFlags(device, TransmitHeld));
    EXPECT_TRUE(HasFlags(device, XoffSent));
    const plat::SerialDevStatus status = CommStatus(h);
    EXPECT_TRUE(status.ComStat.flags & plat::kComStatXoffHold);
    EXPECT_TRUE(status.ComStat.flags & plat::kComStatXoffSent);
    EXPECT_EQ(Ioctl(h, plat::IOCTL_SERIAL_SET_XON), 1);
    EXPECT_FALSE(HasFlags(device, TransmitHeld | XoffSent));
    EXPECT_TRUE(port->Immediates().empty()) << "neither request sends anything";
}

// 1950 bytes passes the 1920 trigger. Purging the receive side empties the ring and sends one XON
// because an XOFF was out; the second purge finds XoffSent clear and sends nothing.
TEST_F(FlowTest, ReceiveClearAfterXoffSendsOneXon) {
    EditDcb(h, [](plat::Dcb& d) { d.flags |= plat::kDcbInX; });
    Receive(Pattern(1950));
    ASSERT_TRUE(XoffOut(port, device));
    Purge(h, plat::PURGE_RXCLEAR);
    EXPECT_EQ(port->Immediates(), (std::vector<uint8_t>{0x13, 0x11}));
    const plat::SerialDevStatus status = CommStatus(h);
    EXPECT_EQ(status.ComStat.cbInQue, 0u);
    EXPECT_FALSE(status.ComStat.flags & plat::kComStatXoffSent);
    Purge(h, plat::PURGE_RXCLEAR);
    EXPECT_EQ(port->Immediates().size(), 2u) << "no second XON";
}

// Every TransmitData call of the 300-byte write must see RTS high, and RTS must be low again once
// the write ends.
TEST_F(FlowTest, RtsToggleRaisesRtsForEachWriteOnly) {
    EditDcb(h,
            [](plat::Dcb& d) { d.flags = plat::WithRtsControl(d.flags, plat::kRtsControlToggle); });
    port->SetRTS(0);
    const std::vector<uint8_t> data = Pattern(300);
    EXPECT_EQ(Write(h, data.data(), 300), 300u);
    const std::vector<TransmitCall> calls = port->TransmitCalls();
    ASSERT_FALSE(calls.empty());
    for (const TransmitCall& call : calls) EXPECT_TRUE(call.rtsHigh);
    EXPECT_FALSE(port->Rts()) << "low after the write";
    // An unchanged rtsChanges count after the zero-length write shows RTS was not driven at all
    // for it.
    const uint32_t changes = port->rtsChanges.load();
    uint8_t none = 0;
    EXPECT_EQ(Write(h, &none, 0), 0u);
    EXPECT_FALSE(port->Rts());
    EXPECT_EQ(port->rtsChanges.load(), changes) << "an empty write never raises RTS";
}

}  // namespace
}  // namespace zel::test
