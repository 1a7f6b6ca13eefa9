/*
 * Tests a serial EEPROM model, driven bit by bit through a small helper, and a delay timer model
 * whose time is stepped by hand. Wires turns each read, write or control command into line
 * changes: a start bit, a 2-bit opcode, a 6-bit address, then any data, all most significant bit
 * first. The EEPROM tests check the dummy bit before read data, reads that continue into the next
 * word, writes that work only after write enable, abandoned commands and a forced data line. The
 * timer tests move a manual clock to exact picosecond instants on either side of count times
 * period.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sim/hw/delay_timer.h"
#include "sim/hw/eeprom.h"
#include "tests/common/manual_clock.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// Drives the chip's lines the way a controller does: data first, then a clock pulse.
class Wires {
  public:
    explicit Wires(SerialEeprom& chip) : chip(chip) {}
    void Select() { chip.Drive(true, false, false); }
    void Deselect() { chip.Drive(false, false, false); }
    // Sets data with the clock low, raises the clock, then lowers it, all with data unchanged, so
    // the bit is stable across the whole pulse.
    void Bit(int bit) {
        chip.Drive(true, false, bit != 0);
        chip.Drive(true, true, bit != 0);
        chip.Drive(true, false, bit != 0);
    }
    // Sends only the lowest count bits, highest first: Bits(0b10, 2) sends 1 and then 0.
    void Bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
    }
    // Start bit, 2-bit opcode, 6-bit address.
    void Command(uint32_t opcode, uint32_t address) {
        Select();
        Bit(1);
        Bits(opcode, 2);
        Bits(address, 6);
    }
    // Each of the 16 pulses sends a 0 and samples DataOut after the pulse, filling the word from
    // bit 15 down.
    uint16_t ClockInWord() {
        uint16_t word = 0;
        for (int i = 15; i >= 0; --i) {
            Bit(0);
            if (chip.DataOut()) word |= static_cast<uint16_t>(1u << i);
        }
        return word;
    }
    // Deselecting ends the command; without it, more pulses would keep reading the following
    // words.
    uint16_t Read(uint32_t address) {
        Command(0b10, address);
        const uint16_t word = ClockInWord();
        Deselect();
        return word;
    }
    void Write(uint32_t address, uint16_t value) {
        Command(0b01, address);
        Bits(value, 16);
        Deselect();
    }

  private:
    SerialEeprom& chip;
};

// Once the address is in, DataOut is low before the first pulse, and staying selected carries the
// read on from address 5 to 6.
TEST(SerialEepromModel, ReadAnswersADummyZeroThenTheWordMsbFirst) {
    SerialEeprom chip;
    chip.SetWord(5, 0xA5C3);
    Wires wires(chip);
    wires.Command(0b10, 5);
    EXPECT_FALSE(chip.DataOut());  // the dummy bit
    EXPECT_EQ(wires.ClockInWord(), 0xA5C3);
    // Still selected: the next word follows.
    chip.SetWord(6, 0x0F0F);
    EXPECT_EQ(wires.ClockInWord(), 0x0F0F);
    wires.Deselect();
    EXPECT_FALSE(chip.DataOut());
    EXPECT_EQ(chip.ReadCommands(), 1u);
}

TEST(SerialEepromModel, LeadingZerosBeforeTheStartBitAreIgnored) {
    SerialEeprom chip;
    chip.SetWord(0x3F, 0x1234);
    Wires wires(chip);
    wires.Select();
    wires.Bits(0, 3);
    wires.Bit(1);
    wires.Bits(0b10, 2);
    wires.Bits(0x3F, 6);
    EXPECT_EQ(wires.ClockInWord(), 0x1234);
}

TEST(SerialEepromModel, WritesOnlyWhileEnabled) {
    SerialEeprom chip;
    Wires wires(chip);
    EXPECT_FALSE(chip.WriteEnabled());
    wires.Write(3, 0xBEEF);
    EXPECT_EQ(chip.Word(3), 0);

    // Opcode 00 takes its sub-command from the address bits: 0b110000 here enables writes, and 0
    // further down disables them.
    wires.Command(0b00, 0b110000);  // enable writes
    wires.Deselect();
    EXPECT_TRUE(chip.WriteEnabled());
    wires.Write(3, 0xBEEF);
    EXPECT_EQ(chip.Word(3), 0xBEEF);
    EXPECT_EQ(wires.Read(3), 0xBEEF);
    // Erase leaves the word at all ones, 0xFFFF.
    wires.Command(0b11, 3);  // erase
    wires.Deselect();
    EXPECT_EQ(chip.Word(3), 0xFFFF);

    wires.Command(0b00, 0);  // disable writes
    wires.Deselect();
    EXPECT_FALSE(chip.WriteEnabled());
    EXPECT_EQ(chip.WriteDisableCommands(), 1u);
    wires.Write(3, 0x1111);
    wires.Command(0b11, 4);
    wires.Deselect();
    EXPECT_EQ(chip.Word(3), 0xFFFF);
    EXPECT_EQ(chip.Word(4), 0);
}

TEST(SerialEepromModel, DeselectingAbandonsACommand) {
    SerialEeprom chip;
    chip.SetWord(2, 0xFFFF);
    Wires wires(chip);
    wires.Select();
    wires.Bit(1);
    wires.Bits(0b10, 2);
    // Three of the six address bits, so the read is never decoded.
    wires.Bits(0, 3);  // half an address
    wires.Deselect();
    // A fresh command decodes from its start bit.
    EXPECT_EQ(wires.Read(2), 0xFFFF);
}

// While forced high, every sampled bit is 1 whatever is stored; forced low, a stored 0xFFFF still
// reads as 0.
TEST(SerialEepromModel, ForcedDataOut) {
    SerialEeprom chip;
    Wires wires(chip);
    chip.ForceDataOut(true);
    EXPECT_EQ(wires.Read(0), 0xFFFF);
    chip.ForceDataOut(false);
    chip.SetWord(0, 0xFFFF);
    EXPECT_EQ(wires.Read(0), 0x0000);
}

// LineClock counts picoseconds, so one millisecond is kMs of them.
constexpr LineClock::Ps kMs = LineClock::kMillisecond;

TEST(DelayTimerModel, ExpiresAfterCountPeriods) {
    zeltest::ManualClock clock;
    DelayTimer timer(1ms);
    timer.WriteCount(20);
    const LineClock::Ps start = LineClock::Now();
    timer.WriteControl(DelayTimer::kStart);
    EXPECT_EQ(timer.ReadControl(), DelayTimer::kStart);
    // 20 counts of 1 ms: one picosecond before 20 ms the timer is not yet expired, and at exactly
    // 20 ms it is.
    clock.AdvanceTo(start + 20 * kMs - 1);
    EXPECT_EQ(timer.ReadStatus(), 0);
    clock.AdvanceTo(start + 20 * kMs);
    EXPECT_EQ(timer.ReadStatus(), DelayTimer::kExpired);
    clock.Advance(kMs);
    EXPECT_EQ(timer.ReadStatus(), DelayTimer::kExpired);  // stays expired
    timer.WriteControl(DelayTimer::kStop);
    EXPECT_EQ(timer.ReadStatus(), 0);
    EXPECT_FALSE(timer.Running());
    EXPECT_EQ(timer.Starts(), 1u);
}

TEST(DelayTimerModel, NotExpiredBeforeItsTime) {
    zeltest::ManualClock clock;
    DelayTimer timer(1s);
    timer.WriteCount(200);
    EXPECT_EQ(timer.ReadStatus(), 0);  // not started
    const LineClock::Ps start = LineClock::Now();
    timer.WriteControl(DelayTimer::kStart);
    EXPECT_EQ(timer.ReadStatus(), 0);
    EXPECT_TRUE(timer.Running());
    // 200 counts of 1 s is 200,000 ms.
    clock.AdvanceTo(start + 200'000 * kMs - 1);  // 200 s of machine time, in no time
    EXPECT_EQ(timer.ReadStatus(), 0);
    clock.AdvanceTo(start + 200'000 * kMs);
    EXPECT_EQ(timer.ReadStatus(), DelayTimer::kExpired);
}

// Runs with no manual clock, because a count of zero expires at the instant of the start.
TEST(DelayTimerModel, CountZeroExpiresAtOnce) {
    DelayTimer timer(1s);
    timer.WriteCount(0);
    timer.WriteControl(DelayTimer::kStart);
    EXPECT_EQ(timer.ReadStatus(), DelayTimer::kExpired);
}

TEST(DelayTimerModel, NeverExpiresWhenAskedTo) {
    zeltest::ManualClock clock;
    // A 0 ns period with a count of 1 would expire at once. SetNeverExpires keeps the status at 0,
    // and clearing it shows expiry on the next read.
    DelayTimer timer(0ns);
    timer.SetNeverExpires(true);
    timer.WriteCount(1);
    timer.WriteControl(DelayTimer::kStart);
    clock.Advance(2 * kMs);
    EXPECT_EQ(timer.ReadStatus(), 0);
    timer.SetNeverExpires(false);
    EXPECT_EQ(timer.ReadStatus(), DelayTimer::kExpired);
}

}  // namespace
}  // namespace sim
