/*
 * Harness that runs UartPort against simulated UARTs on the simulated bus. WritePortKeys builds
 * the registry keys a port reads at Init. ProbePort records every interrupt and event notification
 * and, when bare, can serve its own UART. TestAdapter makes ProbePorts and records mask calls.
 * InterruptService is a thread that watches each UART's interrupt output and calls the adapter's
 * ServicePort. UartBench ties these together: AddUart attaches and watches a UART, StartStreamPort
 * or MakeBarePort then starts a port on it, and the destructor tears everything down in reverse.
 */
#include "tests/common/uart_harness.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <new>
#include <string>

#include "hw/worker_thread.h"
#include "port/entry_points.h"
#include "sim/bus/sim_bus.h"
#include "sim/registry/registry.h"

namespace zeltest {

// Ports sit 0x1000 apart, so port 2 is at kTestBusBase + 0x2000. WritePortKeys stores only the low
// 32 bits as MemBase.
uint64_t TestBusAddress(uint32_t port) {
    return kTestBusBase + 0x1000ull * port;
}

namespace {

// Each WritePortKeys call takes a fresh number, so two benches that use the same port number still
// get different key paths.
std::atomic<uint32_t> gKeySerial{0};

// Left-pads with zeros up to width and never cuts: Decimal(7, 2) is "07", Decimal(123, 2) is
// "123".
std::u16string Decimal(uint32_t n, int width) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
        n /= 10;
    } while (n != 0);
    while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), u'0');
    return digits;
}

}  // namespace

PortKeys WritePortKeys(const PortKeyValues& keyValues) {
    namespace reg = sim::reg;
    // For port 3 on the third call, this gives Drivers\ZelTest\Port_03_3 and Drivers\Active\103.
    const uint32_t serial = ++gKeySerial;
    PortKeys keys;
    keys.deviceKey =
        u"Drivers\\ZelTest\\Port_" + Decimal(keyValues.port, 2) + u"_" + Decimal(serial, 1);
    // Active key numbers far above what the device manager hands out in these tests.
    keys.activeKey = u"Drivers\\Active\\" + Decimal(100 + serial, 2);

    const std::u16string& k = keys.deviceKey;
    reg::CreateKey(k);
    reg::SetDword(k, u"DeviceArrayIndex", keyValues.port);
    if (keyValues.clockRate) {
        // With clockRateAsString, a fixed string is written and the value held in clockRate is not
        // used.
        if (keyValues.clockRateAsString) {
            reg::SetString(k, u"ClockRate", u"1843200");
        } else {
            reg::SetDword(k, u"ClockRate", *keyValues.clockRate);
        }
    }
    // memBase lets a test point the port at an address other than the one its UART was attached
    // at.
    const uint64_t base = keyValues.memBase ? *keyValues.memBase : TestBusAddress(keyValues.port);
    reg::SetDword(k, u"MemBase", static_cast<uint32_t>(base));
    reg::SetDword(k, u"MemLen", keyValues.memLen);
    reg::SetDword(k, u"InterfaceType", plat::kInterfaceTypePci);
    reg::SetDword(k, u"BusNumber", 0);
    if (keyValues.waterMarker) reg::SetDword(k, u"WaterMarker", *keyValues.waterMarker);
    if (keyValues.regStride) reg::SetDword(k, u"RegStride", *keyValues.regStride);
    if (keyValues.priority256) reg::SetDword(k, u"Priority256", *keyValues.priority256);

    const std::u16string& a = keys.activeKey;
    reg::CreateKey(a);
    reg::SetString(a, u"Key", k);
    // nameBytes wins over name and is stored with the string type exactly as given; with neither
    // set, no Name value exists.
    if (keyValues.nameBytes) {
        reg::SetValue(a, u"Name", plat::kRegString, *keyValues.nameBytes);
    } else if (keyValues.name) {
        reg::SetString(a, u"Name", *keyValues.name);
    }
    return keys;
}

void DeletePortKeys(const PortKeys& keys) {
    sim::reg::DeleteKeyTree(keys.activeKey);
    sim::reg::DeleteKeyTree(keys.deviceKey);
}

// ---------------------------------------------------------------------------------------------
// ProbePort

ProbePort::ProbePort(const plat::WChar* activeKeyPath, zel::PortDevice* streamContext)
    : UartPort(activeKeyPath, streamContext) {}

ProbePort::~ProbePort() {
    // This keeps the rule UartPort's destructor states for derived classes. Leaving the adapter
    // first stops its interrupt thread from entering this class's overrides.
    if (zel::AdapterBase* adapter = OwningAdapter()) adapter->RemovePort(this);
    // The resume thread calls NotifyInterrupt too (after a power-up): stop it while this
    // class's override and members still exist.
    if (interruptThread != nullptr) {
        delete interruptThread;
        interruptThread = nullptr;
    }
}

// Every call is recorded, and the onInterrupt hook runs before anything else. Unless bare, the
// base class handles the bits. A bare port without serveWhenBare only records. A bare port with it
// serves the causes itself in a fixed order: receive, transmit, modem, line.
plat::Bool ProbePort::NotifyInterrupt(uint32_t interruptBits) {
    {
        std::lock_guard lock(mu_);
        interrupts_.push_back(interruptBits);
    }
    if (onInterrupt) onInterrupt(*this, interruptBits);
    if (!bare) return UartPort::NotifyInterrupt(interruptBits);
    if (!serveWhenBare) return 1;
    if (interruptBits & zel::InterruptReceive) {
        uint8_t buffer[kFifoSize];
        // count goes in as the buffer's size and comes back as the number of bytes read, which is
        // what is appended to received_.
        uint32_t count = sizeof(buffer);
        ReceiveData(buffer, &count);
        std::lock_guard lock(mu_);
        received_.insert(received_.end(), buffer, buffer + count);
    }
    if (interruptBits & zel::InterruptTransmit) {
        uint32_t none = 0;
        TransmitData(nullptr, &none);
    }
    if (interruptBits & zel::InterruptModem) ServiceModemStatus();
    if (interruptBits & zel::InterruptLine) ServiceLineStatus();
    return 1;
}

std::vector<uint8_t> ProbePort::Received() const {
    std::lock_guard lock(mu_);
    return received_;
}

plat::Bool ProbePort::NotifyEvents(uint32_t events, uint32_t modemStatus) {
    {
        std::lock_guard lock(mu_);
        events_.push_back({events, modemStatus});
    }
    // A bare port has no stream context, so events are only recorded.
    if (bare) return 1;
    return UartPort::NotifyEvents(events, modemStatus);
}

plat::Bool ProbePort::FilterReceivedChar(uint8_t* byte, plat::Bool parityError) {
    // onFilter only observes; the base class's decision is returned as is.
    if (onFilter && byte != nullptr) onFilter(*this, *byte, parityError);
    return UartPort::FilterReceivedChar(byte, parityError);
}

std::vector<uint32_t> ProbePort::InterruptCalls() const {
    std::lock_guard lock(mu_);
    return interrupts_;
}

std::vector<ProbePort::EventCall> ProbePort::EventCalls() const {
    std::lock_guard lock(mu_);
    return events_;
}

uint32_t ProbePort::EventsSeen() const {
    std::lock_guard lock(mu_);
    uint32_t all = 0;
    for (const EventCall& e : events_) all |= e.events;
    return all;
}

size_t ProbePort::EventCount(uint32_t bit) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const EventCall& e : events_) n += (e.events & bit) ? 1 : 0;
    return n;
}

void ProbePort::ClearRecords() {
    std::lock_guard lock(mu_);
    interrupts_.clear();
    events_.clear();
}

// ---------------------------------------------------------------------------------------------
// TestAdapter

TestAdapter::TestAdapter(uint32_t ports) : AdapterBase(nullptr) {
    portCount = ports;
}

TestAdapter::~TestAdapter() = default;

zel::SerialPort* TestAdapter::CreatePortObject(const plat::WChar* activeKeyPath,
                                               zel::PortDevice* device) {
    // factory_ lets a test build another port class; without it a ProbePort is made, or null if
    // allocation fails.
    if (factory_) return factory_(activeKeyPath, device);
    return new (std::nothrow) ProbePort(activeKeyPath, device);
}

void TestAdapter::MaskInterrupt(plat::Bool mask) {
    {
        std::lock_guard lock(mu_);
        maskCalls_.push_back(mask != 0);
    }
    // The hook runs after mu_ is released, so it may call MaskCalls.
    if (onMask) onMask(mask != 0);
}

std::vector<bool> TestAdapter::MaskCalls() const {
    std::lock_guard lock(mu_);
    return maskCalls_;
}

void TestAdapter::ClearMaskCalls() {
    std::lock_guard lock(mu_);
    maskCalls_.clear();
}

// ---------------------------------------------------------------------------------------------
// InterruptService

InterruptService::InterruptService(zel::AdapterBase& adapter) : adapter_(adapter) {
    // If SCHED_FIFO is refused, for lack of privilege for instance, the result is ignored and the
    // thread keeps normal priority.
    thread_ = std::thread([this] { Loop(); });
    // The card's interrupt thread runs above ordinary threads; where the machine allows it this
    // one does too, so that a busy machine does not hold it past the receive FIFO's capacity.
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
}

// The callbacks lock mu_, so they are removed outside it and before stop_ and the join. After
// that, no callback touches this object while it is destroyed.
InterruptService::~InterruptService() {
    std::vector<std::shared_ptr<sim::Uart>> uarts;
    {
        std::lock_guard lock(mu_);
        for (auto& w : watched_) uarts.push_back(w->uart);
    }
    for (auto& u : uarts) u->SetInterruptCallback(nullptr);
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void InterruptService::Watch(uint32_t port, std::shared_ptr<sim::Uart> uart) {
    auto entry = std::make_shared<Watched>();
    entry->port = port;
    entry->uart = uart;
    {
        std::lock_guard lock(mu_);
        watched_.push_back(entry);
        // Kept sorted, so each pass serves ports in ascending port order.
        std::sort(watched_.begin(), watched_.end(),
                  [](const auto& a, const auto& b) { return a->port < b->port; });
    }
    // A raw pointer is enough because watched_ holds the entry until Unwatch has cleared this
    // callback. Falling edges are ignored; the loop watches the level itself.
    uart->SetInterruptCallback([this, raw = entry.get()](bool asserted) {
        if (!asserted) return;
        {
            std::lock_guard lock(mu_);
            raw->raised = true;
        }
        wake_.notify_all();
    });
}

void InterruptService::Unwatch(uint32_t port) {
    std::shared_ptr<Watched> entry;
    {
        std::lock_guard lock(mu_);
        for (auto& w : watched_) {
            if (w->port == port) entry = w;
        }
    }
    if (!entry) return;
    // After this returns the callback no longer runs, so the entry can go.
    entry->uart->SetInterruptCallback(nullptr);
    std::lock_guard lock(mu_);
    std::erase(watched_, entry);
}

void InterruptService::Loop() {
    // The UART's output is a level. Its callback reports rises, but a source that becomes
    // pending again before the output was seen to fall gives no new rise, so while an output
    // stays up after a pass the thread looks again shortly (as the card's line, still asserted
    // after the end of interrupt, would be reported again).
    std::unique_lock lock(mu_);
    while (!stop_) {
        auto anyRaised = [this] {
            for (auto& w : watched_) {
                if (w->raised) return true;
            }
            return false;
        };
        // While any output stayed up after a pass, the wait shrinks to 200 µs.
        bool anyRecheck = false;
        for (auto& w : watched_) anyRecheck |= w->recheck.load();
        if (!anyRaised()) {
            // A missed or late report is caught by looking at every port each millisecond.
            wake_.wait_for(lock, anyRecheck ? std::chrono::microseconds(200)
                                            : std::chrono::microseconds(1000));
            if (stop_) return;
            // After any wait, whether woken or timed out, every port is rechecked, so one wake
            // covers a report that was missed.
            for (auto& w : watched_) w->recheck = true;
        }
        // The shared_ptr snapshot keeps the entries alive while mu_ is released. ServicePort
        // therefore runs without the lock, and callbacks raised meanwhile are not blocked.
        const std::vector<std::shared_ptr<Watched>> snapshot = watched_;
        lock.unlock();
        for (const auto& w : snapshot) {
            const bool recheck = w->recheck.exchange(false);
            // A port is served if a rise was reported, or if a recheck finds its UART pending.
            const bool serve =
                w->raised.exchange(false) || (recheck && w->uart->InterruptPending());
            if (serve) {
                adapter_.ServicePort(w->port);
                ++passes_;
            }
            if (serve || recheck) {
                // Still pending after service means the next pass serves it without waiting. An
                // output that stays up with nothing pending is rechecked on the short wait.
                if (w->uart->InterruptPending()) {
                    w->raised = true;
                } else if (w->uart->InterruptOutput()) {
                    w->recheck = true;
                }
            }
        }
        lock.lock();
    }
}

// ---------------------------------------------------------------------------------------------
// UartBench

UartBench::UartBench(uint32_t ports) {
    adapter_.reset(new (std::nothrow) TestAdapter(ports));
    service_ = std::make_unique<InterruptService>(*adapter_);
}

UartBench::~UartBench() {
    // Ports first (they leave the adapter), then the service, the bus targets and the keys.
    for (zel::PortDevice* device : devices_) ::Deinit(device);
    devices_.clear();
    service_.reset();
    // Bus targets go only after the service thread has stopped, so it no longer polls them.
    for (uint64_t base : attached_) sim::BusDetach(base);
    uarts_.clear();
    adapter_.reset();
    for (const PortKeys& keys : keys_) DeletePortKeys(keys);
}

sim::Uart& UartBench::AddUart(uint32_t port, sim::UartConfig config) {
    // The default name gets the port number, so several UARTs can be told apart.
    if (config.name == "uart") config.name = "uart" + std::to_string(port);
    std::shared_ptr<sim::Uart> uart = sim::Uart::Create(config);
    // This is the address WritePortKeys stores as MemBase by default, so the port's Init finds
    // this UART.
    sim::BusAttach(TestBusAddress(port), sim::uart::kWindowLength, uart);
    attached_.push_back(TestBusAddress(port));
    uarts_.emplace_back(port, uart);
    service_->Watch(port, uart);
    return *uart;
}

std::shared_ptr<sim::Uart> UartBench::UartShared(uint32_t port) {
    for (auto& [p, u] : uarts_) {
        if (p == port) return u;
    }
    return nullptr;
}

void UartBench::AttachTarget(uint32_t port, std::shared_ptr<sim::BusTarget> target) {
    sim::BusAttach(TestBusAddress(port), sim::uart::kWindowLength, std::move(target));
    attached_.push_back(TestBusAddress(port));
}

zel::PortDevice* UartBench::StartStreamPort(const PortKeyValues& keyValues) {
    keys_.push_back(WritePortKeys(keyValues));
    // Only devices that started are kept, so the destructor deinitialises only live ones.
    zel::PortDevice* device = ::Init(keys_.back().activeKey.c_str(), adapter_.get());
    if (device != nullptr) devices_.push_back(device);
    return device;
}

zel::PortDevice* UartBench::StartStreamPort(uint32_t port) {
    PortKeyValues keyValues;
    keyValues.port = port;
    keyValues.name = u"COM" + Decimal(port, 1) + u":";
    return StartStreamPort(keyValues);
}

void UartBench::StopStreamPort(zel::PortDevice* device) {
    // Removed first, so the destructor does not deinitialise this device a second time.
    std::erase(devices_, device);
    ::Deinit(device);
}

PortPtr UartBench::MakeBarePort(const PortKeyValues& keyValues, bool fileAndPostInit,
                                plat::Bool* initResult) {
    // The keys are kept for deletion by the destructor, even when Init fails.
    keys_.push_back(WritePortKeys(keyValues));
    PortPtr port(new (std::nothrow) ProbePort(keys_.back().activeKey.c_str(), nullptr));
    if (!port) return port;
    // bare is set before Init, so every notification from then on is only recorded or self-served.
    port->bare = true;
    const plat::Bool ok = port->Init();
    if (initResult != nullptr) *initResult = ok;
    // The port is returned whether Init succeeded or not. Only on success, and when asked, does it
    // join the adapter's port table, and that must happen before PostInit.
    if (ok && fileAndPostInit) {
        adapter_->AddPort(port.get(), keyValues.port);
        port->PostInit();
    }
    return port;
}

ScriptedPort::ScriptedPort(const PortKeyValues& keyValues, bool fileAndPostInit) {
    // The scripted UART is on the bus before the port starts. Its log is cleared afterwards, so a
    // test sees only the accesses it causes; a failed Init leaves port null.
    bench.AttachTarget(keyValues.port, uart);
    plat::Bool ok = 0;
    port = bench.MakeBarePort(keyValues, fileAndPostInit, &ok);
    if (!ok) port.reset();
    uart->ClearLog();
}

// ---------------------------------------------------------------------------------------------
// Stream requests

zel::OpenHandle* OpenReadWrite(zel::PortDevice* device) {
    return ::Open(device, plat::kAccessRead | plat::kAccessWrite, 0);
}

plat::Dcb GetDcb(zel::OpenHandle* handle) {
    plat::Dcb dcb{};
    uint32_t actual = 0;
    ::IOControl(handle, plat::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof(dcb), &actual);
    return dcb;
}

bool SetDcb(zel::OpenHandle* handle, const plat::Dcb& dcb) {
    return ::IOControl(handle, plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof(dcb), nullptr, 0,
                       nullptr) != 0;
}

bool SetTimeouts(zel::OpenHandle* handle, const plat::CommTimeouts& timeouts) {
    return ::IOControl(handle, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof(timeouts),
                       nullptr, 0, nullptr) != 0;
}

plat::SerialDevStatus CommStatus(zel::OpenHandle* handle) {
    plat::SerialDevStatus status{};
    uint32_t actual = 0;
    ::IOControl(handle, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status),
                &actual);
    return status;
}

bool Purge(zel::OpenHandle* handle, uint32_t flags) {
    return ::IOControl(handle, plat::IOCTL_SERIAL_PURGE, &flags, sizeof(flags), nullptr, 0,
                       nullptr) != 0;
}

// Reads in chunks of at most 4096 until n bytes have arrived or the time is up. An error return
// stops early. The deadline is checked only between reads, so a blocking Read can run past it.
std::vector<uint8_t> ReadFor(zel::OpenHandle* handle, size_t n, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> got(n);
    size_t have = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (have < n && std::chrono::steady_clock::now() < end) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(n - have, 4096));
        const uint32_t r = ::Read(handle, got.data() + have, chunk);
        if (r == 0xFFFFFFFFu) break;
        have += r;
    }
    got.resize(have);
    return got;
}

uint32_t WaitCommEventFor(zel::OpenHandle* handle, uint32_t mask, std::chrono::milliseconds timeout,
                          const std::function<void()>& whileWaiting) {
    ::IOControl(handle, plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0, nullptr);
    auto wait = std::async(std::launch::async, [handle] {
        uint32_t seen = 0;
        uint32_t actual = 0;
        ::IOControl(handle, plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &seen, sizeof(seen),
                    &actual);
        return seen;
    });
    if (whileWaiting) whileWaiting();
    if (wait.wait_for(timeout) != std::future_status::ready) {
        // A new mask ends the wait in progress.
        ::IOControl(handle, plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0,
                    nullptr);
        // get waits for the worker to return, so the handle is no longer in use once this function
        // returns.
        wait.get();
        return 0;
    }
    return wait.get();
}

std::vector<uint8_t> Pattern(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    // Values wrap modulo 256: Pattern(3, 0xFF) is FF 00 01.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // pred is checked once more at the deadline, so a condition reached during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zeltest
