/*
 * Simulates serial-port hardware for tests and feeds the SerialPort base through its hardware
 * hooks. Test controls change FIFO, modem and line state under hardwareLock, then wake a private
 * thread. Every tick, or sooner when woken, that thread moves queued transmit bytes to wire and,
 * if any cause is pending, asks the owning adapter to service the port. ServiceInterrupt takes a
 * snapshot of the causes and reports each one with NotifyInterrupt. The overridden hooks
 * (TransmitData, ReceiveData, GetModemStatus, ServiceLineStatus and others) then move bytes and
 * clear those causes. FakeAdapter builds these ports with its own config and failure switches.
 */
#include "tests/driver/port/fake_port.h"

#include <algorithm>
#include <chrono>

#include "hw/worker_thread.h"
#include "port/port_device.h"

namespace zel::test {

namespace {

// Holds hardwareLock for a scope.
class HardwareLockGuard {
  public:
    // Enters in the constructor and leaves in the destructor. Copying is deleted, so each guard
    // leaves the section exactly once.
    explicit HardwareLockGuard(plat::CriticalSection* cs) : cs(cs) { plat::CsEnter(cs); }
    ~HardwareLockGuard() { plat::CsLeave(cs); }
    HardwareLockGuard(const HardwareLockGuard&) = delete;
    HardwareLockGuard& operator=(const HardwareLockGuard&) = delete;

  private:
    plat::CriticalSection* cs;
};

uint32_t ModemEvents(uint32_t before, uint32_t now) {
    // Any line that changed in either direction yields its event. For example, CTS on before and
    // off now gives EV_CTS, and an unchanged DSR gives nothing.
    const uint32_t changed = before ^ now;
    uint32_t events = 0;
    if (changed & plat::MS_CTS_ON) events |= plat::EV_CTS;
    if (changed & plat::MS_DSR_ON) events |= plat::EV_DSR;
    if (changed & plat::MS_RLSD_ON) events |= plat::EV_RLSD;
    if (changed & plat::MS_RING_ON) events |= plat::EV_RING;
    return events;
}

}  // namespace

// One counter shared by every FakePort, raised by ReceiveDataLocked.
std::atomic<uint64_t> FakePort::callsAfterStreamTeardown{0};

FakePort::FakePort(const plat::WChar* activeKeyPath, PortDevice* device,
                   const FakePortConfig& config)
    : SerialPort(activeKeyPath, device), config(config) {
    thread = std::thread([this] { Run(); });
    threadId = thread.get_id();
}

FakePort::~FakePort() {
    // As the real port does: nothing may call into this object once its own part is gone, so
    // the adapter's interrupt path and the resume thread (woken by a power-up) stop first.
    if (AdapterBase* adapter = OwningAdapter()) adapter->RemovePort(this);
    if (interruptThread != nullptr) {
        delete interruptThread;
        interruptThread = nullptr;
    }
    // Wake after setting the stop flag makes Run leave its wait at once rather than at the end of
    // a tick, and only then is the thread joined.
    stopRequested = true;
    Wake();
    thread.join();
}

// ---------------------------------------------------------------------------------------------
// Test controls.

void FakePort::InjectReceive(const void* bytes, size_t count) {
    {
        HardwareLockGuard guard(&hardwareLock);
        const auto* p = static_cast<const uint8_t*>(bytes);
        rxFifo.insert(rxFifo.end(), p, p + count);
    }
    Wake();
}

void FakePort::SetModemLines(uint32_t modemStatus) {
    {
        HardwareLockGuard guard(&hardwareLock);
        // The flag is raised only on a real change, so setting the same lines again causes no
        // modem interrupt.
        if (modemLines != modemStatus) modemChanged = true;
        modemLines = modemStatus;
    }
    Wake();
}

void FakePort::InjectLineStatus(uint32_t lineErrors, bool breakSeen) {
    {
        HardwareLockGuard guard(&hardwareLock);
        // Errors accumulate by OR and a break stays set until ServiceLineStatus takes and clears
        // both.
        pendingLineErrors |= lineErrors;
        pendingBreak = pendingBreak || breakSeen;
    }
    Wake();
}

void FakePort::SetDrainPaused(bool paused) {
    {
        HardwareLockGuard guard(&hardwareLock);
        drainPaused = paused;
    }
    Wake();
}

void FakePort::SetTxFifoCapacity(uint32_t bytes) {
    HardwareLockGuard guard(&hardwareLock);
    // There is no Wake here: the new capacity is first used by the next TransmitData, and
    // drainPerTick by the next DrainLocked.
    config.txFifoCapacity = bytes;
}

void FakePort::SetDrainPerTick(uint32_t bytes) {
    HardwareLockGuard guard(&hardwareLock);
    config.drainPerTick = bytes;
}

void FakePort::SetInterruptsPaused(bool paused) {
    {
        HardwareLockGuard guard(&hardwareLock);
        interruptsPaused = paused;
    }
    Wake();
}

std::vector<uint8_t> FakePort::Wire() {
    HardwareLockGuard guard(&hardwareLock);
    // Each accessor returns a copy taken under the lock, so the caller can inspect it while the
    // fake thread keeps running.
    return wire;
}

std::vector<uint8_t> FakePort::Accepted() {
    HardwareLockGuard guard(&hardwareLock);
    return accepted;
}

std::vector<uint8_t> FakePort::Immediates() {
    HardwareLockGuard guard(&hardwareLock);
    return immediates;
}

std::vector<uint8_t> FakePort::RingStream() {
    HardwareLockGuard guard(&hardwareLock);
    return ringStream;
}

std::vector<TransmitCall> FakePort::TransmitCalls() {
    HardwareLockGuard guard(&hardwareLock);
    return transmitCalls;
}

size_t FakePort::ReceiveFifoLevel() {
    HardwareLockGuard guard(&hardwareLock);
    return rxFifo.size();
}

size_t FakePort::TransmitFifoLevel() {
    HardwareLockGuard guard(&hardwareLock);
    return txFifo.size();
}

bool FakePort::Dtr() {
    HardwareLockGuard guard(&hardwareLock);
    return dtr;
}

bool FakePort::Rts() {
    HardwareLockGuard guard(&hardwareLock);
    return rts;
}

bool FakePort::BreakOn() {
    HardwareLockGuard guard(&hardwareLock);
    return breakOn;
}

// ---------------------------------------------------------------------------------------------
// The hardware's own thread.

void FakePort::Wake() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        // The flag is set under wakeMutex and checked by the wait predicate, so a notify sent
        // before Run starts waiting is not lost.
        wakeRequested = true;
    }
    wakeCondition.notify_one();
}

void FakePort::Run() {
    while (!stopRequested) {
        {
            std::unique_lock<std::mutex> lock(wakeMutex);
            // The timeout means Run also runs once per tickMs without any wake, which keeps
            // draining at drainPerTick bytes per tick.
            wakeCondition.wait_for(lock, std::chrono::milliseconds(config.tickMs),
                                   [this] { return wakeRequested || stopRequested.load(); });
            wakeRequested = false;
        }
        if (stopRequested) break;
        bool pending;
        {
            HardwareLockGuard guard(&hardwareLock);
            // The continue leaves the guard's scope, so the lock is released. Neither draining nor
            // servicing happens while interrupts are paused.
            if (interruptsPaused) continue;
            DrainLocked();
            pending = CausePendingLocked();
        }
        // Never with hardwareLock held: the adapter's service lock comes first.
        AdapterBase* adapter = OwningAdapter();
        // pending was decided under the lock, but the causes may change before servicing.
        // ServiceInterrupt reads them again.
        if (pending && adapter != nullptr) adapter->ServicePort(Key());
    }
}

bool FakePort::CausePendingLocked() {
    // Received bytes count only while receive is enabled, and transmit-empty only while the
    // transmit interrupt is enabled.
    return pendingLineErrors != 0 || pendingBreak || (rxEnabled && !rxFifo.empty()) ||
           (txIntEnabled && txEmptyPending) || modemChanged;
}

void FakePort::DrainLocked() {
    if (drainPaused || txFifo.empty()) return;
    // With drainPerTick 16 and 40 queued bytes, the ticks move 16, 16 and 8. The last tick empties
    // the FIFO and sets txEmptyPending.
    const size_t n = std::min<size_t>(config.drainPerTick, txFifo.size());
    wire.insert(wire.end(), txFifo.begin(), txFifo.begin() + n);
    txFifo.erase(txFifo.begin(), txFifo.begin() + n);
    if (txFifo.empty()) txEmptyPending = true;
}

bool FakePort::CtsHoldsLocked() {
    // The transmitter is held only when CTS flow control is applied and CTS is low.
    return (AppliedFlags() & plat::kDcbOutxCtsFlow) && (modemLines & plat::MS_CTS_ON) == 0;
}

uint32_t FakePort::ServiceInterrupt() {
    // inService counts calls in progress, and interruptsRaised totals the causes reported over all
    // calls.
    ++inService;
    bool line;
    bool receive;
    bool transmit;
    bool modem;
    {
        HardwareLockGuard guard(&hardwareLock);
        // The snapshot is taken under the lock. The notifications below run after the guard is
        // released, so base callbacks into hooks that take hardwareLock do not run with it held.
        line = pendingLineErrors != 0 || pendingBreak;
        receive = rxEnabled && !rxFifo.empty();
        // Reading the identification while the transmitter is the source clears it.
        transmit = txIntEnabled && txEmptyPending;
        if (transmit) txEmptyPending = false;
        modem = modemChanged;
    }
    // A test-set delay widens the gap between the snapshot and the notifications.
    if (const int delay = serviceDelayMs.load(); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    uint32_t causes = 0;
    // Causes are reported in the order line, receive, transmit, modem. Pending receive and modem
    // causes give a return value of 2.
    if (line) {
        NotifyInterrupt(InterruptLine);
        ++causes;
    }
    if (receive) {
        NotifyInterrupt(InterruptReceive);
        ++causes;
    }
    if (transmit) {
        NotifyInterrupt(InterruptTransmit);
        ++causes;
    }
    if (modem) {
        NotifyInterrupt(InterruptModem);
        ++causes;
    }
    interruptsRaised += causes;
    --inService;
    return causes;
}

// ---------------------------------------------------------------------------------------------
// SerialPort.

plat::Bool FakePort::Init() {
    if (failInit) return 0;
    return SerialPort::Init();
}

plat::Bool FakePort::Open() {
    if (failOpen) return 0;
    ++openCalls;
    return SerialPort::Open();
}

plat::Bool FakePort::Close() {
    ++closeCalls;
    return SerialPort::Close();
}

plat::Bool FakePort::PowerIoControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                                    uint32_t outLength, uint32_t* actual) {
    lastPowerCode = code;
    // A value of zero or more forces the result without calling the base; a negative value passes
    // the call through.
    const int forced = powerIoResult.load();
    if (forced >= 0) return forced;
    return SerialPort::PowerIoControl(code, in, inLength, out, outLength, actual);
}

plat::Bool FakePort::InitTransmit(plat::Bool enable) {
    HardwareLockGuard guard(&hardwareLock);
    txIntEnabled = enable != 0;
    // Enabling with an empty FIFO marks transmit-empty, so the next pass raises a transmit
    // interrupt asking for data.
    if (enable && txFifo.empty()) txEmptyPending = true;
    return 1;
}

uint32_t FakePort::TransmitData(const uint8_t* buffer, uint32_t* count) {
    uint32_t taken = 0;
    {
        HardwareLockGuard guard(&hardwareLock);
        const uint32_t requested = *count;
        // A null buffer, a zero count or a CTS hold turns the transmit interrupt off and takes
        // nothing.
        if (buffer == nullptr || requested == 0 || CtsHoldsLocked()) {
            txIntEnabled = false;
        } else {
            // With capacity 64 and 10 bytes queued, room is 54, so a request of 100 takes 54.
            const uint32_t room = config.txFifoCapacity > txFifo.size()
                                      ? config.txFifoCapacity - static_cast<uint32_t>(txFifo.size())
                                      : 0;
            taken = std::min(requested, room);
            txFifo.insert(txFifo.end(), buffer, buffer + taken);
            accepted.insert(accepted.end(), buffer, buffer + taken);
            // Queuing bytes clears transmit-empty. It returns only when DrainLocked empties the
            // FIFO.
            if (taken > 0) txEmptyPending = false;
            // A full FIFO keeps the interrupt on: it comes when there is room again.
            txIntEnabled = true;
        }
        // Records the caller's permissions, RTS, and whether the call came from the fake's own
        // thread.
        if (buffer != nullptr) {
            transmitCalls.push_back({buffer, requested, taken, plat::GetPermissions(), rts,
                                     std::this_thread::get_id() == threadId});
        }
    }
    *count = taken;
    // Wakes the thread so draining of the new bytes starts without waiting for a tick.
    Wake();
    return taken;
}

uint32_t FakePort::TransmitImmediate(uint8_t character) {
    // Skips the FIFO and goes straight to the wire, while also being logged separately.
    HardwareLockGuard guard(&hardwareLock);
    immediates.push_back(character);
    wire.push_back(character);
    return 1;
}

plat::Bool FakePort::EnableTransmitInterrupt(plat::Bool enable) {
    {
        HardwareLockGuard guard(&hardwareLock);
        txIntEnabled = enable != 0;
        if (enable && txFifo.empty()) txEmptyPending = true;
    }
    Wake();
    return 1;
}

uint32_t FakePort::ClearTransmit() {
    HardwareLockGuard guard(&hardwareLock);
    // Counts the discarded bytes. Clearing also marks the transmitter empty.
    txCleared += txFifo.size();
    txFifo.clear();
    txEmptyPending = true;
    return 1;
}

plat::Bool FakePort::InitReceive(plat::Bool enable) {
    {
        HardwareLockGuard guard(&hardwareLock);
        rxEnabled = enable != 0;
    }
    Wake();
    return 1;
}

void FakePort::AfterNextReceive(std::function<void()> action) {
    HardwareLockGuard guard(&hardwareLock);
    afterReceive = std::move(action);
}

uint32_t FakePort::ReceiveData(uint8_t* buffer, uint32_t* count) {
    std::function<void()> after;
    const uint32_t n = ReceiveDataLocked(buffer, count, &after);
    // The one-shot action runs after ReceiveDataLocked has released hardwareLock.
    if (after) after();
    return n;
}

uint32_t FakePort::ReceiveDataLocked(uint8_t* buffer, uint32_t* count,
                                     std::function<void()>* after) {
    HardwareLockGuard guard(&hardwareLock);
    const PortDevice* device = StreamContext();
    // Counts reads made after the device's receive event handle no longer resolves.
    if (sim::HandleLookup(device->ReceiveEvent) == nullptr) ++callsAfterStreamTeardown;
    // Tells reads into the device's ring buffer apart from reads into any other buffer; only ring
    // reads are copied into ringStream.
    const bool intoRing = buffer >= device->RxBuffer && buffer < device->RxBuffer + device->RxSize;
    // With rxChunk 8, a count of 100 and 20 bytes queued, one call returns 8.
    const uint32_t limit = std::min(*count, config.rxChunk);
    uint32_t n = 0;
    while (n < limit && !rxFifo.empty()) {
        uint8_t byte = rxFifo.front();
        rxFifo.pop_front();
        // May raise EV_RXFLAG, with hardwareLock held, as a real port does.
        if (FilterReceivedChar(&byte, 0)) buffer[n++] = byte;
    }
    if (intoRing) {
        ringStream.insert(ringStream.end(), buffer, buffer + n);
        ++ringReceiveCalls;
        ringReceiveBytes += n;
    } else {
        ++foreignReceiveCalls;
        foreignReceiveBytes += n;
    }
    // The action is handed out only by a call that delivered bytes, and swapping leaves
    // afterReceive empty, so it runs once.
    if (n > 0) std::swap(*after, afterReceive);
    *count = n;
    return n;
}

uint32_t FakePort::ClearReceive() {
    HardwareLockGuard guard(&hardwareLock);
    rxCleared += rxFifo.size();
    rxFifo.clear();
    return 1;
}

plat::Bool FakePort::InitModem(plat::Bool /*enable*/) {
    return 1;
}

uint32_t FakePort::GetModemStatus() {
    uint32_t status;
    uint32_t events;
    {
        HardwareLockGuard guard(&hardwareLock);
        status = modemLines;
        // Events are computed against the lines last reported, so two changes that restore a line
        // between reads give no event.
        events = ModemEvents(reportedModemLines, status);
        const bool ctsRose = (events & plat::EV_CTS) && (status & plat::MS_CTS_ON);
        reportedModemLines = status;
        modemChanged = false;
        // The line that held the transmitter is back: let it ask for data again.
        if (ctsRose) {
            txIntEnabled = true;
            if (txFifo.empty()) txEmptyPending = true;
        }
    }
    // Events are delivered outside the lock, and the Wake lets a re-enabled transmitter be
    // serviced promptly.
    if (events != 0) {
        NotifyEvents(events, status);
        Wake();
    }
    return status;
}

uint32_t FakePort::SetDTR(plat::Bool on) {
    HardwareLockGuard guard(&hardwareLock);
    // Counts only real transitions, not repeated calls with the same value.
    if (dtr != (on != 0)) ++dtrChanges;
    dtr = on != 0;
    return 1;
}

uint32_t FakePort::SetRTS(plat::Bool on) {
    HardwareLockGuard guard(&hardwareLock);
    if (rts != (on != 0)) ++rtsChanges;
    rts = on != 0;
    return 1;
}

plat::Bool FakePort::InitLineStatus(plat::Bool /*enable*/) {
    return 1;
}

uint32_t FakePort::ServiceLineStatus() {
    uint32_t errors;
    bool breakSeen;
    {
        HardwareLockGuard guard(&hardwareLock);
        // Takes and clears the pending state in one step, so each error is reported once.
        errors = pendingLineErrors;
        breakSeen = pendingBreak;
        pendingLineErrors = 0;
        pendingBreak = false;
    }
    if (errors != 0) NotifyLineErrors(errors);
    if (breakSeen) NotifyEvents(plat::EV_BREAK, 0);
    return errors;
}

void FakePort::SetBreak(plat::Bool on) {
    HardwareLockGuard guard(&hardwareLock);
    breakOn = on != 0;
}

plat::Bool FakePort::SetBaudRate(uint32_t baudRate, plat::Bool infrared) {
    if (failSetBaudRate) return 0;
    lastBaudRate = baudRate;
    lastBaudInfrared = infrared != 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------

FakeAdapter::FakeAdapter(uint32_t ports) : AdapterBase(nullptr) {
    portCount = ports;
}

SerialPort* FakeAdapter::CreatePortObject(const plat::WChar* activeKeyPath, PortDevice* device) {
    if (failCreate) return nullptr;
    // The port gets a copy of the adapter's current config. failPortInit is applied to the new
    // port, which makes its Init fail.
    lastPort = new (std::nothrow) FakePort(activeKeyPath, device, config);
    if (lastPort != nullptr) lastPort->failInit = failPortInit;
    return lastPort;
}

}  // namespace zel::test
