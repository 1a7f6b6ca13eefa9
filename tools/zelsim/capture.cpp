/*
 * Writes a capture file of what crossed a serial line. Capture appends time-stamped hex-and-text
 * lines for data and "--" lines for events, all under one mutex, and flushes after each call;
 * WireCapture sits on a UART's wire and feeds it. What the UART sends arrives through FromUart on
 * the timing thread and is only buffered there. ToUart, Event and Flush run on the far end's
 * thread and first drain that buffer through WriteSent, so the UART's tx lines come before
 * whatever is written next. Flush also compares the UART's settings, control lines, modem inputs
 * and overrun count with what it last noted, and writes each change as an event.
 */
#include "tools/zelsim/capture.h"

#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <tuple>

#include "platform/serial.h"
#include "sim/hw/uart.h"

namespace zelsim {

std::unique_ptr<Capture> Capture::Open(const std::string& path, std::string* error) {
    // Mode "a" keeps earlier captures and adds to the end of the file; glibc's "e" flag opens it
    // close-on-exec.
    FILE* file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) {
        *error = "cannot write the capture " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<Capture>(new Capture(file));
}

Capture::~Capture() {
    std::fclose(file_);
}

// Local time of day with the microseconds that gettimeofday gives, in the form "HH:MM:SS.uuuuuu".
std::string Capture::Stamp() const {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long>(now.tv_usec));
    return text;
}

void Capture::Data(bool transmitted, const uint8_t* data, size_t length) {
    std::lock_guard lock(mutex_);
    const std::string stamp = Stamp();
    // Index 1 holds tx and index 0 holds rx. The reference carries each direction's running offset
    // across calls, so a chunk's @ continues from where the last chunk in that direction stopped.
    uint64_t& offset = offset_[transmitted ? 1 : 0];
    for (size_t at = 0; at < length; at += 16) {
        // For example, 20 bytes give a line at @0 with 16 bytes and a line at @16 with 4, and the
        // offset ends at 20.
        const size_t n = std::min<size_t>(16, length - at);
        // Three characters per byte plus a terminator. The NUL that snprintf writes after each "xx
        // " is overwritten by the next byte. The final NUL comes from the zero initialisation,
        // because the memcpy padding writes none.
        char hex[16 * 3 + 1] = {};
        char printable[17] = {};
        for (size_t i = 0; i < 16; ++i) {
            if (i < n) {
                std::snprintf(hex + i * 3, 4, "%02x ", data[at + i]);
                const uint8_t c = data[at + i];
                printable[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            } else {
                // Padding the unused slots with spaces keeps the |text| column aligned on a short
                // last line.
                std::memcpy(hex + i * 3, "   ", 3);
            }
        }
        std::fprintf(file_, "%s %s @%010llu %s|%s|\n", stamp.c_str(), transmitted ? "tx" : "rx",
                     static_cast<unsigned long long>(offset), hex, printable);
        offset += n;
    }
    // Flushing on every call lets anyone reading the file see each chunk at once.
    std::fflush(file_);
}

void Capture::Event(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fprintf(file_, "%s -- %s\n", Stamp().c_str(), text.c_str());
    std::fflush(file_);
}

std::string ErrorsText(uint32_t errors) {
    std::string text = "error";
    // Both overrun bits give a single " overrun". The words always come in this fixed order:
    // parity and break set give "error parity break", and no bits give just "error".
    for (auto [bit, name] : {std::pair{plat::CE_OVERRUN | plat::CE_RXOVER, " overrun"},
                             {plat::CE_RXPARITY, " parity"},
                             {plat::CE_FRAME, " framing"},
                             {plat::CE_BREAK, " break"}}) {
        if (errors & bit) text += name;
    }
    return text;
}

std::string ModemText(uint32_t status) {
    std::string text = "modem";
    for (auto [bit, name] : {std::pair{plat::MS_CTS_ON, " CTS"},
                             {plat::MS_DSR_ON, " DSR"},
                             {plat::MS_RING_ON, " RI"},
                             {plat::MS_RLSD_ON, " DCD"}}) {
        if (status & bit) text += name;
    }
    return text;
}

std::string FrameText(const sim::LineFrame& f) {
    // A divisor of zero means the line is off, so there is no rate to show.
    if (f.divisor == 0) return "off";
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    // stopHalfBits counts half bits: 2 gives "1", 3 gives "1.5", and any other value gives "2".
    // The parity letter is kParity indexed by the enum's value.
    std::string stop = f.stopHalfBits == 2 ? "1" : f.stopHalfBits == 3 ? "1.5" : "2";
    return std::to_string(std::lround(f.Baud())) + ' ' + std::to_string(f.dataBits) +
           kParity[static_cast<size_t>(f.parity)] + stop;
}

void WireCapture::FromUart(std::span<const sim::LineSymbol> symbols) {
    std::lock_guard lock(mutex_);
    // Set only when the buffer was empty, so firstSent_ marks the oldest waiting symbol and the
    // kGather wait counts from the start of a batch.
    if (sent_.empty()) firstSent_ = std::chrono::steady_clock::now();
    sent_.insert(sent_.end(), symbols.begin(), symbols.end());
}

void WireCapture::ToUart(std::span<const uint8_t> bytes, const sim::LineFrame* frame,
                         sim::ExternalWire& wire) {
    if (bytes.empty()) return;
    // Pending UART output is written first, so it lands in the file ahead of these rx bytes.
    WriteSent(true);
    capture_->Data(false, bytes.data(), bytes.size());
    auto uart = wire.UartEnd();
    // A null frame means the bytes are in the UART's own framing, so no receive error is checked.
    if (frame == nullptr || uart == nullptr) return;
    // What the UART will make of them, judged by its settings now.
    const sim::LineFrame rx = uart->Frame();
    uint8_t status = 0;
    // Each byte is passed through the receiver model as framed by the far end and judged against
    // the UART's current frame. The statuses are OR'd together, so one event covers the whole
    // call.
    for (uint8_t b : bytes)
        status |= sim::ReceiveSymbol(sim::LineSymbol{b, 0, *frame, 0}, rx).status;
    if (status == 0) return;
    capture_->Event(std::string("error rx") +
                    (status & sim::kReceivedFramingError ? " framing" : "") +
                    (status & sim::kReceivedParityError ? " parity" : ""));
}

void WireCapture::Event(const std::string& text) {
    // Drains pending tx first so that the event follows it in the file.
    WriteSent(true);
    capture_->Event(text);
}

void WireCapture::WriteSent(bool all) {
    std::vector<sim::LineSymbol> sent;
    {
        std::lock_guard lock(mutex_);
        // With kGather at 20 ms, a single character that came at t=0 is written by a Flush at 25
        // ms, even though fewer than 16 are waiting.
        const bool due =
            all || sent_.size() >= 16 || std::chrono::steady_clock::now() - firstSent_ >= kGather;
        // The swap empties sent_ under the lock, and the file writes happen outside it, so
        // FromUart on the timing thread never waits on file I/O.
        if (due) sent.swap(sent_);
    }
    std::vector<uint8_t> run;
    for (const sim::LineSymbol& s : sent) {
        // A break splits the run: the bytes before it are written as one chunk, then "break tx",
        // keeping their order. The break symbol's data byte is not written.
        if (!(s.flags & sim::kSymbolBreak)) {
            run.push_back(s.data);
            continue;
        }
        if (!run.empty()) capture_->Data(true, run.data(), run.size());
        run.clear();
        capture_->Event("break tx");
    }
    if (!run.empty()) capture_->Data(true, run.data(), run.size());
}

void WireCapture::Flush(sim::ExternalWire& wire) {
    std::vector<std::string> events;
    auto uart = wire.UartEnd();
    if (uart != nullptr) {
        const sim::LineFrame frame = uart->Frame();
        const sim::ControlLines control = wire.UartControlLines();
        const sim::ModemLines modem = uart->ModemInputs();
        const uint64_t overruns = uart->Stats().overruns;
        // On the first call (noted_ false) settings, DTR, RTS and modem lines are all reported, so
        // a capture starts with the full state; after that only changes are reported.
        if (!noted_ || !(frame == frame_)) events.push_back("settings " + FrameText(frame));
        for (auto [now, was, name] :
             {std::tuple{control.dtr, control_.dtr, "DTR"}, {control.rts, control_.rts, "RTS"}}) {
            if (!noted_ || now != was) events.push_back(std::string(name) + (now ? " on" : " off"));
        }
        if (!noted_ || !(modem == modem_)) {
            events.push_back(
                ModemText((modem.cts ? plat::MS_CTS_ON : 0) | (modem.dsr ? plat::MS_DSR_ON : 0) |
                          (modem.ri ? plat::MS_RING_ON : 0) | (modem.dcd ? plat::MS_RLSD_ON : 0)));
        }
        // Overruns are written as the count since the last Flush: 5 then 8 gives "overrun 3".
        // Nothing is written on the first call, which has no earlier count to compare with.
        if (noted_ && overruns != overruns_)
            events.push_back("overrun " + std::to_string(overruns - overruns_));
        noted_ = true;
        frame_ = frame;
        control_ = control;
        modem_ = modem;
        overruns_ = overruns;
    }

    // When there are events, all pending tx is written before them; otherwise tx is written only
    // when due. When UartEnd is null nothing is noted and only due tx is written.
    WriteSent(!events.empty());
    for (const std::string& e : events) capture_->Event(e);
}

}  // namespace zelsim
