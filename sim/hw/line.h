// A UART's serial line, seen from the wire: what the UART is connected to, what is in flight
// towards its receiver from an endpoint outside, what waits to go out to that endpoint, and the
// modem lines arriving from the wire.
//
// Each UART has one line, used only by UARTs: every call is made with that UART's model lock
// held, and a call that reaches the far end of a null-modem cable (Connect, Disconnect, Carry,
// Drive) with the far UART's too (a UART on a cable always takes both). The connection itself
// (kind, far end, endpoint, wire id) changes only while the UARTs also hold their link locks and
// the wiring mutex (sim/hw/uart.cpp), so either of a UART's two locks is enough to read it.
//
// The UART keeps its registers, FIFOs, transmitter and receiver, time and interrupts, and asks
// the line where a character leaving its shifter goes, what is coming to its receiver, and what
// its modem inputs read. Internal loopback (MCR bit 4) is the UART's own: it never reaches the
// line.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "sim/hw/line_clock.h"
#include "sim/hw/wire.h"

namespace sim {

class Uart;

class Line {
  public:
    using Ps = LineClock::Ps;

    explicit Line(Uart* owner) : owner_(owner) {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    WireKind Kind() const { return kind_; }
    uint64_t Id() const { return id_; }
    // Whether this line is on the external wire `id`.
    bool OnExternal(uint64_t id) const { return kind_ == WireKind::External && id_ == id; }
    // The UART at the other end of a null-modem cable (advanced and locked together with this
    // one), or null.
    Uart* CablePeer() const { return kind_ == WireKind::NullModem ? far_->owner_ : nullptr; }

    // Joins this line to `far`: itself for a loopback plug, another UART's line for a null-modem
    // cable (which is joined back), null for an endpoint. Starts with nothing in flight and, for
    // an endpoint, with the control lines to be told at once.
    void Connect(WireKind kind, Line* far, std::shared_ptr<LineEndpoint> endpoint, uint64_t id,
                 Ps now);
    // Takes this line (and a cable's far end) off its wire: inputs read all lines off, what was
    // in flight is lost.
    void Disconnect();

    // Where a character leaving the UART's shifter goes: the UART whose receiver it reaches
    // (itself through a loopback plug, the far end of a cable; null for nothing), or, on an
    // external wire, queued for the endpoint.
    Uart* Carry(const LineSymbol& symbol) {
        if (kind_ == WireKind::External) {
            outbox_.push_back(symbol);
            return nullptr;
        }
        return far_ ? far_->owner_ : nullptr;
    }
    // The transmitter whose characters this receiver gets (itself through a loopback plug, the
    // far end of a cable), or null.
    const Uart* FarTransmitter() const { return far_ ? far_->owner_ : nullptr; }
    // Characters from an endpoint outside, in order, with their arrival instants; null unless
    // the line is on an external wire.
    const std::deque<LineSymbol>* Inbound() const {
        return kind_ == WireKind::External ? &inbound_ : nullptr;
    }
    // Whether what leaves the shifter goes outside the machine, and must be handed over as it
    // completes.
    bool External() const { return kind_ == WireKind::External; }

    // An endpoint's characters, arriving one `charTime` apart after those sent before (all at
    // once, and so lost, while the line does not run: charTime 0). A far end paced by RTS keeps
    // them while the UART's RTS is off.
    void Queue(std::vector<LineSymbol> symbols, Ps now, Ps charTime);
    // Whether the far end sends a character only while the UART's RTS is on, as a device with
    // hardware flow control watches its CTS before each one: what has not begun when RTS falls
    // waits for it to rise.
    void SetPacedByRts(bool paced, Ps now, Ps charTime);
    // Characters from the endpoint not yet arrived, in flight or waiting for RTS.
    size_t PendingInbound() const { return inbound_.size() + heldForRts_.size(); }
    // Hands receive(symbol) every queued character that has arrived by `now`, in order.
    template <typename F>
    void TakeArrived(Ps now, F&& receive) {
        while (!inbound_.empty() && inbound_.front().at <= now) {
            const LineSymbol symbol = inbound_.front();
            inbound_.pop_front();
            receive(symbol);
        }
    }

    // The UART's DTR / RTS as it drives them onto the wire at `now` (its receive character
    // time `charTime`). Returns the UART whose modem inputs they reach (itself through a
    // loopback plug, the far end of a cable), or null; on an external wire a change waits for
    // the endpoint.
    Uart* Drive(ControlLines out, Ps now, Ps charTime);
    // An endpoint's modem outputs.
    void SetModemIn(ModemLines lines) { modemIn_ = lines; }
    // The modem lines arriving from the wire (all off without a wire).
    ModemLines ModemIn() const { return modemIn_; }

    // What waits for the endpoint, taken under the model lock and handed over with none held
    // (an endpoint may call back into its wire).
    struct Outgoing {
        std::shared_ptr<LineEndpoint> endpoint;
        std::vector<LineSymbol> symbols;
        std::optional<ControlLines> control;
        void Deliver();
    };
    bool HasOutgoing() const { return !outbox_.empty() || controlChanged_; }
    // Null endpoint when nothing waits.
    Outgoing TakeOutgoing();

  private:
    // One end of Connect / Disconnect.
    void Attach(WireKind kind, Line* far, std::shared_ptr<LineEndpoint> endpoint, uint64_t id,
                Ps now);
    void Detach();
    // RTS fell / rose under a far end paced by it.
    void HoldForRts(Ps now, Ps charTime);
    void ReleaseForRts(Ps now, Ps charTime);
    bool RtsHolds() const { return pacedByRts_ && !control_.rts; }

    // Ordered so that what every register access looks at (the kind, the far line, whether
    // anything is queued either way) lies in the first two cache lines. The connection (see
    // above for its locking) is kind_, far_, endpoint_ and id_.
    Uart* const owner_;
    WireKind kind_ = WireKind::None;
    ModemLines modemIn_;  // arriving from the wire
    // What waits for an external endpoint, handed over by the timing thread: control lines
    // and (outbox_) characters.
    bool controlChanged_ = false;
    ControlLines control_;
    Line* far_ = nullptr;  // loopback plug: this line; null-modem cable: the far UART's
    std::vector<LineSymbol> outbox_;
    // In flight from an external endpoint to the receiver, with their arrival instants.
    std::deque<LineSymbol> inbound_;
    Ps inboundTail_ = 0;
    bool pacedByRts_ = false;
    std::deque<LineSymbol> heldForRts_;  // not yet begun, waiting for RTS
    std::shared_ptr<LineEndpoint> endpoint_;
    uint64_t id_ = 0;  // the wire's identity
};

}  // namespace sim
