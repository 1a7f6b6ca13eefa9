/*
 * Checks the UART register classes against a recording bus target. Each test attaches a Recorder
 * to the simulated bus, translates that bus address through the platform layer, and builds the
 * class under test on the translated base. Every register call is then compared with the exact
 * list of byte accesses the Recorder logged, so any extra, missing or reordered access fails. The
 * suite runs once per class and stride, and the stride scales every register's offset. Tests call
 * Take before the step they check, so accesses made while setting up are not counted.
 */
#include "hw/uart_registers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/uart16550.h"
#include "platform/bus.h"
#include "sim/bus/sim_bus.h"

namespace zel {
namespace {

// One byte access as the bus target saw it. Expected and logged vectors of these are compared by
// value through the defaulted equality.
struct Access {
    bool write;
    uint32_t offset;
    uint8_t value;
    bool operator==(const Access&) const = default;
};

// Prints an access so that a failed comparison reads like "write 4 = 0x5a". The offset is printed
// in decimal and the value in hex, and std::dec puts the stream back to decimal afterwards.
std::ostream& operator<<(std::ostream& out, const Access& a) {
    return out << (a.write ? "write " : "read ") << a.offset << " = 0x" << std::hex << int{a.value}
               << std::dec;
}

// Records every access; reads answer what the test stored for the offset.
class Recorder : public sim::BusTarget {
  public:
    std::string Name() const override { return "recorder"; }
    uint8_t Read8(uint32_t offset) override {
        std::lock_guard lock(mutex);
        // A read of an offset the test never answered returns 0, and it is still logged with that
        // value.
        const uint8_t value = answers.count(offset) ? answers[offset] : 0;
        log.push_back({false, offset, value});
        return value;
    }
    void Write8(uint32_t offset, uint8_t value) override {
        std::lock_guard lock(mutex);
        log.push_back({true, offset, value});
    }
    // Hands back every access since the previous Take and leaves the log empty, so each check sees
    // only the step it covers.
    std::vector<Access> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }
    // An answer stays in place until it is replaced, so every later read of that offset returns it
    // too.
    void Answer(uint32_t offset, uint8_t value) {
        std::lock_guard lock(mutex);
        answers[offset] = value;
    }

  private:
    std::mutex mutex;
    std::vector<Access> log;
    std::map<uint32_t, uint8_t> answers;
};

// Io attaches the target in port space and builds the base UartRegisters. Mapped and Fifo attach
// in memory space.
enum class Kind { Io, Mapped, Fifo };

constexpr uint64_t kMemoryBus = 0xD0000000;
constexpr uint64_t kIoBus = 0x2F8;
constexpr uint32_t kFifoWindow = 0x12345600;

struct Setup {
    const char* name;
    Kind kind;
    // Distance in bytes between consecutive register offsets. The instantiation uses 1 and 4.
    uint32_t stride;
};

class UartRegistersTest : public ::testing::TestWithParam<Setup> {
  protected:
    void SetUp() override {
        const bool io = GetParam().kind == Kind::Io;
        busAddress = io ? kIoBus : kMemoryBus;
        // The attached window is eight registers long, 8 * stride bytes, so stride 4 claims 32
        // bytes.
        sim::BusAttach(busAddress, 8 * GetParam().stride, recorder, io);
        uint32_t space = plat::kAddressSpaceMemory;
        plat::VirtAddr base = 0;
        // space goes in as memory space. The translation must report I/O space for the Io kind and
        // memory space otherwise, and only the translated base reaches the constructor.
        ASSERT_TRUE(
            plat::BusStaticTranslate(plat::kInterfaceTypePci, 0, busAddress, 1, &space, &base));
        ASSERT_EQ(space, io ? plat::kAddressSpaceIo : plat::kAddressSpaceMemory);
        // Make allocates with nothrow new, so a failed allocation gives null and the assertion
        // below catches it.
        registers.reset(Make(base));
        ASSERT_NE(registers, nullptr);
    }
    void TearDown() override {
        // The registers object is released before its bus target is detached, which is the reverse
        // of SetUp.
        registers.reset();
        sim::BusDetach(busAddress);
    }
    UartRegisters* Make(plat::VirtAddr base) {
        switch (GetParam().kind) {
            case Kind::Io:
                return new (std::nothrow) UartRegisters(base, GetParam().stride);
            case Kind::Mapped:
                return new (std::nothrow) MappedUartRegisters(base, GetParam().stride);
            case Kind::Fifo:
                return new (std::nothrow) FifoUartRegisters(base, kFifoWindow, GetParam().stride);
        }
        return nullptr;
    }
    // Register index to byte offset. For example, index 3 at stride 4 gives offset 12.
    uint32_t At(uint32_t index) const { return index * GetParam().stride; }
    Access W(uint32_t index, uint8_t value) const { return {true, At(index), value}; }
    Access R(uint32_t index, uint8_t value) const { return {false, At(index), value}; }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    uint64_t busAddress = 0;
    std::unique_ptr<UartRegisters> registers;
};

struct Operation {
    const char* name;
    uint32_t index;
    bool write;
    std::function<void(UartRegisters&)> run;
};

// Each operation must be exactly one access at its register's offset. Reads are answered with 0xA7
// and must log that value, and writes must log the 0x5A they were given.
TEST_P(UartRegistersTest, EachRegisterOperationIsOneAccessAtItsAddress) {
    const Operation operations[] = {
        {"WriteData", kRegData, true, [](UartRegisters& r) { r.WriteData(0x5A); }},
        {"ReadData", kRegData, false, [](UartRegisters& r) { r.ReadData(); }},
        {"WriteIER", kRegIer, true, [](UartRegisters& r) { r.WriteIER(0x5A); }},
        {"ReadIER", kRegIer, false, [](UartRegisters& r) { r.ReadIER(); }},
        {"WriteFCR", kRegFcr, true, [](UartRegisters& r) { r.WriteFCR(0x5A); }},
        {"ReadIIR", kRegIir, false, [](UartRegisters& r) { r.ReadIIR(); }},
        {"WriteLCR", kRegLcr, true, [](UartRegisters& r) { r.WriteLCR(0x5A); }},
        {"ReadLCR", kRegLcr, false, [](UartRegisters& r) { r.ReadLCR(); }},
        {"WriteMCR", kRegMcr, true, [](UartRegisters& r) { r.WriteMCR(0x5A); }},
        {"ReadMCR", kRegMcr, false, [](UartRegisters& r) { r.ReadMCR(); }},
        {"WriteLSR", kRegLsr, true, [](UartRegisters& r) { r.WriteLSR(0x5A); }},
        {"ReadLSR", kRegLsr, false, [](UartRegisters& r) { r.ReadLSR(); }},
        {"WriteMSR", kRegMsr, true, [](UartRegisters& r) { r.WriteMSR(0x5A); }},
        {"ReadMSR", kRegMsr, false, [](UartRegisters& r) { r.ReadMSR(); }},
        {"WriteSCR", kRegScr, true, [](UartRegisters& r) { r.WriteSCR(0x5A); }},
        {"ReadSCR", kRegScr, false, [](UartRegisters& r) { r.ReadSCR(); }},
    };
    for (const Operation& op : operations) {
        recorder->Answer(At(op.index), 0xA7);
        op.run(*registers);
        const std::vector<Access> expected = {op.write ? W(op.index, 0x5A) : R(op.index, 0xA7)};
        EXPECT_EQ(recorder->Take(), expected) << op.name;
    }
    // The value read is the register's.
    recorder->Answer(At(kRegLsr), kLsrThrEmpty | kLsrDataReady);
    EXPECT_EQ(registers->ReadLSR(), kLsrThrEmpty | kLsrDataReady);
}

// The FCR cache starts at 0 and takes the value of each WriteFCR. Reading the cache makes no bus
// access, so the second Take must be empty.
TEST_P(UartRegistersTest, FcrShadowIsReadWithoutAccess) {
    EXPECT_EQ(registers->ReadFCRCache(), 0);
    registers->WriteFCR(0xC7);
    EXPECT_EQ(recorder->Take(), (std::vector<Access>{W(kRegFcr, 0xC7)}));
    EXPECT_EQ(registers->ReadFCRCache(), 0xC7);
    EXPECT_TRUE(recorder->Take().empty());
}

struct DivisorCase {
    uint8_t lcr;  // what LCR holds before the divisor write
    uint16_t divisor;
};

// The divisor sequence reads LCR, writes it back with the latch bit set, puts the low byte at the
// data offset and the high byte at the IER offset, then writes LCR back exactly as it was read.
// For 0x0180 that is 0x80 to data and 0x01 to IER.
TEST_P(UartRegistersTest, WriteDivisorRunsTheLatchSequence) {
    for (const DivisorCase& c :
         {DivisorCase{0x03, 0x0180}, DivisorCase{0x1B, 0xFF01}, DivisorCase{0x83, 0x000C}}) {
        recorder->Answer(At(kRegLcr), c.lcr);
        EXPECT_TRUE(registers->WriteDivisor(c.divisor));
        const std::vector<Access> expected = {
            R(kRegLcr, c.lcr),
            W(kRegLcr, c.lcr | kLcrDlab),
            W(kRegData, static_cast<uint8_t>(c.divisor & 0xFF)),
            W(kRegIer, static_cast<uint8_t>(c.divisor >> 8)),
            W(kRegLcr, c.lcr),  // as read: an open latch stays open
        };
        EXPECT_EQ(recorder->Take(), expected) << "divisor " << c.divisor;
        // The shadow keeps the last divisor written, and RestoreState later uses it.
        EXPECT_EQ(registers->DivisorShadow(), c.divisor);
    }
}

TEST_P(UartRegistersTest, SaveAndRestoreInOrder) {
    registers->WriteFCR(0xC7);
    recorder->Answer(At(kRegLcr), 0x03);
    registers->WriteDivisor(0x0180);
    recorder->Answer(At(kRegIer), 0x0F);
    recorder->Answer(At(kRegLcr), 0x1B);
    recorder->Answer(At(kRegMcr), 0x0B);
    // Drops the setup accesses, including the divisor sequence, so only SaveState's accesses are
    // checked.
    recorder->Take();

    // SaveState reads only IER, LCR and MCR, in that order. FCR comes from its cache and the
    // divisor from its shadow.
    registers->SaveState();
    EXPECT_EQ(recorder->Take(),
              (std::vector<Access>{R(kRegIer, 0x0F), R(kRegLcr, 0x1B), R(kRegMcr, 0x0B)}));
    EXPECT_TRUE(registers->StateSaved());

    // Power lost: the chip reads its reset values; the restored LCR is what the divisor
    // sequence reads back, as it would be on the chip.
    recorder->Answer(At(kRegIer), 0);
    recorder->Answer(At(kRegMcr), 0);
    registers->RestoreState();
    const std::vector<Access> expected = {
        W(kRegFcr, 0xC7), W(kRegIer, 0x0F),  W(kRegLcr, 0x1B), W(kRegMcr, 0x0B), R(kRegLcr, 0x1B),
        W(kRegLcr, 0x9B), W(kRegData, 0x80), W(kRegIer, 0x01), W(kRegLcr, 0x1B),
    };
    EXPECT_EQ(recorder->Take(), expected);
    // A restore clears the saved flag, so the second RestoreState below has nothing to write.
    EXPECT_FALSE(registers->StateSaved());

    // Only one restore per save.
    registers->RestoreState();
    EXPECT_TRUE(recorder->Take().empty());
}

TEST_P(UartRegistersTest, RestoreWithoutSaveWritesNothing) {
    registers->RestoreState();
    recorder->Answer(At(kRegLcr), 0x03);
    registers->WriteDivisor(0x0060);
    // The accesses of the first restore and of the divisor write are discarded. Only the second
    // restore is checked.
    recorder->Take();
    registers->RestoreState();
    EXPECT_TRUE(recorder->Take().empty());
}

// With the divisor shadow still 0, restore writes the four registers and skips the latch sequence.
TEST_P(UartRegistersTest, RestoreBeforeAnyDivisorWriteLeavesTheLatchAlone) {
    registers->WriteFCR(0x07);
    recorder->Answer(At(kRegIer), 0x01);
    recorder->Answer(At(kRegLcr), 0x03);
    recorder->Answer(At(kRegMcr), 0x08);
    registers->SaveState();
    recorder->Take();
    registers->RestoreState();
    EXPECT_EQ(recorder->Take(), (std::vector<Access>{W(kRegFcr, 0x07), W(kRegIer, 0x01),
                                                     W(kRegLcr, 0x03), W(kRegMcr, 0x08)}));
    EXPECT_EQ(registers->DivisorShadow(), 0);
    EXPECT_FALSE(registers->StateSaved());
}

TEST_P(UartRegistersTest, PresenceFollowsTheBase) {
    EXPECT_TRUE(registers->IsPresent());
    // A zero base reports not present. The empty log shows that neither IsPresent call, nor
    // anything else since SetUp, touched the bus.
    std::unique_ptr<UartRegisters> absent(Make(0));
    EXPECT_FALSE(absent->IsPresent());
    EXPECT_TRUE(recorder->Take().empty());
}

// Each Setup's name becomes the suffix of the instantiated test names.
INSTANTIATE_TEST_SUITE_P(Classes, UartRegistersTest,
                         ::testing::Values(Setup{"IoStride1", Kind::Io, 1},
                                           Setup{"IoStride4", Kind::Io, 4},
                                           Setup{"MappedStride1", Kind::Mapped, 1},
                                           Setup{"MappedStride4", Kind::Mapped, 4},
                                           Setup{"FifoStride1", Kind::Fifo, 1},
                                           Setup{"FifoStride4", Kind::Fifo, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// These objects are built directly and are never attached to the bus. Only the address getters are
// called, and they return what the constructor was given at both strides.
TEST(UartRegisterAddresses, AreComputedFromBaseAndStride) {
    // Addresses only; nothing is accessed.
    FifoUartRegisters wide(0x1000, 0x1100, 4);
    EXPECT_EQ(wide.BaseAddress(), 0x1000u);
    EXPECT_EQ(wide.Stride(), 4u);
    EXPECT_EQ(wide.FifoWindow(), 0x1100u);
    EXPECT_EQ(wide.RegisterBase(), 0x1000u);
    FifoUartRegisters narrow(0x2000, 0x2100, 1);
    EXPECT_EQ(narrow.FifoWindow(), 0x2100u);
    EXPECT_EQ(narrow.RegisterBase(), 0x2000u);
}

}  // namespace
}  // namespace zel
