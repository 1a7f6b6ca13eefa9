// The network serial-port protocol (Telnet with the COM Port Control Option, RFC 2217) spoken
// to one client on an open COM port handle.
//
// Telnet itself (option negotiation, 0xFF doubling, subnegotiation framing) is libtelnet's;
// this layer answers the COM-PORT-OPTION commands. Every command goes to the port through the
// application calls (settings record, escape functions, purge, modem status) and every answer
// is read back from the port afterwards, so it says what the port took: a speed the port
// refuses is answered with the speed in force.
//
// Notifications come from the port's comm events (ServeEvents): NOTIFY-MODEMSTATE for CTS,
// DSR, RI and DCD and their change bits, NOTIFY-LINESTATE for data ready, overrun, parity,
// framing and break, each filtered by the client's mask (modem 255, line 0 at the start).
//
// Thread use: Receive on one thread, SendData and ServeEvents on others; output to the client
// is serialised inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/serial.h"
#include "platform/types.h"

struct telnet_t;
union telnet_event_t;

namespace zelsim {

namespace rfc2217 {
constexpr uint8_t kComPortOption = 44;
// Client to server; the server's answer is the same code plus kServerOffset.
constexpr uint8_t kSignature = 0, kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3,
                  kSetStopSize = 4, kSetControl = 5, kNotifyLineState = 6, kNotifyModemState = 7,
                  kFlowSuspend = 8, kFlowResume = 9, kSetLineStateMask = 10,
                  kSetModemStateMask = 11, kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;
// SET-PARITY values.
constexpr uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4,
                  kParitySpace = 5;
// SET-STOPSIZE values.
constexpr uint8_t kStop1 = 1, kStop2 = 2, kStop15 = 3;
// SET-CONTROL values.
constexpr uint8_t kFlowRequest = 0, kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3,
                  kBreakRequest = 4, kBreakOn = 5, kBreakOff = 6, kDtrRequest = 7, kDtrOn = 8,
                  kDtrOff = 9, kRtsRequest = 10, kRtsOn = 11, kRtsOff = 12, kInFlowRequest = 13,
                  kInFlowNone = 14, kInFlowXonXoff = 15, kInFlowHardware = 16, kFlowDcd = 17,
                  kInFlowDtr = 18, kFlowDsr = 19;
// NOTIFY-LINESTATE bits.
constexpr uint8_t kLineDataReady = 0x01, kLineOverrun = 0x02, kLineParity = 0x04,
                  kLineFraming = 0x08, kLineBreak = 0x10;
// NOTIFY-MODEMSTATE bits (the state bits are the MS_*_ON bits of the modem status).
constexpr uint8_t kModemDeltaCts = 0x01, kModemDeltaDsr = 0x02, kModemRiTrailing = 0x04,
                  kModemDeltaDcd = 0x08, kModemCts = 0x10, kModemDsr = 0x20, kModemRi = 0x40,
                  kModemDcd = 0x80;
// PURGE-DATA values.
constexpr uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;
}  // namespace rfc2217

// The Telnet side both ends of the protocol share: libtelnet with the options offered
// (BINARY both ways, SGA, COM-PORT-OPTION; everything else refused), its events sorted into
// data, output and COM-PORT-OPTION commands, and the answers.
class TelnetPeer {
  public:
    virtual ~TelnetPeer();

  protected:
    // Makes the parser and offers the options.
    void OpenTelnet();
    void CloseTelnet();
    void Answer(uint8_t command, const uint8_t* value, size_t length);
    void AnswerByte(uint8_t command, uint8_t value) { Answer(command, &value, 1); }

    virtual void OnData(const uint8_t* data, size_t length) = 0;
    virtual void OnOutput(const char* data, size_t length) = 0;
    // The client agreed to COM-PORT-OPTION (once per connection).
    virtual void OnComPort() = 0;
    // One COM-PORT-OPTION command: its code and value (length >= 1).
    virtual void OnCommand(const uint8_t* data, size_t length) = 0;

    telnet_t* telnet_ = nullptr;
    bool comPort_ = false;

  private:
    static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
};

class ComPortProtocol : public TelnetPeer {
  public:
    // Writes bytes to the client; false when the client is gone (the rest is dropped).
    using Output = std::function<bool(const char* data, size_t length)>;
    // Data bytes from the client, unescaped, for the port.
    using Input = std::function<void(const uint8_t* data, size_t length)>;

    // raw: bytes only, no Telnet at all. signature: the SIGNATURE answer.
    ComPortProtocol(plat::Handle port, bool raw, std::string signature, Output output, Input input);
    ~ComPortProtocol() override;
    ComPortProtocol(const ComPortProtocol&) = delete;
    ComPortProtocol& operator=(const ComPortProtocol&) = delete;

    // Offers the options (BINARY both ways, SGA, COM-PORT-OPTION).
    void Start();
    // Bytes the client sent.
    void Receive(const uint8_t* data, size_t length);
    // Bytes the port received, for the client (escaped).
    void SendData(const uint8_t* data, size_t length);
    // Waits for the port's comm events and sends what they change, until the handle is closed
    // or Stop; for a thread of its own.
    void ServeEvents();
    void Stop();

    // The client asked the server to stop sending data (FLOWCONTROL-SUSPEND).
    bool Suspended() const { return suspended_; }
    // Called when the client purges the transmit side, to drop what waits for the port.
    void OnPurgeTransmit(std::function<void()> f) { purgeTransmit_ = std::move(f); }
    // Told each line event in words (settings taken, lines set, breaks, modem changes, line
    // errors), for a capture. Set before Start.
    void OnLineEvent(std::function<void(const std::string&)> f) { lineEvent_ = std::move(f); }

    struct Counters {
        uint64_t commands = 0;  // COM-PORT-OPTION commands taken
        uint64_t refused = 0;   // of them, refused by the port in whole or part
    };
    Counters Read() const;

    // The line errors the port reported, counted per kind (as a bridge counts them; breaks are
    // the port's EV_BREAK events), and what holds its output now.
    struct LineErrors {
        uint64_t parity = 0, framing = 0, breaks = 0, rxOverflows = 0;
        uint32_t holds = 0;  // kComStat* bits
    };
    // Takes the errors the port has reported since (ClearCommError) into the counts and into
    // what the next notification tells the client; from any thread (the view's too).
    LineErrors CollectErrors();

  private:
    void OnData(const uint8_t* data, size_t length) override { input_(data, length); }
    void OnOutput(const char* data, size_t length) override { Emit(data, length); }
    void OnComPort() override;
    void OnCommand(const uint8_t* data, size_t length) override;
    // Changes the settings record with f; false when the port refuses (the record in force
    // before is put back).
    template <typename F>
    bool ChangeState(F f);
    uint8_t Control(uint8_t request);
    uint8_t OutboundFlow();
    uint8_t InboundFlow();
    void FollowDcb(const plat::Dcb& dcb);
    uint32_t EventMask() const;
    void NotifyModem(uint32_t events, bool always);
    void NotifyLine(uint8_t bits);
    void Emit(const char* data, size_t length);

    const plat::Handle port_;
    const bool raw_;
    const std::string signature_;
    const Output output_;
    const Input input_;
    std::function<void()> purgeTransmit_;
    std::function<void(const std::string&)> lineEvent_;
    void Tell(const std::string& text) {
        if (lineEvent_) lineEvent_(text);
    }
    // Guards telnet_ and the output; recursive because answers are sent from inside the
    // parser's callback.
    mutable std::recursive_mutex mutex_;
    bool outputGone_ = false;
    uint8_t lineMask_ = 0;
    uint8_t modemMask_ = 255;
    uint8_t lastModem_ = 0;  // the state bits last notified
    bool dtr_ = true, rts_ = true, break_ = false;
    Counters counters_;
    std::mutex errorsMutex_;
    LineErrors errors_;           // guarded by errorsMutex_
    uint32_t pendingErrors_ = 0;  // guarded by errorsMutex_: CE_* bits not yet notified
    std::atomic<bool> suspended_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace zelsim
