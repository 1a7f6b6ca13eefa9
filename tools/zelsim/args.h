// Command-line arguments, for zelsim and its demo.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/zelsim/pty.h"

namespace zelsim {

class Console;

class Args {
  public:
    explicit Args(std::vector<std::string> args) : args_(std::move(args)) {}
    bool Done() const { return at_ >= args_.size(); }
    std::string Next() { return args_[at_++]; }
    // The value after a flag; false with *error set when there is none.
    bool Value(const std::string& flag, std::string* value, std::string* error);
    bool Number(const std::string& flag, uint64_t min, uint64_t max, uint64_t* value,
                std::string* error);

  private:
    std::vector<std::string> args_;
    size_t at_ = 0;
};

// "com3", "COM3" or "COM3:" -> u"COM3:".
std::u16string DeviceName(const std::string& text);
// What --capture names: "COM1:" for a port ("com1", "COM1:"), "Card1\Port4" for a port's
// wire (from "Card1.Port4" or "Card1\port4").
std::string CaptureKey(const std::string& text);

// "COM3=7E1" into frames["COM3:"]; false with *error set when it does not parse.
bool ParseFrameAssignment(const std::string& text, std::map<std::string, Frame>* frames,
                          std::string* error);

// The machine's time holds while its interrupt thread is descheduled, so a busy host slows the
// lines down. So that it seldom comes to that, zelsim asks for a raised priority (nice -10) for
// itself and, with realTime (--real-time), real-time priority on a processor of their own for
// the machine's threads, with the bridges on the other processors. Call before any thread is
// made. Without the permission it runs as it is and says so (unless quiet).
void TakeMachinePriority(Console& console, bool realTime, bool quiet = false);

}  // namespace zelsim
