// A COM port of the simulated machine as a Linux pseudo-terminal.
//
// The bridge opens the port ("COM1:") through the application calls and keeps it open while
// zelsim runs. Three threads move the bytes unchanged: one reads the port and writes the
// terminal's master; one takes what a program writes off the master at once into a bounded
// buffer (a pseudo-terminal's drain does not wait for anything, so bytes left in it are lost
// when the program then discards its output), and one writes that buffer to the port, whose
// flow control then holds the program once the buffer is full.
//
// What a program sets on its terminal (see pty.h for what a terminal can carry) is looked at
// after every read of the master and goes into the buffer ahead of the bytes read: settings a
// program made before it wrote are applied to the port before those bytes. The parity it asked
// for lasts until the last program closes the terminal; a setting the port refuses is reported,
// and the terminal's speed is put back to the one the port runs at, so the program can read the
// refusal back. Speed 0 (a hang-up) drops DTR until another speed is set.
//
// Bytes the port receives while no program has the terminal open are lost, as they are on a
// real port that nobody has opened; they are counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "tools/zelsim/capture.h"
#include "tools/zelsim/console.h"
#include "tools/zelsim/pty.h"

namespace zelsim {

class ComBridge {
  public:
    // device: "COM1:"; frame: data bits and no/even parity where the terminal cannot say.
    ComBridge(std::u16string device, Frame frame, Console& console);
    ~ComBridge();  // Stop
    ComBridge(const ComBridge&) = delete;
    ComBridge& operator=(const ComBridge&) = delete;

    // Records the port's traffic (tx: from the terminal to the port) and line events (settings
    // applied, DTR dropped for a hang-up, line errors and breaks, modem-line changes) from Start
    // on.
    void SetCapture(std::unique_ptr<Capture> capture) { capture_ = std::move(capture); }
    // Opens the port and the terminal and starts moving bytes. False with a reason.
    bool Start(std::string* error);
    // Stops the threads and closes the port. A second call does nothing.
    void Stop();

    const std::string& Name() const { return name_; }  // "COM1:"
    const std::string& SlaveName() const { return pty_.SlaveName(); }

    struct Counters {
        LineSettings settings;  // as applied to the port
        bool attached = false;
        bool hungUp = false;
        uint64_t toPort = 0;    // bytes from the terminal written to the port
        uint64_t fromPort = 0;  // bytes read from the port and given to the terminal
        uint64_t lost = 0;      // read from the port while nobody had the terminal open
        // Read from the port while the program did not read, on a line without input
        // hand-shaking: held, the port would lose them in its receive ring instead, uncounted.
        uint64_t dropped = 0;
        uint64_t rxOverflows = 0;  // receive ring overflows the port reported (CE_RXOVER)
        // Line errors the port reported (CE_* bits seen), counted per kind. Overruns are the
        // UART's own count (sim::UartStats), exact where the port's report is only a flag.
        uint64_t parityErrors = 0, framingErrors = 0, breaks = 0;
        uint32_t holds = 0;  // kComStat* bits: what holds the port's output now
    };
    // Also collects the line errors the port reported since the last call.
    Counters Read();

  private:
    void CollectErrors();

    // What the terminal gave: bytes, or settings (with why, said with them: "closed, parity
    // as its frame").
    struct Item {
        bool settings = false;
        termios terminal{};
        std::string why;
        std::vector<uint8_t> bytes;
    };
    static constexpr size_t kBufferBytes = 65536;

    void FromTerminal();  // thread: terminal -> buffer, and the terminal's settings
    void ToPort();        // thread: buffer -> port
    void FromPort();      // thread: port -> terminal
    // FromTerminal: queues the terminal's settings when they changed.
    void NoteSettings(const std::string& why = "");
    void Queue(Item item);
    // Takes every settings item out of the buffer; the newest, if any, into *t.
    bool TakeQueuedSettings(termios* t);
    void FollowTerminal(const termios& t, const std::string& why = "");
    void ForgetParity();
    bool Apply(const LineSettings& wanted, const termios& seen, bool announce,
               const std::string& why = "");
    bool WriteAllToPort(const uint8_t* data, size_t length);
    bool WriteAllToTerminal(const uint8_t* data, size_t length);

    const std::u16string device_;
    const std::string name_;
    const Frame frame_;
    Console& console_;
    Pty pty_;
    std::unique_ptr<Capture> capture_;  // set before Start
    plat::Handle port_ = 0;
    std::atomic<bool> running_{false};
    // RTS/CTS or XON/XOFF on the port's input: a program that does not read holds the sender.
    std::atomic<bool> inputHandshake_{false};
    std::thread fromTerminal_;
    std::thread toPort_;
    std::thread fromPort_;

    std::mutex bufferMutex_;
    std::condition_variable bufferChanged_;
    std::deque<Item> buffer_;  // guarded by bufferMutex_
    size_t bufferBytes_ = 0;   // guarded by bufferMutex_
    termios queued_{};         // FromTerminal thread: the settings last queued

    std::mutex mutex_;
    Counters counters_;     // guarded by mutex_
    uint32_t modem_ = ~0u;  // guarded by mutex_: the modem status last captured
    termios seen_{};        // ToPort thread: the terminal's settings last applied
    LineSettings applied_;  // ToPort thread (copied into counters_)
};

}  // namespace zelsim
