// The machine builder and PCI enumerator (see machine.h).
#include "sim/devmgr/machine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/kernel.h"
#include "platform/records.h"
#include "sim/devmgr/devmgr.h"
#include "sim/hw/uart.h"
#include "sim/irq/sim_irq.h"
#include "sim/kernel/wstr_util.h"
#include "sim/registry/registry.h"

namespace sim {
namespace {

// The template's name is appended straight to this prefix, so a card naming "ZelKap" reads
// "Drivers\BuiltIn\PCI\Template\ZelKap". StartCard checks that key exists before WriteInstanceKey
// copies it.
constexpr char16_t kTemplateKey[] = u"Drivers\\BuiltIn\\PCI\\Template\\";
constexpr char16_t kInstanceKey[] = u"Drivers\\BuiltIn\\PCI\\Instance\\";
// The card at index k of the description gets the window kWindowBase + k * kWindowSpacing. For
// example, the third card (k = 2) gets 0xE0020000. WriteInstanceKey writes the address as a 32-bit
// "MemBase".
constexpr uint64_t kWindowBase = 0xE0000000u;
constexpr uint64_t kWindowSpacing = 0x10000u;
// A card without its own "Irq" gets kFirstIrq + k, for example 12 for the third card. A card's own
// Irq is kept as given.
constexpr uint32_t kFirstIrq = 10;
// Card values that describe the machine rather than the device key.
constexpr std::u16string_view kMachineOnlyValues[] = {u"Template", u"Slot", u"ClockRate",
                                                      u"Eeprom"};

std::u16string U(std::string_view text) {
    return reg::FromUtf8(text);
}
std::string Utf8(std::u16string_view text) {
    return reg::ToUtf8(text);
}

// A backslash is added only between a non-empty first part and the second, and only if the first
// part does not already end in one. Join(u"A", u"B") and Join(u"A\\", u"B") both give "A\B", and
// Join(u"", u"B") gives "B".
std::u16string Join(std::u16string_view a, std::u16string_view b) {
    std::u16string path(a);
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    path += b;
    return path;
}

// Creates the destination first, so an empty source still leaves an empty key. Values with the
// same name are overwritten and the destination's other values stay. Sub keys are then copied
// recursively.
void CopyTree(std::u16string_view from, std::u16string_view to) {
    reg::CreateKey(to);
    for (const reg::Value& v : reg::Values(from)) reg::SetValue(to, v.name, v.type, v.data);
    for (const std::u16string& sub : reg::SubKeys(from)) CopyTree(Join(from, sub), Join(to, sub));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Machine> Machine::Boot(std::string_view regText, std::string_view sourceName,
                                       std::string* error) {
    // Parses before touching the registry, so text that fails to parse leaves the registry as it
    // was.
    reg::ParseResult parsed = reg::ParseRegText(regText, sourceName);
    if (!parsed.ok) {
        if (error != nullptr) *error = parsed.error;
        return nullptr;
    }
    // The ops are applied first and only then moved into SourceLines, which keeps them so that
    // later error messages can name the line that wrote a key or value.
    reg::ApplyOps(parsed.ops);
    return FromRegistry(error, SourceLines(sourceName, std::move(parsed.ops)));
}

std::unique_ptr<Machine> Machine::BootFile(const std::string& fileName, std::string* error) {
    // Binary mode hands the parser the file's bytes unchanged, with no newline translation.
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        if (error != nullptr) *error = fileName + ": cannot read: " + std::strerror(errno);
        return nullptr;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() counts as a read failure; reaching the end of the file is the expected way out of
    // the copy above.
    if (in.bad()) {
        if (error != nullptr) *error = fileName + ": read error";
        return nullptr;
    }
    return Boot(text, fileName, error);
}

std::unique_ptr<Machine> Machine::Boot(const MachineDescription& description, std::string* error) {
    // No SourceLines is passed here, so messages from this path carry no place in a text and start
    // with the card name.
    WriteMachineKeys(description);
    return FromRegistry(error);
}

std::unique_ptr<Machine> Machine::FromRegistry(std::string* error, const SourceLines& lines) {
    MachineDescription description;
    std::string why;
    if (!DescribeMachine(lines, &description, &why)) {
        if (error != nullptr) *error = why;
        return nullptr;
    }
    // DescribeMachine has already checked every value, port key and cable, so Build only fails on
    // what the hardware models or interrupt mapping refuse.
    return Build(description, lines, error);
}

std::unique_ptr<Machine> Machine::Build(const MachineDescription& description,
                                        const SourceLines& lines, std::string* error) {
    // The constructor is private, which is why this uses new rather than std::make_unique.
    std::unique_ptr<Machine> machine(new Machine);
    std::string why;
    // ConnectWires runs only once every card was made. On either failure the unique_ptr destroys
    // the machine, and Shutdown detaches whatever cards reached cards_. started_ is still false
    // there, so no devices are deactivated.
    if (!machine->MakeCards(description, lines, &why) || !machine->ConnectWires(lines, &why)) {
        if (error != nullptr) *error = why;
        return nullptr;  // the destructor takes down what was built
    }
    // The pace of every line, and how far machine time may fall behind the wall clock.
    for (MachineCard& card : machine->cards_) {
        for (uint32_t n = 1; n <= card.card->PortCount(); ++n) {
            // The scale is the percentage as a factor: 100 gives 1.0 and 400 gives 4.0, so each
            // character then lasts four times as long.
            card.card->UartOf(n).SetCharTimeScale(description.lineTimePercent / 100.0);
        }
    }
    // The milliseconds are widened to LineClock::Ps before the multiplication, so the product is
    // computed in the picosecond type. The limit is set on the shared clock, so each Build sets it
    // anew.
    LineClock::Shared().SetLagLimit(static_cast<LineClock::Ps>(description.lagLimitMs) *
                                    LineClock::kMillisecond);
    return machine;
}

Machine::~Machine() {
    // Shutdown returns at once after its first run, so an explicit Shutdown followed by
    // destruction does its work only once.
    Shutdown();
}

// In slot order: a bus window, an interrupt line and a system interrupt for each card.
bool Machine::MakeCards(const MachineDescription& description, const SourceLines& lines,
                        std::string* error) {
    // k follows the order of description.cards, which DescribeMachine sorts by slot, so windows
    // and default interrupt lines are handed out in slot order.
    for (size_t k = 0; k < description.cards.size(); ++k) {
        const CardDescription& d = description.cards[k];
        MachineCard card;
        card.name = d.name;
        card.slot = d.slot;
        card.templateName = d.templateName;
        card.instanceKey = kInstanceKey + U(d.name);
        card.ports = d.ports;
        CardConfig config = d.config;
        config.busAddress = kWindowBase + k * kWindowSpacing;
        // Zero means the card key gave no "Irq".
        if (config.irq == 0) config.irq = kFirstIrq + static_cast<uint32_t>(k);
        card.busAddress = config.busAddress;
        card.irq = config.irq;
        // Create can refuse a configuration; the message then points at the card key's line.
        card.card = Card::Create(config);
        if (card.card == nullptr) {
            *error = lines.At(CardKeyPath(d.name)) + card.name + ": the card model cannot be built";
            return false;
        }
        card.card->Attach();
        // A SysIntr of 0 or 0xFFFFFFFF is recorded but mapped to nothing. Shutdown skips unmapping
        // exactly these two values.
        if (d.sysIntr && (*d.sysIntr == 0 || *d.sysIntr == 0xFFFFFFFFu)) {
            card.sysIntr = *d.sysIntr;  // written as it is, mapped to nothing
        } else if (d.sysIntr) {
            // Mapping fails when the number is already bound to another line. The card is pushed
            // anyway so that the destructor detaches the card model that was already attached.
            if (!IrqMapSysIntr(*d.sysIntr, card.irq)) {
                cards_.push_back(std::move(card));
                *error = lines.At(CardKeyPath(d.name), u"SysIntr") + d.name + ": \"SysIntr\" " +
                         std::to_string(*d.sysIntr) + " is mapped to another line";
                return false;
            }
            card.sysIntr = *d.sysIntr;
        } else {
            // Without a "SysIntr" value, a fresh system interrupt is allocated for this card's
            // line.
            card.sysIntr = IrqAllocateSysIntr(card.irq);
        }
        cards_.push_back(std::move(card));
    }
    return true;
}

// Plugs, recording endpoints and cables; a cable once, under the end that comes first.
bool Machine::ConnectWires(const SourceLines& lines, std::string* error) {
    for (MachineCard& card : cards_) {
        for (MachinePort& port : card.ports) {
            Uart& uart = card.card->UartOf(port.number);
            Connection connection;
            connection.card = card.name;
            connection.port = port.number;
            switch (port.wire) {
                case WireKind::None:
                    continue;
                case WireKind::Loopback:
                    connection.wire = ConnectLoopbackPlug(uart);
                    break;
                case WireKind::External: {
                    connection.recorder = std::make_shared<RecordingEndpoint>();
                    auto external = ConnectEndpoint(uart, connection.recorder);
                    connection.external = external.get();
                    connection.wire = std::move(external);
                    break;
                }
                case WireKind::NullModem: {
                    // MatchCables gave both ends of a cable the NullModem kind. When the second
                    // end comes up, ConnectionOf finds the first end's connection through its peer
                    // and skips it, so each cable yields one Connection.
                    if (ConnectionOf(port.peerCard, port.peerPort) != nullptr) continue;
                    // MatchCables made sure the peer card and port exist, so this lookup is not
                    // null.
                    const MachineCard* peerCard = FindCard(port.peerCard);
                    connection.wire = ConnectNullModem(uart, peerCard->card->UartOf(port.peerPort));
                    break;
                }
            }
            // Every case that reaches here set a wire (None and the skipped cable end continue),
            // so null means the connect call itself failed.
            if (connection.wire == nullptr) {
                *error = lines.At(PortKeyPath(card.name, port.number), {}, CardKeyPath(card.name)) +
                         card.name + ": Port" + std::to_string(port.number) +
                         ": the wire cannot be connected";
                return false;
            }
            connections_.push_back(std::move(connection));
        }
    }
    return true;
}

// Card names compare without regard to case, so "card1" finds the connection filed under "Card1".
const Machine::Connection* Machine::ConnectionOf(std::string_view card, uint32_t port) const {
    for (const Connection& c : connections_) {
        if (SameIgnoringCase(U(c.card), U(card)) && c.port == port) return &c;
    }
    // The far end of a null-modem cable is filed under the end that declared it.
    const MachineCard* mc = FindCard(card);
    // A port with no connection of its own may be the far end of a cable filed under its peer.
    // This looks up the port's own description to find that peer.
    if (mc == nullptr || port < 1 || port > mc->ports.size()) return nullptr;
    const MachinePort& p = mc->ports[port - 1];
    if (p.wire != WireKind::NullModem) return nullptr;
    for (const Connection& c : connections_) {
        if (SameIgnoringCase(U(c.card), U(p.peerCard)) && c.port == p.peerPort) return &c;
    }
    return nullptr;
}

void Machine::WriteInstanceKey(const MachineCard& card) const {
    const std::u16string& key = card.instanceKey;
    // The old tree is removed first so that values from an earlier start or another template do
    // not linger in the instance key.
    reg::DeleteKeyTree(key);
    CopyTree(kTemplateKey + card.templateName, key);
    // Writes after the template copy win. The fixed values then replace any the template had, and
    // the card's own values below replace both, except "Irq" and "SysIntr", which are skipped so
    // the line actually wired stays.
    reg::SetDword(key, u"MemBase", static_cast<uint32_t>(card.busAddress));
    reg::SetDword(key, u"MemLen", card.card->WindowLength());
    reg::SetDword(key, u"InterfaceType", plat::kInterfaceTypePci);
    reg::SetDword(key, u"BusNumber", 0);
    reg::SetDword(key, u"DeviceNumber", card.slot);
    reg::SetDword(key, u"FunctionNumber", 0);
    reg::SetDword(key, u"Irq", card.irq);
    reg::SetDword(key, u"SysIntr", card.sysIntr);
    reg::SetString(key, u"IsrDll", u"zelisr.dll");
    reg::SetString(key, u"IsrHandler", u"IsrHandler");

    const std::u16string cardKey = CardKeyPath(card.name);
    for (const reg::Value& v : reg::Values(cardKey)) {
        bool machineOnly =
            std::any_of(std::begin(kMachineOnlyValues), std::end(kMachineOnlyValues),
                        [&](std::u16string_view name) { return SameIgnoringCase(name, v.name); });
        // The hardware's own line and system interrupt were written above.
        if (!machineOnly && !SameIgnoringCase(v.name, u"Irq") &&
            !SameIgnoringCase(v.name, u"SysIntr"))
            reg::SetValue(key, v.name, v.type, v.data);
    }
    for (const std::u16string& sub : reg::SubKeys(cardKey)) {
        // PortNumberOf gives 0 for names that are not "Port<n>", including "Port0"; only those sub
        // keys are copied, since port keys describe wiring.
        if (PortNumberOf(sub) == 0) CopyTree(Join(cardKey, sub), Join(key, sub));
    }
}

bool Machine::StartCard(MachineCard& card) {
    // problems_ is never cleared, so messages from Start and every RestartCard accumulate.
    auto problem = [&](const std::string& what) { problems_.push_back(card.name + ": " + what); };
    if (card.templateName.empty()) {
        problem("no \"Template\" value");
        return false;
    }
    if (!reg::KeyExists(kTemplateKey + card.templateName)) {
        problem("no template " + Utf8(card.templateName));
        return false;
    }
    WriteInstanceKey(card);
    // The failure count is taken before activation so that only failures recorded during this
    // card's activation are attributed to it.
    size_t before = ActivationFailures().size();
    card.device = plat::ActivateDevice(card.instanceKey.c_str(), nullptr, 0, nullptr);
    std::string own = LastActivationError();
    auto failures = ActivationFailures();
    bool ok = card.device != 0;
    // When the adapter itself failed, its own message is among the new failures. The loop below
    // skips entries equal to it in that case, so it is not reported twice.
    if (!ok) problem(own);
    // The port devices the adapter asked for.
    for (size_t i = before; i < failures.size(); ++i) {
        if (card.device != 0 || failures[i] != own) {
            problem("port device " + failures[i]);
            ok = false;
        }
    }
    // Every port must have come up as a named device.
    for (uint32_t n = 1; card.device != 0 && n <= card.card->PortCount(); ++n) {
        if (PortDeviceName(card.name, n).empty()) {
            problem("port " + std::to_string(n) + " did not come up as a named device");
            ok = false;
        }
    }
    return ok;
}

bool Machine::Start() {
    // Set before starting, so Shutdown deactivates devices even when every card failed but some
    // port devices came up.
    started_ = true;
    bool all = true;
    for (MachineCard& card : cards_) {
        // StartCard is called before the && so that a failed card does not keep later cards from
        // starting. Cards left at device 0 by an earlier failure are tried again.
        if (card.device == 0) all = StartCard(card) && all;
    }
    return all;
}

bool Machine::StopCard(std::string_view name) {
    // FindCard returns a const pointer into cards_, which this non-const method owns and may
    // change.
    auto* card = const_cast<MachineCard*>(FindCard(name));
    if (card == nullptr || card->device == 0 || shutDown_) return false;
    const plat::Handle device = card->device;
    // The handle is cleared before deactivation, so the card counts as stopped, and RestartCard
    // can take it, even when DeactivateDevice reports failure.
    card->device = 0;
    return plat::DeactivateDevice(device) != 0;
}

bool Machine::RestartCard(std::string_view name) {
    auto* card = const_cast<MachineCard*>(FindCard(name));
    // A card whose adapter failed to come up also has device 0, so RestartCard can retry it.
    if (card == nullptr || card->device != 0 || shutDown_) return false;
    started_ = true;
    return StartCard(*card);
}

void Machine::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // Devices go first, while the wires and card models they use are still in place.
    if (started_) DeactivateAll();
    // Clearing the connections destroys every wire before the cards are detached.
    connections_.clear();
    for (MachineCard& card : cards_) {
        card.device = 0;
        card.card->Detach();
        if (card.sysIntr != 0 && card.sysIntr != 0xFFFFFFFFu) IrqUnmapSysIntr(card.sysIntr);
    }
}

const MachineCard* Machine::FindCard(std::string_view name) const {
    for (const MachineCard& card : cards_) {
        if (SameIgnoringCase(U(card.name), U(name))) return &card;
    }
    return nullptr;
}

Uart* Machine::UartOf(std::string_view card, uint32_t port) const {
    const MachineCard* c = FindCard(card);
    // Ports count from 1; 0 and anything past PortCount give null.
    if (c == nullptr || port < 1 || port > c->card->PortCount()) return nullptr;
    return &c->card->UartOf(port);
}

ExternalWire* Machine::ExternalOf(std::string_view card, uint32_t port) const {
    const Connection* c = ConnectionOf(card, port);
    return c != nullptr ? c->external : nullptr;
}

RecordingEndpoint* Machine::RecorderOf(std::string_view card, uint32_t port) const {
    const Connection* c = ConnectionOf(card, port);
    return c != nullptr ? c->recorder.get() : nullptr;
}

ExternalWire* Machine::Connect(std::string_view card, uint32_t port,
                               std::shared_ptr<LineEndpoint> endpoint) {
    Uart* uart = UartOf(card, port);
    if (uart == nullptr || shutDown_) return nullptr;
    const MachineCard* c = FindCard(card);
    // c is non-null because UartOf succeeded. A port wired in the description, including the far
    // end of a cable, is refused, and so is one already joined by an earlier Connect.
    if (c->ports[port - 1].wire != WireKind::None || ConnectionOf(card, port) != nullptr)
        return nullptr;
    auto wire = ConnectEndpoint(*uart, std::move(endpoint));
    if (wire == nullptr) return nullptr;
    Connection connection;
    connection.card = c->name;
    connection.port = port;
    connection.external = wire.get();
    connection.wire = std::move(wire);
    connections_.push_back(std::move(connection));
    // The returned pointer survives later push_backs: the vector moves only the unique_ptr, not
    // the wire it owns.
    return connections_.back().external;
}

std::u16string Machine::PortDeviceName(std::string_view card, uint32_t port) const {
    const MachineCard* c = FindCard(card);
    if (c == nullptr || c->device == 0) return u"";
    // Port devices are the adapter's children whose key has "DeviceArrayIndex" equal to the port.
    // An absent index reads as 0, which matches no port.
    for (const DeviceInfo& info : ListDevices()) {
        if (info.parent == c->device &&
            reg::GetDword(info.keyPath, u"DeviceArrayIndex").value_or(0) == port)
            return info.name;
    }
    return u"";
}

}  // namespace sim
