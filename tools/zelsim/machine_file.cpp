/*
 * Turns a machine file's text into a built, not yet started machine plus zelsim's own per-port
 * settings. LoadMachine reads the file, or takes the built-in text for an empty name, and hands
 * the text to LoadMachineText. That function parses the text, writes its keys into the registry,
 * drops the run-time subtree, describes the machine, checks each port's Frame, Serve and Endpoint
 * values through ReadExtras, and only then builds. Each step runs only after the one before it
 * succeeded, and any failure returns nothing with *error set.
 */
#include "tools/zelsim/machine_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/kernel/wstr_util.h"

namespace zelsim {
namespace {

namespace reg = sim::reg;

// The subtree a running machine writes its state under; LoadMachineText deletes it after each
// import.
constexpr std::u16string_view kActive = u"Drivers\\Active";

// Parses an "Endpoint" value.
bool ParseEndpoint(std::string_view text, EndpointKind* kind, uint16_t* port) {
    if (text == "pty") {
        *kind = EndpointKind::Pty;
        return true;
    }
    // Only the two network prefixes are recognised: "rfc2217:7004" gives Rfc2217 and port 7004,
    // "tcp:7004" gives Tcp; for "pty" *port is left as it was.
    EndpointKind network = EndpointKind::Tcp;
    if (text.substr(0, 8) == "rfc2217:") {
        network = EndpointKind::Rfc2217;
        text.remove_prefix(8);
    } else if (text.substr(0, 4) == "tcp:") {
        text.remove_prefix(4);
    } else {
        return false;
    }
    // Five digits cap n at 99999, so it cannot overflow before the 65535 check: "tcp:70000" fails
    // there, "tcp:" and "tcp:+80" fail earlier, leading zeros pass ("tcp:00080" is port 80) and
    // port 0 is accepted.
    if (text.empty() || text.size() > 5) return false;
    uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 65535) return false;
    *kind = network;
    *port = static_cast<uint16_t>(n);
    return true;
}

// Reads and checks the values only zelsim reads, for every port of the machine.
bool ReadExtras(const sim::SourceLines& lines, const sim::MachineDescription& machine,
                std::vector<PortExtras>* ports, std::string* error) {
    // One PortExtras is pushed per port, in card then port order; the first bad value stops the
    // walk, leaving the entries already pushed in *ports.
    for (const sim::CardDescription& card : machine.cards) {
        for (const sim::PortDescription& p : card.ports) {
            const std::u16string key = sim::PortKeyPath(card.name, p.number);
            const std::u16string cardKey = sim::CardKeyPath(card.name);
            // Each message begins with what lines.At gives for that value of the port key, then
            // names the card and port, as in "Card1\Port4: ...".
            auto fault = [&](std::u16string_view value, const std::string& what) {
                *error = lines.At(key, value, cardKey) + card.name + "\\Port" +
                         std::to_string(p.number) + ": " + what;
                return false;
            };
            PortExtras extras;
            extras.card = card.name;
            extras.port = p.number;
            extras.expose = p.expose;
            if (p.frame) {
                extras.frame = ParseFrame(*p.frame);
                if (!extras.frame)
                    return fault(u"Frame", "\"Frame\" must be a string like \"8N1\" or \"7E2\"");
            }
            if (p.serve) {
                extras.serve = ParseServeAddress(*p.serve);
                if (!extras.serve) {
                    return fault(u"Serve",
                                 "\"Serve\" must be a string like \"7001\", "
                                 "\"raw:7001\" or \"0.0.0.0:7001\"");
                }
            }
            if (p.endpoint) {
                if (!ParseEndpoint(*p.endpoint, &extras.endpoint, &extras.tcpPort)) {
                    return fault(
                        u"Endpoint",
                        "\"Endpoint\" must be \"pty\", \"tcp:<port>\" or \"rfc2217:<port>\"");
                }
                // Wire and Endpoint exclude each other; this is checked only when an Endpoint is
                // present and has parsed.
                if (p.wire != sim::WireKind::None) {
                    *error = lines.At(key, u"Wire", cardKey) + card.name + ": Port" +
                             std::to_string(p.number) + " has both a \"Wire\" and an \"Endpoint\"";
                    return false;
                }
            }
            ports->push_back(extras);
        }
    }
    return true;
}

}  // namespace

std::string_view DefaultMachineSource() {
    return "(built-in default)";
}

std::optional<LoadedMachine> LoadMachine(const std::string& fileName, std::string* error) {
    // An empty name means the built-in text, reported under the source "(built-in default)".
    if (fileName.empty())
        return LoadMachineText(DefaultMachineText(), DefaultMachineSource(), error);
    // A directory opens as a stream that reads as empty.
    struct stat st {};
    // A failing stat falls through, so a missing file is reported by the open below with its errno
    // text.
    if (stat(fileName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = fileName + ": is a directory, not a machine file";
        return std::nullopt;
    }
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        *error = fileName + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = fileName + ": cannot be read";
        return std::nullopt;
    }
    return LoadMachineText(text.str(), fileName, error);
}

std::optional<LoadedMachine> LoadMachineText(std::string_view text, std::string_view source,
                                             std::string* error) {
    reg::ParseResult parsed = reg::ParseRegText(text, source);
    if (!parsed.ok) {
        *error = parsed.error;
        return std::nullopt;
    }
    // A file that says nothing would boot a machine without cards, as if all were well.
    if (parsed.ops.empty()) {
        *error = std::string(source) + ": describes nothing (no [key] line)";
        return std::nullopt;
    }
    // The import must come first: DescribeMachine reads the machine back from these keys, and the
    // deletion removes whatever the file carried under Drivers\Active.
    reg::ApplyOps(parsed.ops);
    // Run-time state of whatever machine wrote the file.
    if (reg::KeyExists(kActive)) reg::DeleteKeyTree(kActive);

    // parsed.ops is moved into lines here and is not touched again.
    const sim::SourceLines lines(source, std::move(parsed.ops));
    sim::MachineDescription description;
    if (!sim::DescribeMachine(lines, &description, error)) return std::nullopt;
    LoadedMachine loaded;
    loaded.source = std::string(source);
    // zelsim's own values are checked before Build, so a bad Frame, Serve or Endpoint is reported
    // without building anything.
    if (!ReadExtras(lines, description, &loaded.ports, error)) return std::nullopt;
    loaded.machine = sim::Machine::Build(description, lines, error);
    if (loaded.machine == nullptr) return std::nullopt;
    return loaded;
}

}  // namespace zelsim
