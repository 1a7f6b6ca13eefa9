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
// For a port a program has (served or bridged) tx is what the program wrote to it and rx what
// it read; for a wire (WireCapture) tx is what the UART sent on the line and rx what reached it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/hw/wire.h"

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

// The capture of a UART's wire, kept by the endpoint at its far end. Besides the bytes both
// ways it notes, each when it changes: the UART's settings ("settings 9600 8N1"), its DTR and
// RTS ("DTR on"), its modem inputs as the far end drives them ("modem CTS DSR DCD"), breaks
// each way ("break tx", "break rx"), characters the UART receives with an error because the
// far end frames them otherwise ("error rx framing parity"), and overruns of its receive FIFO
// ("overrun 3").
class WireCapture {
  public:
    explicit WireCapture(std::unique_ptr<Capture> capture) : capture_(std::move(capture)) {}

    // On the machine's timing thread: what the UART sent, kept for Flush (no file work there).
    void FromUart(std::span<const sim::LineSymbol> symbols);
    // Bytes the far end handed to the wire, framed as `frame` (null: in the UART's own frame).
    void ToUart(std::span<const uint8_t> bytes, const sim::LineFrame* frame,
                sim::ExternalWire& wire);
    void BreakToUart() { Event("break rx"); }
    void Event(const std::string& text);
    // Notes what changed on the wire and writes what the UART sent: at once before anything
    // else is written, otherwise in lines of 16 or once kGather has passed since the first of
    // them came, so that characters arriving one by one still make lines. ToUart, Event and
    // Flush come from the far end's own thread, Flush at least every kGather.
    void Flush(sim::ExternalWire& wire);
    static constexpr std::chrono::milliseconds kGather{20};

  private:
    // Writes what the UART sent (all of it, or only when due), so that what is written next
    // comes after it.
    void WriteSent(bool all);

    const std::unique_ptr<Capture> capture_;
    std::mutex mutex_;
    std::vector<sim::LineSymbol> sent_;                // guarded by mutex_
    std::chrono::steady_clock::time_point firstSent_;  // guarded by mutex_: sent_[0] came

    // Flush's thread only: what was last noted.
    bool noted_ = false;
    sim::LineFrame frame_;
    sim::ControlLines control_;
    sim::ModemLines modem_;
    uint64_t overruns_ = 0;
};

// "error overrun parity framing break": a port's line errors (CE_* bits) as a capture says them.
std::string ErrorsText(uint32_t errors);
// "modem CTS DSR DCD": the modem lines that are on (MS_*_ON bits), as a capture says them.
std::string ModemText(uint32_t status);
// "9600 7E1", "off": a line frame as the view and the captures show it.
std::string FrameText(const sim::LineFrame& f);

}  // namespace zelsim
