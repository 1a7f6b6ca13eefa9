/*
 * Implements the wire objects. Connect checks the kind against the ends, gives each wire a
 * process-wide id, and Join has Uart::Connect attach the line before the ends are recorded as weak
 * references. The destructor disconnects only ends still alive, passing the wire's id.
 * ExternalWire's calls reach the UART through the first recorded end and do nothing once it is
 * gone. RecordingEndpoint keeps symbols and control-line changes under one mutex and wakes waiters
 * on each arrival.
 */
#include "sim/hw/wire.h"

#include <atomic>

#include "sim/hw/uart.h"

namespace sim {

namespace {

// Shared by every kind of wire; the atomic post-increment gives concurrent Connect calls distinct
// ids, starting at 1.
std::atomic<uint64_t> gNextWireId{1};

}  // namespace

bool Wire::Join(Uart& a, Uart* b, std::shared_ptr<LineEndpoint> endpoint) {
    if (!Uart::Connect(kind_, a, b, std::move(endpoint), id_)) return false;
    // Ends are recorded only after Uart::Connect succeeded, so a failed Join leaves ends_ empty
    // and the destructor does nothing.
    ends_.push_back(a.weak_from_this());
    if (b) ends_.push_back(b->weak_from_this());
    return true;
}

Wire::~Wire() {
    for (const auto& end : ends_) {
        // lock() fails for a UART already destroyed; the id tells Uart::Disconnect which
        // connection to end.
        if (auto uart = end.lock()) Uart::Disconnect(*uart, id_);
    }
}

std::unique_ptr<Wire> Wire::Connect(WireKind kind, Uart& a, Uart* b) {
    // Loopback takes no second end, NullModem requires one; None and External never fit, so
    // external wires come only from ExternalWire::Connect.
    const bool fits = (kind == WireKind::Loopback && !b) || (kind == WireKind::NullModem && b);
    if (!fits) return nullptr;
    // The constructor is protected, so the wire is built with new rather than make_unique.
    std::unique_ptr<Wire> wire(new Wire(kind, gNextWireId++));
    return wire->Join(a, b, nullptr) ? std::move(wire) : nullptr;
}

std::unique_ptr<ExternalWire> ExternalWire::Connect(Uart& uart,
                                                    std::shared_ptr<LineEndpoint> endpoint) {
    if (!endpoint) return nullptr;
    std::unique_ptr<ExternalWire> wire(new ExternalWire(gNextWireId++));
    return wire->Join(uart, nullptr, std::move(endpoint)) ? std::move(wire) : nullptr;
}

std::unique_ptr<Wire> ConnectLoopbackPlug(Uart& uart) {
    return Wire::Connect(WireKind::Loopback, uart);
}

std::unique_ptr<Wire> ConnectNullModem(Uart& a, Uart& b) {
    return Wire::Connect(WireKind::NullModem, a, &b);
}

std::unique_ptr<ExternalWire> ConnectEndpoint(Uart& uart, std::shared_ptr<LineEndpoint> endpoint) {
    return ExternalWire::Connect(uart, std::move(endpoint));
}

// ---------------------------------------------------------------------------------------------
// The far end of an external wire.

std::shared_ptr<Uart> Wire::UartEnd() const {
    // The UART is the first recorded end; an external wire has only that one.
    return ends_.empty() ? nullptr : ends_.front().lock();
}

void Wire::SendSymbols(std::vector<LineSymbol> symbols) {
    if (auto uart = UartEnd()) uart->EndpointSend(id_, std::move(symbols));
}

void Wire::SetModemLines(ModemLines lines) {
    if (auto uart = UartEnd()) uart->EndpointSetLines(id_, lines);
}

ControlLines Wire::UartControlLines() const {
    auto uart = UartEnd();
    return uart ? uart->EndpointControl(id_) : ControlLines{};
}

size_t Wire::PendingToUart() const {
    auto uart = UartEnd();
    return uart ? uart->EndpointPending(id_) : 0;
}

void Wire::SetPacedByRts(bool paced) {
    if (auto uart = UartEnd()) uart->EndpointPacedByRts(id_, paced);
}

void ExternalWire::Send(std::span<const uint8_t> bytes) {
    std::vector<LineSymbol> symbols;
    symbols.reserve(bytes.size());
    // kSymbolReceiverFrame with an empty frame makes the UART treat each byte as framed its own
    // way, so no speed or frame check applies; at is left 0.
    for (uint8_t b : bytes) symbols.push_back(LineSymbol{b, kSymbolReceiverFrame, {}, 0});
    SendSymbols(std::move(symbols));
}

void ExternalWire::SendWithError(uint8_t byte, bool parityError, bool framingError) {
    uint8_t flags = kSymbolReceiverFrame | (parityError ? kSymbolParityError : 0) |
                    (framingError ? kSymbolFramingError : 0);
    SendSymbols({LineSymbol{byte, flags, {}, 0}});
}

void ExternalWire::SendFramed(std::span<const uint8_t> bytes, const LineFrame& frame) {
    std::vector<LineSymbol> symbols;
    symbols.reserve(bytes.size());
    // Without the receiver-frame flag the UART judges each byte against the given frame, as it
    // would a far UART's.
    for (uint8_t b : bytes) symbols.push_back(LineSymbol{b, 0, frame, 0});
    SendSymbols(std::move(symbols));
}

void ExternalWire::SendBreak() {
    SendSymbols({LineSymbol{0, kSymbolBreak, {}, 0}});
}

// ---------------------------------------------------------------------------------------------
// Recording endpoint.

void RecordingEndpoint::OnTransmit(std::span<const LineSymbol> symbols) {
    std::lock_guard lock(mutex_);
    for (const LineSymbol& s : symbols) {
        symbols_.push_back(s);
        // Only non-break symbols are counted, matching Bytes(), so a break never satisfies
        // WaitForBytes.
        if (!(s.flags & kSymbolBreak)) ++bytes_;
    }
    arrived_.notify_all();
}

void RecordingEndpoint::OnControlLines(ControlLines lines) {
    std::lock_guard lock(mutex_);
    control_.push_back(lines);
    arrived_.notify_all();
}

std::vector<LineSymbol> RecordingEndpoint::Symbols() const {
    std::lock_guard lock(mutex_);
    return symbols_;
}

std::vector<uint8_t> RecordingEndpoint::Bytes() const {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> out;
    for (const LineSymbol& s : symbols_) {
        if (!(s.flags & kSymbolBreak)) out.push_back(s.data);
    }
    return out;
}

std::vector<ControlLines> RecordingEndpoint::ControlHistory() const {
    std::lock_guard lock(mutex_);
    return control_;
}

bool RecordingEndpoint::WaitForBytes(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a count already reached (or 0) returns true at
    // once.
    return arrived_.wait_for(lock, timeout, [&] { return bytes_ >= count; });
}

void RecordingEndpoint::Clear() {
    std::lock_guard lock(mutex_);
    symbols_.clear();
    control_.clear();
    bytes_ = 0;
}

}  // namespace sim
