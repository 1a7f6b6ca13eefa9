// Starting a run from an empty machine, and proving afterwards that the run gave back all it
// took: devices, handles (events, threads, registry keys, bus-access handles...), bus mappings,
// loaded interrupt handlers, driver libraries and memory blocks. Test fixtures, the soak and
// zelsim's shutdown all check the same list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel/sim_kernel.h"

namespace sim {

// Deactivates every device and forgets the registry, the driver directory setting, the
// recorded activation failures and any armed failure injection.
void StartClean();

// What the machine holds at one moment.
struct Holdings {
    size_t devices = 0;
    std::vector<HandleInfo> handles;  // in creation order
    size_t mappings = 0;
    size_t interruptHandlers = 0;
    size_t libraries = 0;
    uint64_t memoryBlocks = 0;
};
Holdings CurrentHoldings();

// One line for each kind of thing the machine holds beyond `baseline` ("2 handles open (first:
// event)"); empty when nothing is left. The default baseline is an empty machine.
std::vector<std::string> Leftovers(const Holdings& baseline = {});
// The same lines joined with "; " ("" when nothing is left).
std::string LeftoverReport(const Holdings& baseline = {});

}  // namespace sim
