// The far end of a UART's wire played by a Linux program over the network serial-port protocol
// (RFC 2217): the program is the device at the other end of the cable, so what it sets is that
// device's line, not the UART's.
// - Its speed, data bits, parity and stop bits frame the characters it sends: when they differ
//   from the UART's, the UART receives them with framing or parity errors as from a real
//   device. Until it sets them, it sends in the UART's own frame.
// - Its DTR is the UART's DSR and DCD, its RTS the UART's CTS (as through a null modem); both
//   are off while no program is connected. RI stays off.
// - BREAK on sends a break on the line.
// - NOTIFY-MODEMSTATE tells it the UART's DTR (as its DSR and DCD) and RTS (as its CTS); with
//   hardware flow control set, nothing goes to the UART while the UART's RTS is off.
// - The UART's characters reach it as its own receiver takes them: framed otherwise than the
//   UART's, they arrive garbled or cut to its data bits, with NOTIFY-LINESTATE parity or
//   framing errors when its mask asks for them; the UART's breaks are NOTIFY-LINESTATE break.
// - With XON/XOFF set for its output (SET-CONTROL 2) an XOFF from the UART stops what it sends
//   and an XON resumes it, within kInFlightXon characters; both are taken, not passed on. With
//   XON/XOFF or hardware flow set for its input (SET-CONTROL 15, 16), what the UART sent and
//   it has not taken (after FLOWCONTROL-SUSPEND, or when it does not read) holds the UART by
//   XOFF or by its RTS (the UART's CTS).
// One program at a time on 127.0.0.1; a second is told why and closed. Bytes to the UART are
// paced, as on the other wire ends (endpoint.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/hw/wire.h"
#include "tools/zelsim/capture.h"
#include "tools/zelsim/console.h"
#include "tools/zelsim/rfc2217.h"

namespace zelsim {

class Rfc2217Line : public sim::LineEndpoint, private TelnetPeer {
  public:
    static constexpr size_t kInFlight = 256;
    // With XON/XOFF: what is on its way cannot be called back, so little goes at once.
    static constexpr size_t kInFlightXon = 16;
    static constexpr uint8_t kXon = 0x11, kXoff = 0x13;
    // With input flow control: characters from the UART not yet taken that hold it, and
    // release it again.
    static constexpr size_t kHoldAt = 1024, kReleaseAt = 256;
    static constexpr size_t kMaxQueued = 65536;  // from the UART, beyond this lost

    Rfc2217Line(std::string label, Console* console);
    ~Rfc2217Line() override;

    // Listens on 127.0.0.1:port (0: any free port); false with a reason.
    bool Listen(uint16_t port, std::string* error);
    // Records the wire's traffic and events from Start on.
    void SetCapture(std::unique_ptr<WireCapture> capture) { capture_ = std::move(capture); }
    // Begins to serve the wire (which must outlive Stop).
    bool Start(sim::ExternalWire* wire, std::string* error);
    void Stop();

    std::string Where() const;                   // "rfc2217://127.0.0.1:7004"
    bool Attached() const { return attached_; }  // from any thread

    // sim::LineEndpoint, on the machine's timing thread.
    void OnTransmit(std::span<const sim::LineSymbol> symbols) override;
    void OnControlLines(sim::ControlLines lines) override;

  private:
    void OnData(const uint8_t* data, size_t length) override {
        toUart_.insert(toUart_.end(), data, data + length);
    }
    void OnOutput(const char* data, size_t length) override { out_.append(data, length); }
    void OnComPort() override { NotifyModem(true); }
    void OnCommand(const uint8_t* data, size_t length) override;
    void Run();
    void Wake();
    void Accept();
    void Drop();
    void SetModemLines();
    void HoldUart();
    void NotifyModem(bool always);
    void PumpToUart();
    void PumpToClient();
    void Receive(const std::vector<sim::LineSymbol>& symbols);
    void NoteFarFrame(const sim::LineFrame& before);
    sim::LineFrame FarFrame() const;

    const std::string label_;
    Console* const console_;
    int listen_ = -1;
    uint16_t port_ = 0;
    const int wakeFd_;
    sim::ExternalWire* wire_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> attached_{false};  // client_ >= 0, for other threads

    // Run thread only.
    int client_ = -1;
    std::string out_;                               // for the client, not yet sent
    std::deque<uint8_t> toUart_;                    // from the client, not yet on the wire
    uint32_t baud_ = 0;                             // 0: the UART's own frame
    uint8_t dataBits_ = 0, parity_ = 0, stop_ = 0;  // protocol codes; 0: the UART's
    bool dtr_ = true, rts_ = true, break_ = false;
    uint8_t outFlow_ = rfc2217::kFlowNone;   // kFlowNone, kFlowXonXoff or kFlowHardware
    bool xoff_ = false;                      // the UART sent XOFF, and no XON since
    uint8_t inFlow_ = rfc2217::kInFlowNone;  // kInFlowNone, kInFlowXonXoff or kInFlowHardware
    bool suspended_ = false;                 // the program asked for no data (FLOWCONTROL-SUSPEND)
    bool xoffSent_ = false;                  // the far end sent the UART XOFF, and no XON since
    bool rtsHeld_ = false;                   // the far end holds its RTS (the UART's CTS) off
    uint8_t lineMask_ = 0, modemMask_ = 255, lastModem_ = 0;

    std::mutex mutex_;
    std::deque<sim::LineSymbol> fromUart_;  // guarded by mutex_: characters and breaks
    std::unique_ptr<WireCapture> capture_;  // set before Start
};

}  // namespace zelsim
