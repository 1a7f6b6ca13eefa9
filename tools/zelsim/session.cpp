/*
 * Loads a simulated machine, boots it and hands its serial ports to outside programs, then builds
 * the status views from the counters they keep. Boot runs in a fixed order: it connects the wires
 * that have an "Endpoint" (pty, TCP or RFC 2217) before the machine starts, and checks the
 * COM-port options only after Start, because COM device names exist only once the cards have
 * started. It then starts servers before bridges, and last it writes the registry. Each port is
 * known by a "Card\\PortN" label that keys the raw-pointer maps the views read. Shutdown stops
 * every program-facing object before the machine and reports what the simulator left behind.
 */
#include "tools/zelsim/session.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sim/bus/sim_bus.h"
#include "sim/devmgr/devmgr.h"
#include "sim/devmgr/leftovers.h"
#include "sim/hw/card.h"
#include "sim/hw/uart.h"
#include "sim/irq/sim_irq.h"
#include "sim/kernel/sim_kernel.h"

namespace zelsim {
namespace {

namespace reg = sim::reg;

// Forms the registry-style label of a port, e.g. card "Card1", port 3 -> "Card1\\Port3"; it is
// both the wire's display label and the key of bridgeOf_, serverOf_, lineOf_ and wireLineOf_.
std::string PortKey(const std::string& card, uint32_t port) {
    return card + "\\Port" + std::to_string(port);
}

// Card names, as registry key names, in any case.
bool SameName(const std::string& a, const std::string& b) {
    // Equal sizes are checked first, so comparing a.size() characters covers both strings whole:
    // "CARD1" matches "card1", while "Card1" never matches "Card10".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "/dev/pts/7" -> "pts/7", "tcp 127.0.0.1:7004" -> "tcp:7004".
std::string Short(const std::string& where) {
    if (where.rfind("/dev/", 0) == 0) return where.substr(5);
    if (where.rfind("tcp ", 0) == 0) return "tcp:" + where.substr(where.rfind(':') + 1);
    return where;
}

std::string Duration(std::chrono::steady_clock::duration d) {
    // Truncates to whole seconds; 3725 s prints "1:02:05", and hours are not limited to two
    // digits.
    long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// What in a card's description a driver is likely to refuse, when its Init says no more.
std::string RefusalHint(const sim::MachineCard& card) {
    const std::u16string key = u"Machine\\Cards\\" + reg::FromUtf8(card.name);
    std::string hint;
    // Each missing value adds a clause, joined by "; ", so a card lacking both yields two clauses
    // in one hint.
    for (const char16_t* name : {u"DeviceID", u"SubSystemID"}) {
        if (!reg::GetDword(key, name))
            hint += std::string(hint.empty() ? "" : "; ") + "the card has no \"" +
                    reg::ToUtf8(name) + "\"";
    }
    // The subsystem ID is taken from the card's running configuration, not from the registry value
    // checked above.
    const uint16_t subsystem = card.card->Config().subsystemId;
    if (!sim::CardModelFor(subsystem)) {
        char text[64];
        std::snprintf(text, sizeof text, "subsystem ID 0x%04X is no known card model", subsystem);
        hint += std::string(hint.empty() ? "" : "; ") + text;
    }
    return hint;
}

// The device manager gives a prefix the indexes 1 to 9 only; ports beyond those are one line
// for all, naming the cards they belong to, instead of two lines for every such port.
std::vector<std::string> WithoutIndexLimit(const std::vector<std::string>& problems) {
    // First pass: for each index problem, the prefix is the text after kNoIndex and the card is
    // the text before ": port device "; ports are counted per prefix and per card.
    constexpr std::string_view kNoIndex = ": no free device index for prefix ";
    std::map<std::string, std::map<std::string, size_t>> left;  // prefix -> card -> ports
    std::set<std::string> cards;
    for (const std::string& p : problems) {
        size_t at = p.find(kNoIndex);
        if (at == std::string::npos) continue;
        const std::string card = p.substr(0, p.find(": port device "));
        ++left[p.substr(at + kNoIndex.size())][card];
        cards.insert(card);
    }
    std::vector<std::string> out;
    // Second pass keeps problems in their order but drops every index problem, and every "did not
    // come up as a named device" problem whose card (text before ": port ") also had an index
    // problem, since both describe the same port.
    for (const std::string& p : problems) {
        const size_t colon = p.find(": port ");
        const bool unnamed = p.find(kNoIndex) != std::string::npos ||
                             (p.ends_with("did not come up as a named device") &&
                              colon != std::string::npos && cards.count(p.substr(0, colon)));
        if (!unnamed) out.push_back(p);
    }
    // One line per prefix follows, in map order: e.g. prefix "COM" with Card1 missing 2 ports and
    // Card2 missing 1 gives "3 ports have no COM device: a prefix has at most 9 (COM1 to COM9);
    // without one: Card1 (2 ports), Card2 (1 port)".
    for (const auto& [prefix, byCard] : left) {
        size_t total = 0;
        std::string where;
        for (const auto& [card, n] : byCard) {
            total += n;
            where += (where.empty() ? "" : ", ") + card + " (" + std::to_string(n) +
                     (n == 1 ? " port)" : " ports)");
        }
        out.push_back(std::to_string(total) + (total == 1 ? " port has" : " ports have") + " no " +
                      prefix + " device: a prefix has at most 9 (" + prefix + "1 to " + prefix +
                      "9); without one: " + where);
    }
    return out;
}

}  // namespace

// The leftover report is discarded here; an earlier explicit Shutdown makes this call return at
// once.
Session::~Session() {
    std::string ignored;
    Shutdown(&ignored);
}

bool Session::Load(const SessionOptions& options, std::string* error) {
    // On failure loaded_ stays as it was and LoadMachine has set *error.
    auto loaded = LoadMachine(options.machineFile, error);
    if (!loaded) return false;
    loaded_ = std::move(*loaded);
    return true;
}

bool Session::Boot(const SessionOptions& options, std::string* error) {
    // Loads only when no machine is held yet, so a caller may call Load first and Boot will not
    // load twice.
    if (loaded_.machine == nullptr && !Load(options, error)) return false;
    // Links are made only for outside programs and only when a link directory was given; links
    // left from an earlier run are removed by Open and named here.
    if (options.outside && !options.linkDir.empty()) {
        if (!links_.Open(options.linkDir, error)) return false;
        linking_ = true;
        for (const std::string& path : links_.Removed())
            console_.Info("removed the stale link " + path);
    }
    registryOut_ = options.registryOut;

    // Endpoint wires are connected before the machine starts, and their --capture names are
    // checked there, so a bad wire option fails before any card runs.
    if (options.outside && !ConnectEndpoints(options, error)) return false;
    // A start that reports problems does not stop the boot: the problems are printed below and the
    // session goes on with whatever started.
    allStarted_ = loaded_.machine->Start();
    for (const std::string& problem : WithoutIndexLimit(loaded_.machine->Problems())) {
        // A problem's text starts with its card name up to the first ':'.
        const sim::MachineCard* card =
            loaded_.machine->FindCard(problem.substr(0, problem.find(':')));
        // The driver's Init says no more than that it refused.
        std::string hint =
            card != nullptr && card->device == 0 && problem.find("Init") != std::string::npos
                ? RefusalHint(*card)
                : "";
        console_.Error(problem + (hint.empty() ? "" : " (" + hint + ")"));
    }
    if (options.outside) {
        // Servers start before bridges: StartBridges skips every served port, and its closing
        // warning looks at servers_ too.
        if (!CheckPortOptions(options, error)) return false;
        StartServers(options);
        StartBridges(options);
    }
    // The registry is written last, after the cards have started; a failed write fails Boot even
    // though the machine is already running.
    return registryOut_.empty() || WriteRegistry(error);
}

bool Session::WriteRegistry(std::string* error) {
    // "-" sends the exported text to stdout instead of a file.
    if (registryOut_ != "-") {
        reg::Status written = reg::ExportRegFile(u"", registryOut_);
        if (!written.ok) *error = written.error;
        return written.ok;
    }
    reg::ExportResult exported = reg::ExportRegText(u"");
    if (!exported.ok) {
        *error = exported.error;
        return false;
    }
    // The text is written as is and flushed at once, so a reader of the pipe gets it before the
    // session's later output.
    std::fwrite(exported.text.data(), 1, exported.text.size(), stdout);
    std::fflush(stdout);
    return true;
}

const sim::MachinePort* Session::PortOfDevice(const std::string& device, std::string* card) const {
    // Null when no machine is loaded or no port's device name equals device exactly, trailing ':'
    // included.
    if (loaded_.machine == nullptr) return nullptr;
    for (const sim::MachineCard& c : loaded_.machine->Cards()) {
        for (const sim::MachinePort& p : c.ports) {
            // A port whose card did not start has an empty name and so never matches a non-empty
            // device.
            if (reg::ToUtf8(loaded_.machine->PortDeviceName(c.name, p.number)) == device) {
                if (card != nullptr) *card = c.name;
                return &p;
            }
        }
    }
    return nullptr;
}

// --frame and --expose name COM devices, which exist only once the cards have started.
bool Session::CheckPortOptions(const SessionOptions& options, std::string* error) {
    // Lists the machine's COM names without their ':' for the error messages, e.g. "it has COM1
    // COM2".
    std::string all;
    for (const PortExtras& p : loaded_.ports) {
        std::string name = reg::ToUtf8(loaded_.machine->PortDeviceName(p.card, p.port));
        if (!name.empty()) all += (all.empty() ? "" : " ") + name.substr(0, name.size() - 1);
    }
    const std::string ports = all.empty() ? "it has none" : "it has " + all;
    auto check = [&](const std::string& flag, const std::string& device, bool needsBridge) {
        // Option device names end in ':', which is dropped for messages: "COM1:" -> "COM1".
        const std::string name = device.substr(0, device.size() - 1);
        std::string card;
        const sim::MachinePort* port = PortOfDevice(device, &card);
        if (port == nullptr) {
            *error = flag + " " + name + ": the machine has no " + name + " (" + ports + ")";
            return false;
        }
        // A port is bridged when --expose names it or its own key sets Expose.
        const bool bridged = options.expose.count(device) != 0 || port->expose;
        if (needsBridge && !bridged) {
            *error = flag + " " + name + ": " + name +
                     " is not bridged to a terminal (add --expose " + name + ")";
            return false;
        }
        return true;
    };
    // Checks run in this order and the first failure returns with *error set, so only one option
    // is reported at a time.
    for (const std::string& device : options.expose) {
        if (!check("--expose", device, false)) return false;
    }
    for (const auto& [device, frame] : options.frames) {
        if (!check("--frame", device, true)) return false;
    }
    for (const auto& [device, file] : options.capture) {
        // Keys not ending in ':' are wire labels such as "Card1\\Port3".
        if (device.back() != ':') continue;  // a wire's, checked when the wires were connected
        if (!check("--capture", device, false)) return false;
        std::string card;
        const sim::MachinePort* port = PortOfDevice(device, &card);
        const PortExtras* extras = nullptr;
        // Finds the port's extras by card and number; if several matched, the last would win.
        for (const PortExtras& p : loaded_.ports) {
            if (p.card == card && p.port == port->number) extras = &p;
        }
        const bool bridged = options.expose.count(device) != 0 || port->expose;
        // Capture of a COM port needs a program holding it, a server or a bridge; otherwise there
        // is no traffic to record.
        if (extras == nullptr || (!ServeOf(options, *extras) && !bridged)) {
            const std::string name = device.substr(0, device.size() - 1);
            *error = "--capture " + name + ": no program has " + name + " (add --serve " + name +
                     "=PORT or --expose " + name + "; a wire with an \"Endpoint\" is captured as " +
                     card + "." + "Port" + std::to_string(port->number) + ")";
            return false;
        }
    }
    for (const auto& [device, address] : options.serve) {
        if (!check("--serve", device, false)) return false;
        // Serving and exposing the same port is refused, since only one program at a time opens a
        // port.
        if (options.expose.count(device)) {
            *error = "--serve " + device.substr(0, device.size() - 1) +
                     ": the port is also given to --expose; one program at a time has a port";
            return false;
        }
    }
    return true;
}

// A wire's capture, when --capture names it; false with *error set when it cannot be.
bool Session::OpenWireCapture(const SessionOptions& options, const std::string& label,
                              std::unique_ptr<WireCapture>* capture, std::string* error) {
    // Matches the capture key against the label in any case. With no match it returns true and
    // leaves *capture null, so the wire runs without a capture.
    auto it = std::find_if(options.capture.begin(), options.capture.end(),
                           [&](const auto& entry) { return SameName(entry.first, label); });
    if (it == options.capture.end()) return true;
    auto file = Capture::Open(it->second, error);
    if (file == nullptr) return false;
    *capture = std::make_unique<WireCapture>(std::move(file));
    return true;
}

bool Session::ConnectEndpoints(const SessionOptions& options, std::string* error) {
    // All wire capture names are validated before any transport opens, so a misspelt one fails
    // without leaving half the wires connected.
    for (const auto& entry : options.capture) {
        const std::string& key = entry.first;
        if (key.back() == ':') continue;  // a COM port's, checked once the ports are named
        const bool found =
            std::any_of(loaded_.ports.begin(), loaded_.ports.end(), [&](const PortExtras& p) {
                return SameName(PortKey(p.card, p.port), key) && p.endpoint != EndpointKind::None;
            });
        if (!found) {
            std::string name = key;
            // Shows the label in the user's dotted form: "Card1\\Port3" -> "Card1.Port3".
            name[name.rfind('\\')] = '.';
            *error =
                "--capture " + name + ": the machine has no such port with an \"Endpoint\" wire";
            return false;
        }
    }
    for (const PortExtras& p : loaded_.ports) {
        if (p.endpoint == EndpointKind::None) continue;
        const std::string label = PortKey(p.card, p.port);
        std::unique_ptr<WireCapture> capture;
        // The error from opening the capture file is prefixed with the wire's label.
        if (!OpenWireCapture(options, label, &capture, error)) {
            *error = label + ": " + *error;
            return false;
        }
        // RFC 2217 wires are kept in their own lists, so views and Shutdown handle them apart from
        // stream lines.
        if (p.endpoint == EndpointKind::Rfc2217) {
            if (!ConnectRfc2217(p, label, std::move(capture), error)) return false;
            continue;
        }
        // Anything other than Pty here uses TCP on the port's tcpPort.
        std::unique_ptr<Transport> transport = p.endpoint == EndpointKind::Pty
                                                   ? PtyTransport(error)
                                                   : TcpTransport(p.tcpPort, &console_, error);
        if (transport == nullptr) {
            *error = label + ": " + *error;
            return false;
        }
        auto line = std::make_shared<StreamLine>(std::move(transport), label);
        // The capture is attached before the line is connected and started, so it records from the
        // line's first byte.
        line->SetCapture(std::move(capture));
        sim::ExternalWire* wire = loaded_.machine->Connect(p.card, p.port, line);
        if (wire == nullptr) {
            *error = label + ": the wire cannot be connected";
            return false;
        }
        if (!line->Start(wire, error)) return false;
        // lines_ holds ownership; lineOf_ keeps a raw pointer for the views, valid until Shutdown
        // clears both.
        lines_.push_back(line);
        lineOf_[label] = line.get();
        std::string text = label + " wire -> " + line->Where();
        // Only pty wires get a link; a failed link is reported and the wire still counts as
        // connected.
        if (linking_ && p.endpoint == EndpointKind::Pty) {
            std::string why;
            std::string path =
                links_.Link(LinkDir::WireLinkName(p.card, p.port), line->Where(), &why);
            if (path.empty()) {
                console_.Error(why);
            } else {
                text += " (" + path + ")";
            }
        }
        console_.Info(text);
    }
    return true;
}

bool Session::ConnectRfc2217(const PortExtras& p, const std::string& label,
                             std::unique_ptr<WireCapture> capture, std::string* error) {
    auto line = std::make_shared<Rfc2217Line>(label, &console_);
    line->SetCapture(std::move(capture));
    // The line listens before it is connected to the machine, so a busy TCP port fails before the
    // wire is attached.
    if (!line->Listen(p.tcpPort, error)) {
        *error = label + ": " + *error;
        return false;
    }
    sim::ExternalWire* wire = loaded_.machine->Connect(p.card, p.port, line);
    if (wire == nullptr) {
        *error = label + ": the wire cannot be connected";
        return false;
    }
    if (!line->Start(wire, error)) return false;
    wireLines_.push_back(line);
    wireLineOf_[label] = line.get();
    console_.Info(label + " wire -> " + line->Where());
    return true;
}

void Session::StartBridges(const SessionOptions& options) {
    // Each failure below is reported for its port and skipped; the other ports are still bridged
    // and Boot does not fail.
    for (const PortExtras& p : loaded_.ports) {
        const std::string label = PortKey(p.card, p.port);
        std::u16string device = loaded_.machine->PortDeviceName(p.card, p.port);
        // The device name is compared in UTF-8 with its trailing ':', the form the option keys
        // use.
        if (!p.expose && !options.expose.count(reg::ToUtf8(device))) continue;
        // A served port is not bridged, even when it is exposed in the registry.
        if (ServeOf(options, p)) continue;
        if (device.empty()) {
            console_.Error(label + ": no COM device to bridge (its card did not start)");
            continue;
        }
        const std::string name = reg::ToUtf8(device);
        // Frame precedence: --frame for this device, then the port's own frame, then Frame{}.
        Frame frame = p.frame.value_or(Frame{});
        if (auto it = options.frames.find(name); it != options.frames.end()) frame = it->second;
        auto bridge = std::make_unique<ComBridge>(device, frame, console_);
        std::string why;
        // Capture keys for COM ports are matched exactly here, unlike wire labels, which match in
        // any case.
        if (auto it = options.capture.find(name); it != options.capture.end()) {
            auto capture = Capture::Open(it->second, &why);
            if (capture == nullptr) {
                console_.Error(label + ": " + why);
                continue;
            }
            bridge->SetCapture(std::move(capture));
        }
        if (!bridge->Start(&why)) {
            console_.Error(label + ": " + why);
            continue;
        }
        std::string text = name + " -> " + bridge->SlaveName();
        if (linking_) {
            // The link is named after the device without ':', e.g. "COM1".
            std::string path =
                links_.Link(name.substr(0, name.size() - 1), bridge->SlaveName(), &why);
            if (path.empty()) {
                console_.Error(why);
            } else {
                text += " (" + path + ")";
            }
        }
        console_.Info(text);
        // The pointer is taken before the unique_ptr moves into bridges_; the object itself does
        // not move, so the pointer stays valid.
        bridgeOf_[label] = bridge.get();
        bridges_.push_back(std::move(bridge));
    }
    // The warning is given only when no port is bridged or served.
    if (!bridges_.empty() || !servers_.empty()) return;
    // Nothing for a Linux program to open: say why, and how to change it.
    std::string why;
    // Causes are tried from broadest to narrowest: no card at all, then no port or no card with a
    // device, then no port chosen for exposure.
    if (loaded_.machine->Cards().empty()) {
        why = "the machine has no card";
    } else if (loaded_.ports.empty() ||
               std::none_of(loaded_.machine->Cards().begin(), loaded_.machine->Cards().end(),
                            [](const sim::MachineCard& c) { return c.device != 0; })) {
        why = "no card started";
    } else {
        // Suggests the first port that has a COM name, e.g. "(--expose COM1)".
        std::string first;
        for (const PortExtras& p : loaded_.ports) {
            first = reg::ToUtf8(loaded_.machine->PortDeviceName(p.card, p.port));
            if (!first.empty()) break;
        }
        why =
            "no port key of the machine has \"Expose\"=dword:00000001; add that value to a "
            "port key, or name a port with --expose" +
            (first.empty() ? std::string()
                           : " (--expose " + first.substr(0, first.size() - 1) + ")");
    }
    console_.Error("warning: no COM port is bridged to a terminal: " + why);
}

std::optional<ServeAddress> Session::ServeOf(const SessionOptions& options,
                                             const PortExtras& p) const {
    // A --serve option for the device overrides the port's own serve setting; without one, the
    // port's setting (possibly empty) is used.
    auto it = options.serve.find(reg::ToUtf8(loaded_.machine->PortDeviceName(p.card, p.port)));
    return it != options.serve.end() ? std::optional(it->second) : p.serve;
}

void Session::StartServers(const SessionOptions& options) {
    for (const PortExtras& p : loaded_.ports) {
        std::optional<ServeAddress> address = ServeOf(options, p);
        if (!address) continue;
        const std::string label = PortKey(p.card, p.port);
        std::u16string device = loaded_.machine->PortDeviceName(p.card, p.port);
        if (device.empty()) {
            console_.Error(label + ": no COM device to serve (its card did not start)");
            continue;
        }
        // The server is built before its capture opens; if the capture fails, the server is
        // discarded without ever being started.
        auto server = std::make_unique<ComServer>(device, *address, console_);
        std::string why;
        if (auto it = options.capture.find(reg::ToUtf8(device)); it != options.capture.end()) {
            auto capture = Capture::Open(it->second, &why);
            if (capture == nullptr) {
                console_.Error(label + ": " + why);
                continue;
            }
            server->SetCapture(std::move(capture));
        }
        if (!server->Start(&why)) {
            console_.Error(label + ": " + why);
            continue;
        }
        console_.Info(server->Name() + " -> " + server->Url());
        serverOf_[label] = server.get();
        servers_.push_back(std::move(server));
    }
}

// "Card1.P3": a port in the view's few columns when it has no COM device.
std::string Session::ShortName(const std::string& card, uint32_t port) const {
    // With no COM name (card not started) falls back to card and port, e.g. "Card1.P3".
    std::string name = reg::ToUtf8(loaded_.machine->PortDeviceName(card, port));
    return name.empty() ? card + ".P" + std::to_string(port) : name;
}

namespace {

// "cts,xoff": what holds a port's output (kComStat* bits).
std::string HeldText(uint32_t holds) {
    // Bits are listed in a fixed order and joined by commas; no bit set gives an empty string.
    std::string held;
    for (auto [bit, text] : {std::pair{plat::kComStatCtsHold, "cts"},
                             {plat::kComStatDsrHold, "dsr"},
                             {plat::kComStatXoffHold, "xoff"},
                             {plat::kComStatXoffSent, "xoff-sent"}}) {
        if (holds & bit) held += (held.empty() ? "" : ",") + std::string(text);
    }
    return held;
}

// A port a terminal has: its settings, the terminal, the errors the bridge counted.
void BridgeCells(ComBridge& bridge, PortRow& row) {
    // One Read per refresh; the bridge's lost bytes fill the unread cell and, with its dropped
    // bytes, add to the row's running loss total.
    ComBridge::Counters bc = bridge.Read();
    if (bc.settings.rtsCts) row.line += " rts";
    if (bc.settings.ixon || bc.settings.ixoff) row.line += " xon";
    row.terminal = Short(bridge.SlaveName()) + (bc.attached ? " open" : "");
    row.held = HeldText(bc.holds);
    row.parity = bc.parityErrors;
    row.framing = bc.framingErrors;
    row.breaks = bc.breaks;
    row.unread = bc.lost;
    row.rxOverflows = bc.rxOverflows;
    // row.lost is summed, as the wire and the UART add their own losses to it afterwards.
    row.lost += bc.lost + bc.dropped;
}

// A served port: its address, the errors its clients were told of, the server's own counts.
void ServerCells(const ComServer& server, PortRow& row) {
    const ComServer::Counters sc = server.Read();
    const std::string url = server.Url();
    row.terminal =
        url.substr(0, url.find(':')) + url.substr(url.rfind(':')) + (sc.attached ? " open" : "");
    row.held = HeldText(sc.errors.holds);
    row.parity = sc.errors.parity;
    row.framing = sc.errors.framing;
    row.breaks = sc.errors.breaks;
    row.rxOverflows = sc.errors.rxOverflows;
    row.clients = sc.clients;
    row.refused = sc.turnedAway;
    row.commands = sc.commands;
    row.refusedCommands = sc.refusedCommands;
}

// What the UART itself shows: the lines on its wire and its own counts.
void UartCells(sim::Uart& uart, PortRow& row) {
    // Each of the six lines fills a slot of fixed width: its name when on, as many spaces when
    // off, so the column keeps its width whatever the lines do.
    sim::ControlLines c = uart.WireControlLines();
    sim::ModemLines m = uart.ModemInputs();
    for (auto [on, text] : {std::pair{c.dtr, "DTR"},
                            {c.rts, "RTS"},
                            {m.cts, "CTS"},
                            {m.dsr, "DSR"},
                            {m.dcd, "DCD"},
                            {m.ri, "RI"}}) {
        if (!row.modem.empty()) row.modem += ' ';
        row.modem += on ? std::string(text) : std::string(std::strlen(text), ' ');
    }
    sim::UartStats s = uart.Stats();
    row.in = s.charsReceived;
    row.out = s.charsSent;
    row.overruns = s.overruns;
    // Overruns show in their own cell and also count as lost bytes.
    row.lost += s.overruns;
}

}  // namespace

// The wire: its kind, or the program at its far end.
void Session::WireCells(const sim::MachinePort& port, const std::string& key, PortRow& row) {
    switch (port.wire) {
        case sim::WireKind::None:
            row.wire = "-";
            break;
        case sim::WireKind::Loopback:
            row.wire = "loopback";
            break;
        case sim::WireKind::NullModem:
            // A null-modem wire shows its peer's short name without ':', e.g. "cable COM2".
            row.wire = "cable " + ShortName(port.peerCard, port.peerPort);
            if (row.wire.back() == ':') row.wire.pop_back();
            break;
        case sim::WireKind::External:
            row.wire = "test";
            break;
    }
    // Looks up with count before operator[], so a port without a line adds no null entry to the
    // map.
    if (Rfc2217Line* l = wireLineOf_.count(key) ? wireLineOf_[key] : nullptr)
        row.wire =
            "2217:" + l->Where().substr(l->Where().rfind(':') + 1) + (l->Attached() ? " open" : "");
    // A stream line replaces the wire text with its own place, and adds its lost and refused
    // counts to those already gathered.
    if (StreamLine* l = lineOf_.count(key) ? lineOf_[key] : nullptr) {
        StreamLine::Counters lc = l->Read();
        row.wire = Short(l->Where()) + (lc.attached ? " open" : "");
        row.lost += lc.lost;
        row.refused += lc.refused;
    }
}

PortRow Session::Row(const sim::MachineCard& card, const sim::MachinePort& port) {
    const std::string key = PortKey(card.name, port.number);
    sim::Uart& uart = card.card->UartOf(port.number);
    PortRow row;
    row.name = ShortName(card.name, port.number);
    // The frame text is set first; BridgeCells then appends " rts" or " xon" to it.
    row.line = FrameText(uart.Frame());
    // Filling order matters for the shared cells: bridge, then server, then wire, then UART, with
    // lost summed from the bridge, the stream line and the UART.
    if (ComBridge* bridge = bridgeOf_.count(key) ? bridgeOf_[key] : nullptr)
        BridgeCells(*bridge, row);
    if (ComServer* server = serverOf_.count(key) ? serverOf_[key] : nullptr)
        ServerCells(*server, row);
    WireCells(port, key, row);
    UartCells(uart, row);
    return row;
}

namespace {

double Ms(sim::LineClock::Ps ps) {
    return static_cast<double>(ps) / sim::LineClock::kMillisecond;
}

// How the machine's time kept up: the share of wall time it stood behind (held for a device
// whose driver was late), how far, and how often the lag limit forced it past a deadline (a
// byte lost or a line run dry).
std::string MachineTimeText(const sim::LineClock::Counters& now,
                            const sim::LineClock::Counters& before) {
    // Share of wall time held since the previous sample; no elapsed wall time gives 0, and the
    // result is clamped to 0..100.
    const double wall = static_cast<double>(now.wallNow - before.wallNow);
    const double held =
        wall > 0 ? 100.0 * static_cast<double>(now.heldTime - before.heldTime) / wall : 0.0;
    char text[160];
    // The lag figures and overrun count are the clock's current totals; only the held share is
    // measured over the interval.
    std::snprintf(text, sizeof text,
                  "machine time: held %.1f %%, lag %.1f ms (largest %.1f), past the %.0f ms "
                  "limit %llu",
                  std::clamp(held, 0.0, 100.0), Ms(now.lag), Ms(now.largestLag),
                  Ms(sim::LineClock::Shared().LagLimit()),
                  static_cast<unsigned long long>(now.limitOverruns));
    return text;
}

}  // namespace

std::vector<std::string> Session::StatusLines(size_t width) {
    std::vector<std::string> out;
    if (loaded_.machine == nullptr) return out;
    // Interrupt rates are measured over the time since the previous view, and lastView_ moves to
    // now on each call.
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - lastView_).count();
    lastView_ = now;
    out.push_back("zelsim  " + loaded_.source + "  up " + Duration(now - started_) +
                  "  Ctrl-C stops");
    const sim::LineClock::Counters clock = sim::LineClock::Shared().Stats();
    // On the first call the clock is compared with itself, so the held share shows 0.
    if (lastClock_.wallNow == 0) lastClock_ = clock;
    std::string timeLine = MachineTimeText(clock, lastClock_);
    if (width != 0 && timeLine.size() > width) timeLine.resize(width);
    out.push_back(timeLine);
    lastClock_ = clock;
    std::vector<PortRow> rows;
    std::vector<std::string> cardLines;
    for (const sim::MachineCard& card : loaded_.machine->Cards()) {
        // A card seen for the first time gets its count stored and no rate yet; later calls divide
        // the increase by the elapsed seconds, e.g. 1200 more signals over 2 s gives 600
        // interrupts/s.
        uint64_t signalled = sim::IrqCountersOf(card.sysIntr).signalled;
        auto [it, fresh] = lastSignalled_.try_emplace(card.name, signalled);
        // rate_ keeps the last rate when seconds is 0, and a new card reads 0 from it.
        if (!fresh && seconds > 0) rate_[card.name] = (signalled - it->second) / seconds;
        it->second = signalled;
        std::string device = "not started";
        if (auto info = sim::DeviceOf(card.device)) device = reg::ToUtf8(info->name);
        char text[128];
        std::snprintf(text, sizeof text, "%s %s  %.0f interrupts/s", card.name.c_str(),
                      device.c_str(), rate_[card.name]);
        cardLines.push_back(text);
        for (const sim::MachinePort& port : card.ports) rows.push_back(Row(card, port));
    }
    // The table's header, then each card's line above its ports.
    std::vector<std::string> table = RenderTable(ViewColumns(), rows, width);
    out.push_back(table[0]);
    size_t at = 1;
    const auto& cards = loaded_.machine->Cards();
    for (size_t i = 0; i < cards.size(); ++i) {
        out.push_back(cardLines[i]);
        for (size_t n = 0; n < cards[i].ports.size(); ++n) out.push_back(table[at++]);
    }
    return out;
}

std::vector<std::string> Session::SummaryLines() {
    std::vector<PortRow> rows;
    if (loaded_.machine == nullptr) return {};
    for (const sim::MachineCard& card : loaded_.machine->Cards()) {
        for (const sim::MachinePort& port : card.ports) rows.push_back(Row(card, port));
    }
    std::vector<std::string> lines = RenderTable(SummaryColumns(), rows, 0);
    // Compared with zeroed counters, so the held share covers everything the clock counted, not a
    // recent interval.
    lines.push_back(MachineTimeText(sim::LineClock::Shared().Stats(), sim::LineClock::Counters{}));
    return lines;
}

std::vector<std::string> Session::LossLines() {
    constexpr auto kEvery = std::chrono::seconds(5);
    std::vector<std::string> out;
    if (loaded_.machine == nullptr) return out;
    const auto now = std::chrono::steady_clock::now();
    for (const sim::MachineCard& card : loaded_.machine->Cards()) {
        for (const sim::MachinePort& port : card.ports) {
            PortRow row = Row(card, port);
            LossSaid& said = lossSaid_[row.name];
            // A port is reported only when its loss total has grown and at least 5 s have passed
            // since it was last reported; entries are keyed by the port's short name.
            if (row.lost == said.lost || now - said.at < kEvery) continue;
            // E.g. 100 lost when last told and 130 now gives "COM1 30 bytes lost (130 in all)".
            out.push_back(row.name + " " + std::to_string(row.lost - said.lost) + " bytes lost (" +
                          std::to_string(row.lost) + " in all)");
            said = LossSaid{row.lost, now};
        }
    }
    return out;
}

bool Session::Shutdown(std::string* report) {
    // A second call returns true at once and leaves *report untouched.
    if (shutDown_) return true;
    shutDown_ = true;
    // Servers stop first, then bridges in the reverse of their start order, then stream lines,
    // then RFC 2217 lines, all before the machine shuts down.
    for (auto& server : servers_) server->Stop();
    for (auto it = bridges_.rbegin(); it != bridges_.rend(); ++it) (*it)->Stop();
    for (auto& line : lines_) line->Stop();
    for (auto& line : wireLines_) line->Stop();
    // The raw-pointer maps are cleared before their owners release the objects, so no view can
    // read a freed pointer.
    wireLineOf_.clear();
    bridgeOf_.clear();
    lineOf_.clear();
    bridges_.clear();
    serverOf_.clear();
    servers_.clear();
    if (loaded_.machine != nullptr) loaded_.machine->Shutdown();
    loaded_.machine.reset();
    lines_.clear();
    wireLines_.clear();

    *report = sim::LeftoverReport();
    return report->empty();
}

}  // namespace zelsim
