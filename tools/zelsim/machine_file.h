// Loading a machine file: the text (a file, or the built-in default), the values only zelsim
// reads, and errors that say where in the file the fault is.
//
// Besides what the machine builder reads (sim/devmgr/machine.h), a port key may hold (the
// machine's description carries them as written, this file checks them):
//   "Expose"=dword:00000001   zelsim bridges the port's COM device to a pseudo-terminal
//   "Frame"="7E1"             data bits and parity where the terminal cannot say (pty.h);
//                             default 8N1
//   "Endpoint"="pty"          the port's wire goes to the outside: a pseudo-terminal whose
//   "Endpoint"="tcp:7004"       slave a program opens, or a TCP socket listening on
//                               127.0.0.1 (port 0: any free port); the port then has no
//                               other "Wire"
//   "Endpoint"="rfc2217:7004"   the far end is a program speaking the network serial-port
//                               protocol on 127.0.0.1:7004 (wire2217.h)
//   "Serve"="7001"            zelsim serves the port's COM device over the network serial-port
//                             protocol on 127.0.0.1:7001 ("raw:7001": bytes only; an address
//                             before the port listens there), instead of a terminal
// Keys under "Drivers\Active" are what a running machine writes; a file exported by an earlier
// run carries them, and they are dropped before the machine starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devmgr/machine.h"
#include "sim/registry/registry.h"
#include "tools/zelsim/pty.h"
#include "tools/zelsim/serve.h"

namespace zelsim {

// The built-in default machine (machines/default.reg).
std::string_view DefaultMachineText();

enum class EndpointKind { None, Pty, Tcp, Rfc2217 };

struct PortExtras {
    std::string card;
    uint32_t port = 0;
    bool expose = false;
    std::optional<Frame> frame;
    EndpointKind endpoint = EndpointKind::None;
    uint16_t tcpPort = 0;
    std::optional<ServeAddress> serve;
};

struct LoadedMachine {
    std::unique_ptr<sim::Machine> machine;
    std::vector<PortExtras> ports;  // every port of every card, in card and port order
    std::string source;             // the file name, or "(built-in default)"
};

// Reads the file ("" for the default), imports the text into the registry, describes the
// machine (sim/devmgr/machine_description.h), checks zelsim's values and builds the machine
// (not yet started). Nothing with *error set, in the form
// "file:line: reason", when the file is unreadable, does not parse or describes a machine that
// cannot be built.
std::optional<LoadedMachine> LoadMachine(const std::string& fileName, std::string* error);
std::optional<LoadedMachine> LoadMachineText(std::string_view text, std::string_view source,
                                             std::string* error);

}  // namespace zelsim
