// Reading and checking a machine's description (see machine_description.h).
#include "sim/devmgr/machine_description.h"

#include <algorithm>
#include <cstdlib>

#include "sim/hw/line_clock.h"
#include "sim/kernel/wstr_util.h"

namespace sim {
namespace {

// Holds the machine-wide values "LineTimePercent" and "LagLimitMs".
constexpr char16_t kMachineKey[] = u"Machine";
constexpr char16_t kCardsKey[] = u"Machine\\Cards";
// "LagLimitMs" above this is rejected; the header gives 10000 as its upper bound.
constexpr uint32_t kMaxLagLimitMs = 10000;
// A UART clock must give at least 9600 baud (divisor 1 at 16 clocks a bit); 16550-type parts
// are not made for more than about 100 MHz.
constexpr uint32_t kMinClockRate = 16 * 9600;
// With kMinClockRate this gives the accepted "ClockRate" range, 153600 to 100000000 Hz; the
// default 14745600 falls inside it.
constexpr uint32_t kMaxClockRate = 100'000'000;
// At most a thousand times the real character time: even the longest character (12 bits,
// divisor 0xFFFF, the slowest clock) then stays far within machine time's 64-bit picoseconds.
constexpr uint32_t kMaxLineTimePercent = 100'000;

std::u16string U(std::string_view text) {
    return reg::FromUtf8(text);
}
std::string Utf8(std::u16string_view text) {
    return reg::ToUtf8(text);
}

// The values of the machine's keys that have a type, as (name, type).
struct TypedValue {
    std::u16string_view name;
    uint32_t type;
};
// Only present values of these names are type-checked. "Eeprom" is checked on its own as binary,
// and any other value is copied on without a check.
constexpr TypedValue kCardValues[] = {
    {u"Slot", plat::kRegDword},      {u"Template", plat::kRegString},
    {u"VendorID", plat::kRegDword},  {u"SubVendorID", plat::kRegDword},
    {u"DeviceID", plat::kRegDword},  {u"SubSystemID", plat::kRegDword},
    {u"ClockRate", plat::kRegDword}, {u"Irq", plat::kRegDword},
    {u"SysIntr", plat::kRegDword},
};
// "Expose" is not listed: ReadPort checks it first so that its message can show both accepted
// forms.
constexpr TypedValue kPortValues[] = {
    {u"Wire", plat::kRegString},     {u"Peer", plat::kRegString},  {u"Frame", plat::kRegString},
    {u"Endpoint", plat::kRegString}, {u"Serve", plat::kRegString},
};
constexpr TypedValue kMachineValues[] = {
    {u"LineTimePercent", plat::kRegDword},
    {u"LagLimitMs", plat::kRegDword},
};

// Reads one key's values and says where a fault is: who ("Card1", "Machine", "Card1: Port2")
// starts each message, the place in the text comes before it.
class KeyReader {
  public:
    // `outer` is the key whose line is used when neither this key nor the value appears in the
    // text. For example, a port fault falls back to its card key's line.
    KeyReader(const SourceLines& lines, std::u16string key, std::string who, std::u16string outer,
              std::string* error)
        : lines_(lines),
          key_(std::move(key)),
          who_(std::move(who)),
          outer_(std::move(outer)),
          error_(error) {}

    const std::u16string& Key() const { return key_; }

    // False (with the message) for a fault at the value, or at the key when `value` is empty.
    bool Fault(std::u16string_view value, const std::string& what) const {
        *error_ = lines_.At(key_, value, outer_) + who_ + what;
        return false;
    }

    // A value of the wrong type would be taken as absent: say so instead.
    template <size_t N>
    bool CheckTypes(const TypedValue (&values)[N]) const {
        for (const TypedValue& t : values) {
            auto v = reg::GetValue(key_, t.name);
            // An absent value passes; only a present value of another type fails. Any type other
            // than dword gets the string wording.
            if (!v || v->type == t.type) continue;
            return Fault(t.name, ": \"" + Utf8(t.name) + "\" must be " +
                                     (t.type == plat::kRegDword ? "a dword (dword:...)"
                                                                : "a string (\"...\")"));
        }
        return true;
    }

    std::optional<uint32_t> Dword(std::u16string_view name) const {
        return reg::GetDword(key_, name);
    }
    // An absent value, or one that is not a string, reads as "".
    std::string Text(std::u16string_view name) const { return OptionalText(name).value_or(""); }
    std::optional<std::string> OptionalText(std::u16string_view name) const {
        auto v = reg::GetString(key_, name);
        return v ? std::optional<std::string>(Utf8(*v)) : std::nullopt;
    }

  private:
    const SourceLines& lines_;
    std::u16string key_;
    std::string who_;
    std::u16string outer_;
    std::string* error_;
};

std::optional<WireKind> WireKindOf(std::string_view text) {
    const std::u16string t = U(text);
    // An absent "Wire" reads as "" and so means no wire. Names compare without regard to case.
    if (t.empty() || SameIgnoringCase(t, u"none")) return WireKind::None;
    if (SameIgnoringCase(t, u"loopback")) return WireKind::Loopback;
    if (SameIgnoringCase(t, u"null-modem")) return WireKind::NullModem;
    if (SameIgnoringCase(t, u"external")) return WireKind::External;
    return std::nullopt;
}

uint32_t PortCountOf(const CardConfig& config) {
    const std::optional<CardModel> model = CardModelFor(config.subsystemId);
    // A SubSystemID with no known model counts as two ports, and the count is capped at
    // kCardMaxPorts.
    return std::min(model ? model->portCount : 2u, kCardMaxPorts);
}

// The card's own values (not yet its ports).
bool ReadCard(const SourceLines& lines, const std::u16string& name, CardDescription* card,
              std::string* error) {
    card->name = Utf8(name);
    const KeyReader r(lines, CardKeyPath(card->name), card->name, {}, error);
    if (!r.CheckTypes(kCardValues)) return false;
    // A card without "Slot" sits in slot 0.
    card->slot = r.Dword(u"Slot").value_or(0);
    card->templateName = reg::GetString(r.Key(), u"Template").value_or(u"");
    CardConfig& config = card->config;
    config.name = card->name;
    // PCI identities are 16 bits wide; only the low 16 bits of each dword are kept.
    config.vendorId = static_cast<uint16_t>(r.Dword(u"VendorID").value_or(0));
    config.subsystemVendorId = static_cast<uint16_t>(r.Dword(u"SubVendorID").value_or(0));
    // These two stay at the config's defaults when absent, unlike the vendor ids above, which fall
    // back to 0.
    if (auto v = r.Dword(u"DeviceID")) config.deviceId = uint16_t(*v);
    if (auto v = r.Dword(u"SubSystemID")) config.subsystemId = uint16_t(*v);
    if (auto v = r.Dword(u"ClockRate")) {
        if (*v < kMinClockRate || *v > kMaxClockRate) {
            return r.Fault(u"ClockRate", ": \"ClockRate\" " + std::to_string(*v) +
                                             " Hz is no UART clock (" +
                                             std::to_string(kMinClockRate) + " to " +
                                             std::to_string(kMaxClockRate) + " Hz)");
        }
        config.clockRate = *v;
    }
    if (auto v = reg::GetValue(r.Key(), u"Eeprom")) {
        if (v->type != plat::kRegBinary || v->data.size() % 2 != 0 ||
            v->data.size() > 2 * kCardEepromWords) {
            return r.Fault(u"Eeprom", ": \"Eeprom\" must be binary, at most 64 whole words");
        }
        // Value-initialised, so words past those given stay 0.
        EepromImage words{};
        for (size_t i = 0; i < v->data.size() / 2; ++i) {
            // Low byte first: the bytes 0x34, 0x12 give the word 0x1234.
            words[i] = static_cast<uint16_t>(v->data[2 * i] | v->data[2 * i + 1] << 8);
        }
        config.eeprom = words;
    }
    if (auto v = r.Dword(u"Irq")) config.irq = *v;
    // Kept optional so that an explicit 0 differs from an absent value, which MakeCards replaces
    // by an allocated one.
    card->sysIntr = r.Dword(u"SysIntr");
    return true;
}

bool ReadMachineValues(const SourceLines& lines, MachineDescription* machine, std::string* error) {
    const KeyReader r(lines, kMachineKey, "Machine", {}, error);
    if (!r.CheckTypes(kMachineValues)) return false;
    // The pace of every line: character times scaled by the percentage.
    machine->lineTimePercent = r.Dword(u"LineTimePercent").value_or(100);
    if (machine->lineTimePercent == 0 || machine->lineTimePercent > kMaxLineTimePercent) {
        return r.Fault(u"LineTimePercent",
                       ": \"LineTimePercent\" must be 1 to " + std::to_string(kMaxLineTimePercent));
    }
    // How far machine time may fall behind the wall clock to keep a device from losing what
    // its driver is about to collect (0: machine time is the wall clock).
    machine->lagLimitMs =
        r.Dword(u"LagLimitMs")
            .value_or(static_cast<uint32_t>(LineClock::kDefaultLagLimit / LineClock::kMillisecond));
    if (machine->lagLimitMs > kMaxLagLimitMs) {
        return r.Fault(u"LagLimitMs",
                       ": \"LagLimitMs\" must be at most " + std::to_string(kMaxLagLimitMs));
    }
    return true;
}

bool ReadPort(const SourceLines& lines, const std::string& card, uint32_t n, PortDescription* port,
              std::string* error) {
    const std::string who = card + ": Port" + std::to_string(n);
    const KeyReader r(lines, PortKeyPath(card, n), who, CardKeyPath(card), error);
    port->number = n;
    // Checked before CheckTypes so that a wrong "Expose" gets the message that shows both accepted
    // forms.
    if (auto v = reg::GetValue(r.Key(), u"Expose"); v && v->type != plat::kRegDword) {
        *error = lines.At(r.Key(), u"Expose", CardKeyPath(card)) + card + "\\Port" +
                 std::to_string(n) +
                 ": \"Expose\" must be a dword: \"Expose\"=dword:00000001 bridges the port, "
                 "dword:00000000 does not";
        return false;
    }
    if (!r.CheckTypes(kPortValues)) return false;
    auto kind = WireKindOf(r.Text(u"Wire"));
    if (!kind) return r.Fault(u"Wire", " has an unknown \"Wire\"");
    port->wire = *kind;
    port->expose = r.Dword(u"Expose").value_or(0) != 0;
    port->frame = r.OptionalText(u"Frame");
    port->endpoint = r.OptionalText(u"Endpoint");
    port->serve = r.OptionalText(u"Serve");
    if (port->wire == WireKind::NullModem) {
        const std::string peer = r.Text(u"Peer");
        // The text splits at its first backslash: "Card2\Port1" gives the card "Card2" and port 1.
        // A missing backslash or a bad port name gives 0 and a fault. The peer card itself is
        // checked later in MatchCables.
        const size_t slash = peer.find('\\');
        const uint32_t peerPort =
            slash == std::string::npos ? 0 : PortNumberOf(U(peer.substr(slash + 1)));
        if (peerPort == 0) return r.Fault(u"Peer", " needs a \"Peer\" like \"Card2\\\\Port1\"");
        port->peerCard = peer.substr(0, slash);
        port->peerPort = peerPort;
    }
    return true;
}

// Every port key names a port the card has, and every port is read.
bool ReadPorts(const SourceLines& lines, CardDescription* card, std::string* error) {
    const uint32_t count = PortCountOf(card->config);
    const std::u16string key = CardKeyPath(card->name);
    // Sub keys that are not port names give 0 and pass here; WriteInstanceKey later copies them.
    // On a two-port card, a "Port3" key fails.
    for (const std::u16string& sub : reg::SubKeys(key)) {
        if (PortNumberOf(sub) > count) {
            *error = lines.At(key + u"\\" + sub, {}, key) + card->name + ": the card has no " +
                     Utf8(sub);
            return false;
        }
    }
    // Every port gets a description even without a key of its own. ReadPort then finds nothing,
    // and the port reads as having no wire.
    card->ports.resize(count);
    for (uint32_t n = 1; n <= count; ++n) {
        if (!ReadPort(lines, card->name, n, &card->ports[n - 1], error)) return false;
    }
    return true;
}

PortDescription* FindPort(MachineDescription* machine, const std::string& card, uint32_t n) {
    for (CardDescription& c : machine->cards) {
        // Both the card name, compared without regard to case, and the port range must match; an
        // unknown card or a port out of range gives null.
        if (SameIgnoringCase(U(c.name), U(card)) && n >= 1 && n <= c.ports.size())
            return &c.ports[n - 1];
    }
    return nullptr;
}

// Each cable joins two ports that agree; one declared on a single end is filled in on the other.
bool MatchCables(const SourceLines& lines, MachineDescription* machine, std::string* error) {
    // Both ends of a cable go through this loop. An end filled in below becomes NullModem itself,
    // so its own turn checks that it points back, and it does.
    for (CardDescription& card : machine->cards) {
        for (PortDescription& port : card.ports) {
            if (port.wire != WireKind::NullModem) continue;
            const KeyReader r(lines, PortKeyPath(card.name, port.number),
                              card.name + ": Port" + std::to_string(port.number),
                              CardKeyPath(card.name), error);
            PortDescription* peer = FindPort(machine, port.peerCard, port.peerPort);
            // For example, Card1\Port1 naming "Card1\Port1" as its peer.
            if (peer == &port) {
                return r.Fault(u"Peer",
                               ": its \"Peer\" is the port itself; a port that receives what it "
                               "sends has \"Wire\"=\"loopback\"");
            }
            if (peer == nullptr) {
                return r.Fault(
                    {}, ": no peer " + port.peerCard + "\\Port" + std::to_string(port.peerPort));
            }
            // A peer with no wire is taken as the other end. A peer with a loopback, an external
            // wire or a cable naming a third port fails.
            if (peer->wire == WireKind::None) {
                // Declared on this end only.
                peer->wire = WireKind::NullModem;
                peer->peerCard = card.name;
                peer->peerPort = port.number;
            } else if (peer->wire != WireKind::NullModem ||
                       !SameIgnoringCase(U(peer->peerCard), U(card.name)) ||
                       peer->peerPort != port.number) {
                return r.Fault({}, ": its peer is wired elsewhere");
            }
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SourceLines::SourceLines(std::string_view source, std::vector<reg::Op> ops)
    : source_(source), ops_(std::move(ops)), known_(true) {}

// Scans from the last op so that the line reported is that of the last write, which is the one the
// registry holds. An empty value asks for the line that created the key; 0 means not found.
uint32_t SourceLines::LineOf(std::u16string_view key, std::u16string_view value) const {
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
        if (!SameIgnoringCase(it->path, key)) continue;
        if (value.empty() ? it->kind == reg::OpKind::CreateKey
                          : it->kind == reg::OpKind::SetValue && SameIgnoringCase(it->name, value))
            return it->line;
    }
    return 0;
}

// Tries the value's line, then the key's, then the outer key's, and finally the source name alone.
// A SourceLines built without a source gives "", so the message starts with the card name.
std::string SourceLines::At(std::u16string_view key, std::u16string_view value,
                            std::u16string_view outer) const {
    if (!known_) return "";
    uint32_t line = value.empty() ? 0 : LineOf(key, value);
    if (line == 0) line = LineOf(key, {});
    if (line == 0 && !outer.empty()) line = LineOf(outer, {});
    if (line == 0) return source_ + ": ";
    return source_ + ":" + std::to_string(line) + ": ";
}

uint32_t PortNumberOf(std::u16string_view name) {
    // Needs "Port", in any case, and at least one character after it: "Port" and "Portx" give 0,
    // while "port12" gives 12.
    if (name.size() < 5 || !SameIgnoringCase(name.substr(0, 4), u"Port")) return 0;
    uint32_t n = 0;
    for (char16_t c : name.substr(4)) {
        // The bound is checked before each digit, so the number stays at most 10009; longer
        // numbers give 0, as does "Port0".
        if (c < u'0' || c > u'9' || n > 1000) return 0;
        n = n * 10 + (c - u'0');
    }
    return n;
}

std::u16string CardKeyPath(std::string_view card) {
    return std::u16string(kCardsKey) + u"\\" + U(card);
}

std::u16string PortKeyPath(std::string_view card, uint32_t port) {
    return CardKeyPath(card) + u"\\Port" + U(std::to_string(port));
}

// Writes only what differs from what ReadCard assumes for an absent value (SubVendorID 0, the
// default clock, Irq 0, no SysIntr), so reading the keys back gives the same description.
void WriteMachineKeys(const MachineDescription& machine) {
    static constexpr const char16_t* kWireNames[] = {u"none", u"loopback", u"null-modem",
                                                     u"external"};
    for (const CardDescription& card : machine.cards) {
        const std::u16string key = CardKeyPath(card.name);
        const CardConfig& c = card.config;
        reg::CreateKey(key);
        reg::SetString(key, u"Template", card.templateName);
        reg::SetDword(key, u"Slot", card.slot);
        reg::SetDword(key, u"VendorID", c.vendorId);
        reg::SetDword(key, u"DeviceID", c.deviceId);
        reg::SetDword(key, u"SubSystemID", c.subsystemId);
        if (c.subsystemVendorId != 0) reg::SetDword(key, u"SubVendorID", c.subsystemVendorId);
        if (c.clockRate != kCardDefaultClock) reg::SetDword(key, u"ClockRate", c.clockRate);
        if (c.irq != 0) reg::SetDword(key, u"Irq", c.irq);
        if (card.sysIntr) reg::SetDword(key, u"SysIntr", *card.sysIntr);
        if (c.eeprom) {
            std::vector<uint8_t> bytes;
            for (uint16_t word : *c.eeprom) {
                // Low byte first, the order in which ReadCard reassembles the words.
                bytes.push_back(static_cast<uint8_t>(word));
                bytes.push_back(static_cast<uint8_t>(word >> 8));
            }
            reg::SetValue(key, u"Eeprom", plat::kRegBinary, bytes);
        }
        for (const PortDescription& port : card.ports) {
            // A port with nothing set gets no key at all. ReadPorts still creates its description,
            // reading it as having no wire.
            if (port.wire == WireKind::None && !port.expose && !port.frame && !port.endpoint &&
                !port.serve)
                continue;
            const std::u16string portKey = PortKeyPath(card.name, port.number);
            reg::CreateKey(portKey);
            if (port.wire != WireKind::None)
                reg::SetString(portKey, u"Wire", kWireNames[static_cast<size_t>(port.wire)]);
            if (port.wire == WireKind::NullModem) {
                // "Peer" is written only on the ends the description gives it; MatchCables fills
                // in the other end when it is read back.
                reg::SetString(portKey, u"Peer",
                               U(port.peerCard) + u"\\Port" + U(std::to_string(port.peerPort)));
            }
            if (port.expose) reg::SetDword(portKey, u"Expose", 1);
            if (port.frame) reg::SetString(portKey, u"Frame", U(*port.frame));
            if (port.endpoint) reg::SetString(portKey, u"Endpoint", U(*port.endpoint));
            if (port.serve) reg::SetString(portKey, u"Serve", U(*port.serve));
        }
    }
    // Written every time, so the values of a previous machine in the registry do not carry over.
    reg::SetDword(kMachineKey, u"LineTimePercent", machine.lineTimePercent);
    reg::SetDword(kMachineKey, u"LagLimitMs", machine.lagLimitMs);
}

MachineBuilder& MachineBuilder::Card(const std::string& name, std::u16string_view templateName,
                                     uint32_t slot, uint16_t subsystemId, uint16_t deviceId) {
    CardDescription card;
    card.name = name;
    card.templateName = templateName;
    card.slot = slot;
    card.config.name = name;
    // Every card made by the builder gets this same vendor id; the caller sets deviceId and
    // subsystemId.
    card.config.vendorId = 0x7A11;
    card.config.deviceId = deviceId;
    card.config.subsystemId = subsystemId;
    // Ports are sized from the model that subsystemId picks, as ReadPorts does, numbered from 1,
    // and start without a wire.
    card.ports.resize(PortCountOf(card.config));
    for (uint32_t n = 1; n <= card.ports.size(); ++n) card.ports[n - 1].number = n;
    machine_.cards.push_back(std::move(card));
    return *this;
}

PortDescription& MachineBuilder::Port(const std::string& card, uint32_t port) {
    for (CardDescription& c : machine_.cards) {
        // Matches names exactly, unlike the readers, which ignore case; an unknown card or port
        // aborts.
        if (c.name == card && port >= 1 && port <= c.ports.size()) return c.ports[port - 1];
    }
    // A description in code names only what it added: anything else is the caller's mistake.
    std::abort();
}

MachineBuilder& MachineBuilder::Wire(const std::string& card, uint32_t port, WireKind wire) {
    Port(card, port).wire = wire;
    return *this;
}

MachineBuilder& MachineBuilder::NullModem(const std::string& card, uint32_t port,
                                          const std::string& peer, uint32_t peerPort) {
    PortDescription& end = Port(card, port);
    end.wire = WireKind::NullModem;
    end.peerCard = peer;
    end.peerPort = peerPort;
    return *this;
}

MachineBuilder& MachineBuilder::LagLimitMs(uint32_t ms) {
    machine_.lagLimitMs = ms;
    return *this;
}

MachineBuilder& MachineBuilder::LineTimePercent(uint32_t percent) {
    machine_.lineTimePercent = percent;
    return *this;
}

bool DescribeMachine(const SourceLines& lines, MachineDescription* machine, std::string* error) {
    *machine = MachineDescription{};
    for (const std::u16string& name : reg::SubKeys(kCardsKey)) {
        CardDescription card;
        if (!ReadCard(lines, name, &card, error)) return false;
        machine->cards.push_back(std::move(card));
    }
    auto& cards = machine->cards;
    // A stable sort keeps cards with equal slots in the order SubKeys gave them. Such ties are
    // rejected just below.
    std::stable_sort(
        cards.begin(), cards.end(),
        [](const CardDescription& a, const CardDescription& b) { return a.slot < b.slot; });
    // After sorting, equal slots sit next to each other, so one pass finds every duplicate. The
    // message names the later card and the card that holds the slot.
    for (size_t i = 1; i < cards.size(); ++i) {
        if (cards[i].slot == cards[i - 1].slot) {
            *error = lines.At(CardKeyPath(cards[i].name)) + cards[i].name + ": slot " +
                     std::to_string(cards[i].slot) + " is taken by " + cards[i - 1].name;
            return false;
        }
    }
    if (!ReadMachineValues(lines, machine, error)) return false;
    // Ports are read after the sort, so port faults are reported in slot order. Cables are matched
    // only once every port is known.
    for (CardDescription& card : cards) {
        if (!ReadPorts(lines, &card, error)) return false;
    }
    return MatchCables(lines, machine, error);
}

}  // namespace sim
