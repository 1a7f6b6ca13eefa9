#include "sim/hw/line.h"

#include <algorithm>

namespace sim {

namespace {

// What a loopback plug or a null-modem cable makes of DTR / RTS at the other side.
ModemLines Crossed(ControlLines out) {
    return ModemLines{out.rts, out.dtr, false, out.dtr};
}

}  // namespace

void Line::Connect(WireKind kind, Line* far, std::shared_ptr<LineEndpoint> endpoint, uint64_t id,
                   Ps now) {
    Attach(kind, far, std::move(endpoint), id, now);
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
    outbox_.clear();
    controlChanged_ = false;
    modemIn_ = ModemLines{};
}

void Line::Queue(std::vector<LineSymbol> symbols, Ps now, Ps charTime) {
    Ps t = std::max(now, inboundTail_);
    for (LineSymbol& s : symbols) {
        t += charTime;
        s.at = t;
        inbound_.push_back(s);
    }
    inboundTail_ = t;
}

Uart* Line::Drive(ControlLines out) {
    if (kind_ == WireKind::External) {
        if (!(out == control_)) {
            control_ = out;
            controlChanged_ = true;
        }
        return nullptr;
    }
    if (!far_) return nullptr;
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
    if (control) endpoint->OnControlLines(*control);
}

}  // namespace sim
