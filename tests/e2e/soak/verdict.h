// The soak's verdict on one direction of a round: whether what arrived is what was sent, or
// differs from it only as the errors and overruns reported for the line allow.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace soaktest {

// The line errors that account for lost or damaged bytes.
constexpr uint32_t kErrorBits =
    plat::CE_RXOVER | plat::CE_OVERRUN | plat::CE_RXPARITY | plat::CE_FRAME | plat::CE_BREAK;

// True when `got` is `sent` with some bytes left out (nothing changed, added or reordered).
inline bool IsSubsequence(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent) {
    size_t i = 0;
    for (uint8_t b : sent) {
        if (i < got.size() && got[i] == b) ++i;
    }
    return i == got.size();
}

// One direction of a round as the receiving end saw it.
struct Delivery {
    const std::vector<uint8_t>& sent;  // what the writer handed to the port
    const std::vector<uint8_t>& got;   // what the reader received
    bool handshake = false;            // RTS/CTS on the line
    uint32_t errors = 0;               // CE_* bits the receiving port reported in the round
    uint64_t overruns = 0;             // bytes its UART overran in the round
};

struct Verdict {
    std::string failure;            // "" when the delivery is accounted for
    uint64_t hardwareOverruns = 0;  // bytes a hand-shaken line lost to FIFO overruns
    uint64_t lostReported = 0;      // bytes a line without hand-shaking lost, errors reported
};

inline Verdict Judge(const Delivery& d) {
    Verdict v;
    if (d.got == d.sent) return v;
    const size_t lost = d.sent.size() - std::min(d.sent.size(), d.got.size());
    char errors[16];
    std::snprintf(errors, sizeof errors, "0x%08x", d.errors);
    if (d.handshake) {
        // The 16550 has no automatic flow control: hand-shaking guards the ring, not the FIFO,
        // which overruns when the host stalls the interrupt thread. Each byte lost so must be
        // one the UART overran, reported as such.
        if (d.overruns > 0 && (d.errors & plat::CE_OVERRUN) && lost == d.overruns &&
            IsSubsequence(d.got, d.sent)) {
            v.hardwareOverruns = d.overruns;
            return v;
        }
        size_t at = 0;
        while (at < d.got.size() && at < d.sent.size() && d.got[at] == d.sent[at]) ++at;
        v.failure = "with hand-shaking " + std::to_string(d.sent.size()) + " bytes sent, " +
                    std::to_string(d.got.size()) + " received; first difference at byte " +
                    std::to_string(at) + " (frame " + std::to_string(at / 16) + "), errors " +
                    errors + ", overruns " + std::to_string(d.overruns);
        return v;
    }
    // With nothing but FIFO overruns reported, the count must match to the byte (a full ring
    // or a damaged character is flagged, not counted).
    if ((d.errors & kErrorBits & ~plat::CE_OVERRUN) == 0 && lost != d.overruns) {
        v.failure = std::to_string(lost) + " bytes lost but " + std::to_string(d.overruns) +
                    " overrun by the UART (errors " + errors + ")";
        return v;
    }
    const bool reported = (d.errors & kErrorBits) != 0 || d.overruns > 0;
    const bool damagedReported = (d.errors & (plat::CE_FRAME | plat::CE_RXPARITY)) != 0;
    if (!reported) {
        v.failure = std::to_string(d.got.size()) + " of " + std::to_string(d.sent.size()) +
                    " bytes received, not as sent, with no overrun or error reported";
    } else if (!IsSubsequence(d.got, d.sent) && !damagedReported) {
        v.failure = "bytes arrived that were not sent, and no line error was reported";
    } else {
        v.lostReported = lost;
    }
    return v;
}

}  // namespace soaktest
