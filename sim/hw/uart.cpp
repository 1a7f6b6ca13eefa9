#include "sim/hw/uart.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace sim {

using namespace uart;
using Ps = LineClock::Ps;

namespace {

constexpr uint32_t kMaxStride = 32;
constexpr double kSpeedTolerance = 0.02;
constexpr uint8_t kTriggerLevels[4] = {1, 4, 8, 14};
// Room left in a served receive FIFO when the line is looked at (see RxNextEventLocked).
constexpr uint32_t kRxWakeMargin = 16;

bool InFifoWindow(uint32_t offset) {
    return offset >= kFifoWindowOffset && offset < kFifoWindowOffset + kFifoWindowLength;
}

Parity ParityOf(uint8_t lcr) {
    if (!(lcr & kLcrParityEnable)) return Parity::None;
    switch (lcr & kLcrParityMask) {
        case kLcrParityOdd:
            return Parity::Odd;
        case kLcrParityEven:
            return Parity::Even;
        case kLcrParityMark:
            return Parity::Mark;
        default:
            return Parity::Space;
    }
}

// The level of the parity bit a transmitter sends for data.
bool ParityBit(uint8_t data, const LineFrame& f) {
    bool odd = std::popcount(static_cast<unsigned>(data & ((1u << f.dataBits) - 1))) & 1;
    switch (f.parity) {
        case Parity::Odd:
            return !odd;
        case Parity::Even:
            return odd;
        case Parity::Mark:
            return true;
        default:
            return false;
    }
}

// What a receiver framed as rx samples at its own bit centres from a character sent as tx:
// the transmitted waveform (start bit low, data least significant bit first, parity, stop bits
// high, idle high after them).
uint8_t SampleGarbled(uint8_t data, const LineFrame& tx, const LineFrame& rx) {
    double ratio = tx.Baud() / rx.Baud();
    uint8_t value = 0;
    for (uint32_t i = 0; i < rx.dataBits; ++i) {
        auto bit = static_cast<uint32_t>((1.5 + i) * ratio);  // index into the tx frame
        bool level = true;
        if (bit == 0) {
            level = false;
        } else if (bit <= tx.dataBits) {
            level = (data >> (bit - 1)) & 1;
        } else if (bit == tx.dataBits + 1u && tx.parity != Parity::None) {
            level = ParityBit(data, tx);
        }
        if (level) value |= uint8_t(1u << i);
    }
    return value;
}

bool SameSpeed(const LineFrame& a, const LineFrame& b) {
    double ra = a.Baud();
    double rb = b.Baud();
    return rb > 0 && std::fabs(ra - rb) <= kSpeedTolerance * rb;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and destruction.

std::shared_ptr<Uart> Uart::Create(const UartConfig& config) {
    if (config.stride == 0 || config.stride > kMaxStride || config.clockHz == 0 ||
        !(config.charTimeScale > 0)) {
        return nullptr;
    }
    for (uint32_t k = 0; k < kRegisterCount; ++k) {
        uint32_t at = k * config.stride;
        if (at == kTxLevelOffset || at == kRxLevelOffset || at >= kFifoWindowOffset) return nullptr;
    }
    std::shared_ptr<Uart> uart(new Uart(config));
    LineClock::Shared().Add(uart.get());
    return uart;
}

Uart::Uart(const UartConfig& config) : config_(config), scale_(config.charTimeScale) {
    frame_ = ComputeFrameLocked();
}

Uart::~Uart() {
    // The mirror image of Create and of the wiring: no more serving, then off the wire.
    LineClock::Shared().Remove(this);
    Disconnect(*this, 0);
}

std::string Uart::Name() const {
    return "uart " + config_.name;
}

// ---------------------------------------------------------------------------------------------
// Locking and time.

namespace {

// Locks one UART's model lock, or two in address order.
class PairLock {
  public:
    PairLock(std::mutex& a, std::mutex* b) : first_(&a), second_(b) {
        if (second_ && second_ < first_) std::swap(first_, second_);
        first_->lock();
        if (second_) second_->lock();
    }
    ~PairLock() {
        if (second_) second_->unlock();
        first_->unlock();
    }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

  private:
    std::mutex* first_;
    std::mutex* second_;
};

}  // namespace

template <typename F>
void Uart::WithLine(F&& fn, bool serving) {
    std::lock_guard link(linkMutex_);
    Uart* peer = line_.CablePeer();
    PairLock pair(mu_, peer ? &peer->mu_ : nullptr);
    Ps wall = 0;
    const Ps machine = LineClock::Now(&wall);
    Ps now = HeldNowLocked(machine, wall, peer);
    AdvanceAllLocked(now, peer);
    now = advancedTo_;
    fn(now);
    FinishLocked(now, peer, serving);
}

// Machine time holds at the earliest deadline, but a deadline is published a moment after the
// time it was computed at, and another thread may have read a later time meanwhile: the line
// itself does not pass its own deadlines (nor its peer's) unless the lag limit forces it.
Ps Uart::HeldNowLocked(Ps now, Ps wall, const Uart* peer) const {
    Ps cap = deadline_;
    if (peer) cap = std::min(cap, peer->deadline_);
    if (cap >= now) return now;
    const Ps limit = LineClock::Shared().LagLimit();
    if (limit == 0) return now;
    return std::max(cap, wall - limit);
}

void Uart::AdvanceAllLocked(Ps now, Uart* peer) {
    now = std::max(now, advancedTo_);
    if (peer) now = std::max(now, peer->advancedTo_);
    // Transmitters first, so that each receiver has what was sent up to now.
    AdvanceTxLocked(now);
    if (peer) peer->AdvanceTxLocked(now);
    RxAdvanceLocked(now);
    if (peer) peer->RxAdvanceLocked(now);
    advancedTo_ = now;
    if (peer) peer->advancedTo_ = now;
}

void Uart::FinishLocked(Ps now, Uart* peer, bool serving) {
    // A UART's next event moves when its own state changed or when what the far end of its
    // cable sends did; a register read reaches no further than the UART it reads.
    const bool self = changed_ || (peer && peer->farChanged_);
    const bool far = peer && (peer->changed_ || farChanged_);
    farChanged_ = false;
    if (peer) peer->farChanged_ = false;
    if (serving) {
        changed_ = false;  // the serve has recomputed this UART itself
    } else if (self) {
        RescheduleLocked(now);
    }
    if (far) peer->RescheduleLocked(now);
}

void Uart::RescheduleLocked(Ps now) {
    changed_ = false;
    SetWantedLocked(ComputeIidLocked() != kIirNonePending);
    const Ps deadline = DeadlineLocked();
    if (deadline != deadline_) {
        deadline_ = deadline;
        LineClock::Shared().SetDeadline(this, deadline);
    }
    Ps next = NextEventLocked(now);
    const bool wanted = irqWanted_.load();
    const bool delivered = irqDelivered_.load();
    if ((wanted && (!delivered || fellSinceDelivery_.load())) || line_.HasOutgoing()) {
        next = now;
    } else if (delivered && !wanted) {
        next = std::min(next, now + kFallDelivery);
    }
    if (next < scheduled_) {
        scheduled_ = next;
        wantedUntil_.store(next, std::memory_order_release);
        LineClock::Shared().Schedule(this, next);
    }
}

Ps Uart::Serve(Ps) {
    Ps next = LineClock::kNever;
    Line::Outgoing out;
    WithLine(
        [&](Ps now) {
            SetWantedLocked(ComputeIidLocked() != kIirNonePending);
            const Ps deadline = DeadlineLocked();
            if (deadline != deadline_) {
                deadline_ = deadline;
                LineClock::Shared().SetDeadline(this, deadline);
            }
            next = NextEventLocked(now);
            scheduled_ = next;
            wantedUntil_.store(next, std::memory_order_release);
            out = line_.TakeOutgoing();
        },
        true);
    out.Deliver();
    return next;
}

void Uart::AfterRound() {
    DeliverInterrupt();
}

void Uart::SetWantedLocked(bool wanted) {
    if (!wanted && irqDelivered_.load()) fellSinceDelivery_.store(true);
    irqWanted_.store(wanted);
}

void Uart::DeliverInterrupt() {
    std::lock_guard lock(callbackMutex_);
    for (;;) {
        bool wanted = irqWanted_.load();
        bool delivered = irqDelivered_.load();
        if (wanted == delivered) {
            // An output that fell and rose again between two deliveries is delivered as both
            // edges: whoever watches the line (the card's status logic may already have seen
            // it fall) then looks at it again.
            if (!delivered || !fellSinceDelivery_.exchange(false)) return;
            wanted = false;
        }
        if (!wanted) fellSinceDelivery_.store(false);
        irqDelivered_.store(wanted);
        if (callback_) callback_(wanted);
    }
}

void Uart::SetInterruptCallback(InterruptCallback callback) {
    {
        std::lock_guard lock(callbackMutex_);
        callback_ = std::move(callback);
        irqDelivered_.store(false);
        fellSinceDelivery_.store(false);
    }
    LineClock::Shared().Schedule(this, LineClock::Now());
}

// ---------------------------------------------------------------------------------------------
// Line settings.

bool Uart::Running() const {
    return charTime_ > 0 && power_ <= 2;
}

uint32_t Uart::TriggerLevel() const {
    return fifoOn_ ? kTriggerLevels[(fcr_ & kFcrTriggerMask) >> 6] : 1;
}

LineFrame Uart::ComputeFrameLocked() const {
    LineFrame f;
    f.clockHz = config_.clockHz;
    f.divisor = divisor_;
    f.dataBits = static_cast<uint8_t>(5 + (lcr_ & kLcrWordLengthMask));
    f.parity = ParityOf(lcr_);
    f.stopHalfBits = (lcr_ & kLcrStopBits) ? (f.dataBits == 5 ? 3 : 4) : 2;
    return f;
}

void Uart::UpdateCharTimeLocked() {
    frame_ = ComputeFrameLocked();
    if (divisor_ == 0) {
        charTime_ = 0;
        return;
    }
    LineFrame f = FrameLocked();
    long double ps = static_cast<long double>(f.HalfBits()) * 8.0L * divisor_ * 1e12L *
                     static_cast<long double>(scale_) / config_.clockHz;
    charTime_ = std::max<Ps>(1, static_cast<Ps>(std::ceil(ps)));
}

// ---------------------------------------------------------------------------------------------
// Transmitter.

void Uart::AdvanceTxLocked(Ps now) {
    while (shifting_ && shiftEnd_ <= now) {
        shifting_ = false;
        changed_ = true;
        farChanged_ = true;
        bool lost = breakOn_ || shiftStart_ < lastBreakEnd_;
        if (!lost) {
            ++stats_.charsSent;
            EmitLocked(LineSymbol{shiftData_, 0, shiftFrame_, shiftEnd_});
        }
        LoadShifterLocked(shiftEnd_);
    }
    if (breakOn_ && !breakSent_ && breakStart_ + breakTime_ <= now) {
        breakSent_ = true;
        changed_ = true;
        farChanged_ = true;
        ++stats_.breaksSent;
        EmitLocked(LineSymbol{0, kSymbolBreak, FrameLocked(), breakStart_ + breakTime_});
    }
}

void Uart::LoadShifterLocked(Ps now) {
    if (shifting_ || txFifo_.empty() || !Running()) return;
    shiftData_ = txFifo_.pop();
    shiftFrame_ = FrameLocked();
    shiftStart_ = now;
    shiftEnd_ = now + charTime_;
    shifting_ = true;
    changed_ = true;
    farChanged_ = true;
    if (txFifo_.empty()) thrPending_ = true;
}

void Uart::PushTxLocked(uint8_t value, Ps now) {
    thrPending_ = false;
    changed_ = true;
    farChanged_ = true;
    if (txFifo_.size() < Capacity()) txFifo_.push(value);
    LoadShifterLocked(now);
}

void Uart::ClearTxLocked() {
    changed_ = true;
    farChanged_ = true;
    if (txFifo_.empty()) return;
    txFifo_.clear();
    thrPending_ = true;
}

// Where a character leaving the shifter goes: in internal loopback to this receiver, else onto
// the line.
void Uart::EmitLocked(const LineSymbol& symbol) {
    if (mcr_ & kMcrLoop) {
        ReceiveLocked(symbol);
        return;
    }
    if (Uart* receiver = line_.Carry(symbol)) receiver->ReceiveFromWireLocked(symbol);
}

// ---------------------------------------------------------------------------------------------
// Receiver.

void Uart::CheckTimeoutLocked(Ps now) {
    if (fifoOn_ && !timeoutPending_ && !rxFifo_.empty() && charTime_ > 0 &&
        rxActivity_ + 4 * charTime_ <= now) {
        timeoutPending_ = true;
        changed_ = true;
    }
}

void Uart::RxAdvanceLocked(Ps now) {
    line_.TakeArrived(now, [this](const LineSymbol& symbol) {
        changed_ = true;
        ReceiveFromWireLocked(symbol);
    });
    CheckTimeoutLocked(now);
}

static_assert(kReceivedParityError == kLsrParityError &&
              kReceivedFramingError == kLsrFramingError && kReceivedBreak == kLsrBreak);

ReceivedChar ReceiveSymbol(const LineSymbol& s, const LineFrame& rx) {
    if (s.flags & kSymbolBreak) return {0, kLsrBreak};
    auto mask = static_cast<uint8_t>((1u << rx.dataBits) - 1);
    // The common case, both ends agreeing: nothing to compare bit by bit.
    if (s.flags == 0 && s.frame == rx) return {static_cast<uint8_t>(s.data & mask), 0};
    uint8_t errors = 0;
    if (s.flags & kSymbolParityError) errors |= kLsrParityError;
    if (s.flags & kSymbolFramingError) errors |= kLsrFramingError;
    if (s.flags & kSymbolReceiverFrame) return {static_cast<uint8_t>(s.data & mask), errors};
    const LineFrame& tx = s.frame;
    if (!SameSpeed(tx, rx)) {
        return {static_cast<uint8_t>(SampleGarbled(s.data, tx, rx) & mask),
                static_cast<uint8_t>(errors | kLsrFramingError)};
    }
    if (tx.dataBits != rx.dataBits || tx.stopHalfBits != rx.stopHalfBits ||
        (tx.parity == Parity::None) != (rx.parity == Parity::None)) {
        errors |= kLsrFramingError;
    }
    if (rx.parity != Parity::None && tx.parity != rx.parity) errors |= kLsrParityError;
    return {static_cast<uint8_t>(s.data & mask), errors};
}

Uart::RxEntry Uart::EvaluateLocked(const LineSymbol& s) const {
    const ReceivedChar r = ReceiveSymbol(s, frame_);
    return {r.data, r.status};
}

void Uart::ReceiveLocked(const LineSymbol& symbol) {
    CheckTimeoutLocked(symbol.at);
    changed_ = true;
    if (!Running()) return;
    RxEntry entry = EvaluateLocked(symbol);
    rxActivity_ = symbol.at;
    if (rxFifo_.size() >= Capacity()) {
        lsrLatch_ |= kLsrOverrun;  // the arriving byte is lost
        ++stats_.overruns;
        return;
    }
    bool top = rxFifo_.empty();
    rxFifo_.push(entry);
    lastRxPush_ = symbol.at;
    ++stats_.charsReceived;
    if (entry.errors) {
        ++rxErrors_;
        fifoErrorLatch_ = true;
    }
    if (top) lsrLatch_ |= entry.errors;
}

// In internal loopback the receiver does not listen to the wire.
void Uart::ReceiveFromWireLocked(const LineSymbol& symbol) {
    if (!(mcr_ & kMcrLoop)) ReceiveLocked(symbol);
}

uint8_t Uart::PopRxLocked(Ps now) {
    if (rxFifo_.empty()) return 0;
    RxEntry e = rxFifo_.pop();
    if (e.errors) --rxErrors_;
    timeoutPending_ = false;
    rxActivity_ = now;
    changed_ = true;
    if (!rxFifo_.empty()) lsrLatch_ |= rxFifo_.front().errors;
    return e.data;
}

void Uart::ClearRxLocked() {
    rxFifo_.clear();
    rxErrors_ = 0;
    fifoErrorLatch_ = false;
    timeoutPending_ = false;
    changed_ = true;
}

// ---------------------------------------------------------------------------------------------
// Registers.

int Uart::RegisterAt(uint32_t offset) const {
    if (offset % config_.stride != 0) return -1;
    uint32_t k = offset / config_.stride;
    return k < kRegisterCount ? static_cast<int>(k) : -1;
}

uint8_t Uart::ComputeIidLocked() const {
    if ((ier_ & kIerLineStatus) && (lsrLatch_ & kLsrLineErrors)) return kIirLineStatus;
    if (ier_ & kIerReceivedData) {
        if (rxFifo_.size() >= TriggerLevel()) return kIirReceivedData;
        if (timeoutPending_) return kIirCharTimeout;
    }
    if ((ier_ & kIerTransmitEmpty) && thrPending_) return kIirTransmitEmpty;
    if ((ier_ & kIerModemStatus) && msrDelta_) return kIirModemStatus;
    return kIirNonePending;
}

uint8_t Uart::ReadIirLocked() {
    uint8_t id = ComputeIidLocked();
    if (id == kIirTransmitEmpty) {
        thrPending_ = false;
        changed_ = true;
    }
    return id | (fifoOn_ ? kIirFifosOn : 0);
}

uint8_t Uart::ReadLsrLocked() {
    uint8_t v = lsrLatch_ & kLsrLineErrors;
    if (!rxFifo_.empty()) v |= kLsrDataReady;
    if (txFifo_.empty()) v |= kLsrThrEmpty;
    if (txFifo_.empty() && !shifting_) v |= kLsrTxEmpty;
    if (fifoOn_ && fifoErrorLatch_) v |= kLsrFifoError;
    bool errorsLeft = rxErrors_ > 0;
    if (lsrLatch_ || fifoErrorLatch_ != errorsLeft) changed_ = true;
    lsrLatch_ = 0;
    fifoErrorLatch_ = errorsLeft;
    return v;
}

uint8_t Uart::ReadMsrLocked() {
    uint8_t v = msrLines_ | msrDelta_;
    if (msrDelta_) changed_ = true;
    msrDelta_ = 0;
    return v;
}

uint8_t Uart::ReadLocked(uint32_t offset, Ps now) {
    if (InFifoWindow(offset)) {
        return PopRxLocked(now);
    }
    if (offset == kTxLevelOffset) return static_cast<uint8_t>(txFifo_.size());
    if (offset == kRxLevelOffset) return static_cast<uint8_t>(rxFifo_.size());
    switch (RegisterAt(offset)) {
        case kRegData:
            return (lcr_ & kLcrDlab) ? static_cast<uint8_t>(divisor_) : PopRxLocked(now);
        case kRegIer:
            return (lcr_ & kLcrDlab) ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
        case kRegIir:
            return ReadIirLocked();
        case kRegLcr:
            return lcr_;
        case kRegMcr:
            return mcr_;
        case kRegLsr:
            return ReadLsrLocked();
        case kRegMsr:
            return ReadMsrLocked();
        case kRegScr:
            return scr_;
        default:
            return 0;
    }
}

void Uart::WriteFcrLocked(uint8_t value) {
    changed_ = true;
    bool on = value & kFcrEnable;
    if (on != fifoOn_) {
        ClearRxLocked();
        ClearTxLocked();
        fifoOn_ = on;
    }
    if (!on) {
        fcr_ = 0;
        return;
    }
    if (value & kFcrRxReset) ClearRxLocked();
    if (value & kFcrTxReset) ClearTxLocked();
    fcr_ = value & (kFcrTriggerMask | kFcrDmaMode | kFcrEnable);
}

void Uart::WriteLcrLocked(uint8_t value, Ps now) {
    uint8_t old = lcr_;
    lcr_ = value;
    UpdateCharTimeLocked();
    changed_ = true;
    if (!(old & kLcrBreak) && (value & kLcrBreak)) {
        breakOn_ = true;
        breakSent_ = false;
        breakStart_ = now;
        breakTime_ = charTime_;
    } else if ((old & kLcrBreak) && !(value & kLcrBreak)) {
        breakOn_ = false;
        lastBreakEnd_ = now;
        if (!breakSent_) {
            // Too short to be taken for a break: a zero character without its stop bit.
            EmitLocked(
                LineSymbol{0, kSymbolReceiverFrame | kSymbolFramingError, FrameLocked(), now});
        }
    }
}

void Uart::SetDivisorLocked(uint16_t divisor, Ps now) {
    divisor_ = divisor;
    UpdateCharTimeLocked();
    changed_ = true;
    LoadShifterLocked(now);
}

void Uart::WriteLocked(uint32_t offset, uint8_t value, Ps now) {
    changed_ = true;
    farChanged_ = true;
    if (InFifoWindow(offset)) {
        PushTxLocked(value, now);
        return;
    }
    switch (RegisterAt(offset)) {
        case kRegData:
            if (lcr_ & kLcrDlab) {
                SetDivisorLocked(static_cast<uint16_t>((divisor_ & 0xFF00) | value), now);
            } else {
                PushTxLocked(value, now);
            }
            break;
        case kRegIer:
            if (lcr_ & kLcrDlab) {
                SetDivisorLocked(static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8)), now);
            } else {
                bool enabling = !(ier_ & kIerTransmitEmpty) && (value & kIerTransmitEmpty);
                ier_ = value & kIerWritable;
                if (enabling && txFifo_.empty()) thrPending_ = true;
            }
            break;
        case kRegFcr:
            WriteFcrLocked(value);
            break;
        case kRegLcr:
            WriteLcrLocked(value, now);
            break;
        case kRegMcr:
            mcr_ = value & kMcrWritable;
            PropagateLinesLocked();
            break;
        case kRegScr:
            scr_ = value;
            break;
        default:  // LSR and MSR writes are factory-test only; unknown offsets decode nothing
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Modem lines.

ControlLines Uart::WireOutputsLocked() const {
    if (mcr_ & kMcrLoop) return {};
    return ControlLines{(mcr_ & kMcrDtr) != 0, (mcr_ & kMcrRts) != 0};
}

void Uart::PropagateLinesLocked() {
    Uart* reached = line_.Drive(WireOutputsLocked(), advancedTo_, charTime_);
    if (reached && reached != this) reached->UpdateModemInputsLocked();
    UpdateModemInputsLocked();
}

void Uart::UpdateModemInputsLocked() {
    const ModemLines in = line_.ModemIn();
    uint8_t lines = (in.cts ? kMsrCts : 0) | (in.dsr ? kMsrDsr : 0) | (in.ri ? kMsrRi : 0) |
                    (in.dcd ? kMsrDcd : 0);
    if (mcr_ & kMcrLoop) {
        lines = ((mcr_ & kMcrRts) ? kMsrCts : 0) | ((mcr_ & kMcrDtr) ? kMsrDsr : 0) |
                ((mcr_ & kMcrOut1) ? kMsrRi : 0) | ((mcr_ & kMcrOut2) ? kMsrDcd : 0);
    }
    uint8_t diff = lines ^ msrLines_;
    if (!diff) return;
    if (diff & kMsrCts) msrDelta_ |= kMsrDeltaCts;
    if (diff & kMsrDsr) msrDelta_ |= kMsrDeltaDsr;
    if (diff & kMsrDcd) msrDelta_ |= kMsrDeltaDcd;
    if ((msrLines_ & kMsrRi) && !(lines & kMsrRi)) msrDelta_ |= kMsrTrailingRi;
    msrLines_ = lines;
    changed_ = true;
}

// ---------------------------------------------------------------------------------------------
// Power.

void Uart::ResetRegistersLocked(Ps now) {
    if (breakOn_) lastBreakEnd_ = now;  // power gone: the break ends without a character
    breakOn_ = false;
    ier_ = kResetIer;
    lcr_ = kResetLcr;
    mcr_ = kResetMcr;
    fcr_ = 0;
    fifoOn_ = false;
    scr_ = kResetScr;
    divisor_ = kResetDivisor;
    UpdateCharTimeLocked();
    txFifo_.clear();
    shifting_ = false;
    thrPending_ = false;
    ClearRxLocked();
    lsrLatch_ = 0;
    PropagateLinesLocked();
    msrDelta_ = 0;
    changed_ = true;
    farChanged_ = true;
}

bool Uart::SetPower(uint32_t, uint32_t state) {
    if (state > 4) return false;
    WithLine([&](Ps now) {
        if (state >= 3 && power_ < 3) ResetRegistersLocked(now);
        power_ = state;
        changed_ = true;
        farChanged_ = true;
        LoadShifterLocked(now);
    });
    return true;
}

// ---------------------------------------------------------------------------------------------
// What is coming to this receiver, and when the next observable change falls due.

// In internal loopback this UART's own transmitter; else what the line brings, where a far
// transmitter in internal loopback sends nothing onto it.
Uart::Arrivals Uart::ArrivalsLocked() const {
    if (mcr_ & kMcrLoop) return {this, nullptr};
    if (const std::deque<LineSymbol>* queued = line_.Inbound()) return {nullptr, queued};
    const Uart* far = line_.FarTransmitter();
    return {far && !(far->mcr_ & kMcrLoop) ? far : nullptr, nullptr};
}

size_t Uart::Arrivals::Count() const {
    return queued ? queued->size() : transmitter ? transmitter->TxUpcomingLocked() : 0;
}

LineSymbol Uart::Arrivals::At(size_t i) const {
    return queued ? (*queued)[i] : transmitter->TxUpcomingAtLocked(i);
}

// Characters this transmitter will still put on the line, as it stands now.
size_t Uart::TxUpcomingLocked() const {
    if (breakOn_) return breakSent_ ? 0 : 1;
    if (!shifting_) return 0;
    size_t n = Running() ? txFifo_.size() : 0;
    return n + (shiftStart_ < lastBreakEnd_ ? 0 : 1);
}

LineSymbol Uart::TxUpcomingAtLocked(size_t i) const {
    if (breakOn_) return LineSymbol{0, kSymbolBreak, FrameLocked(), breakStart_ + breakTime_};
    if (shiftStart_ < lastBreakEnd_) ++i;  // the character in the shifter is lost
    if (i == 0) return LineSymbol{shiftData_, 0, shiftFrame_, shiftEnd_};
    return LineSymbol{txFifo_.items[(txFifo_.head + i - 1) % kFifoDepth], 0, FrameLocked(),
                      shiftEnd_ + static_cast<Ps>(i) * charTime_};
}

// The next instant at which the receiver changes observably by itself: the arrival that
// reaches the trigger level or overflows the FIFO, an erroneous byte arriving at the top, or the
// first silence of four character times while the FIFO holds data. The known arrivals are
// walked, so that a stream of characters does not wake the clock for time-outs that each
// following character cancels.
Ps Uart::RxNextEventLocked() const {
    if (!Running()) return LineClock::kNever;
    const uint32_t level = rxFifo_.size();
    size_t need = Capacity() - level + 1;  // the arrival that overflows
    // The interrupt is due at the trigger level. While a driver serves it, the deadline keeps
    // the FIFO from overflowing, so the line is looked at only once it is nearly full: fewer
    // rounds and interrupts, more bytes per pass (reads of IIR still see the trigger at once).
    uint32_t wake = TriggerLevel();
    if (served_ && (ier_ & kIerReceivedData) && Capacity() > kRxWakeMargin) {
        wake = std::max(wake, Capacity() - kRxWakeMargin);
    }
    if (level < wake) need = std::min<size_t>(need, wake - level);
    const Ps quiet = 4 * charTime_;
    const bool timeouts = fifoOn_ && !timeoutPending_;
    Ps last = rxFifo_.empty() ? LineClock::kNever : rxActivity_;

    const Arrivals arrivals = ArrivalsLocked();
    const Uart* source = arrivals.transmitter;
    const size_t n = std::min(arrivals.Count(), need);
    for (size_t i = 0; i < n; ++i) {
        if (source && i == 1 && i + 1 < n && source->charTime_ <= quiet) {
            // A transmitter's characters after the first follow back to back: no silence and
            // nothing to look at until the last one considered.
            i = n - 1;
            last = arrivals.At(i - 1).at;
        }
        LineSymbol s = arrivals.At(i);
        if (timeouts && last != LineClock::kNever && s.at > last + quiet) return last + quiet;
        if (i + 1 == need) return s.at;
        if (i == 0 && level == 0 && ((s.flags & kSymbolBreak) || EvaluateLocked(s).errors)) {
            return s.at;
        }
        last = s.at;
    }
    return timeouts && last != LineClock::kNever ? last + quiet : LineClock::kNever;
}

Ps Uart::RxOverflowAtLocked() const {
    if (!Running()) return LineClock::kNever;
    const size_t index = Capacity() - std::min(Capacity(), rxFifo_.size());
    const Arrivals arrivals = ArrivalsLocked();
    return index < arrivals.Count() ? arrivals.At(index).at : LineClock::kNever;
}

// Just short of what the driver would lose by coming late: the arrival that overflows the
// receive FIFO, the end of the last character queued for the line.
Ps Uart::DeadlineLocked() const {
    if (!served_ || !Running()) return LineClock::kNever;
    Ps deadline = LineClock::kNever;
    if ((ier_ & kIerTransmitEmpty) && shifting_ && !breakOn_) {
        deadline = shiftEnd_ + static_cast<Ps>(txFifo_.size()) * charTime_ - 1;
    }
    if (ier_ & kIerReceivedData) {
        const Ps overflow = RxOverflowAtLocked();
        if (overflow != LineClock::kNever) deadline = std::min(deadline, overflow - 1);
    }
    return deadline;
}

Ps Uart::NextEventLocked(Ps) const {
    Ps next = LineClock::kNever;
    if (shifting_) {
        // The transmit FIFO empties when its last byte moves into the shifter.
        if (!txFifo_.empty() && Running()) {
            next = shiftEnd_ + static_cast<Ps>(txFifo_.size() - 1) * charTime_;
        }
        // Characters for an endpoint outside leave as they complete (the clock batches them).
        if (!(mcr_ & kMcrLoop) && line_.External()) {
            next = std::min(next, shiftEnd_);
        }
    }
    if (breakOn_ && !breakSent_) next = std::min(next, breakStart_ + breakTime_);
    return std::min(next, RxNextEventLocked());
}

// ---------------------------------------------------------------------------------------------
// Bus target.

uint8_t Uart::Read8(uint32_t offset) {
    uint8_t value = 0;
    WithLine([&](Ps now) { value = ReadLocked(offset, now); });
    return value;
}

void Uart::Write8(uint32_t offset, uint8_t value) {
    WithLine([&](Ps now) { WriteLocked(offset, value, now); });
}

uint32_t Uart::Read32(uint32_t offset) {
    if (!InFifoWindow(offset)) return BusTarget::Read32(offset);
    uint32_t value = 0;
    ReadRepeated32(offset, &value, 1);
    return value;
}

void Uart::Write32(uint32_t offset, uint32_t value) {
    if (!InFifoWindow(offset)) {
        BusTarget::Write32(offset, value);
        return;
    }
    WriteRepeated32(offset, &value, 1);
}

void Uart::ReadRepeated8(uint32_t offset, uint8_t* buffer, uint32_t count) {
    WithLine([&](Ps now) {
        for (uint32_t i = 0; i < count; ++i) buffer[i] = ReadLocked(offset, now);
    });
}

void Uart::WriteRepeated8(uint32_t offset, const uint8_t* buffer, uint32_t count) {
    WithLine([&](Ps now) {
        for (uint32_t i = 0; i < count; ++i) WriteLocked(offset, buffer[i], now);
    });
}

void Uart::ReadRepeated32(uint32_t offset, uint32_t* buffer, uint32_t count) {
    if (!InFifoWindow(offset)) {
        BusTarget::ReadRepeated32(offset, buffer, count);
        return;
    }
    WithLine([&](Ps now) {
        for (uint32_t w = 0; w < count; ++w) {
            uint32_t value = 0;
            for (int i = 0; i < 4; ++i) value |= uint32_t{PopRxLocked(now)} << (8 * i);
            buffer[w] = value;
        }
    });
}

void Uart::WriteRepeated32(uint32_t offset, const uint32_t* buffer, uint32_t count) {
    if (!InFifoWindow(offset)) {
        BusTarget::WriteRepeated32(offset, buffer, count);
        return;
    }
    WithLine([&](Ps now) {
        changed_ = true;
        for (uint32_t w = 0; w < count; ++w) {
            for (int i = 0; i < 4; ++i)
                PushTxLocked(static_cast<uint8_t>(buffer[w] >> (8 * i)), now);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Wiring.

namespace {
// Taken before any UART lock by every change of wiring, so that a UART reached through a link
// cannot finish its own unlinking (and be freed) meanwhile.
std::mutex gWiringMutex;
}  // namespace

// The link locks of one or two UARTs, taken without regard to order (std::lock).
class LinkLocks {
  public:
    LinkLocks(std::mutex& a, std::mutex* b) : a_(a, std::defer_lock) {
        if (b) {
            b_ = std::unique_lock<std::mutex>(*b, std::defer_lock);
            std::lock(a_, b_);
        } else {
            a_.lock();
        }
    }

  private:
    std::unique_lock<std::mutex> a_;
    std::unique_lock<std::mutex> b_;
};

bool Uart::Connect(WireKind kind, Uart& a, Uart* b, std::shared_ptr<LineEndpoint> endpoint,
                   uint64_t id) {
    std::lock_guard wiring(gWiringMutex);
    if (b == &a || (kind == WireKind::NullModem) != (b != nullptr)) return false;
    LinkLocks links(a.linkMutex_, b ? &b->linkMutex_ : nullptr);
    if (a.line_.Kind() != WireKind::None || (b && b->line_.Kind() != WireKind::None)) {
        return false;
    }
    PairLock pair(a.mu_, b ? &b->mu_ : nullptr);
    Ps now = std::max(LineClock::Now(), a.advancedTo_);
    if (b) now = std::max(now, b->advancedTo_);
    a.AdvanceAllLocked(now, nullptr);
    if (b) b->AdvanceAllLocked(now, nullptr);
    Line* far = kind == WireKind::Loopback ? &a.line_ : b ? &b->line_ : nullptr;
    a.line_.Connect(kind, far, std::move(endpoint), id, now);
    a.PropagateLinesLocked();
    if (b) b->PropagateLinesLocked();
    a.changed_ = true;
    a.farChanged_ = true;
    a.FinishLocked(now, b, false);
    return true;
}

void Uart::Disconnect(Uart& a, uint64_t id) {
    std::lock_guard wiring(gWiringMutex);
    if (a.line_.Kind() == WireKind::None || (id != 0 && a.line_.Id() != id)) return;
    Uart* b = a.line_.CablePeer();
    LinkLocks links(a.linkMutex_, b ? &b->linkMutex_ : nullptr);
    PairLock pair(a.mu_, b ? &b->mu_ : nullptr);
    a.AdvanceAllLocked(LineClock::Now(), b);
    Ps now = a.advancedTo_;
    if (b) b->advancedTo_ = now;
    a.line_.Disconnect();
    a.PropagateLinesLocked();
    if (b) {
        b->PropagateLinesLocked();
        b->changed_ = true;
    }
    a.changed_ = true;
    a.farChanged_ = true;
    a.FinishLocked(now, b, false);
}

void Uart::EndpointSend(uint64_t id, std::vector<LineSymbol> symbols) {
    WithLine([&](Ps now) {
        if (!line_.OnExternal(id)) return;
        line_.Queue(std::move(symbols), now, charTime_);
        changed_ = true;
    });
}

void Uart::EndpointPacedByRts(uint64_t id, bool paced) {
    WithLine([&](Ps now) {
        if (!line_.OnExternal(id)) return;
        line_.SetPacedByRts(paced, now, charTime_);
        changed_ = true;
    });
}

void Uart::EndpointSetLines(uint64_t id, ModemLines lines) {
    WithLine([&](Ps) {
        if (!line_.OnExternal(id)) return;
        line_.SetModemIn(lines);
        UpdateModemInputsLocked();
    });
}

ControlLines Uart::EndpointControl(uint64_t id) {
    ControlLines v;
    WithLine([&](Ps) {
        if (line_.OnExternal(id)) v = WireOutputsLocked();
    });
    return v;
}

size_t Uart::EndpointPending(uint64_t id) {
    size_t v = 0;
    WithLine([&](Ps) {
        if (line_.OnExternal(id)) v = line_.PendingInbound();
    });
    return v;
}

// ---------------------------------------------------------------------------------------------
// Observation.

bool Uart::InterruptPending(Ps wall) {
    // Until its next event the output changes only by an access, which recomputes it: the
    // card's status logic, reading every UART per pass, need not advance the ones not due.
    // Machine time never passes the wall clock, so a wall instant short of it will do.
    if (wall < 0) wall = LineClock::WallNow();
    if (wall < wantedUntil_.load(std::memory_order_acquire)) return irqWanted_.load();
    bool pending = false;
    WithLine([&](Ps) { pending = ComputeIidLocked() != kIirNonePending; });
    return pending;
}

uint8_t Uart::ModemControl() {
    uint8_t v = 0;
    WithLine([&](Ps) { v = mcr_; });
    return v;
}

ControlLines Uart::WireControlLines() {
    ControlLines v;
    WithLine([&](Ps) { v = WireOutputsLocked(); });
    return v;
}

ModemLines Uart::ModemInputs() {
    ModemLines v;
    WithLine([&](Ps) {
        v = ModemLines{(msrLines_ & kMsrCts) != 0, (msrLines_ & kMsrDsr) != 0,
                       (msrLines_ & kMsrRi) != 0, (msrLines_ & kMsrDcd) != 0};
    });
    return v;
}

uint32_t Uart::PowerState() {
    uint32_t v = 0;
    WithLine([&](Ps) { v = power_; });
    return v;
}

LineFrame Uart::Frame() {
    LineFrame v;
    WithLine([&](Ps) { v = FrameLocked(); });
    return v;
}

Ps Uart::CharacterTime() {
    Ps v = 0;
    WithLine([&](Ps) { v = Running() ? charTime_ : 0; });
    return v;
}

UartStats Uart::Stats() {
    UartStats v;
    WithLine([&](Ps) { v = stats_; });
    return v;
}

std::chrono::steady_clock::time_point Uart::LastReceiveTime() {
    Ps v = 0;
    WithLine([&](Ps) { v = lastRxPush_; });
    return LineClock::ToTimePoint(v);
}

void Uart::SetServed(bool served) {
    WithLine([&](Ps) {
        served_ = served;
        changed_ = true;
    });
}

Ps Uart::Deadline() {
    Ps v = LineClock::kNever;
    WithLine([&](Ps) { v = DeadlineLocked(); });
    return v;
}

void Uart::SetCharTimeScale(double scale) {
    if (!(scale > 0)) return;
    WithLine([&](Ps) {
        scale_ = scale;
        UpdateCharTimeLocked();
        changed_ = true;
    });
}

}  // namespace sim
