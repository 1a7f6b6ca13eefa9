// A machine as its .reg text describes it (the keys machine.h lists), read and checked in one
// place before anything is built: cards, their ports and wires, the pace of the lines, the lag
// limit, and the port values only a tool reads (zelsim's "Frame", "Endpoint", "Serve"). A
// fault is reported where it was written: "machine.reg:12: Card1: Port2 has an unknown "Wire"".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hw/card.h"
#include "sim/hw/wire.h"
#include "sim/registry/registry.h"

namespace sim {

struct PortDescription {
    uint32_t number = 0;  // 1 .. the card's port count
    WireKind wire = WireKind::None;
    std::string peerCard;  // null-modem: the far end (filled in on both ends)
    uint32_t peerPort = 0;
    bool expose = false;
    // Values a tool reads, as written.
    std::optional<std::string> frame;
    std::optional<std::string> endpoint;
    std::optional<std::string> serve;
};

struct CardDescription {
    std::string name;  // the key name below Machine\Cards
    std::u16string templateName;
    uint32_t slot = 0;
    // Identity, clock, EEPROM and interrupt line (0: the builder assigns one); the builder
    // places the window.
    CardConfig config;
    std::optional<uint32_t> sysIntr;
    std::vector<PortDescription> ports;  // every port of the card, in order
};

struct MachineDescription {
    std::vector<CardDescription> cards;  // in slot order
    uint32_t lineTimePercent = 100;
    uint32_t lagLimitMs = 20;
};

// Where the values of a .reg text were written, for messages that point at them.
class SourceLines {
  public:
    SourceLines() = default;  // no text: messages carry no place
    SourceLines(std::string_view source, std::vector<reg::Op> ops);

    // "source:line: " of the value the text last set, else of the key it last created, else
    // of `outer` (the card key around a port's), else "source: "; "" without a text.
    std::string At(std::u16string_view key, std::u16string_view value = {},
                   std::u16string_view outer = {}) const;
    const std::string& Source() const { return source_; }

  private:
    uint32_t LineOf(std::u16string_view key, std::u16string_view value) const;

    std::string source_;
    std::vector<reg::Op> ops_;
    bool known_ = false;
};

// The keys below Machine\Cards and Machine's own values, as the registry holds them now.
// False with *error ("<place>Card1: ...") for a value of the wrong type or out of range, two
// cards in one slot, a port the card does not have, an unknown wire or a cable whose ends do
// not agree.
bool DescribeMachine(const SourceLines& lines, MachineDescription* machine, std::string* error);

// Writes the keys that describe the machine into the registry: each card's "Template",
// "Slot", "VendorID", "DeviceID" and "SubSystemID", the other card values where they differ
// from their defaults, the port keys of ports with a wire or a tool's value, and Machine's
// values. DescribeMachine then reads the same machine back.
void WriteMachineKeys(const MachineDescription& machine);

// Describing a machine in code rather than in .reg text.
class MachineBuilder {
  public:
    // A card of a template in a slot, vendor 0x7A11; its ports (SubSystemID 0x0A40: 2,
    // 0x0A41: 4, 0x0A42: 8) without wires.
    MachineBuilder& Card(const std::string& name, std::u16string_view templateName, uint32_t slot,
                         uint16_t subsystemId, uint16_t deviceId = 0x154);
    // A plug or an external wire on a port of a card added before.
    MachineBuilder& Wire(const std::string& card, uint32_t port, WireKind wire);
    // A null-modem cable between two ports of cards added before.
    MachineBuilder& NullModem(const std::string& card, uint32_t port, const std::string& peer,
                              uint32_t peerPort);
    MachineBuilder& LagLimitMs(uint32_t ms);
    MachineBuilder& LineTimePercent(uint32_t percent);

    const MachineDescription& Description() const { return machine_; }
    // The port of a card added before (a test's own values: "Expose", "Frame"...).
    PortDescription& Port(const std::string& card, uint32_t port);

  private:
    MachineDescription machine_;
};

// "Port<n>" (any letter case) -> n, or 0 for any other key name.
uint32_t PortNumberOf(std::u16string_view name);
// Registry paths of a card's key and of a port's key.
std::u16string CardKeyPath(std::string_view card);
std::u16string PortKeyPath(std::string_view card, uint32_t port);

}  // namespace sim
