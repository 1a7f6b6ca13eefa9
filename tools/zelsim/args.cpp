/*
 * Parses and normalizes zelsim's command-line words. Args steps through the list; Value takes the
 * word after a flag, and Number checks that word as a bounded decimal. DeviceName and CaptureKey
 * reduce port names to one spelling, and ParseFrameAssignment stores a frame under that spelling.
 * TakeMachinePriority raises the process priority and, when asked, real-time scheduling for the
 * machine's threads.
 */
#include "tools/zelsim/args.h"

#include "sim/kernel/sim_kernel.h"
#include "sim/registry/registry.h"
#include "tools/zelsim/console.h"

namespace zelsim {

bool Args::Value(const std::string& flag, std::string* value, std::string* error) {
    if (Done()) {
        *error = flag + " needs a value";
        return false;
    }
    *value = Next();
    return true;
}

bool Args::Number(const std::string& flag, uint64_t min, uint64_t max, uint64_t* value,
                  std::string* error) {
    std::string text;
    if (!Value(flag, &text, error)) return false;
    uint64_t n = 0;
    // Twelve digits at most keep n below 10^12, so the accumulation cannot overflow uint64_t; a
    // non-digit still adds to n, but ok stays false and rejects it.
    bool ok = !text.empty() && text.size() <= 12;
    for (char c : text) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || n < min || n > max) {
        *error =
            flag + " takes a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    *value = n;
    return true;
}

std::u16string DeviceName(const std::string& text) {
    std::string name = text;
    for (char& c : name) {
        // Subtracting 32 uppercases ASCII letters only, so "com3" becomes "COM3:".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (name.empty() || name.back() != ':') name += ':';
    return sim::reg::FromUtf8(name);
}

std::string CaptureKey(const std::string& text) {
    const size_t at = text.find_last_of(".\\");
    // The size test needs at least one character after the four of "port": "Card1.port4" gives at
    // 5, port "port" and number "4", and so "Card1\Port4".
    if (at != std::string::npos && at > 0 && text.size() > at + 5) {
        std::string port = text.substr(at + 1, 4);
        // OR-ing 0x20 lowercases letters, so "Port" and "PORT" both match.
        for (char& c : port) c = static_cast<char>(c | 0x20);
        const std::string number = text.substr(at + 5);
        if (port == "port" && number.find_first_not_of("0123456789") == std::string::npos)
            return text.substr(0, at) + "\\Port" + number;
    }
    return sim::reg::ToUtf8(DeviceName(text));
}

bool ParseFrameAssignment(const std::string& text, std::map<std::string, Frame>* frames,
                          std::string* error) {
    size_t eq = text.find('=');
    std::optional<Frame> frame =
        eq == std::string::npos ? std::nullopt : ParseFrame(text.substr(eq + 1));
    // eq 0 rejects an empty port name such as "=7E1"; text without '=' leaves frame empty.
    if (eq == 0 || !frame) {
        *error = "--frame takes PORT=FRAME, like COM3=7E1";
        return false;
    }
    (*frames)[sim::reg::ToUtf8(DeviceName(text.substr(0, eq)))] = *frame;
    return true;
}

void TakeMachinePriority(Console& console, bool realTime, bool quiet) {
    sim::RaiseProcessPriority();
    if (!realTime) return;
    const sim::HostScheduling s = sim::RunMachineThreadsRealTime();
    // This thread and the bridge threads it starts are the programs using the machine.
    sim::RunAsApplicationThread();
    if (quiet) return;
    if (!s.realTime) {
        console.Info("machine threads: ordinary priority (real-time not allowed)");
    } else if (s.cpu >= 0) {
        console.Info("machine threads: real-time on processor " + std::to_string(s.cpu));
    }
}

}  // namespace zelsim
