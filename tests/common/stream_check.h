// Checks of a byte stream that crossed a line without hand-shaking at the UART: a 16550 has no
// automatic flow control, so a host that holds the machine's threads for more than a FIFO's worth
// of character times makes the receiver overrun, as the hardware would. Such bytes are counted by
// the UART; everything else must arrive unchanged and in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

// Empty when `got` is `sent` with exactly `lost` bytes left out, nothing changed, added or
// reordered; otherwise what is wrong. With `lost` 0 the two must be equal.
inline std::string SentLessLost(const std::vector<uint8_t>& sent, const std::vector<uint8_t>& got,
                                uint64_t lost) {
    if (got.size() + lost != sent.size()) {
        return std::to_string(got.size()) + " bytes arrived of " + std::to_string(sent.size()) +
               " sent, with " + std::to_string(lost) + " lost to overruns";
    }
    // Greedy walk: each arriving byte matches the earliest sent byte still possible; the bytes
    // passed over are the ones the receiver lost.
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i, ++at) {
        while (at < sent.size() && sent[at] != got[i]) ++at;
        if (at == sent.size() || at - i > lost) {
            return "byte " + std::to_string(i) + " arrived changed or out of order";
        }
    }
    return {};
}

}  // namespace zeltest
