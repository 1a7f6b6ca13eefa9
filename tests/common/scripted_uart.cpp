/*
 * A scripted 16550 register window for tests. Each access is decoded to a register, logged, and
 * answered in one of three ways: from a per-register queue of readings, from the last value
 * written, or from a steady value. Writes to the FIFO window collect as transmitted bytes, and
 * reads from it drain the bytes queued as received. All state sits behind mu_, so a test thread
 * can script and inspect while the driver accesses the window. Decoding depends on the last LCR
 * write, so the DLAB bit selects the divisor latches.
 */
#include "tests/common/scripted_uart.h"

#include "hw/uart16550.h"
#include "sim/kernel/sim_kernel.h"

namespace zeltest {

namespace {
constexpr int Index(ScriptedUart::Reg reg) {
    return static_cast<int>(reg);
}

// Registers that read back what was last written unless a reading is queued.
bool ReadsBackWritten(ScriptedUart::Reg reg) {
    using R = ScriptedUart::Reg;
    return reg == R::Ier || reg == R::Lcr || reg == R::Mcr || reg == R::Scr || reg == R::Dll ||
           reg == R::Dlm;
}
}  // namespace

ScriptedUart::ScriptedUart(uint32_t stride) : stride_(stride) {
    // IIR reads "none pending" until a test says otherwise, so a service loop over this UART ends
    // after one read.
    steady_[Index(Reg::IirFcr)] = zel::kIirNonePending;
}

void ScriptedUart::SetSteady(Reg reg, uint8_t value) {
    std::lock_guard lock(mu_);
    steady_[Index(reg)] = value;
}

void ScriptedUart::Queue(Reg reg, std::vector<uint8_t> values) {
    std::lock_guard lock(mu_);
    // Readings go after any already queued; each read of the register takes one.
    for (uint8_t v : values) queued_[Index(reg)].push_back(v);
}

void ScriptedUart::QueueReceived(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mu_);
    received_.insert(received_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> ScriptedUart::Transmitted() const {
    std::lock_guard lock(mu_);
    return transmitted_;
}

uint8_t ScriptedUart::Written(Reg reg) const {
    std::lock_guard lock(mu_);
    return written_[Index(reg)];
}

void ScriptedUart::FaultOnWrite(Reg reg) {
    std::lock_guard lock(mu_);
    faultOnWrite_[Index(reg)] = true;
}

std::vector<ScriptedUart::Access> ScriptedUart::Log() const {
    std::lock_guard lock(mu_);
    return log_;
}

void ScriptedUart::ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
}

size_t ScriptedUart::CountOf(bool write, Reg reg) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Access& a : log_) n += (a.write == write && a.reg == reg) ? 1 : 0;
    return n;
}

void ScriptedUart::Mark(uint32_t value) {
    std::lock_guard lock(mu_);
    // A marker entry lets a test split the log into phases; it is logged as a read of width 0
    // whose value is the mark.
    log_.push_back({false, kMarker, 0, value});
}

ScriptedUart::Reg ScriptedUart::Decode(uint32_t offset) const {
    // DLAB comes from the value last written to LCR, never from a queued or steady LCR reading.
    const bool latch = (written_[Index(Reg::Lcr)] & zel::kLcrDlab) != 0;
    // Only offsets on a stride boundary inside the register count are registers. With stride 4,
    // offset 12 decodes to LCR, while offset 13 falls through to the level and FIFO checks below.
    if (offset % stride_ == 0 && offset / stride_ < zel::kRegisterCount) {
        switch (offset / stride_) {
            case zel::kRegData:
                return latch ? Reg::Dll : Reg::Data;
            case zel::kRegIer:
                return latch ? Reg::Dlm : Reg::Ier;
            case zel::kRegIir:
                return Reg::IirFcr;
            case zel::kRegLcr:
                return Reg::Lcr;
            case zel::kRegMcr:
                return Reg::Mcr;
            case zel::kRegLsr:
                return Reg::Lsr;
            case zel::kRegMsr:
                return Reg::Msr;
            default:
                return Reg::Scr;
        }
    }
    if (offset == zel::kTxLevelOffset) return Reg::TxLevel;
    if (offset == zel::kRxLevelOffset) return Reg::RxLevel;
    if (offset >= zel::kFifoWindowOffset &&
        offset < zel::kFifoWindowOffset + zel::kFifoWindowLength) {
        return Reg::Fifo;
    }
    return Reg::Other;
}

uint8_t ScriptedUart::ReadLocked(Reg reg) {
    if (reg == Reg::Fifo) {
        // An empty receive queue reads 0.
        if (received_.empty()) return 0;
        const uint8_t b = received_.front();
        received_.pop_front();
        return b;
    }
    auto& queue = queued_[Index(reg)];
    if (!queue.empty()) {
        const uint8_t v = queue.front();
        queue.pop_front();
        return v;
    }
    // Precedence is queued reading first, then the last write for read-back registers, else the
    // steady value. For example, with LSR queued {0x61} and steady 0x60, the first read gives 0x61
    // and later reads give 0x60.
    return ReadsBackWritten(reg) ? written_[Index(reg)] : steady_[Index(reg)];
}

uint8_t ScriptedUart::Read8(uint32_t offset) {
    std::lock_guard lock(mu_);
    const Reg reg = Decode(offset);
    const uint8_t v = ReadLocked(reg);
    log_.push_back({false, reg, 1, v});
    return v;
}

void ScriptedUart::Write8(uint32_t offset, uint8_t value) {
    std::unique_lock lock(mu_);
    const Reg reg = Decode(offset);
    log_.push_back({true, reg, 1, value});
    // The write is logged before the fault is raised, so a test sees the attempt in the log.
    if (faultOnWrite_[Index(reg)]) {
        lock.unlock();
        sim::RaiseProcessorFault("scripted fault on a register write");
    }
    if (reg == Reg::Fifo) {
        transmitted_.push_back(value);
    } else {
        written_[Index(reg)] = value;
    }
}

uint32_t ScriptedUart::Read32(uint32_t offset) {
    std::lock_guard lock(mu_);
    const Reg reg = Decode(offset);
    uint32_t v = 0;
    // Four one-byte reads, least significant first. A 32-bit FIFO read therefore takes four
    // received bytes: 01 02 03 04 read as 0x04030201.
    for (int i = 0; i < 4; ++i) v |= uint32_t{ReadLocked(reg)} << (8 * i);
    log_.push_back({false, reg, 4, v});
    return v;
}

void ScriptedUart::Write32(uint32_t offset, uint32_t value) {
    std::lock_guard lock(mu_);
    const Reg reg = Decode(offset);
    log_.push_back({true, reg, 4, value});
    // Each byte overwrites the last, so a non-FIFO register keeps the most significant byte.
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<uint8_t>(value >> (8 * i));
        if (reg == Reg::Fifo) {
            transmitted_.push_back(b);
        } else {
            written_[Index(reg)] = b;
        }
    }
}

}  // namespace zeltest
