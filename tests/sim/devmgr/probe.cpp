/*
 * Keeps the driver's call log and rule violations under one mutex and hands out copies of them.
 * Reset clears both lists and returns the behaviour switches and load counters to their defaults.
 * TheProbe returns the one shared instance.
 */
#include "tests/sim/devmgr/probe.h"

namespace devmgrtest {

void Probe::Record(const std::string& line) {
    std::lock_guard lock(mu_);
    log_.push_back(line);
}

void Probe::Violation(const std::string& what) {
    std::lock_guard lock(mu_);
    violations_.push_back(what);
}

std::vector<std::string> Probe::Log() {
    std::lock_guard lock(mu_);
    return log_;
}

std::vector<std::string> Probe::Violations() {
    std::lock_guard lock(mu_);
    return violations_;
}

void Probe::Reset() {
    std::lock_guard lock(mu_);
    log_.clear();
    violations_.clear();
    blockCalls = false;
    abortsToIgnore = 0;
    failOpen = false;
    openError = 0;
    attaches = 0;
    detaches = 0;
}

Probe& TheProbe() {
    // Created on first use and never deleted, so no destructor runs at exit.
    static Probe* probe = new Probe;
    return *probe;
}

}  // namespace devmgrtest
