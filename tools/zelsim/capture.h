// A line capture: a readable, greppable record of what crossed a port, one line per chunk or
// event, each stamped with the time of day (microseconds):
//
//   09:12:01.123456 tx @0000000000 48 65 6c 6c 6f 0d 0a                              |Hello..|
//   09:12:01.130012 rx @0000000000 ff 00                                             |..|
//   09:12:01.200000 -- settings 9600 7E1 rtscts
//   09:12:01.250000 -- modem CTS DSR DCD (changed DSR DCD)
//   09:12:01.300000 -- error framing parity
//
// "tx" is what went out on the line, "rx" what came in; @ is the offset of the chunk's first
// byte in its direction; up to 16 bytes a line, hex and printable text. "--" lines are events.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace zelsim {

class Capture {
  public:
    // Opens (appends to) the file; nothing with *error set when it cannot.
    static std::unique_ptr<Capture> Open(const std::string& path, std::string* error);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void Data(bool transmitted, const uint8_t* data, size_t length);
    void Event(const std::string& text);

  private:
    explicit Capture(FILE* file) : file_(file) {}
    std::string Stamp() const;

    std::mutex mutex_;
    FILE* const file_;
    uint64_t offset_[2] = {0, 0};  // guarded by mutex_: rx, tx
};

}  // namespace zelsim
