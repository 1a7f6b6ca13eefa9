// Port creation and teardown, the three kinds of handle, first-open defaults, power and seek.
#include <cstring>
#include <thread>

#include "tests/driver/port/port_fixture.h"

namespace zel::test {
namespace {

// A value no call here is expected to produce, set before a call so the test sees whether that
// call wrote the last-error code.
constexpr uint32_t kSentinelError = 0x5A5A;

// ---------------------------------------------------------------------------------------------
// Init.

struct InitCase {
    const char* name;
    bool withIndex;
    bool withPriority;
    bool nullAdapter;
    bool failCreate;
    bool failPortInit;
    bool succeeds;
    // Expected Priority256 when Init succeeds; 0 in the rows where Init must fail.
    uint32_t priority;
};

class InitTest : public PortKeysTest, public ::testing::WithParamInterface<InitCase> {};

// WriteKeys stores port index 1 and priority 77 as the flags ask. Without the priority key the
// device gets 104; without the index key, with a null adapter, a missing port object or a failing
// port Init, Init returns null and must release whatever it had made.
TEST_P(InitTest, CreatesOrReleasesEverything) {
    const InitCase& c = GetParam();
    WriteKeys(c.withIndex, c.withPriority, 1, 77);
    FakeAdapter adapter;
    adapter.failCreate = c.failCreate;
    adapter.failPortInit = c.failPortInit;
    PortDevice* device = nullptr;
    plat::SetLastErrorCode(kSentinelError);
    device = Init(kActiveKey, c.nullAdapter ? nullptr : &adapter);
    EXPECT_EQ(plat::LastErrorCode(), kSentinelError) << "Init sets no last-error code";
    if (!c.succeeds) {
        EXPECT_EQ(device, nullptr);
        return;
    }
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Priority256, c.priority);
    EXPECT_EQ(device->RxSize, 2048u);
    // The port must be filed under index 1 while the device lives, and Deinit must remove it
    // again.
    EXPECT_EQ(adapter.FindPort(1), device->Port) << "filed in the adapter's port table";
    EXPECT_EQ(device->Port->OwningAdapter(), &adapter);
    EXPECT_EQ(Deinit(device), 1);
    EXPECT_EQ(adapter.FindPort(1), nullptr) << "deleting the port takes it out of the table";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitTest,
    ::testing::Values(InitCase{"Normal", true, true, false, false, false, true, 77},
                      InitCase{"NoPriority", true, false, false, false, false, true, 104},
                      InitCase{"NoIndex", false, true, false, false, false, false, 0},
                      InitCase{"NullAdapter", true, true, true, false, false, false, 0},
                      InitCase{"NoPortObject", true, true, false, true, false, false, 0},
                      InitCase{"PortInitFails", true, true, false, false, true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Every allocation and handle creation of Init, made to fail in turn, leaves nothing behind.
TEST_F(PortKeysTest, InitReleasesEverythingWhateverStepFails) {
    // For each kind, fail the nth such operation for n = 1, 2, ... until Init first succeeds; that
    // must happen within 199 tries, or the final check fails.
    for (sim::FailKind kind :
         {sim::FailKind::Allocation, sim::FailKind::Handle, sim::FailKind::Registry}) {
        bool succeeded = false;
        for (uint64_t n = 1; n < 200 && !succeeded; ++n) {
            {
                FakeAdapter adapter;
                sim::FailNth(kind, n);
                PortDevice* device = Init(kActiveKey, &adapter);
                sim::DisarmAllFailures();
                if (device != nullptr) {
                    succeeded = true;
                    EXPECT_EQ(Deinit(device), 1);
                }
            }
            // liveHandlesBefore and liveBlocksBefore are the fixture's counts from before the
            // test, so any handle or block left by a failed or finished Init shows up here.
            EXPECT_EQ(sim::LiveHandles().size(), liveHandlesBefore)
                << "kind " << static_cast<int>(kind) << " failure " << n;
            EXPECT_EQ(sim::LiveAllocations().blocks, liveBlocksBefore)
                << "kind " << static_cast<int>(kind) << " failure " << n;
        }
        EXPECT_TRUE(succeeded);
    }
}

// ---------------------------------------------------------------------------------------------
// Opens and access.

struct AccessCase {
    const char* name;
    uint32_t first;
    uint32_t second;
    bool secondSucceeds;
    uint32_t error;  // when it fails
    // OpenCount after both opens: owner and monitor handles count, bus-namespace handles do not.
    uint32_t openCount;
};

class OpenAccessTest : public PortTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(OpenAccessTest, AppliesTheAccessRules) {
    const AccessCase& c = GetParam();
    OpenHandle* first = Open(device, c.first, 0);
    ASSERT_NE(first, nullptr);
    plat::SetLastErrorCode(kSentinelError);
    OpenHandle* second = Open(device, c.second, 0);
    if (c.secondSucceeds) {
        ASSERT_NE(second, nullptr);
    } else {
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(plat::LastErrorCode(), c.error);
    }
    EXPECT_EQ(device->OpenCount, c.openCount);
    // The number of non-bus handles among the two; the hardware object is opened once if there is
    // any. TwoMonitors: 1 + 1 = 2, one Open call; BusAlone: 0, none.
    const uint32_t counted = (c.first & plat::kAccessBusNamespace ? 0 : 1) +
                             (second != nullptr && !(c.second & plat::kAccessBusNamespace));
    EXPECT_EQ(port->openCalls.load(), counted > 0 ? 1u : 0u) << "only the first open opens";
    if (second != nullptr) CloseHandle(second);
    CloseHandle(first);
    EXPECT_EQ(device->OpenCount, 0u);
    EXPECT_EQ(device->AccessOwner, nullptr);
}

constexpr uint32_t R = plat::kAccessRead;
constexpr uint32_t W = plat::kAccessWrite;
constexpr uint32_t Bus = plat::kAccessBusNamespace;

// Read or write access makes an owner, and a second owner is refused with the row's error; access
// 0 opens a monitor beside anything. A bus-namespace open never conflicts with an owner and never
// adds to OpenCount.
INSTANTIATE_TEST_SUITE_P(Cases, OpenAccessTest,
                         ::testing::Values(AccessCase{"SecondReader", R, R, false, 12, 1},
                                           AccessCase{"SecondWriter", R, W, false, 12, 1},
                                           AccessCase{"SecondOwner", W, R | W, false, 12, 1},
                                           AccessCase{"MonitorBesideOwner", R | W, 0, true, 0, 2},
                                           AccessCase{"OwnerBesideMonitor", 0, R, true, 0, 2},
                                           AccessCase{"TwoMonitors", 0, 0, true, 0, 2},
                                           AccessCase{"BusBesideOwner", R | W, Bus | R | W, true, 0,
                                                      1},
                                           AccessCase{"OwnerBesideBus", Bus, R | W, true, 0, 1},
                                           AccessCase{"BusAlone", Bus | R, Bus, true, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The extra bits 0x30000000 and read/write are dropped, leaving Access equal to Bus alone; the
// share mode 7 is kept as given.
TEST_F(PortTest, BusNamespaceOpenClearsTheTopBitsAndNeverOwns) {
    OpenHandle* bus = Open(device, Bus | R | W | 0x30000000u, 7);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->Access, Bus);
    EXPECT_EQ(bus->ShareMode, 7u);
    EXPECT_EQ(device->AccessOwner, nullptr);
    EXPECT_EQ(device->OpenCount, 0u);
    EXPECT_EQ(port->openCalls.load(), 0u) << "the hardware stays closed";
    EXPECT_EQ(PreClose(bus), 1);
    EXPECT_EQ(Close(bus), 1);
}

// OpenOwner(0) opens a monitor, which does not inherit ownership at close, so a later writer can
// own. The hardware is opened once and closed only after the last handle goes.
TEST_F(PortTest, OwnershipPassesOnAtClose) {
    OpenHandle* owner = OpenOwner(R);
    OpenHandle* monitor = OpenOwner(0);
    EXPECT_EQ(device->AccessOwner, owner);
    CloseHandle(owner);
    EXPECT_EQ(device->AccessOwner, nullptr);
    EXPECT_EQ(port->closeCalls.load(), 0u) << "the monitor keeps the port open";
    OpenHandle* next = OpenOwner(W);
    EXPECT_EQ(device->AccessOwner, next);
    CloseHandle(next);
    CloseHandle(monitor);
    EXPECT_EQ(port->closeCalls.load(), 1u);
    EXPECT_EQ(port->openCalls.load(), 1u);
}

// With the hardware Open failing, the handle is unlinked and the counts are restored, and a later
// open still succeeds.
TEST_F(PortTest, HardwareOpenFailureUndoesTheHandle) {
    port->failOpen = true;
    plat::SetLastErrorCode(0);
    EXPECT_EQ(Open(device, R | W, 0), nullptr);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorOpenFailed);
    EXPECT_EQ(device->OpenCount, 0u);
    EXPECT_EQ(device->AccessOwner, nullptr);
    EXPECT_EQ(device->OpenList.next, &device->OpenList) << "the handle is unlinked";
    port->failOpen = false;
    OpenHandle* h = OpenOwner();
    CloseHandle(h);
}

TEST_F(PortTest, HandleAllocationFailureSetsNoErrorOfItsOwn) {
    // Whatever a failing allocation itself leaves as the last error, Open adds nothing.
    plat::SetLastErrorCode(kSentinelError);
    // The first armed failure is spent on a direct allocation, to learn the last-error value the
    // allocator itself leaves.
    sim::FailNth(sim::FailKind::Allocation, 1);
    EXPECT_EQ(plat::MemAlloc(plat::kMemZeroInit, 16), nullptr);
    const uint32_t allocatorError = plat::LastErrorCode();

    plat::SetLastErrorCode(kSentinelError);
    sim::FailNth(sim::FailKind::Allocation, 1);
    // Now the first allocation Open makes fails; Open returns null and the last error must still
    // be the allocator's own.
    EXPECT_EQ(Open(device, R, 0), nullptr);
    sim::DisarmAllFailures();
    EXPECT_EQ(plat::LastErrorCode(), allocatorError);
    EXPECT_EQ(device->AccessOwner, nullptr);
    OpenHandle* h = OpenOwner(R);
    CloseHandle(h);
}

// ---------------------------------------------------------------------------------------------
// Defaults and what survives a close.

TEST_F(PortTest, FirstOpenDefaultsAndInitTimeouts) {
    // The record a first open installs, and the timeouts set when the device was created, with
    // both write timeouts at zero.
    OpenHandle* h = OpenOwner();
    const plat::Dcb dcb = GetDcb(h);
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.flags, 0x1011u);
    EXPECT_EQ(dcb.XonLim, 512);
    EXPECT_EQ(dcb.XoffLim, 128);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, plat::kNoParity);
    EXPECT_EQ(dcb.StopBits, plat::kOneStopBit);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.ErrorChar, 0x0D);
    EXPECT_EQ(dcb.EofChar, 0x0D);
    EXPECT_EQ(dcb.EvtChar, 0x0D);
    plat::CommTimeouts t{};
    uint32_t actual = 0;
    // actual must report the 20 bytes of the timeouts record.
    ASSERT_EQ(Ioctl(h, plat::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof(t), &actual), 1);
    EXPECT_EQ(actual, 20u);
    EXPECT_EQ(t.ReadIntervalTimeout, 250u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
    CloseHandle(h);
}

// All the record's fields go back to the first-open defaults, except reserved bit 20, which is
// kept. The timeouts set to 1 to 5 survive the close, and the XOFF state left by SET_XOFF is
// cleared.
TEST_F(PortTest, TimeoutsPersistAndTheRecordIsResetAtTheNextFirstOpen) {
    OpenHandle* h = OpenOwner();
    constexpr uint32_t kReservedBit = 1u << 20;
    EditDcb(h, [&](plat::Dcb& d) {
        d.BaudRate = 19200;
        d.ByteSize = 7;
        d.Parity = plat::kEvenParity;
        d.XonChar = 0x21;
        d.XoffChar = 0x22;
        d.XoffLim = 300;
        d.flags = plat::WithDtrControl(d.flags, plat::kDtrControlDisable) | plat::kDcbOutX |
                  plat::kDcbAbortOnError | kReservedBit;
    });
    SetTimeouts(h, 1, 2, 3, 4, 5);
    ASSERT_EQ(Ioctl(h, plat::IOCTL_SERIAL_SET_XOFF), 1);
    EXPECT_TRUE(HasFlags(device, TransmitHeld | XoffSent));
    CloseHandle(h);

    h = OpenOwner();
    const plat::Dcb dcb = GetDcb(h);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, plat::kNoParity);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.XoffLim, 128);
    EXPECT_EQ(dcb.flags, 0x1011u | kReservedBit) << "reserved bits survive, defined ones reset";
    // LoadTimeouts reads the device's copy directly, showing the values set before the close.
    const plat::CommTimeouts t = LoadTimeouts(device);
    EXPECT_EQ(t.ReadIntervalTimeout, 1u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 5u);
    EXPECT_FALSE(HasFlags(device, TransmitHeld | XoffSent)) << "cleared by the first open";
    EXPECT_FALSE(HasFlags(device, SoftwareFlow)) << "the default record has no XON/XOFF";
    CloseHandle(h);
}

// Whatever the previous user left, a port opened afresh does what the record it reports says:
// the stream layer and the hardware object hold the same record, nothing holds the
// transmitter, flow characters and NUL bytes are data, and DTR and RTS are up.
TEST_F(PortTest, AFreshOpenFollowsTheRecordItReports) {
    OpenHandle* h = OpenOwner();
    EditDcb(h, [](plat::Dcb& d) {
        d.flags |= plat::kDcbOutX | plat::kDcbInX | plat::kDcbOutxCtsFlow | plat::kDcbOutxDsrFlow |
                   plat::kDcbDsrSensitivity | plat::kDcbNull | plat::kDcbErrorChar;
        d.flags = plat::WithRtsControl(plat::WithDtrControl(d.flags, plat::kDtrControlDisable),
                                       plat::kRtsControlDisable);
        d.ErrorChar = '?';
        d.EvtChar = 'A';
    });
    ASSERT_EQ(Ioctl(h, plat::IOCTL_SERIAL_SET_XOFF), 1);
    ASSERT_FALSE(port->Dtr());
    ASSERT_FALSE(port->Rts());
    CloseHandle(h);

    h = OpenOwner();
    const plat::Dcb reported = GetDcb(h);
    ASSERT_EQ(reported.flags, 0x1011u);
    // AppliedDcb is the record the hardware object was last given; it must equal the reported one
    // byte for byte, not keep the previous user's flags.
    const plat::Dcb applied = port->AppliedDcb();
    EXPECT_EQ(std::memcmp(&applied, &reported, sizeof(applied)), 0)
        << "the hardware object keeps the previous flags " << std::hex << applied.flags;
    EXPECT_FALSE(
        HasFlags(device, SoftwareFlow | TransmitHeld | XoffSent | DtrFlowOff | RtsFlowOff));
    EXPECT_TRUE(port->Dtr()) << "DTR_CONTROL_ENABLE";
    EXPECT_TRUE(port->Rts()) << "RTS_CONTROL_ENABLE";
    // XOFF, NUL and XON bytes on the wire: with software flow and fNull off they must reach the
    // ring as data and hold nothing.
    port->InjectReceive(std::vector<uint8_t>{0x13, 0x00, 0x11});
    // ReceiveIdle waits until the interrupt pass that delivered the bytes has finished, so the
    // read sees all three.
    ASSERT_TRUE(WaitUntil([&] { return port->ReceiveIdle(); }));
    EXPECT_EQ(ReadNow(h, 3), (std::vector<uint8_t>{0x13, 0x00, 0x11}));
    EXPECT_FALSE(HasFlags(device, TransmitHeld));
    const plat::SerialDevStatus status = CommStatus(h);
    EXPECT_EQ(status.ComStat.flags, 0u);
    CloseHandle(h);
}

// Bytes left in the ring at the last close are discarded by the next first open.
TEST_F(PortTest, FirstOpenEmptiesTheRing) {
    OpenHandle* h = OpenOwner();
    Receive(Pattern(100));
    EXPECT_EQ(RingCount(), 100u);
    CloseHandle(h);
    h = OpenOwner();
    EXPECT_EQ(RingCount(), 0u);
    EXPECT_TRUE(ReadNow(h, 10).empty());
    CloseHandle(h);
}

// ---------------------------------------------------------------------------------------------
// Null records and the calls that take no lock.

TEST_F(PortTest, NullRecordsAreRefused) {
    // Close, Deinit and PreDeinit refuse null with kErrorInvalidHandle; PreClose refuses it but
    // leaves the last error as it was, and the power calls just return.
    plat::SetLastErrorCode(0);
    EXPECT_EQ(Close(nullptr), 0);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidHandle);
    plat::SetLastErrorCode(0);
    EXPECT_EQ(Deinit(nullptr), 0);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidHandle);
    plat::SetLastErrorCode(0);
    EXPECT_EQ(PreDeinit(nullptr), 0);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidHandle);
    plat::SetLastErrorCode(kSentinelError);
    EXPECT_EQ(PreClose(nullptr), 0);
    EXPECT_EQ(plat::LastErrorCode(), kSentinelError);
    PowerUp(nullptr);
    PowerDown(nullptr);
}

// Seek returns 0xFFFFFFFF for any distance, method or handle, null included, and never writes the
// last error; ReturnMinusOne gives the same value.
TEST_F(PortTest, SeekAlwaysFailsAndSetsNoError) {
    OpenHandle* h = OpenOwner();
    const struct {
        OpenHandle* handle;
        int32_t distance;
        uint32_t method;
    } cases[] = {{h, 0, 0}, {h, 100, 1}, {h, -5, 2}, {nullptr, 0, 0}};
    for (const auto& c : cases) {
        plat::SetLastErrorCode(kSentinelError);
        EXPECT_EQ(Seek(c.handle, c.distance, c.method), 0xFFFFFFFFu);
        EXPECT_EQ(plat::LastErrorCode(), kSentinelError);
    }
    EXPECT_EQ(ReturnMinusOne(), 0xFFFFFFFFu);
    CloseHandle(h);
}

// PowerDown reaches SaveHardwareState and PowerUp reaches RestoreHardwareState, once each.
TEST_F(PortTest, PowerDownAndUpReachTheHardwareObject) {
    OpenHandle* h = OpenOwner();
    PowerDown(device);
    EXPECT_EQ(port->saveCalls.load(), 1u);
    PowerUp(device);
    EXPECT_EQ(port->restoreCalls.load(), 1u);
    CloseHandle(h);
}

// ---------------------------------------------------------------------------------------------
// PreClose, PreDeinit and Deinit.

TEST_F(PortTest, PreCloseOfABusHandleDoesNothing) {
    // PreClose of a bus handle sets no abort flags and leaves the owner's wait mask alone.
    OpenHandle* owner = OpenOwner();
    OpenHandle* bus = Open(device, Bus, 0);
    ASSERT_NE(bus, nullptr);
    SetWaitMask(owner, plat::EV_RXCHAR);
    EXPECT_EQ(PreClose(bus), 1);
    EXPECT_FALSE(HasFlags(device, ReadAbort | WriteAbort));
    EXPECT_EQ(owner->EventMask, plat::EV_RXCHAR);
    EXPECT_EQ(Close(bus), 1);
    CloseHandle(owner);
}

// PreClose of a monitor clears only its own wait mask; the owner's reads and writes are not
// aborted.
TEST_F(PortTest, PreCloseOfAMonitorLeavesReadsAndWritesAlone) {
    OpenHandle* owner = OpenOwner();
    OpenHandle* monitor = OpenOwner(0);
    SetWaitMask(monitor, plat::EV_RXCHAR);
    EXPECT_EQ(PreClose(monitor), 1);
    EXPECT_EQ(monitor->EventMask, 0u);
    EXPECT_FALSE(HasFlags(device, ReadAbort | WriteAbort));
    EXPECT_EQ(Close(monitor), 1);
    CloseHandle(owner);
}

TEST_F(PortTest, DeinitReleasesBusHandlesOfAClosedPort) {
    // Two bus handles on a device never opened for data: OpenCount stays 0, yet PreDeinit and
    // Deinit must still succeed and release both handles.
    ASSERT_NE(Open(device, Bus, 0), nullptr);
    ASSERT_NE(Open(device, Bus | R, 0), nullptr);
    EXPECT_EQ(device->OpenCount, 0u);
    EXPECT_EQ(PreDeinit(device), 1);
    EXPECT_EQ(Deinit(device), 1);
    device = nullptr;  // the handle check in TearDown proves both events were closed
}

TEST_F(PortTest, DeinitClosesOpenHandlesAndThePort) {
    OpenHandle* owner = OpenOwner();
    OpenHandle* monitor = OpenOwner(0);
    ASSERT_NE(Open(device, Bus, 0), nullptr);
    SetWaitMask(monitor, plat::EV_CTS);
    SetTimeouts(owner, 0, 0, 0);

    // Starting values that differ from the expected results, so each thread must overwrite them
    // for the checks below to pass.
    uint32_t readResult = 0;
    plat::Bool waitResult = 7;
    uint32_t seen = 9;
    std::thread reader([&] {
        uint8_t buf[16];
        readResult = Read(owner, buf, sizeof(buf));
    });
    std::thread waiter([&] {
        uint32_t actual = 0;
        waitResult = Ioctl(monitor, plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &seen, 4, &actual);
    });
    // Gives the read and the wait time to block before PreDeinit aborts them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PreDeinit(device), 1);
    reader.join();
    waiter.join();
    // The aborted read returns 0 bytes, and the aborted wait succeeds with no events reported.
    EXPECT_EQ(readResult, 0u);
    EXPECT_EQ(waitResult, 1);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(Deinit(device), 1);
    device = nullptr;
}

// The interrupt path keeps running until the hardware object is gone: the ring, the events
// and the locks it uses must outlive it.
TEST_F(PortTest, DeinitWhileAnInterruptIsInFlight) {
    // 150 ms in ServiceInterrupt holds the interrupt between finding received data and reporting
    // it; inService at 1 means the thread is in that window when teardown starts.
    OpenOwner();
    port->serviceDelayMs = 150;
    port->InjectReceive(Pattern(40));
    ASSERT_TRUE(WaitUntil([&] { return port->inService.load() == 1; }));
    // The interrupt thread has identified received data; the device goes away meanwhile.
    // Its ring, events and locks must outlive the hardware object, which finishes the
    // interrupt before it is gone.
    const uint64_t lateCalls = FakePort::callsAfterStreamTeardown.load();
    EXPECT_EQ(PreDeinit(device), 1);
    EXPECT_EQ(Deinit(device), 1);
    device = nullptr;
    // An unchanged count shows no ReceiveData ran after the stream layer closed its receive event.
    EXPECT_EQ(FakePort::callsAfterStreamTeardown.load(), lateCalls);
}

TEST_F(PortTest, AHandleWithoutItsEventFailsCommWaitsAtOnce) {
    OpenHandle* owner = OpenOwner();
    // The next handle creation is the new handle's CommEvent.
    sim::FailNth(sim::FailKind::Handle, 1);
    OpenHandle* monitor = Open(device, 0, 0);
    sim::DisarmAllFailures();
    ASSERT_NE(monitor, nullptr) << "the handle is still returned";
    // Open still returns the handle, with CommEvent left 0.
    EXPECT_EQ(monitor->CommEvent, 0u);
    SetWaitMask(monitor, plat::EV_RXCHAR);
    uint32_t seen = 5;
    uint32_t actual = 0;
    plat::SetLastErrorCode(0);
    const auto start = Clock::now();
    // With no event to wait on, WAIT_ON_MASK fails at once with kErrorInvalidHandle, still writing
    // 0 to seen and reporting 4 bytes.
    EXPECT_EQ(Ioctl(monitor, plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &seen, 4, &actual), 0);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidHandle);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(actual, 4u);
    // Event delivery to it is harmless, and the rest of its requests work.
    Receive(Pattern(3));
    uint32_t status = 0;
    EXPECT_EQ(Ioctl(monitor, plat::IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, 4, &actual),
              1);
    // RefusedCloseCount counts closes of handles the simulator does not know; it must not move, so
    // closing this handle never tries to close its missing event.
    const uint64_t refusedBefore = sim::RefusedCloseCount();
    CloseHandle(monitor);
    EXPECT_EQ(sim::RefusedCloseCount(), refusedBefore) << "no close of a handle that never was";
    CloseHandle(owner);
}

}  // namespace
}  // namespace zel::test
