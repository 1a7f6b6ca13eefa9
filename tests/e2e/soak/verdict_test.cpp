// The soak's verdict on a stream: which differences between what was sent and what arrived
// the errors and overruns reported for the line account for.
#include "tests/e2e/soak/verdict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace soaktest {
namespace {

using ::testing::HasSubstr;

// Builds 64 bytes from i * 7 + 1. Because 7 is odd, no value repeats, so a dropped, swapped or
// inserted byte cannot line up with another copy of itself.
std::vector<uint8_t> Sent() {
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 1);
    return bytes;
}

// Returns the copy with `count` bytes removed from `at`. The caller must keep `at + count` within
// the size.
std::vector<uint8_t> Without(std::vector<uint8_t> bytes, size_t at, size_t count) {
    bytes.erase(bytes.begin() + at, bytes.begin() + at + count);
    return bytes;
}

// `failure` is matched as a substring, so a case pins only the part of the message it cares about.
struct Case {
    const char* name;
    std::vector<uint8_t> got;
    bool handshake;
    uint32_t errors;
    uint64_t overruns;
    const char* failure;  // "" when accounted for, else a piece of the message
    uint64_t hardwareOverruns;
    uint64_t lostReported;
};

// Makes gtest name a failing case instead of dumping its byte vector.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class VerdictTest : public ::testing::TestWithParam<Case> {};

TEST_P(VerdictTest, AccountsForWhatTheLineReported) {
    const Case& c = GetParam();
    const std::vector<uint8_t> sent = Sent();
    // `Delivery` holds references, so `sent` must be a named local that outlives the call.
    const Verdict v = Judge({.sent = sent,
                             .got = c.got,
                             .handshake = c.handshake,
                             .errors = c.errors,
                             .overruns = c.overruns});
    // An empty expectation requires no message at all, not just any message.
    if (c.failure[0] == '\0') {
        EXPECT_EQ(v.failure, "");
    } else {
        EXPECT_THAT(v.failure, HasSubstr(c.failure));
    }
    // The counters are checked in every case, so an accepted delivery must also land in the right
    // counter.
    EXPECT_EQ(v.hardwareOverruns, c.hardwareOverruns);
    EXPECT_EQ(v.lostReported, c.lostReported);
}

// Same length as sent, so Judge computes 0 bytes lost, yet the result is not a subsequence.
std::vector<uint8_t> Changed() {
    auto bytes = Sent();
    bytes[20] ^= 0x40;
    return bytes;
}
// Same bytes in a new order. With no bytes lost, only the subsequence test can catch it.
std::vector<uint8_t> Swapped() {
    auto bytes = Sent();
    std::swap(bytes[10], bytes[11]);
    return bytes;
}
// 65 bytes against 64 sent. `lost` clamps to 0, and the extra 0xEE breaks the subsequence.
std::vector<uint8_t> Added() {
    auto bytes = Sent();
    bytes.insert(bytes.begin() + 30, 0xEE);
    return bytes;
}

constexpr uint32_t kOverrun = plat::CE_OVERRUN;
constexpr uint32_t kFrame = plat::CE_FRAME;

// "HandshakeOneMoreLost" traces as 6 lost against 5 overruns, so it fails at byte 16, frame 16 /
// 16 = 1. In "RingFullMayLoseMore", CE_RXOVER skips the exact-count check, so all 9 lost bytes are
// accepted and counted as reported.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, VerdictTest,
    ::testing::Values(
        Case{"NothingLost", Sent(), true, 0, 0, "", 0, 0},
        Case{"NothingLostDespiteErrors", Sent(), false, kOverrun, 3, "", 0, 0},
        // Hand-shaken lines: only bytes the UART overran, reported, may be missing.
        Case{"HandshakeOverrunCounted", Without(Sent(), 16, 5), true, kOverrun, 5, "", 5, 0},
        Case{"HandshakeOneMoreLost", Without(Sent(), 16, 6), true, kOverrun, 5,
             "64 bytes sent, 58 received; first difference at byte 16 (frame 1)", 0, 0},
        Case{"HandshakeOverrunNotReported", Without(Sent(), 16, 5), true, 0, 5,
             "errors 0x00000000, overruns 5", 0, 0},
        Case{"HandshakeChangedByte", Changed(), true, kOverrun | kFrame, 1,
             "first difference at byte 20", 0, 0},
        Case{"HandshakeReordered", Swapped(), true, kOverrun, 0, "first difference at byte 10", 0,
             0},
        // Lines without hand-shaking: losses must match what was reported.
        Case{"OverrunCounted", Without(Sent(), 0, 4), false, kOverrun, 4, "", 0, 4},
        Case{"OverrunMiscounted", Without(Sent(), 0, 4), false, kOverrun, 3,
             "4 bytes lost but 3 overrun by the UART (errors 0x00000002)", 0, 0},
        Case{"RingFullMayLoseMore", Without(Sent(), 0, 9), false, kOverrun | plat::CE_RXOVER, 3, "",
             0, 9},
        Case{"ChangedByteWithFramingError", Changed(), false, kFrame, 0, "", 0, 0},
        Case{"ChangedByteUnreported", Changed(), false, 0, 0,
             "64 of 64 bytes received, not as sent, with no overrun or error reported", 0, 0},
        Case{"ChangedByteWithOnlyABreak", Changed(), false, plat::CE_BREAK, 0,
             "bytes arrived that were not sent", 0, 0},
        Case{"ReorderedWithOverrun", Swapped(), false, plat::CE_RXOVER, 0,
             "bytes arrived that were not sent", 0, 0},
        Case{"AddedByteWithABreak", Added(), false, plat::CE_BREAK, 0,
             "bytes arrived that were not sent", 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// {1, 2, 3, 4, 4} fails because `sent` holds only one 4 to match.
TEST(SubsequenceTest, AllowsOnlyLeavingOut) {
    const std::vector<uint8_t> sent = {1, 2, 3, 4};
    EXPECT_TRUE(IsSubsequence({}, sent));
    EXPECT_TRUE(IsSubsequence({1, 3, 4}, sent));
    EXPECT_TRUE(IsSubsequence(sent, sent));
    EXPECT_FALSE(IsSubsequence({2, 1}, sent));
    EXPECT_FALSE(IsSubsequence({1, 2, 3, 4, 4}, sent));
    EXPECT_FALSE(IsSubsequence({5}, sent));
}

}  // namespace
}  // namespace soaktest
