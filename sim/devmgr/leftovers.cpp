#include "sim/devmgr/leftovers.h"

#include "sim/bus/sim_bus.h"
#include "sim/devmgr/devmgr.h"
#include "sim/irq/sim_irq.h"
#include "sim/registry/registry.h"

namespace sim {

void StartClean() {
    DeactivateAll();
    reg::ClearAll();
    SetDriverDirectory("");
    ClearActivationFailures();
    DisarmAllFailures();
}

Holdings CurrentHoldings() {
    Holdings now;
    now.devices = ListDevices().size();
    now.handles = LiveHandles();
    now.mappings = LiveMappingCount();
    now.interruptHandlers = IrqLoadedHandlerCount();
    now.libraries = LoadedLibraries().size();
    now.memoryBlocks = LiveAllocations().blocks;
    return now;
}

std::vector<std::string> Leftovers(const Holdings& baseline) {
    const Holdings now = CurrentHoldings();
    std::vector<std::string> left;
    // A count below the baseline is reported too ("-1 memory blocks"): the run released
    // something it did not take.
    auto more = [&](uint64_t count, uint64_t before, const std::string& what) {
        if (count == before) return;
        left.push_back(count > before ? std::to_string(count - before)
                                      : "-" + std::to_string(before - count));
        left.back() += what;
    };
    more(now.devices, baseline.devices, " devices still running");
    // Handles are listed oldest first, so the first one past the baseline is the oldest the
    // run left open.
    const size_t handlesBefore = baseline.handles.size();
    more(now.handles.size(), handlesBefore,
         now.handles.size() > handlesBefore
             ? " handles open (first: " + now.handles[handlesBefore].description + ")"
             : " handles open");
    more(now.mappings, baseline.mappings, " bus mappings");
    more(now.interruptHandlers, baseline.interruptHandlers, " interrupt handlers loaded");
    more(now.libraries, baseline.libraries, " driver libraries loaded");
    more(now.memoryBlocks, baseline.memoryBlocks, " memory blocks");
    return left;
}

std::string LeftoverReport(const Holdings& baseline) {
    std::string report;
    for (const std::string& line : Leftovers(baseline)) {
        report += (report.empty() ? "" : "; ") + line;
    }
    return report;
}

}  // namespace sim
