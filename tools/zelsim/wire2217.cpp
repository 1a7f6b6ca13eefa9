/*
 * Gives an external wire's far end to one TCP client on the loopback address that speaks telnet
 * with the RFC 2217 COM-PORT-OPTION commands. The simulation calls OnTransmit and OnControlLines,
 * which queue the UART's symbols under mutex_ and wake the thread through an eventfd. Run, on its
 * own thread, polls the eventfd, the listening socket and the client, hands received bytes to
 * libtelnet, and pumps bytes both ways. The far end's line settings, flow control and DTR/RTS sit
 * in per-client fields that Accept resets, and FarFrame merges them with the UART's frame. Listen
 * must come before Start, and Stop joins the thread before dropping the client.
 */
#include "tools/zelsim/wire2217.h"

#include <arpa/inet.h>
#include <libtelnet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "sim/hw/uart.h"
#include "tools/zelsim/rfc2217.h"

namespace zelsim {
namespace {

using namespace rfc2217;

// The poll timeout used while nothing waits for the UART; Run polls every 1 ms while toUart_ has
// bytes.
constexpr int kIdlePollMs = 20;
// The protocol's line-state bits are the receiver's status bits.
static_assert(kLineParity == sim::kReceivedParityError &&
              kLineFraming == sim::kReceivedFramingError && kLineBreak == sim::kReceivedBreak);

}  // namespace

// eventfd can fail and leave wakeFd_ negative; Start then refuses to run.
Rfc2217Line::Rfc2217Line(std::string label, Console* console)
    : label_(std::move(label)),
      console_(console),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Stop returns at once if the thread never ran. Drop then closes any client still connected before
// the sockets close.
Rfc2217Line::~Rfc2217Line() {
    Stop();
    Drop();
    if (listen_ >= 0) close(listen_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool Rfc2217Line::Listen(uint16_t port, std::string* error) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_ < 0 || setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 8) != 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

std::string Rfc2217Line::Where() const {
    return "rfc2217://127.0.0.1:" + std::to_string(port_);
}

// wire_ must be set before the thread starts, since Run and every pump use it. SetModemLines first
// puts the far end's current lines on the UART; they are all off while no client is connected.
bool Rfc2217Line::Start(sim::ExternalWire* wire, std::string* error) {
    if (wakeFd_ < 0) {
        *error = "no eventfd for the wire's wake-ups";
        return false;
    }
    wire_ = wire;
    SetModemLines();
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void Rfc2217Line::Stop() {
    // exchange lets only the first call wake and join the thread, so the destructor's later Stop
    // returns at once.
    if (!running_.exchange(false)) return;
    Wake();
    thread_.join();
    // While the wire is still there: the client goes, and its lines with it.
    Drop();
}

void Rfc2217Line::Wake() {
    // Each write adds to the eventfd's counter and makes it readable, which ends Run's poll early.
    // The result is ignored, since the fd only needs to be readable.
    uint64_t one = 1;
    if (wakeFd_ >= 0) [[maybe_unused]]
        ssize_t n = write(wakeFd_, &one, sizeof one);
}

void Rfc2217Line::OnTransmit(std::span<const sim::LineSymbol> symbols) {
    // The capture sees every symbol, while fromUart_ takes a symbol only while it holds fewer than
    // kMaxQueued.
    if (capture_) capture_->FromUart(symbols);
    {
        std::lock_guard lock(mutex_);
        for (const sim::LineSymbol& s : symbols) {
            if (fromUart_.size() < kMaxQueued) fromUart_.push_back(s);
        }
    }
    Wake();
}

void Rfc2217Line::OnControlLines(sim::ControlLines) {
    Wake();
}

// The program's DTR and RTS as the UART's modem inputs, through a null modem.
void Rfc2217Line::SetModemLines() {
    // Acts as a null modem. With no client all three inputs are off. With a client, the program's
    // RTS becomes the UART's CTS unless HoldUart is holding it, and the program's DTR becomes both
    // DSR and DCD. RI is never set.
    const bool on = client_ >= 0;
    wire_->SetModemLines(sim::ModemLines{
        .cts = on && rts_ && !rtsHeld_, .dsr = on && dtr_, .ri = false, .dcd = on && dtr_});
}

// The far end's input flow control: what the UART sent and the program has not taken (it
// suspended the flow, or does not read) holds the UART, by XOFF or by the far end's RTS (the
// UART's CTS), from kHoldAt until it is down to kReleaseAt. Taking the flow control off
// releases it.
void Rfc2217Line::HoldUart() {
    size_t backlog;
    {
        std::lock_guard lock(mutex_);
        backlog = fromUart_.size();
    }
    // The hold starts at kHoldAt queued symbols. Once XOFF or RTS holds the UART, it lasts until
    // the backlog is down to kReleaseAt. With no input flow control set, neither xoff nor rtsHeld
    // can be true, so any earlier hold is released.
    const bool hold = backlog >= kHoldAt || ((xoffSent_ || rtsHeld_) && backlog > kReleaseAt);
    const bool xoff = hold && inFlow_ == kInFlowXonXoff;
    if (xoff != xoffSent_) {
        // Ahead of what waits for the UART, as a device's transmitter sends it.
        const uint8_t c = xoff ? kXoff : kXon;
        const sim::LineFrame frame = FarFrame();
        // The XON or XOFF goes straight onto the wire, framed as the far end is set, without
        // passing through toUart_.
        wire_->SendFramed(std::span<const uint8_t>(&c, 1), frame);
        if (capture_) capture_->ToUart(std::span<const uint8_t>(&c, 1), &frame, *wire_);
        xoffSent_ = xoff;
    }
    const bool rtsHeld = hold && inFlow_ == kInFlowHardware;
    if (rtsHeld != rtsHeld_) {
        rtsHeld_ = rtsHeld;
        SetModemLines();
    }
}

// The UART's DTR and RTS as the program's DSR / DCD and CTS.
void Rfc2217Line::NotifyModem(bool always) {
    // Modem-state notices go out only once the COM-PORT option is in use.
    if (telnet_ == nullptr || !comPort_) return;
    const sim::ControlLines c = wire_->UartControlLines();
    const uint8_t state =
        static_cast<uint8_t>((c.rts ? kModemCts : 0) | (c.dtr ? kModemDsr | kModemDcd : 0));
    const uint8_t changed = state ^ lastModem_;
    lastModem_ = state;
    // When the program asked (always), the current state is sent with no delta bits. Otherwise a
    // notice goes only when a changed line or its delta bit is in the program's mask. For example,
    // the UART's RTS turning on sets CTS and its delta bit.
    const uint8_t delta = always ? 0
                                 : static_cast<uint8_t>((changed & kModemCts ? kModemDeltaCts : 0) |
                                                        (changed & kModemDsr ? kModemDeltaDsr : 0) |
                                                        (changed & kModemDcd ? kModemDeltaDcd : 0));
    if (!always && ((changed | delta) & modemMask_) == 0) return;
    const uint8_t value = (state | delta) & modemMask_;
    Answer(kNotifyModemState, &value, 1);
}

sim::LineFrame Rfc2217Line::FarFrame() const {
    auto uart = wire_->UartEnd();
    sim::LineFrame f = uart ? uart->Frame() : sim::LineFrame{};
    // The program's baud becomes a divisor of the UART clock. With a 1,843,200 Hz clock and 9600
    // baud, 1843200 / (16 × 9600) = 12, and the divisor is never below 1. A field the program left
    // at zero keeps the UART's own value.
    if (baud_ != 0 && f.clockHz != 0)
        f.divisor =
            std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(f.clockHz / (16.0 * baud_))));
    if (dataBits_ != 0) f.dataBits = dataBits_;
    // Parity codes are counted from kParityNone to give sim::Parity. Stop sizes map to half bits:
    // kStop1 gives 2, kStop15 gives 3, and anything else gives 4.
    if (parity_ != 0) f.parity = static_cast<sim::Parity>(parity_ - kParityNone);
    if (stop_ != 0) f.stopHalfBits = stop_ == kStop1 ? 2 : stop_ == kStop15 ? 3 : 4;
    return f;
}

// The program sets the far device's own line: anything a device could be set to is taken.
void Rfc2217Line::OnCommand(const uint8_t* data, size_t length) {
    // length must be at least 1. Most commands answer with the setting in force afterwards, so a
    // value out of range changes nothing and still gets the current setting back. A command too
    // short for its value is ignored without an answer.
    const uint8_t command = data[0];
    const uint8_t v = length > 1 ? data[1] : 0;
    auto answer = [&](uint8_t value) { Answer(command, &value, 1); };
    const sim::LineFrame now = FarFrame();
    switch (command) {
        case kSignature:
            if (length == 1)
                Answer(kSignature, reinterpret_cast<const uint8_t*>("zelsim wire"), 11);
            break;
        case kSetBaudRate: {
            if (length < 5) break;
            // The baud arrives as four bytes, most significant first. A value of 0 changes
            // nothing; the reply is then baud_, or the UART's own rate rounded when the program
            // has set none.
            const uint32_t baud = uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16 |
                                  uint32_t{data[3]} << 8 | data[4];
            if (baud != 0) baud_ = baud;
            NoteFarFrame(now);
            const uint32_t b = baud_ != 0 ? baud_ : static_cast<uint32_t>(std::lround(now.Baud()));
            const uint8_t a[4] = {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                                  static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
            Answer(kSetBaudRate, a, 4);
            break;
        }
        case kSetDataSize:
            if (length < 2) break;
            if (v >= 5 && v <= 8) dataBits_ = v;
            NoteFarFrame(now);
            answer(FarFrame().dataBits);
            break;
        case kSetParity:
            if (length < 2) break;
            if (v >= kParityNone && v <= kParitySpace) parity_ = v;
            NoteFarFrame(now);
            answer(static_cast<uint8_t>(static_cast<uint8_t>(FarFrame().parity) + kParityNone));
            break;
        case kSetStopSize: {
            if (length < 2) break;
            if (v >= kStop1 && v <= kStop15) stop_ = v;
            NoteFarFrame(now);
            const uint8_t half = FarFrame().stopHalfBits;
            answer(half == 2 ? kStop1 : half == 3 ? kStop15 : kStop2);
            break;
        }
        case kSetControl:
            if (length < 2) break;
            switch (v) {
                case kFlowNone:
                case kFlowXonXoff:
                case kFlowHardware:
                    // kFlow is indexed by the value itself, so it names the three output flow
                    // settings.
                    if (v != outFlow_ && capture_) {
                        static constexpr const char* kFlow[] = {"", "none", "xonxoff", "rtscts"};
                        capture_->Event(std::string("far end flow ") + kFlow[v]);
                    }
                    outFlow_ = v;
                    // Leaving XON/XOFF clears an XOFF the far end had received, so PumpToUart does
                    // not stay stopped.
                    if (v != kFlowXonXoff) xoff_ = false;
                    // A far end with hardware flow control looks at its CTS before each
                    // character, not only before each batch it hands over.
                    wire_->SetPacedByRts(v == kFlowHardware);
                    break;
                case kBreakOn:
                    // A break goes to the UART only on the change to on. kBreakOff sends nothing;
                    // it only lets the next kBreakOn send again.
                    if (!break_) {
                        wire_->SendBreak();
                        if (capture_) capture_->BreakToUart();
                    }
                    break_ = true;
                    break;
                case kBreakOff:
                    break_ = false;
                    break;
                case kDtrOn:
                case kDtrOff:
                    dtr_ = v == kDtrOn;
                    break;
                case kRtsOn:
                case kRtsOff:
                    rts_ = v == kRtsOn;
                    break;
                case kInFlowNone:
                case kInFlowXonXoff:
                case kInFlowHardware:
                    inFlow_ = v;
                    break;
                default:
                    break;
            }
            // DTR, RTS and input flow changes take effect here: the UART is held or released and
            // its modem inputs are updated.
            HoldUart();
            SetModemLines();
            // The reply is picked by the range v falls in, so a value that sets nothing, such as a
            // request, is answered with the current state of its group.
            if (v <= kFlowHardware || v == kFlowDcd || v == kFlowDsr) {
                answer(outFlow_);
            } else if (v <= kBreakOff) {
                answer(break_ ? kBreakOn : kBreakOff);
            } else if (v <= kDtrOff) {
                answer(dtr_ ? kDtrOn : kDtrOff);
            } else if (v <= kRtsOff) {
                answer(rts_ ? kRtsOn : kRtsOff);
            } else {
                answer(inFlow_);
            }
            break;
        case kFlowSuspend:
        case kFlowResume:
            // While suspended, Run skips PumpToClient. The UART's output then builds up in
            // fromUart_ until HoldUart holds the UART.
            suspended_ = command == kFlowSuspend;
            break;
        case kNotifyModemState:
            NotifyModem(true);
            break;
        case kSetLineStateMask:
            if (length < 2) break;
            lineMask_ = v;
            answer(v);
            break;
        case kSetModemStateMask:
            if (length < 2) break;
            modemMask_ = v;
            answer(v);
            break;
        case kPurgeData:
            if (length < 2) break;
            // A transmit purge drops the bytes waiting for the UART. A receive purge drops what
            // the UART sent that the program has not yet received, under mutex_ because OnTransmit
            // fills that queue.
            if (v == kPurgeTransmit || v == kPurgeBoth) toUart_.clear();
            if (v == kPurgeReceive || v == kPurgeBoth) {
                std::lock_guard lock(mutex_);
                fromUart_.clear();
            }
            answer(v);
            break;
        default:
            break;
    }
}

void Rfc2217Line::Accept() {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A second client gets a short message and is closed, and the present far end keeps the wire.
    if (client_ >= 0) {
        static constexpr char kBusy[] = "zelsim: this wire has its far end already\r\n";
        (void)!send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return;
    }
    int on = 1;
    // Disables Nagle's algorithm, so single characters go out without waiting to be combined.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
    attached_ = true;
    // Each new client starts from defaults. The zeros mean FarFrame uses the UART's own frame; DTR
    // and RTS are on; there is no flow control; line-state notices are masked off; every
    // modem-state bit is enabled. Symbols queued before the client connected are discarded.
    baud_ = 0;
    dataBits_ = parity_ = stop_ = 0;
    dtr_ = rts_ = true;
    break_ = xoff_ = suspended_ = xoffSent_ = rtsHeld_ = false;
    outFlow_ = kFlowNone;
    wire_->SetPacedByRts(false);
    inFlow_ = kInFlowNone;
    lineMask_ = 0;
    modemMask_ = 255;
    {
        std::lock_guard lock(mutex_);
        fromUart_.clear();
    }
    // With client_ now set, SetModemLines puts the default DTR and RTS on the UART's inputs.
    OpenTelnet();
    SetModemLines();
    if (console_ != nullptr) console_->Info(label_ + " wire: far end connected");
    if (capture_) capture_->Event("far end connected");
}

void Rfc2217Line::Drop() {
    // Returns at once with no client, so Stop and the destructor can both call Drop. Bytes queued
    // in either direction are discarded, and the wire's lines are reset only while running_ is
    // true.
    if (client_ < 0) return;
    close(client_);
    client_ = -1;
    attached_ = false;
    CloseTelnet();
    out_.clear();
    toUart_.clear();
    if (wire_ != nullptr && running_) SetModemLines();
    if (console_ != nullptr) console_->Info(label_ + " wire: far end left");
    if (capture_) capture_->Event("far end left");
}

void Rfc2217Line::PumpToUart() {
    // Nothing is sent while the far end has received an XOFF, or, with hardware flow control,
    // while the UART's RTS is off.
    if (toUart_.empty() || xoff_ || (outFlow_ == kFlowHardware && !wire_->UartControlLines().rts))
        return;
    const size_t limit = outFlow_ == kFlowXonXoff ? kInFlightXon : kInFlight;
    const size_t pending = wire_->PendingToUart();
    // Bytes are handed over only enough to keep the wire's pending count under the limit. For
    // example, with a limit of 16 and 10 pending, 6 of the queued bytes go.
    if (pending >= limit) return;
    const size_t n = std::min(limit - pending, toUart_.size());
    std::vector<uint8_t> bytes(toUart_.begin(), toUart_.begin() + static_cast<std::ptrdiff_t>(n));
    toUart_.erase(toUart_.begin(), toUart_.begin() + static_cast<std::ptrdiff_t>(n));
    const sim::LineFrame frame = FarFrame();
    wire_->SendFramed(bytes, frame);
    if (capture_) capture_->ToUart(bytes, &frame, *wire_);
}

// What the far end's receiver makes of the UART's characters, framed as the program set it:
// data for the program, line errors for its mask, XON and XOFF for its output.
void Rfc2217Line::Receive(const std::vector<sim::LineSymbol>& symbols) {
    const sim::LineFrame rx = FarFrame();
    std::string data;
    for (const sim::LineSymbol& s : symbols) {
        // Each symbol is decoded with the far end's own frame, so a speed or format different from
        // the UART's shows up as wrong data or line errors.
        const sim::ReceivedChar c = sim::ReceiveSymbol(s, rx);
        const uint8_t line = c.status & (kLineParity | kLineFraming | kLineBreak);
        if (line != 0 && comPort_ && (lineMask_ & line)) {
            // The bytes before it first, so that the program sees the error where it came.
            if (!data.empty()) telnet_send(telnet_, data.data(), data.size());
            data.clear();
            const uint8_t v = line & lineMask_;
            Answer(kNotifyLineState, &v, 1);
        }
        // A break is reported as line state, if the mask allows it, and is never passed on as a
        // byte.
        if (c.status & kLineBreak) continue;  // said, not a byte
        // With XON/XOFF output flow, these two characters pause and resume PumpToUart and are not
        // passed to the program.
        if (outFlow_ == kFlowXonXoff && (c.data == kXon || c.data == kXoff)) {
            xoff_ = c.data == kXoff;
            continue;
        }
        data.push_back(static_cast<char>(c.data));
    }
    if (!data.empty()) telnet_send(telnet_, data.data(), data.size());
}

void Rfc2217Line::NoteFarFrame(const sim::LineFrame& before) {
    const sim::LineFrame now = FarFrame();
    if (capture_ && !(now == before)) capture_->Event("far end settings " + FrameText(now));
}

void Rfc2217Line::PumpToClient() {
    std::vector<sim::LineSymbol> symbols;
    {
        std::lock_guard lock(mutex_);
        // Not more than the socket is likely to take at once.
        const size_t n = out_.size() < 65536 ? std::min<size_t>(fromUart_.size(), 4096) : 0;
        symbols.assign(fromUart_.begin(), fromUart_.begin() + static_cast<std::ptrdiff_t>(n));
        fromUart_.erase(fromUart_.begin(), fromUart_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    Receive(symbols);
    NotifyModem(false);
    if (out_.empty()) return;
    // A partial send removes only what went out. On EAGAIN or EINTR, out_ waits for POLLOUT; any
    // other error drops the client.
    ssize_t n = send(client_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        out_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        Drop();
    }
}

void Rfc2217Line::Run() {
    uint8_t buffer[4096];
    while (running_) {
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listen_, POLLIN, 0}, {client_, 0, 0}};
        // The client is read only while toUart_ is below kMaxQueued, so TCP holds back a fast
        // sender. POLLOUT is requested only while out_ has bytes. Without a client, only the first
        // two fds are polled.
        if (client_ >= 0)
            fds[2].events = static_cast<short>((toUart_.size() < kMaxQueued ? POLLIN : 0) |
                                               (out_.empty() ? 0 : POLLOUT));
        // Polls every 1 ms while bytes wait, because PumpToUart releases them as the wire drains
        // rather than on any event polled here.
        const int timeout = toUart_.empty() ? kIdlePollMs : 1;
        // A poll error other than EINTR ends the thread's loop.
        if (poll(fds, client_ >= 0 ? 3 : 2, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            // Reading resets the eventfd counter, so the next poll blocks again until the next
            // Wake.
            [[maybe_unused]] ssize_t n = read(wakeFd_, &v, sizeof v);
        }
        if (client_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recv(client_, buffer, sizeof buffer, 0);
            if (n > 0) {
                telnet_recv(telnet_, reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                Drop();
            }
        }
        if (fds[1].revents & POLLIN) Accept();
        // The capture is flushed on every pass, whether a client is connected or not.
        if (capture_) capture_->Flush(*wire_);
        if (client_ >= 0) {
            PumpToUart();
            if (!suspended_) PumpToClient();
            HoldUart();
        } else {
            std::lock_guard lock(mutex_);
            // Without a client, fromUart_ is emptied on each pass, so the UART's output is dropped
            // and no hold builds up.
            fromUart_.clear();  // nobody at the far end
        }
    }
}

}  // namespace zelsim
