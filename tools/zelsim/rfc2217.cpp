/*
 * Serves the RFC 2217 COM-PORT-OPTION over Telnet for one simulated serial port, or in raw mode
 * passes bytes straight through both ways. TelnetPeer wraps a libtelnet parser: bytes from the
 * client go through Receive into telnet_recv, and OnEvent hands decoded data, bytes to send,
 * option agreement and subnegotiations to the peer's handlers. ComPortProtocol answers each client
 * request by changing the port through api calls and reporting the state then in force.
 * ServeEvents runs on its own thread, waits for port events and sends modem and line state
 * notifications filtered by the client's masks. mutex_ guards the parser and protocol state, and
 * errorsMutex_ guards the error counts.
 */
#include "tools/zelsim/rfc2217.h"

#include <libtelnet.h>

#include <cstring>
#include <utility>

#include "platform/serial.h"
#include "sim/api/api.h"
#include "tools/zelsim/capture.h"

namespace zelsim {
namespace {

using namespace rfc2217;

// BINARY both ways and SGA as any Telnet peer offers them; COM-PORT-OPTION is what the client
// asks for (WILL) and what the client may ask of us (DO). Everything else is refused.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {kComPortOption, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// Maps a settings record's parity to the protocol's code; any value not listed, no parity
// included, answers as none.
uint8_t ParityCode(uint8_t parity) {
    switch (parity) {
        case plat::kOddParity:
            return kParityOdd;
        case plat::kEvenParity:
            return kParityEven;
        case plat::kMarkParity:
            return kParityMark;
        case plat::kSpaceParity:
            return kParitySpace;
        default:
            return kParityNone;
    }
}

// "9600 7E1 rtscts" as a capture shows a settings record.
std::string DescribeDcb(const plat::Dcb& d) {
    // Parity indexes N, O, E, M, S. For example, a record at 9600 with 7 data bits, even parity,
    // one stop bit and CTS output flow reads "9600 7E1 rtscts".
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    std::string text = std::to_string(d.BaudRate) + " " + std::to_string(d.ByteSize) +
                       (d.Parity < 5 ? kParity[d.Parity] : '?') +
                       (d.StopBits == plat::kTwoStopBits    ? "2"
                        : d.StopBits == plat::kOne5StopBits ? "1.5"
                                                            : "1");
    if (d.flags & plat::kDcbOutxCtsFlow) text += " rtscts";
    if (d.flags & plat::kDcbOutxDsrFlow) text += " dsrflow";
    // Either software flow direction prints a single "xonxoff".
    if (d.flags & (plat::kDcbOutX | plat::kDcbInX)) text += " xonxoff";
    return text;
}

uint8_t StopCode(uint8_t stopBits) {
    // Any stop-bit value other than two or 1.5 answers as one.
    return stopBits == plat::kTwoStopBits    ? kStop2
           : stopBits == plat::kOne5StopBits ? kStop15
                                             : kStop1;
}

}  // namespace

TelnetPeer::~TelnetPeer() {
    CloseTelnet();
}

void TelnetPeer::OpenTelnet() {
    // Freeing any earlier parser and clearing comPort_ makes a reopened session negotiate from
    // scratch and run OnComPort again. If telnet_init fails, telnet_ stays null and Receive and
    // SendData drop their bytes.
    CloseTelnet();
    comPort_ = false;
    telnet_ = telnet_init(kOptions, &TelnetPeer::OnEvent, 0, this);
    if (telnet_ == nullptr) return;
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    // Only DO is sent for COM-PORT-OPTION: the client is asked to agree to act as the client side.
    telnet_negotiate(telnet_, TELNET_DO, kComPortOption);
}

void TelnetPeer::CloseTelnet() {
    if (telnet_ != nullptr) telnet_free(telnet_);
    telnet_ = nullptr;
}

void TelnetPeer::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
    // self is the this pointer given to telnet_init.
    auto* peer = static_cast<TelnetPeer*>(self);
    switch (event->type) {
        case TELNET_EV_DATA:
            peer->OnData(reinterpret_cast<const uint8_t*>(event->data.buffer), event->data.size);
            break;
        case TELNET_EV_SEND:
            peer->OnOutput(event->data.buffer, event->data.size);
            break;
        case TELNET_EV_WILL:
        case TELNET_EV_DO:
            // comPort_ makes OnComPort run once per session, even when the client sends both WILL
            // and DO.
            if (event->neg.telopt == kComPortOption && !peer->comPort_) {
                peer->comPort_ = true;
                peer->OnComPort();
            }
            break;
        case TELNET_EV_SUBNEGOTIATION:
            // Empty subnegotiations are dropped, so OnCommand can always read a command byte.
            if (event->sub.telopt == kComPortOption && event->sub.size > 0)
                peer->OnCommand(reinterpret_cast<const uint8_t*>(event->sub.buffer),
                                event->sub.size);
            break;
        default:
            // Warnings and errors (a broken sequence) leave the parser in its data state; the
            // connection goes on, as with any Telnet peer.
            break;
    }
}

void TelnetPeer::Answer(uint8_t command, const uint8_t* value, size_t length) {
    // A server reply carries the client's command code plus kServerOffset, followed by the value
    // bytes.
    std::string text(1, static_cast<char>(command + kServerOffset));
    text.append(reinterpret_cast<const char*>(value), length);
    telnet_subnegotiation(telnet_, kComPortOption, text.data(), text.size());
}

ComPortProtocol::ComPortProtocol(plat::Handle port, bool raw, std::string signature, Output output,
                                 Input input)
    : port_(port),
      raw_(raw),
      signature_(std::move(signature)),
      output_(std::move(output)),
      input_(std::move(input)) {
    plat::Dcb dcb{};
    if (api::GetCommState(port_, &dcb)) {
        // A control mode of disable counts as off, while enable or handshake counts as on. If
        // reading the record fails, both keep their initial values.
        dtr_ = plat::DtrControl(dcb.flags) != plat::kDtrControlDisable;
        rts_ = plat::RtsControl(dcb.flags) != plat::kRtsControlDisable;
    }
}

ComPortProtocol::~ComPortProtocol() = default;

void ComPortProtocol::Start() {
    // Raw mode never creates a parser.
    if (raw_) return;
    std::lock_guard lock(mutex_);
    OpenTelnet();
}

void ComPortProtocol::Receive(const uint8_t* data, size_t length) {
    if (raw_) {
        // Raw input goes to input_ without taking mutex_.
        input_(data, length);
        return;
    }
    std::lock_guard lock(mutex_);
    if (telnet_ != nullptr) telnet_recv(telnet_, reinterpret_cast<const char*>(data), length);
}

void ComPortProtocol::SendData(const uint8_t* data, size_t length) {
    std::lock_guard lock(mutex_);
    if (raw_) {
        Emit(reinterpret_cast<const char*>(data), length);
    } else if (telnet_ != nullptr) {
        // telnet_send escapes the data; the escaped bytes come back through TELNET_EV_SEND to
        // OnOutput.
        telnet_send(telnet_, reinterpret_cast<const char*>(data), length);
    }
}

void ComPortProtocol::Emit(const char* data, size_t length) {
    // Once output_ reports failure, outputGone_ stays set and every later write is dropped.
    if (!outputGone_ && !output_(data, length)) outputGone_ = true;
}

ComPortProtocol::Counters ComPortProtocol::Read() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

ComPortProtocol::LineErrors ComPortProtocol::CollectErrors() {
    std::lock_guard lock(errorsMutex_);
    uint32_t errors = 0;
    plat::ComStatRecord status{};
    // ClearCommError reads and clears the port's error bits. Each call counts each kind at most
    // once and adds the bits to pendingErrors_ until ServeEvents takes them. The totals are
    // returned even when the read fails.
    if (api::ClearCommError(port_, &errors, &status)) {
        errors_.holds = status.flags;
        if (errors & plat::CE_RXPARITY) ++errors_.parity;
        if (errors & plat::CE_FRAME) ++errors_.framing;
        if (errors & plat::CE_RXOVER) ++errors_.rxOverflows;
        pendingErrors_ |= errors;
    }
    return errors_;
}

// The client's modem state view starts with a notification, as pyserial-like clients answer
// cts and dsr only from one.
void ComPortProtocol::OnComPort() {
    NotifyModem(0, true);
}

template <typename F>
bool ComPortProtocol::ChangeState(F f) {
    // f edits a copy. The success message is printed only when the record actually differs, so a
    // request that changes nothing stays silent.
    plat::Dcb before{};
    if (!api::GetCommState(port_, &before)) return false;
    plat::Dcb wanted = before;
    f(wanted);
    if (api::SetCommState(port_, &wanted)) {
        FollowDcb(wanted);
        if (lineEvent_ && std::memcmp(&wanted, &before, sizeof before) != 0)
            Tell("settings " + DescribeDcb(wanted));
        return true;
    }
    ++counters_.refused;
    Tell("settings " + DescribeDcb(wanted) + " refused by the port");
    // A refused record may have changed part of the line: put all of it back.
    api::SetCommState(port_, &before);
    return false;
}

// DTR and RTS as a settings record leaves them (the escape functions change them after).
void ComPortProtocol::FollowDcb(const plat::Dcb& dcb) {
    dtr_ = plat::DtrControl(dcb.flags) != plat::kDtrControlDisable;
    rts_ = plat::RtsControl(dcb.flags) != plat::kRtsControlDisable;
}

void ComPortProtocol::OnCommand(const uint8_t* data, size_t length) {
    // OnEvent only calls this with at least one byte, so data[0] is always there.
    const uint8_t command = data[0];
    const uint8_t* value = data + 1;
    const size_t size = length - 1;
    // Counted up front and taken back in default, so only known commands count.
    ++counters_.commands;
    plat::Dcb dcb{};
    // Answers re-read the port, so they report what it holds after a change, including a refused
    // one, not what was asked.
    auto current = [&] { return api::GetCommState(port_, &dcb) != 0; };
    switch (command) {
        case kSignature:
            // An empty signature asks for ours; a client's own is only taken note of.
            if (size == 0)
                Answer(kSignature, reinterpret_cast<const uint8_t*>(signature_.data()),
                       signature_.size());
            break;
        case kSetBaudRate: {
            if (size < 4) break;
            // Big-endian: bytes 00 01 C2 00 give 115200. A baud of 0 changes nothing and only asks
            // for the current rate.
            const uint32_t baud = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 |
                                  uint32_t{value[2]} << 8 | value[3];
            if (baud != 0) ChangeState([baud](plat::Dcb& d) { d.BaudRate = baud; });
            if (!current()) break;
            const uint8_t answer[4] = {
                static_cast<uint8_t>(dcb.BaudRate >> 24), static_cast<uint8_t>(dcb.BaudRate >> 16),
                static_cast<uint8_t>(dcb.BaudRate >> 8), static_cast<uint8_t>(dcb.BaudRate)};
            Answer(kSetBaudRate, answer, sizeof answer);
            break;
        }
        case kSetDataSize:
            if (size < 1) break;
            // A value of 0 only asks for the current setting; sizes outside 5 to 8 are counted as
            // refused but still answered.
            if (value[0] != 0) {
                if (value[0] >= 5 && value[0] <= 8) {
                    ChangeState([v = value[0]](plat::Dcb& d) { d.ByteSize = v; });
                } else {
                    ++counters_.refused;
                }
            }
            if (current()) AnswerByte(kSetDataSize, dcb.ByteSize);
            break;
        case kSetParity:
            if (size < 1) break;
            if (value[0] != 0) {
                // Indexed by the protocol's parity code; entry 0 is never used because 0 is a
                // query. The lambda keeps the parity-check flag in step with the parity.
                static constexpr uint8_t kOfCode[] = {0,
                                                      plat::kNoParity,
                                                      plat::kOddParity,
                                                      plat::kEvenParity,
                                                      plat::kMarkParity,
                                                      plat::kSpaceParity};
                if (value[0] <= kParitySpace) {
                    ChangeState([p = kOfCode[value[0]]](plat::Dcb& d) {
                        d.Parity = p;
                        d.flags = p == plat::kNoParity ? d.flags & ~plat::kDcbParity
                                                       : d.flags | plat::kDcbParity;
                    });
                } else {
                    ++counters_.refused;
                }
            }
            if (current()) AnswerByte(kSetParity, ParityCode(dcb.Parity));
            break;
        case kSetStopSize:
            if (size < 1) break;
            if (value[0] != 0) {
                if (value[0] <= kStop15) {
                    // Indexed by the protocol's stop code; entry 0 is unused for the same reason.
                    static constexpr uint8_t kOfCode[] = {0, plat::kOneStopBit, plat::kTwoStopBits,
                                                          plat::kOne5StopBits};
                    ChangeState([s = kOfCode[value[0]]](plat::Dcb& d) { d.StopBits = s; });
                } else {
                    ++counters_.refused;
                }
            }
            if (current()) AnswerByte(kSetStopSize, StopCode(dcb.StopBits));
            break;
        case kSetControl:
            if (size < 1) break;
            AnswerByte(kSetControl, Control(value[0]));
            break;
        case kNotifyLineState:
            // A client asking for the line state: nothing is pending between events.
            AnswerByte(kNotifyLineState, 0);
            break;
        case kNotifyModemState:
            NotifyModem(0, true);
            break;
        case kFlowSuspend:
            suspended_ = true;
            break;
        case kFlowResume:
            suspended_ = false;
            break;
        case kSetLineStateMask:
        case kSetModemStateMask:
            if (size < 1) break;
            (command == kSetLineStateMask ? lineMask_ : modemMask_) = value[0];
            // The new mask may need other events (data ready); this also wakes the wait.
            api::SetCommMask(port_, EventMask());
            AnswerByte(command, value[0]);
            break;
        case kPurgeData: {
            if (size < 1) break;
            uint32_t flags = 0;
            if (value[0] == kPurgeReceive || value[0] == kPurgeBoth)
                flags |= plat::PURGE_RXABORT | plat::PURGE_RXCLEAR;
            if (value[0] == kPurgeTransmit || value[0] == kPurgeBoth) {
                flags |= plat::PURGE_TXABORT | plat::PURGE_TXCLEAR;
                // purgeTransmit_ is optional and runs before the port is purged, so data queued on
                // this side is dropped as well.
                if (purgeTransmit_) purgeTransmit_();
            }
            if (flags != 0 && api::PurgeComm(port_, flags)) {
                Tell(value[0] == kPurgeBoth      ? "purge rx tx"
                     : value[0] == kPurgeReceive ? "purge rx"
                                                 : "purge tx");
                AnswerByte(kPurgeData, value[0]);
            } else {
                ++counters_.refused;
                AnswerByte(kPurgeData, 0);
            }
            break;
        }
        default:
            // Unknown commands get no answer.
            --counters_.commands;
            break;
    }
}

uint8_t ComPortProtocol::OutboundFlow() {
    // Checked in order CTS, DSR, XON; a failed read answers none.
    plat::Dcb d{};
    if (!api::GetCommState(port_, &d)) return kFlowNone;
    if (d.flags & plat::kDcbOutxCtsFlow) return kFlowHardware;
    if (d.flags & plat::kDcbOutxDsrFlow) return kFlowDsr;
    if (d.flags & plat::kDcbOutX) return kFlowXonXoff;
    return kFlowNone;
}

uint8_t ComPortProtocol::InboundFlow() {
    // Checked in order RTS handshake, DTR handshake, XON; a failed read answers none.
    plat::Dcb d{};
    if (!api::GetCommState(port_, &d)) return kInFlowNone;
    if (plat::RtsControl(d.flags) == plat::kRtsControlHandshake) return kInFlowHardware;
    if (plat::DtrControl(d.flags) == plat::kDtrControlHandshake) return kInFlowDtr;
    if (d.flags & plat::kDcbInX) return kInFlowXonXoff;
    return kInFlowNone;
}

// One SET-CONTROL request; the answer is the state in force after it.
uint8_t ComPortProtocol::Control(uint8_t request) {
    using namespace plat;
    // A hand-shake mode given up leaves the line on, as the port's "enable" does.
    auto noInboundHandshake = [](Dcb& d) {
        // The lambda changes only a line in handshake mode; a line set to disable stays off.
        if (RtsControl(d.flags) == kRtsControlHandshake)
            d.flags = WithRtsControl(d.flags, kRtsControlEnable);
        if (DtrControl(d.flags) == kDtrControlHandshake)
            d.flags = WithDtrControl(d.flags, kDtrControlEnable);
    };
    // The tracked line state changes only when the port accepts the escape function, so answers
    // report the real state after a refusal.
    auto escape = [&](uint32_t function, bool* line, bool on) {
        static constexpr const char* kName[] = {"",       "",        "", "RTS on",   "RTS off",
                                                "DTR on", "DTR off", "", "break on", "break off"};
        if (api::EscapeCommFunction(port_, function)) {
            *line = on;
            Tell(kName[function]);
        } else {
            ++counters_.refused;
        }
    };
    switch (request) {
        // Outbound (and, for the first three, both ways, as clients mean them).
        case kFlowNone:
            ChangeState([&](Dcb& d) {
                // Clears inbound XON flow and handshakes too, so "no flow control" means none in
                // either direction.
                d.flags &= ~(kDcbOutxCtsFlow | kDcbOutxDsrFlow | kDcbOutX | kDcbInX);
                noInboundHandshake(d);
            });
            return OutboundFlow();
        case kFlowXonXoff:
            ChangeState([&](Dcb& d) {
                d.flags &= ~(kDcbOutxCtsFlow | kDcbOutxDsrFlow);
                d.flags |= kDcbOutX | kDcbInX;
                noInboundHandshake(d);
            });
            return OutboundFlow();
        case kFlowHardware:
            ChangeState([](Dcb& d) {
                d.flags &= ~(kDcbOutxDsrFlow | kDcbOutX | kDcbInX);
                // Pairs CTS output flow with RTS handshake, giving hardware flow in both
                // directions.
                d.flags = WithRtsControl(d.flags | kDcbOutxCtsFlow, kRtsControlHandshake);
            });
            return OutboundFlow();
        case kFlowDsr:
            ChangeState([](Dcb& d) {
                // Leaves inbound flow as it was.
                d.flags &= ~(kDcbOutxCtsFlow | kDcbOutX);
                d.flags |= kDcbOutxDsrFlow;
            });
            return OutboundFlow();
        case kFlowDcd:  // the port has no carrier flow control
            ++counters_.refused;
            return OutboundFlow();
        case kFlowRequest:
            return OutboundFlow();
        // Inbound.
        case kInFlowNone:
            ChangeState([&](Dcb& d) {
                d.flags &= ~kDcbInX;
                noInboundHandshake(d);
            });
            return InboundFlow();
        case kInFlowXonXoff:
            ChangeState([&](Dcb& d) {
                d.flags |= kDcbInX;
                noInboundHandshake(d);
            });
            return InboundFlow();
        case kInFlowHardware:
            ChangeState([](Dcb& d) { d.flags = WithRtsControl(d.flags, kRtsControlHandshake); });
            return InboundFlow();
        case kInFlowDtr:
            ChangeState([](Dcb& d) { d.flags = WithDtrControl(d.flags, kDtrControlHandshake); });
            return InboundFlow();
        case kInFlowRequest:
            return InboundFlow();
        // Lines.
        case kBreakOn:
            escape(api::kSetBreak, &break_, true);
            // Falls through so the answer is the state after the escape, which stays off if the
            // port refused.
            [[fallthrough]];
        case kBreakRequest:
            return break_ ? kBreakOn : kBreakOff;
        case kBreakOff:
            escape(api::kClrBreak, &break_, false);
            return break_ ? kBreakOn : kBreakOff;
        case kDtrOn:
            escape(api::kSetDtr, &dtr_, true);
            [[fallthrough]];
        case kDtrRequest:
            return dtr_ ? kDtrOn : kDtrOff;
        case kDtrOff:
            escape(api::kClrDtr, &dtr_, false);
            return dtr_ ? kDtrOn : kDtrOff;
        case kRtsOn:
            escape(api::kSetRts, &rts_, true);
            [[fallthrough]];
        case kRtsRequest:
            return rts_ ? kRtsOn : kRtsOff;
        case kRtsOff:
            escape(api::kClrRts, &rts_, false);
            return rts_ ? kRtsOn : kRtsOff;
        default:
            ++counters_.refused;
            return 0;
    }
}

uint32_t ComPortProtocol::EventMask() const {
    std::lock_guard lock(mutex_);
    // Modem and error events are always watched, so modem notifications and error counts keep
    // working; character events are added only while the client asks for data-ready.
    uint32_t mask =
        plat::EV_CTS | plat::EV_DSR | plat::EV_RLSD | plat::EV_RING | plat::EV_BREAK | plat::EV_ERR;
    if (lineMask_ & kLineDataReady) mask |= plat::EV_RXCHAR;
    return mask;
}

// Sends the modem state with the change bits the events and the state itself show; always:
// also when nothing the mask lets through changed.
void ComPortProtocol::NotifyModem(uint32_t events, bool always) {
    uint32_t status = 0;
    if (!api::GetCommModemStatus(port_, &status)) return;
    std::lock_guard lock(mutex_);
    if (telnet_ == nullptr || !comPort_) return;
    // The low byte of the modem status is used directly, on the code's assumption that it shares
    // the bit positions of the protocol's CTS, DSR, RI and DCD bits.
    const uint8_t state =
        static_cast<uint8_t>(status) & (kModemCts | kModemDsr | kModemRi | kModemDcd);
    // Change bits come from either the event or a level difference since the last report. This
    // catches an edge whose event was missed, and a pulse whose level has already returned.
    const uint8_t changed = state ^ lastModem_;
    uint8_t delta = 0;
    if ((events & plat::EV_CTS) || (changed & kModemCts)) delta |= kModemDeltaCts;
    if ((events & plat::EV_DSR) || (changed & kModemDsr)) delta |= kModemDeltaDsr;
    if ((events & plat::EV_RLSD) || (changed & kModemDcd)) delta |= kModemDeltaDcd;
    // The trailing-edge ring bit is set only once the ring has ended.
    if (((events & plat::EV_RING) || (changed & kModemRi)) && !(state & kModemRi))
        delta |= kModemRiTrailing;
    // A forced report carries the levels with no change bits.
    if (always) delta = 0;
    lastModem_ = state;
    if (lineEvent_ && !always) Tell(ModemText(state) + (changed ? "" : " (pulsed)"));
    // Example: if only CTS changed and modemMask_ lacks both CTS bits, nothing is sent.
    if (!always && ((delta | changed) & modemMask_) == 0) return;
    AnswerByte(kNotifyModemState, (state | delta) & modemMask_);
}

void ComPortProtocol::NotifyLine(uint8_t bits) {
    std::lock_guard lock(mutex_);
    // Only bits the client's line mask lets through are sent, and nothing at all when none pass.
    if (telnet_ == nullptr || !comPort_ || (bits & lineMask_) == 0) return;
    AnswerByte(kNotifyLineState, bits & lineMask_);
}

void ComPortProtocol::ServeEvents() {
    while (!stopped_) {
        // Re-set on each pass so a mask changed by OnCommand or Stop takes effect before the next
        // wait.
        api::SetCommMask(port_, EventMask());
        uint32_t events = 0;
        if (!api::WaitCommEvent(port_, &events)) break;  // the handle is closed
        if (events == 0) continue;                       // the mask changed
        if (events & (plat::EV_CTS | plat::EV_DSR | plat::EV_RLSD | plat::EV_RING))
            NotifyModem(events, false);
        uint8_t line = 0;
        if (events & plat::EV_RXCHAR) line |= kLineDataReady;
        if (events & plat::EV_BREAK) {
            // The port reports a break as this event, not among its errors.
            line |= kLineBreak;
            std::lock_guard lock(errorsMutex_);
            ++errors_.breaks;
        }
        if (events & (plat::EV_ERR | plat::EV_BREAK)) {
            // Bits collected by another CollectErrors caller since the last event sit in
            // pendingErrors_ and are reported here once.
            CollectErrors();
            uint32_t errors;
            {
                std::lock_guard lock(errorsMutex_);
                errors = std::exchange(pendingErrors_, 0u);
            }
            if (errors & (plat::CE_OVERRUN | plat::CE_RXOVER)) line |= kLineOverrun;
            if (errors & plat::CE_RXPARITY) line |= kLineParity;
            if (errors & plat::CE_FRAME) line |= kLineFraming;
            if (errors & plat::CE_BREAK) line |= kLineBreak;
            // A break event is a break, whatever else the port reports with it.
            if (line & ~kLineDataReady)
                Tell(ErrorsText(errors | (events & plat::EV_BREAK ? plat::CE_BREAK : 0)));
        }
        if (line != 0) NotifyLine(line);
    }
}

void ComPortProtocol::Stop() {
    // ServeEvents checks stopped_ only between waits.
    stopped_ = true;
    // Wakes a wait in ServeEvents (a new mask ends it); the caller repeats this until the
    // thread is seen to end, as the wait may begin just after.
    api::SetCommMask(port_, EventMask());
}

}  // namespace zelsim
