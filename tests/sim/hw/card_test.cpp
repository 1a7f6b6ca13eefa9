// The card model: variants, the global registers and markers, the interrupt status and line
// fed by the UARTs, the EEPROM behind its control register, and per-port power.
#include "sim/hw/card.h"

#include <gtest/gtest.h>

#include "adapter/adapter_registers.h"
#include "platform/bus.h"
#include "sim/bus/sim_bus.h"
#include "sim/hw/uart.h"
#include "sim/hw/uart_regs.h"
#include "sim/irq/sim_irq.h"
#include "tests/common/manual_clock.h"

namespace {

using zeltest::ManualClock;
using Ps = ManualClock::Ps;
// The delay between a UART's source being serviced and the card's line falling. The tests advance
// by it to see the fall.
constexpr Ps kFall = sim::Uart::kFallDelivery;

// Each listed subsystem id fixes the port count and window length. Unlisted ids are not listed,
// but Create still builds a 2-port card with a 1024-byte window from them. After the loop, an
// explicit portCount and windowLength override the four ports and 2048 bytes of 0x0A41.
TEST(CardModel, VariantsFollowTheSubsystemId) {
    struct Case {
        uint16_t subsystemId;
        uint32_t ports, windowLength;
        bool listed;
    };
    const Case cases[] = {
        {0x0A40, 2, 1024, true},  {0x0A66, 2, 1024, true},  {0x0A41, 4, 2048, true},
        {0x0A59, 4, 2048, true},  {0x0A42, 8, 4096, true},  {0x0A5A, 8, 4096, true},
        {0x0A5C, 2, 1024, false}, {0x1234, 2, 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subsystemId);
        EXPECT_EQ(sim::CardModelFor(c.subsystemId).has_value(), c.listed);
        sim::CardConfig config;
        config.subsystemId = c.subsystemId;
        auto card = sim::Card::Create(config);
        EXPECT_EQ(card->PortCount(), c.ports);
        EXPECT_EQ(card->WindowLength(), c.windowLength);
        EXPECT_EQ(card->Config().portCount, c.ports);
    }
    sim::CardConfig config;
    config.subsystemId = 0x0A41;
    config.portCount = 2;
    config.windowLength = 1024;
    auto card = sim::Card::Create(config);
    EXPECT_EQ(card->PortCount(), 2u);
    EXPECT_EQ(card->WindowLength(), 1024u);
}

TEST(CardModel, EepromImagesCarryTheClockWhereTheDeviceIdLooks) {
    // The clock is split into 16-bit halves, low word at the given index and high word after it.
    // 0x00E11234 gives 0x1234 at 4 and 0x00E1 at 5, and word 6 stays zero.
    const sim::EepromImage low = sim::EepromWithClock(0x00E10000u | 0x1234u, 4);
    EXPECT_EQ(low[4], 0x1234);
    EXPECT_EQ(low[5], 0x00E1);
    EXPECT_EQ(low[6], 0);
    struct Case {
        uint16_t deviceId;
        uint32_t lowWord;
    };
    // The 0x015x ids put the clock at words 4 and 5, the 0x025x ids at 6 and 7. The other slot
    // stays zero.
    for (const Case& c : {Case{0x0152, 4}, Case{0x0154, 4}, Case{0x0158, 4}, Case{0x0252, 6},
                          Case{0x0254, 6}, Case{0x0258, 6}}) {
        const sim::EepromImage image = sim::EepromForDevice(c.deviceId, 0x00020010u);
        EXPECT_EQ(image[c.lowWord], 0x0010) << c.deviceId;
        EXPECT_EQ(image[c.lowWord + 1], 0x0002) << c.deviceId;
        EXPECT_EQ(image[c.lowWord == 4 ? 6 : 4], 0) << c.deviceId;
    }
    sim::CardConfig config;
    config.deviceId = 0x0258;
    config.clockRate = 1843200;
    // A card created with a device id and clock rate carries the same image that EepromForDevice
    // builds.
    EXPECT_EQ(sim::Card::Create(config)->Eeprom(), sim::EepromForDevice(0x0258, 1843200));
}

// A card on the bus at a fixed address, reached through a static translation.
class CardOnBus : public ::testing::Test {
  protected:
    // A function-local counter gives each build its own address, 64 KiB apart, and its own IRQ.
    // The first build uses 0xA0010000 and IRQ 201, so cards from earlier builds never overlap a
    // new one.
    void Build(uint16_t subsystemId) {
        static uint32_t serial = 0;
        ++serial;
        config_.subsystemId = subsystemId;
        config_.busAddress = 0xA0000000ull + serial * 0x10000ull;
        config_.irq = 200 + serial;
        card_ = sim::Card::Create(config_);
        card_->Attach();
        uint32_t space = plat::kAddressSpaceMemory;
        // Maps the card's bus window to the virtual base that every register access below adds its
        // offset to. The space must come back as memory.
        ASSERT_TRUE(plat::BusStaticTranslate(plat::kInterfaceTypePci, 0, config_.busAddress,
                                             card_->WindowLength(), &space, &base_));
        ASSERT_EQ(space, plat::kAddressSpaceMemory);
    }
    void SetUp() override { Build(0x0A41); }
    void TearDown() override {
        // Once detached, the card must leave its IRQ line low. Tests that force the line up must
        // clear it first.
        card_->Detach();
        EXPECT_FALSE(sim::IrqLevel(config_.irq));
    }
    plat::VirtAddr At(uint32_t offset) const { return base_ + offset; }
    // Ports are numbered from 1. Port p's registers start kCardPortStride * (p - 1) bytes into the
    // window.
    plat::VirtAddr UartReg(uint32_t port, uint32_t reg) const {
        return At(sim::kCardPortStride * (port - 1) + reg);
    }

    sim::CardConfig config_;
    std::shared_ptr<sim::Card> card_;
    plat::VirtAddr base_ = 0;
};

// Writes to 0x90 are appended to the marker history and counted, with 254 and 255 also counted
// apart. 0x93 keeps only its last value. Here 0x90 gets 254, 255, 254, 7, giving 4 writes, one 255
// and two 254.
TEST_F(CardOnBus, MarkersAreRecordedAndUnusedRegistersReadZero) {
    plat::WriteRegisterByte(At(0x90), 254);
    plat::WriteRegisterByte(At(0x93), 254);
    plat::WriteRegisterByte(At(0x90), 255);
    plat::WriteRegisterByte(At(0x90), 254);
    plat::WriteRegisterByte(At(0x90), 7);
    EXPECT_EQ(card_->PassMarkerHistory(), (std::vector<uint8_t>{254, 255, 254, 7}));
    EXPECT_EQ(card_->LastPassMarker(), 7);
    EXPECT_EQ(card_->LastMarker93(), 254);
    const sim::CardCounters c = card_->Counters();
    EXPECT_EQ(c.passMarkerWrites, 4u);
    EXPECT_EQ(c.passMarker255, 1u);
    EXPECT_EQ(c.passMarker254, 2u);
    EXPECT_EQ(c.marker93Writes, 1u);

    // Offsets in the block with no register ignore writes and read zero.
    for (uint32_t offset : {0x82u, 0x83u, 0x85u, 0x87u, 0x88u, 0x8Au, 0x8Du, 0x8Fu, 0x91u, 0x92u}) {
        plat::WriteRegisterByte(At(offset), 0xA5);
        EXPECT_EQ(plat::ReadRegisterByte(At(offset)), 0) << std::hex << offset;
    }
    // The same offsets in another port's window belong to that UART, not to the block.
    plat::WriteRegisterByte(At(512 + 0x90), 1);
    EXPECT_EQ(card_->LastPassMarker(), 7);
    // ResetCounters empties the marker history too.
    card_->ResetCounters();
    EXPECT_EQ(card_->Counters().passMarkerWrites, 0u);
    EXPECT_TRUE(card_->PassMarkerHistory().empty());
}

// String accesses: a UART's data window takes them as one burst, the card's own registers
// one by one (each marker recorded), and a vanished card answers each as absent.
TEST_F(CardOnBus, StringAccessesReachTheUartsFifoAndEachCardRegisterAccessCounts) {
    const plat::VirtAddr fifo = UartReg(2, sim::uart::kFifoWindowOffset);
    plat::WriteRegisterByte(UartReg(2, sim::uart::kRegFcr), sim::uart::kFcrEnable);
    const uint32_t words[2] = {0x44332211, 0x88776655};
    plat::WriteRegisterWords(fifo, words, 2);  // the line does not run: they stay queued
    // Two 32-bit words queue eight bytes in port 2's transmit FIFO. Port 1's FIFO stays empty.
    EXPECT_EQ(plat::ReadRegisterByte(UartReg(2, sim::uart::kTxLevelOffset)), 8);
    EXPECT_EQ(plat::ReadRegisterByte(UartReg(1, sim::uart::kTxLevelOffset)), 0);

    const uint8_t markers[3] = {254, 255, 7};
    plat::WriteRegisterBytes(At(0x90), markers, 3);
    EXPECT_EQ(card_->PassMarkerHistory(), (std::vector<uint8_t>{254, 255, 7}));
    uint8_t status[4] = {};
    // A four-byte string read of 0x80 counts as four status reads, one per byte.
    plat::ReadRegisterBytes(At(0x80), status, 4);
    EXPECT_EQ(card_->Counters().statusReads, 4u);

    card_->Vanish();
    uint32_t in[2] = {};
    // Once vanished, each word reads all ones and counts as one access while gone: two words, two
    // accesses.
    plat::ReadRegisterWords(fifo, in, 2);
    EXPECT_EQ(in[0], 0xFFFFFFFFu);
    EXPECT_EQ(in[1], 0xFFFFFFFFu);
    EXPECT_EQ(card_->Counters().accessesWhileGone, 2u);
}

TEST_F(CardOnBus, ForcedStatusReadsBackAndDrivesTheLine) {
    EXPECT_EQ(plat::ReadRegisterByte(At(0x80)), 0);
    EXPECT_FALSE(sim::IrqLevel(config_.irq));
    // 0x05 sets bits 0 and 2. Clearing bit 0 leaves bit 2 holding the line up, and clearing bit 2
    // drops it.
    card_->ForceStatus(0x05);
    EXPECT_EQ(plat::ReadRegisterByte(At(0x80)), 0x05);
    uint32_t word = 0;
    plat::ReadRegisterWords(At(0x80), &word, 1);
    EXPECT_EQ(word & 0xFF, 0x05u);
    EXPECT_TRUE(sim::IrqLevel(config_.irq));
    EXPECT_TRUE(card_->LineAsserted());
    plat::WriteRegisterByte(At(0x80), 0);  // read only
    EXPECT_EQ(card_->InterruptStatus(), 0x05);
    card_->ClearForcedStatus(0x01);
    EXPECT_TRUE(sim::IrqLevel(config_.irq));
    card_->ClearForcedStatus(0x04);
    EXPECT_FALSE(sim::IrqLevel(config_.irq));
    const sim::CardCounters c = card_->Counters();
    EXPECT_EQ(c.statusReads, 3u);  // two byte reads and one word read
    // The line rose once only, because the partial clear never let it fall.
    EXPECT_EQ(c.lineAssertions, 1u);

    // Off the bus the line is down whatever the status says.
    card_->ForceStatus(0x02);
    EXPECT_TRUE(sim::IrqLevel(config_.irq));
    // Detach drops the line, and Attach raises it again from the status that is still forced.
    card_->Detach();
    EXPECT_FALSE(sim::IrqLevel(config_.irq));
    card_->Attach();
    EXPECT_TRUE(sim::IrqLevel(config_.irq));
    // Cleared so that TearDown's check for a low line passes.
    card_->ClearForcedStatus(0x02);
}

TEST_F(CardOnBus, EachUartsInterruptSetsItsStatusBit) {
    ManualClock clock;
    for (uint32_t port = 1; port <= card_->PortCount(); ++port) {
        SCOPED_TRACE(port);
        // Port p owns bit p - 1 of the status register: port 3 is 0x04.
        const uint8_t bit = static_cast<uint8_t>(1u << (port - 1));
        // The transmitter is empty: enabling its interrupt raises it in the round at that
        // instant.
        plat::WriteRegisterByte(UartReg(port, sim::uart::kRegIer), sim::uart::kIerTransmitEmpty);
        clock.Advance(0);
        ASSERT_EQ(card_->InterruptStatus(), bit);
        EXPECT_EQ(plat::ReadRegisterByte(At(0x80)), bit);
        EXPECT_TRUE(sim::IrqLevel(config_.irq));
        // Reading IIR while the transmitter is the source clears it; the line drops with the
        // delivery of the fall.
        EXPECT_EQ(plat::ReadRegisterByte(UartReg(port, sim::uart::kRegIir)) & sim::uart::kIirIdMask,
                  sim::uart::kIirTransmitEmpty);
        // One tick before kFall the line is still high, and it falls exactly at kFall.
        clock.Advance(kFall - 1);
        EXPECT_TRUE(sim::IrqLevel(config_.irq));
        clock.Advance(1);
        ASSERT_EQ(card_->InterruptStatus(), 0);
        EXPECT_FALSE(sim::IrqLevel(config_.irq));
        // Disabling the interrupt leaves the next port to start from a status of zero.
        plat::WriteRegisterByte(UartReg(port, sim::uart::kRegIer), 0);
    }
}

// The status register follows the UART the moment its source is serviced, before the timing
// thread drops the line: a handler reading it then does not start a pass for nothing.
TEST_F(CardOnBus, StatusBitClearsWithTheServiceBeforeTheLineDrops) {
    ManualClock clock;
    plat::WriteRegisterByte(UartReg(2, sim::uart::kRegIer), sim::uart::kIerTransmitEmpty);
    clock.Advance(0);
    ASSERT_EQ(card_->InterruptStatus(), 0x02);
    EXPECT_EQ(plat::ReadRegisterByte(At(0x80)), 0x02);
    EXPECT_EQ(plat::ReadRegisterByte(UartReg(2, sim::uart::kRegIir)) & sim::uart::kIirIdMask,
              sim::uart::kIirTransmitEmpty);
    // Status reads zero at once, both as a byte and as a word, while the line waits kFall.
    EXPECT_EQ(plat::ReadRegisterByte(At(0x80)), 0);
    uint32_t word = 0xFFFFFFFFu;
    plat::ReadRegisterWords(At(0x80), &word, 1);
    EXPECT_EQ(word & 0xFF, 0u);
    EXPECT_TRUE(sim::IrqLevel(config_.irq)) << "the line is still up";
    clock.Advance(kFall);
    EXPECT_FALSE(sim::IrqLevel(config_.irq));
    plat::WriteRegisterByte(UartReg(2, sim::uart::kRegIer), 0);
}

TEST_F(CardOnBus, EightPortCardReportsItsLastPortInBit7) {
    ManualClock clock;
    // The four-port card from SetUp is detached here, because TearDown detaches only the card
    // built last.
    card_->Detach();
    Build(0x0A42);
    plat::WriteRegisterByte(UartReg(8, sim::uart::kRegIer), sim::uart::kIerTransmitEmpty);
    clock.Advance(0);
    // Port 8 maps to bit 7: 1 << 7 is 0x80.
    ASSERT_EQ(card_->InterruptStatus(), 0x80);
    EXPECT_TRUE(sim::IrqLevel(config_.irq));
    // Here the source goes away by clearing IER rather than by reading IIR. The status still
    // follows at once, and the line still takes kFall to drop.
    plat::WriteRegisterByte(UartReg(8, sim::uart::kRegIer), 0);
    clock.Advance(kFall);
    EXPECT_EQ(card_->InterruptStatus(), 0);
    EXPECT_FALSE(sim::IrqLevel(config_.irq));
}

TEST_F(CardOnBus, DelayTimerExpiresAfterItsCountUnlessToldNever) {
    ManualClock clock;
    constexpr Ps kMicrosecond = 1'000'000;  // the card's timer period
    // 0x86 holds the count, 50 here. Writing 7 to 0x84 starts the timer, and after 50 periods the
    // low three bits of 0x81 read 7.
    plat::WriteRegisterByte(At(0x86), 50);
    const Ps start = ManualClock::Now();
    plat::WriteRegisterByte(At(0x84), 7);
    EXPECT_EQ(plat::ReadRegisterByte(At(0x84)), 7);
    clock.AdvanceTo(start + 50 * kMicrosecond - 1);
    EXPECT_EQ(plat::ReadRegisterByte(At(0x81)) & 7, 0);
    clock.AdvanceTo(start + 50 * kMicrosecond);
    EXPECT_EQ(plat::ReadRegisterByte(At(0x81)) & 7, 7);
    // Only the earlier write of 7 counts as a start.
    plat::WriteRegisterByte(At(0x84), 5);
    EXPECT_EQ(card_->Counters().timerStarts, 1u);

    // With the timer set never to expire, 0x81 never reaches 7, even 5 ms after the start.
    card_->SetTimerNeverExpires(true);
    plat::WriteRegisterByte(At(0x84), 7);
    clock.Advance(5 * sim::LineClock::kMillisecond);
    EXPECT_NE(plat::ReadRegisterByte(At(0x81)) & 7, 7);
}

TEST_F(CardOnBus, EepromIsReadThroughTheControlRegister) {
    sim::EepromImage image{};
    // Word i holds 0x1111 * i + 7 truncated to 16 bits, so word 1 is 0x1118 and neighbouring words
    // differ.
    for (uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint16_t>(0x1111 * i + 7);
    card_->SetEeprom(image);
    zel::AdapterRegisters registers(At(0x80));
    zel::EepromReader reader(&registers);
    uint16_t words[64] = {};
    // The reader reaches the EEPROM only through the control register at 0x8E. The counter check
    // below expects more than 25 control writes per word across 64 words.
    ASSERT_TRUE(reader.ReadWords(words, 64));
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(words[i], image[i]) << i;
    // Bits 4 to 6 read back as written, bit 7 is the data-out line.
    plat::WriteRegisterByte(At(0x8E), 0x70);
    EXPECT_EQ(plat::ReadRegisterByte(At(0x8E)) & 0x7F, 0x70);
    plat::WriteRegisterByte(At(0x8E), 0);
    EXPECT_GT(card_->Counters().eepromControlWrites, 64u * 25u);

    // With the timer stuck, ReadWords reports failure.
    card_->SetTimerNeverExpires(true);
    zel::EepromReader stuck(&registers);
    EXPECT_FALSE(stuck.ReadWords(words, 1));
}

TEST_F(CardOnBus, PowerReachesOnlyThePortAtTheOffset) {
    plat::WriteRegisterByte(UartReg(1, sim::uart::kRegScr), 0x11);
    plat::WriteRegisterByte(UartReg(2, sim::uart::kRegScr), 0x22);
    // SetPower takes a window offset: 512 reaches port 2 alone. An offset that is not a port start
    // (513), one past the four-port window (2048) and a state above D4 are all refused.
    EXPECT_TRUE(card_->SetPower(512, plat::D3));
    EXPECT_EQ(card_->UartOf(2).PowerState(), 3u);
    EXPECT_EQ(card_->UartOf(1).PowerState(), 0u);
    EXPECT_TRUE(card_->SetPower(512, plat::D0));
    // Port 2's scratch value is lost in D3, while port 1 keeps its own.
    EXPECT_NE(plat::ReadRegisterByte(UartReg(2, sim::uart::kRegScr)), 0x22);  // lost in D3
    EXPECT_EQ(plat::ReadRegisterByte(UartReg(1, sim::uart::kRegScr)), 0x11);
    EXPECT_FALSE(card_->SetPower(513, plat::D3));
    EXPECT_FALSE(card_->SetPower(512 * 4, plat::D3));
    EXPECT_FALSE(card_->SetPower(0, 5));
}

}  // namespace
