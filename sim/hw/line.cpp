/*
 * Keeps each UART line's connection and the traffic across it. Endpoint characters get arrival
 * instants one character time apart and, under RTS pacing, wait while RTS is off. Control-line
 * changes either go crossed into the far line's modem inputs or wait in the outbox, which
 * TakeOutgoing hands over for Deliver to run.
 */
#include "sim/hw/line.h"

#include <algorithm>

namespace sim {

namespace {

// What a loopback plug or a null-modem cable makes of DTR / RTS at the other side.
ModemLines Crossed(ControlLines out) {
    // DTR feeds two of the far side's inputs, RTS one, and the remaining one stays off.
    return ModemLines{out.rts, out.dtr, false, out.dtr};
}

}  // namespace

void Line::Connect(WireKind kind, Line* far, std::shared_ptr<LineEndpoint> endpoint, uint64_t id,
                   Ps now) {
    Attach(kind, far, std::move(endpoint), id, now);
    // The cable's far end is joined back to this line with no endpoint and the same id. A loopback
    // plug's far is this line, so it is attached only once.
    if (kind == WireKind::NullModem) far->Attach(kind, this, nullptr, id, now);
}

void Line::Disconnect() {
    if (kind_ == WireKind::NullModem) far_->Detach();
    Detach();
}

void Line::Attach(WireKind kind, Line* far, std::shared_ptr<LineEndpoint> endpoint, uint64_t id,
                  Ps now) {
    kind_ = kind;
    far_ = far;
    endpoint_ = std::move(endpoint);
    id_ = id;
    inbound_.clear();
    inboundTail_ = now;
    heldForRts_.clear();
    pacedByRts_ = false;
    outbox_.clear();
    control_ = ControlLines{};
    controlChanged_ = kind == WireKind::External;  // the endpoint learns the lines at once
}

void Line::Detach() {
    kind_ = WireKind::None;
    far_ = nullptr;
    endpoint_.reset();
    id_ = 0;
    inbound_.clear();
    heldForRts_.clear();
    pacedByRts_ = false;
    outbox_.clear();
    controlChanged_ = false;
    modemIn_ = ModemLines{};
}

void Line::Queue(std::vector<LineSymbol> symbols, Ps now, Ps charTime) {
    if (RtsHolds()) {
        heldForRts_.insert(heldForRts_.end(), symbols.begin(), symbols.end());
        return;
    }
    // With now 100, tail 50 and charTime 10, three symbols arrive at 110, 120 and 130, and the
    // tail becomes 130.
    Ps t = std::max(now, inboundTail_);
    for (LineSymbol& s : symbols) {
        t += charTime;
        s.at = t;
        inbound_.push_back(s);
    }
    inboundTail_ = t;
}

void Line::SetPacedByRts(bool paced, Ps now, Ps charTime) {
    if (kind_ != WireKind::External || paced == pacedByRts_) return;
    pacedByRts_ = paced;
    // While RTS is on nothing is held, so only the pacing flag changes.
    if (!control_.rts) {
        if (paced) {
            HoldForRts(now, charTime);
        } else {
            ReleaseForRts(now, charTime);
        }
    }
}

void Line::HoldForRts(Ps now, Ps charTime) {
    // A character already begun completes; the rest wait, in order.
    while (!inbound_.empty() && inbound_.back().at - charTime >= now) {
        heldForRts_.push_front(inbound_.back());
        inbound_.pop_back();
    }
    inboundTail_ = inbound_.empty() ? now : inbound_.back().at;
}

void Line::ReleaseForRts(Ps now, Ps charTime) {
    std::vector<LineSymbol> waiting(heldForRts_.begin(), heldForRts_.end());
    heldForRts_.clear();
    // The held symbols are timed afresh from now, in their original order.
    Queue(std::move(waiting), now, charTime);
}

Uart* Line::Drive(ControlLines out, Ps now, Ps charTime) {
    if (kind_ == WireKind::External) {
        if (out == control_) return nullptr;
        const bool rtsFell = control_.rts && !out.rts;
        const bool rtsRose = !control_.rts && out.rts;
        control_ = out;
        controlChanged_ = true;
        if (pacedByRts_ && rtsFell) HoldForRts(now, charTime);
        if (pacedByRts_ && rtsRose) ReleaseForRts(now, charTime);
        return nullptr;
    }
    if (!far_) return nullptr;
    // The far line's modem inputs are replaced outright. The returned UART is the one whose inputs
    // changed.
    far_->modemIn_ = Crossed(out);
    return far_->owner_;
}

Line::Outgoing Line::TakeOutgoing() {
    Outgoing out;
    if (!HasOutgoing()) return out;
    out.endpoint = endpoint_;
    out.symbols.swap(outbox_);
    if (controlChanged_) out.control = control_;
    controlChanged_ = false;
    return out;
}

void Line::Outgoing::Deliver() {
    if (!endpoint) return;
    if (!symbols.empty()) endpoint->OnTransmit(symbols);
    // Characters reach the endpoint before the control lines taken with them.
    if (control) endpoint->OnControlLines(*control);
}

}  // namespace sim
