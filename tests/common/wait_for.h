// Polling for a condition another thread brings about, for tests that cannot wait on an
// object for it.
#pragma once

#include <chrono>
#include <thread>

namespace zeltest {

// Checks `pred` every millisecond until it holds (true) or `ms` milliseconds have passed (false).
template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zeltest
