// The simulated bus: mappings, faults, I/O space, counters, buffer access, bus-access handles
// and device power.
#include "platform/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "sim/bus/sim_bus.h"
#include "sim/kernel/sim_kernel.h"
#include "sim/registry/registry.h"

namespace {

using plat::VirtAddr;

// A device window of plain bytes that records power requests.
class MemoryTarget : public sim::BusTarget {
  public:
    // The window starts zero-filled. at() throws std::out_of_range for any offset at or past
    // length rather than reading outside the vector.
    explicit MemoryTarget(uint32_t length) : bytes_(length, 0) {}
    std::string Name() const override { return "memory"; }
    // The lock serialises direct calls from the test with bus accesses made by the reader threads
    // in the concurrency tests.
    uint8_t Read8(uint32_t offset) override {
        std::lock_guard lock(mutex_);
        return bytes_.at(offset);
    }
    void Write8(uint32_t offset, uint8_t value) override {
        std::lock_guard lock(mutex_);
        bytes_.at(offset) = value;
    }
    // Records every request in arrival order and always reports success. The power tests compare
    // this list, including the offset the bus derived from the device's MemBase.
    bool SetPower(uint32_t offset, uint32_t state) override {
        std::lock_guard lock(mutex_);
        power_.push_back({offset, state});
        return true;
    }
    // Returns a copy taken under the lock, so callers can compare it while other threads keep
    // recording.
    std::vector<std::pair<uint32_t, uint32_t>> PowerRequests() {
        std::lock_guard lock(mutex_);
        return power_;
    }
    // Counts destructions across all instances, so a test can tell when the last reference to a
    // detached target went away.
    ~MemoryTarget() override { destroyed++; }
    static inline std::atomic<int> destroyed{0};

  private:
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::vector<std::pair<uint32_t, uint32_t>> power_;
};

// A data window: every read at any offset pops the next queued byte, every write appends.
class FifoTarget : public sim::BusTarget {
  public:
    std::string Name() const override { return "fifo"; }
    // The offset is ignored, so reads at one mapped address drain the queue in order. The test
    // queues a byte for every read it issues.
    uint8_t Read8(uint32_t) override {
        uint8_t b = in.front();
        in.pop_front();
        return b;
    }
    void Write8(uint32_t, uint8_t value) override { out.push_back(value); }
    std::deque<uint8_t> in;
    std::vector<uint8_t> out;
};

// Bus address where SetUp attaches the shared MemoryTarget. Expected target offsets in the tests
// are relative to it.
constexpr uint64_t kBusBase = 0xE0000000;
// Size of that target's window, so its valid offsets run from 0 to 0x1FFF.
constexpr uint32_t kWindow = 0x2000;

// Carries the access function and address through RunGuarded's single void* argument. The lambda
// passed there has no captures, so it cannot hold them itself.
struct FaultProbe {
    void (*access)(VirtAddr);
    VirtAddr address;
};

// Runs one access inside the fault guard; true when it faulted.
bool Faults(void (*access)(VirtAddr), VirtAddr address) {
    FaultProbe probe{access, address};
    // A result of 0 from RunGuarded is taken as a fault. The probe lives on this frame for the
    // whole guarded call.
    return plat::RunGuarded(
               [](void* p) {
                   auto* f = static_cast<FaultProbe*>(p);
                   f->access(f->address);
               },
               &probe) == 0;
}

// Each helper performs one access form at one address so a table of cases can run it through
// Faults. The multi-unit forms touch two units, which matters for the access counts.
void ReadByte(VirtAddr a) {
    (void)plat::ReadRegisterByte(a);
}
void WriteByte(VirtAddr a) {
    plat::WriteRegisterByte(a, 1);
}
void ReadBytes(VirtAddr a) {
    uint8_t b[2];
    plat::ReadRegisterBytes(a, b, 2);
}
void ReadWords(VirtAddr a) {
    uint32_t w[2];
    plat::ReadRegisterWords(a, w, 2);
}
void WriteBytes(VirtAddr a) {
    const uint8_t b[2] = {1, 2};
    plat::WriteRegisterBytes(a, b, 2);
}
void WriteWords(VirtAddr a) {
    const uint32_t w[2] = {1, 2};
    plat::WriteRegisterWords(a, w, 2);
}
void ReadPort(VirtAddr a) {
    (void)plat::ReadPortByte(a);
}
void WritePort(VirtAddr a) {
    plat::WritePortByte(a, 1);
}

// Maps a bus range in memory space through a handle; 0 when refused.
VirtAddr MapAt(plat::Handle bus, uint64_t address, uint32_t length) {
    // Starts as memory space, and the call may rewrite it. Any space other than memory, such as
    // I/O, makes this return 0 even when the call itself succeeded.
    uint32_t space = plat::kAddressSpaceMemory;
    VirtAddr va = 0;
    if (!plat::BusTranslateAndMap(bus, plat::kInterfaceTypePci, 0, address, length, &space, &va) ||
        space != plat::kAddressSpaceMemory) {
        return 0;
    }
    return va;
}

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears every registry value, so keys written by an earlier test cannot decide whether
        // BusOpen succeeds here.
        sim::reg::ClearAll();
        target_ = std::make_shared<MemoryTarget>(kWindow);
        sim::BusAttach(kBusBase, kWindow, target_);
        // The active key names the device key. MemBase sits 0x400 into the window, which is why
        // power requests are expected at target offset 0x400 (MemBase minus kBusBase).
        sim::reg::SetString(u"Drivers\\Active\\90", u"Key", u"Drivers\\BusTest\\Device");
        sim::reg::SetDword(u"Drivers\\BusTest\\Device", u"MemBase",
                           static_cast<uint32_t>(kBusBase + 0x400));
        bus_ = plat::BusOpen(u"Drivers\\Active\\90");
        ASSERT_NE(bus_, 0u);
        // Sampled after BusOpen, so tests and TearDown compare mapping counts against the state
        // before any test mapping exists.
        baseMappings_ = sim::LiveMappingCount();
    }
    void TearDown() override {
        // Unmaps whatever the test left mapped before detaching, so the final count can return to
        // the baseline.
        for (VirtAddr a : mapped_) plat::BusUnmap(a, 0);
        plat::BusClose(bus_);
        sim::BusDetach(kBusBase);
        EXPECT_EQ(sim::LiveMappingCount(), baseMappings_);
        // Disarms injected failures so one armed by a test cannot fire in a later test.
        sim::DisarmAllFailures();
    }
    // Maps [kBusBase + offset, + length) and remembers it for TearDown.
    VirtAddr Map(uint32_t offset, uint32_t length) {
        VirtAddr va = MapAt(bus_, kBusBase + offset, length);
        EXPECT_NE(va, 0u);
        // Only successful mappings are remembered, so TearDown never passes 0 to BusUnmap.
        if (va) mapped_.push_back(va);
        return va;
    }
    void Unmap(VirtAddr va) {
        plat::BusUnmap(va, 0);
        // Forgets the address so TearDown does not unmap it a second time.
        std::erase(mapped_, va);
    }

    std::shared_ptr<MemoryTarget> target_;
    plat::Handle bus_ = 0;
    size_t baseMappings_ = 0;
    std::vector<VirtAddr> mapped_;
};

TEST_F(BusTest, MappingReachesTheTargetAtTheOffsetAndUnmappingMakesItFault) {
    VirtAddr va = Map(0x410, 15);
    ASSERT_NE(va, 0u);
    EXPECT_GE(va, sim::kBusVirtualBase);
    EXPECT_EQ(va & 0xFFF, 0x410u);  // page-aligned plus the offset
    EXPECT_EQ(sim::LiveMappingCount(), baseMappings_ + 1);

    // Byte 3 of a mapping that starts at offset 0x410 is target offset 0x413.
    plat::WriteRegisterByte(va + 3, 0x5A);
    EXPECT_EQ(target_->Read8(0x413), 0x5A);
    // Written directly to the target, bypassing the bus, so the read below proves the mapping
    // decodes offset 0x41C.
    target_->Write8(0x41C, 0xA5);
    // Beyond the mapped length but inside the mapped page (a register stride of 4).
    EXPECT_EQ(plat::ReadRegisterByte(va + 0xC), 0xA5);

    Unmap(va);
    EXPECT_EQ(sim::LiveMappingCount(), baseMappings_);
    // After unmapping, the same virtual address must fault inside the guard instead of reaching
    // the target.
    EXPECT_TRUE(Faults(ReadByte, va + 3));
    char where[16];
    // Formats the address as 0x plus eight uppercase hex digits. That is ten characters plus the
    // terminator, which fits in 16. The fault report is expected to contain this text.
    std::snprintf(where, sizeof where, "0x%08X", va + 3);
    EXPECT_NE(sim::LastCaughtFault().find(where), std::string::npos) << sim::LastCaughtFault();
    // The faulted read left the target's byte unchanged.
    EXPECT_EQ(target_->Read8(0x413), 0x5A);
}

TEST_F(BusTest, LiveMappingsNeverShareAnAddressAndAreSeparatedByAnUnmappedPage) {
    std::set<VirtAddr> pages;
    for (int i = 0; i < 20; ++i) {
        // Offset 0x100 plus 0x1000 bytes ends at 0x1100, so each mapping covers its first page and
        // the next one.
        VirtAddr va = Map(0x100, 0x1000);  // spans two pages
        ASSERT_NE(va, 0u);
        // Set insertion fails on any reuse, so all 40 pages of the 20 live mappings must be
        // distinct.
        EXPECT_TRUE(pages.insert(va & ~0xFFFu).second);
        EXPECT_TRUE(pages.insert((va & ~0xFFFu) + 0x1000).second);
        // The page after the mapping does not decode.
        EXPECT_TRUE(Faults(ReadByte, (va & ~0xFFFu) + 0x2000));
    }
    // Unmapping one leaves the others working.
    VirtAddr gone = mapped_[5];
    Unmap(gone);
    EXPECT_TRUE(Faults(ReadByte, gone));
    target_->Write8(0x100, 7);
    // Every remaining mapping points at target offset 0x100, so each one reads back the 7 just
    // written directly.
    for (VirtAddr va : mapped_) EXPECT_EQ(plat::ReadRegisterByte(va), 7);
}

TEST_F(BusTest, MappingFailsWhenNoTargetCoversTheWholeRange) {
    struct Case {
        const char* what;
        plat::Handle bus;
        uint32_t interfaceType;
        uint64_t address;
        uint32_t length;
    } cases[] = {
        {"outside every target", bus_, plat::kInterfaceTypePci, 0xD0000000, 16},
        {"running off the end", bus_, plat::kInterfaceTypePci, kBusBase + kWindow - 8, 16},
        {"length 0", bus_, plat::kInterfaceTypePci, kBusBase, 0},
        {"no bus handle", 0, plat::kInterfaceTypePci, kBusBase, 16},
        {"not PCI", bus_, 1, kBusBase, 16},
    };
    // Each case breaks one condition: an address no target covers, or 16 bytes starting 8 before
    // the window end so the last 8 pass kBusBase + 0x2000. The others are a zero length, a null
    // handle, or an interface type other than PCI.
    for (const Case& c : cases) {
        uint32_t space = 0;
        VirtAddr va = 0;
        EXPECT_EQ(
            plat::BusTranslateAndMap(c.bus, c.interfaceType, 0, c.address, c.length, &space, &va),
            0)
            << c.what;
    }
    // No refused case may leave a mapping behind.
    EXPECT_EQ(sim::LiveMappingCount(), baseMappings_);
}

TEST_F(BusTest, EveryAccessFormFaultsOnAnUnmappedAddressInsideTheGuard) {
    VirtAddr va = Map(0, 16);
    // The page after a one-page mapping is kept unmapped, so this address is expected to fault.
    VirtAddr nowhere = (va & ~0xFFFu) + 0x1000;  // the guard page
    struct Case {
        const char* what;
        void (*access)(VirtAddr);
    } cases[] = {{"byte read", ReadByte},     {"byte write", WriteByte},
                 {"bytes read", ReadBytes},   {"words read", ReadWords},
                 {"bytes write", WriteBytes}, {"words write", WriteWords}};
    // Counters restart here, so only the accesses in the loop below are counted.
    sim::ResetCounters(target_.get());
    for (const Case& c : cases) {
        EXPECT_TRUE(Faults(c.access, nowhere)) << c.what;
        // Address 0 and an address near the top of the 32-bit range are checked alongside the
        // guard page.
        EXPECT_TRUE(Faults(c.access, 0)) << c.what;
        EXPECT_TRUE(Faults(c.access, 0xFFFFFFF0u)) << c.what;
        EXPECT_FALSE(Faults(c.access, va)) << c.what;
    }
    // Faulting accesses reached no target and were not counted.
    EXPECT_EQ(sim::CountersOf(target_.get()).accesses(), 1u + 1 + 2 + 2 + 2 + 2);
}

TEST_F(BusTest, DetachingATargetMakesItsMappingsFault) {
    auto other = std::make_shared<MemoryTarget>(0x100);
    sim::BusAttach(0xE1000000, 0x100, other);
    VirtAddr va = MapAt(bus_, 0xE1000000, 0x100);
    ASSERT_NE(va, 0u);
    plat::WriteRegisterByte(va, 3);
    // Detaching while the mapping is still live turns later accesses through it into faults.
    sim::BusDetach(0xE1000000);
    EXPECT_TRUE(Faults(ReadByte, va));
    // The stale mapping is still removed, so TearDown's baseline count holds.
    plat::BusUnmap(va, 0);
    // The byte written before detaching stayed in the target.
    EXPECT_EQ(other->Read8(0), 3);
}

TEST_F(BusTest, IoSpaceIsReportedAndReachedByPortNumber) {
    auto ports = std::make_shared<MemoryTarget>(8);
    // Attached in I/O space, so the range is reached by port number rather than by a mapped
    // address.
    sim::BusAttach(0x3F8, 8, ports, /*ioSpace=*/true);
    uint32_t space = plat::kAddressSpaceMemory;
    VirtAddr va = 0;
    // The call succeeds but rewrites the space to I/O and returns the port number itself as the
    // address, creating no mapping.
    EXPECT_EQ(plat::BusTranslateAndMap(bus_, plat::kInterfaceTypePci, 0, 0x3F8, 8, &space, &va), 1);
    EXPECT_EQ(space, plat::kAddressSpaceIo);
    EXPECT_EQ(va, 0x3F8u);
    EXPECT_EQ(sim::LiveMappingCount(), baseMappings_);  // no mapping for I/O space

    space = plat::kAddressSpaceMemory;
    // Static translation also reports I/O space for a port inside the window.
    EXPECT_EQ(plat::BusStaticTranslate(plat::kInterfaceTypePci, 0, 0x3FD, 1, &space, &va), 1);
    EXPECT_EQ(space, plat::kAddressSpaceIo);

    // Port 0x3FB is offset 3 of the window that starts at port 0x3F8.
    plat::WritePortByte(0x3FB, 0x83);
    EXPECT_EQ(ports->Read8(3), 0x83);
    ports->Write8(5, 0x60);
    // Port 0x3FD is offset 5, read back after it was written directly.
    EXPECT_EQ(plat::ReadPortByte(0x3FD), 0x60);
    // Port accesses are counted against the target just like memory accesses.
    EXPECT_EQ(sim::CountersOf(ports.get()).accesses(), 2u);
    // 0x2F8 lies below the window, and 0x400 is 0x3F8 + 8, one past its end, so both fault.
    EXPECT_TRUE(Faults(ReadPort, 0x2F8));
    EXPECT_TRUE(Faults(WritePort, 0x400));
    sim::BusDetach(0x3F8);
    // After detaching, even the window's first port faults.
    EXPECT_TRUE(Faults(ReadPort, 0x3F8));
}

TEST_F(BusTest, StaticTranslationsAreSharedPerPageAndNeverUnmapped) {
    uint32_t space = 0;
    VirtAddr a = 0;
    VirtAddr b = 0;
    ASSERT_EQ(plat::BusStaticTranslate(plat::kInterfaceTypePci, 0, kBusBase + 0x80, 1, &space, &a),
              1);
    EXPECT_EQ(space, plat::kAddressSpaceMemory);
    ASSERT_EQ(plat::BusStaticTranslate(plat::kInterfaceTypePci, 0, kBusBase + 0x93, 1, &space, &b),
              1);
    // 0x93 − 0x80 = 0x13, so both results lie in one shared translated page at the same distance
    // as the bus addresses. No counted mapping is created.
    EXPECT_EQ(b - a, 0x13u);
    EXPECT_EQ(sim::LiveMappingCount(), baseMappings_);
    target_->Write8(0x80, 0x42);
    EXPECT_EQ(plat::ReadRegisterByte(a), 0x42);

    // BusUnmap on a static translation is refused and counted, and the translation keeps working
    // afterwards.
    uint64_t refused = sim::RefusedUnmapCount();
    plat::BusUnmap(a, 0);
    EXPECT_EQ(sim::RefusedUnmapCount(), refused + 1);
    EXPECT_EQ(plat::ReadRegisterByte(a), 0x42);
    // An address no target covers cannot be statically translated.
    EXPECT_EQ(plat::BusStaticTranslate(plat::kInterfaceTypePci, 0, 0xD0000000, 1, &space, &a), 0);
}

TEST_F(BusTest, UnmapRefusesWhatIsNotAMappingStartOrHasAnotherLength) {
    VirtAddr va = Map(0x20, 64);
    uint64_t refused = sim::RefusedUnmapCount();
    // Three refusals: an address one past a mapping start, the right start with length 32 instead
    // of the mapped 64, and an address that was never mapped.
    plat::BusUnmap(va + 1, 0);
    plat::BusUnmap(va, 32);
    plat::BusUnmap(0x12345678, 0);
    EXPECT_EQ(sim::RefusedUnmapCount(), refused + 3);
    // None of the refused calls removed the mapping.
    EXPECT_FALSE(Faults(ReadByte, va));
    plat::BusUnmap(va, 64);  // the mapped length unmaps as 0 does
    // Dropped from mapped_ by hand because this unmap bypassed the Unmap helper.
    std::erase(mapped_, va);
    EXPECT_TRUE(Faults(ReadByte, va));
}

TEST_F(BusTest, CountersCountEachByteAndEachWordOnceForTheTargetReached) {
    auto other = std::make_shared<MemoryTarget>(0x100);
    // A second target shows that counts go only to the target an access actually reached.
    sim::BusAttach(0xE1000000, 0x100, other);
    VirtAddr va = Map(0, 0x100);
    sim::ResetCounters(target_.get());
    uint8_t bytes[5] = {};
    uint32_t words[3] = {};
    (void)plat::ReadRegisterByte(va);
    plat::WriteRegisterByte(va, 1);
    plat::ReadRegisterBytes(va, bytes, 5);
    plat::WriteRegisterBytes(va, bytes, 5);
    plat::ReadRegisterWords(va, words, 3);
    plat::WriteRegisterWords(va, words, 3);
    // A zero-count word write adds nothing to any counter.
    plat::WriteRegisterWords(va, words, 0);
    sim::BusCounters c = sim::CountersOf(target_.get());
    // Byte reads are 1 single plus 5 from the buffer, 6 in all, and byte writes likewise. Each of
    // the 3 words counts once, not as four bytes, giving 6 + 6 + 3 + 3 = 18.
    EXPECT_EQ(c.byteReads, 6u);
    EXPECT_EQ(c.byteWrites, 6u);
    EXPECT_EQ(c.wordReads, 3u);
    EXPECT_EQ(c.wordWrites, 3u);
    EXPECT_EQ(c.accesses(), 18u);
    EXPECT_EQ(sim::CountersOf(other.get()).accesses(), 0u);
    sim::ResetCounters(target_.get());
    EXPECT_EQ(sim::CountersOf(target_.get()).accesses(), 0u);
    // Detached here because TearDown only detaches kBusBase.
    sim::BusDetach(0xE1000000);
}

TEST(BusBuffers, WordsCarryFourFifoBytesFirstByteLowestInMemoryAtOneAddress) {
    auto fifo = std::make_shared<FifoTarget>();
    sim::BusAttach(0xE2000000, 0x100, fifo);
    // This test builds its own active key, device key and bus handle instead of using the fixture.
    // The device key is created with no values.
    sim::reg::SetString(u"Drivers\\Active\\91", u"Key", u"Drivers\\BusTest\\Fifo");
    sim::reg::CreateKey(u"Drivers\\BusTest\\Fifo");
    plat::Handle bus = plat::BusOpen(u"Drivers\\Active\\91");
    ASSERT_NE(bus, 0u);
    // The mapping starts 0x40 into the FIFO window. The offset has no effect because FifoTarget
    // ignores it.
    VirtAddr va = MapAt(bus, 0xE2000040, 64);
    ASSERT_NE(va, 0u);

    // Queues exactly 11 bytes: 8 for the two words and 3 for the byte read.
    for (uint8_t i = 1; i <= 11; ++i) fifo->in.push_back(i);
    uint32_t words[2];
    uint8_t tail[3];
    plat::ReadRegisterWords(va, words, 2);
    plat::ReadRegisterBytes(va, tail, 3);
    uint8_t asBytes[8];
    // Copying the words out as bytes shows memory order, so the first byte popped must be the
    // lowest in memory whatever the host byte order.
    std::memcpy(asBytes, words, sizeof asBytes);
    EXPECT_EQ(std::vector<uint8_t>(asBytes, asBytes + 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 3), (std::vector<uint8_t>{9, 10, 11}));

    const uint8_t send[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    uint32_t sendWords[2];
    std::memcpy(sendWords, send, sizeof send);
    // Words go out as their bytes in memory order, so the FIFO receives 0x10 to 0x17, followed by
    // the two bytes written after them.
    plat::WriteRegisterWords(va, sendWords, 2);
    plat::WriteRegisterBytes(va, send, 2);
    EXPECT_EQ(fifo->out,
              (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x10, 0x11}));

    plat::BusUnmap(va, 0);
    plat::BusClose(bus);
    sim::BusDetach(0xE2000000);
}

// ---------------------------------------------------------------------------------------------
// Bus-access handles and device power.

bool HandleDescribed(const std::string& prefix) {
    // Matches any live handle whose description starts with prefix; rfind from position 0 only
    // checks the start.
    for (const auto& h : sim::LiveHandles()) {
        if (h.description.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

TEST_F(BusTest, BusHandleIsAKernelObjectUntilClosed) {
    // SetUp's handle is listed under the active key path it was opened from.
    EXPECT_TRUE(HandleDescribed("bus handle Drivers\\Active\\90"));
    plat::Handle second = plat::BusOpen(u"Drivers\\Active\\90");
    ASSERT_NE(second, 0u);
    // Opening the same key again yields a distinct handle. Closing that one leaves the first still
    // valid.
    EXPECT_NE(second, bus_);
    plat::BusClose(second);
    EXPECT_EQ(sim::HandleLookup(second), nullptr);
    EXPECT_NE(sim::HandleLookup(bus_), nullptr);
}

TEST_F(BusTest, BusOpenFailsWithoutADeviceKeyOrAHandle) {
    // Refused in order: a null path, then a missing active key, then an active key naming a
    // missing device key, then a failure injected into the first handle creation.
    EXPECT_EQ(plat::BusOpen(nullptr), 0u);
    EXPECT_EQ(plat::BusOpen(u"Drivers\\Active\\NoSuchKey"), 0u);
    sim::reg::SetString(u"Drivers\\Active\\92", u"Key", u"Drivers\\BusTest\\Missing");
    EXPECT_EQ(plat::BusOpen(u"Drivers\\Active\\92"), 0u);
    sim::FailNth(sim::FailKind::Handle, 1);
    EXPECT_EQ(plat::BusOpen(u"Drivers\\Active\\90"), 0u);
}

TEST_F(BusTest, DevicePowerReachesTheTargetAtTheDevicesOffset) {
    // Both requests land at target offset 0x400, MemBase minus kBusBase, with the states 3 and 0
    // listed below.
    EXPECT_EQ(plat::BusSetDevicePower(bus_, plat::D3, nullptr), 1);
    EXPECT_EQ(plat::BusSetDevicePower(bus_, plat::D0, nullptr), 1);
    // State 5 and a null handle are both refused without reaching the target, so only two requests
    // are recorded.
    EXPECT_EQ(plat::BusSetDevicePower(bus_, 5, nullptr), 0);
    EXPECT_EQ(plat::BusSetDevicePower(0, plat::D0, nullptr), 0);
    EXPECT_EQ(target_->PowerRequests(),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x400, 3}, {0x400, 0}}));
}

TEST_F(BusTest, MemBaseMayBeBinaryAndWithoutItPowerFails) {
    const uint8_t binary[8] = {0x00, 0x08, 0x00, 0xE0, 0x10, 0x00, 0x00, 0x00};
    sim::reg::SetString(u"Drivers\\Active\\93", u"Key", u"Drivers\\BusTest\\Binary");
    // MemBase stored as binary data instead of a DWORD is accepted. The expectation below names
    // where its request lands.
    sim::reg::SetBinary(u"Drivers\\BusTest\\Binary", u"MemBase", binary);
    sim::reg::SetString(u"Drivers\\Active\\94", u"Key", u"Drivers\\BusTest\\NoWindow");
    // This device key holds a value, but it has no MemBase.
    sim::reg::SetDword(u"Drivers\\BusTest\\NoWindow", u"Other", 1);

    plat::Handle binaryBus = plat::BusOpen(u"Drivers\\Active\\93");
    plat::Handle noWindow = plat::BusOpen(u"Drivers\\Active\\94");
    ASSERT_NE(binaryBus, 0u);
    // BusOpen succeeds without MemBase; only the power call that needs it fails.
    ASSERT_NE(noWindow, 0u);
    EXPECT_EQ(plat::BusSetDevicePower(binaryBus, plat::D4, nullptr), 1);
    EXPECT_EQ(plat::BusSetDevicePower(noWindow, plat::D4, nullptr), 0);
    // Only the device with the binary MemBase reached the target.
    EXPECT_EQ(target_->PowerRequests(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x800, 4}}));
    plat::BusClose(binaryBus);
    plat::BusClose(noWindow);
}

// ---------------------------------------------------------------------------------------------
// Concurrency: readers never see a freed entry or target.

TEST_F(BusTest, AccessesStayCorrectWhileOtherMappingsAndTargetsChange) {
    // The reader thread reads this byte continuously. Its value never changes, so any other result
    // is counted as wrong.
    VirtAddr va = Map(0x200, 4);
    target_->Write8(0x200, 0x77);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wrong{0};
    std::thread reader([&] {
        while (!stop) {
            if (plat::ReadRegisterByte(va) != 0x77) ++wrong;
        }
    });
    // Each round attaches a separate target at 0xE3000000, then maps it, writes through it, unmaps
    // it and detaches it. This changes the bus's tables while the reader uses them.
    for (int i = 0; i < 200; ++i) {
        auto other = std::make_shared<MemoryTarget>(0x100);
        sim::BusAttach(0xE3000000, 0x100, other);
        VirtAddr o = MapAt(bus_, 0xE3000000, 16);
        ASSERT_NE(o, 0u);
        plat::WriteRegisterByte(o, 1);
        plat::BusUnmap(o, 0);
        sim::BusDetach(0xE3000000);
    }
    // The reader is stopped and joined before the check, so every read it made is counted.
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
}

TEST_F(BusTest, ADetachedTargetLivesUntilNoAccessIsInsideIt) {
    // Read before the victim is created, so the check can demand exactly one more destruction.
    int destroyedBefore = MemoryTarget::destroyed;
    auto victim = std::make_shared<MemoryTarget>(0x100);
    sim::BusAttach(0xE4000000, 0x100, victim);
    VirtAddr va = MapAt(bus_, 0xE4000000, 16);
    ASSERT_NE(va, 0u);
    victim.reset();  // the bus holds the only reference now
    std::atomic<bool> faulted{false};
    std::thread reader([&] {
        // Spins on guarded reads until the detach makes one of them fault.
        while (!Faults(ReadByte, va)) {
        }
        faulted = true;
    });
    // Gives the reader time to be reading through the mapping when the detach happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim::BusDetach(0xE4000000);
    // Checked right after BusDetach returns: the test expects the last reference to be dropped by
    // then.
    EXPECT_EQ(MemoryTarget::destroyed, destroyedBefore + 1);
    reader.join();
    EXPECT_TRUE(faulted);
    // The stale mapping is still removed, so TearDown's baseline count holds.
    plat::BusUnmap(va, 0);
}

}  // namespace
