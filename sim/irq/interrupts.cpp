// The simulated interrupt controller and the generic installable interrupt handler.
//
// Locking: one controller mutex guards lines, system interrupts and the handler lists. It is
// never held while a handler reads a register (the read reaches a device model, which may be
// driving its line at that moment and so be waiting for this mutex), nor while an event is
// signalled.
//
// A line is looked at on the thread that gives the reason to look: the one that drives it
// (the UART models' timing thread, for a card), or the one that ends an interrupt or unmasks
// it. That is where a processor would take the interrupt, and it spares a thread hand-off on
// every interrupt.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bus.h"
#include "platform/kernel.h"
#include "platform/records.h"
#include "sim/irq/sim_irq.h"
#include "sim/kernel/sim_kernel.h"

namespace sim {
namespace {

constexpr uint32_t kNoSysIntr = 0xFFFFFFFFu;
constexpr uint32_t kFirstAllocatedSysIntr = 16;
constexpr char16_t kHandlerLibrary[] = u"zelisr.dll";
constexpr char16_t kHandlerEntry[] = u"IsrHandler";

// A loaded installable handler: its line and the configuration sent by control code 256.
class IsrObject : public KernelObject {
  public:
    explicit IsrObject(uint32_t irq) : irq_(irq) {}
    std::string Describe() const override {
        return "installable interrupt handler (irq " + std::to_string(irq_) + ")";
    }
    void OnClose() override;

    uint32_t Irq() const { return irq_; }
    void Configure(const plat::IsrConfig& config) {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = config;
        configured_ = true;
    }
    // The system interrupt the handler reports for this interrupt, or kNoSysIntr.
    uint32_t Run() const;

  private:
    const uint32_t irq_;
    mutable std::mutex mutex_;
    bool configured_ = false;
    plat::IsrConfig config_{};
};

struct SysIntr {
    uint32_t irq = 0;
    plat::Handle event = 0;
    SysIntrCounters counters;
};

struct Line {
    bool level = false;
    std::vector<std::shared_ptr<IsrObject>> handlers;  // load order
};

class Controller {
  public:
    static Controller& Get() {
        // Never destroyed: a device model may still drive a line while the process exits.
        static Controller* controller = new Controller;
        return *controller;
    }

    void SetLevel(uint32_t irq, bool asserted) {
        std::unique_lock<std::mutex> lock(mutex_);
        lines_[irq].level = asserted;
        if (asserted) Dispatch(irq, lock);
    }

    bool Level(uint32_t irq) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = lines_.find(irq);
        return it != lines_.end() && it->second.level;
    }

    bool Map(uint32_t sysIntr, uint32_t irq) {
        if (sysIntr == 0 || sysIntr == kNoSysIntr) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sysIntrs_.find(sysIntr);
        if (it != sysIntrs_.end()) return it->second.irq == irq;
        sysIntrs_[sysIntr].irq = irq;
        return true;
    }

    uint32_t Allocate(uint32_t irq) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t n = kFirstAllocatedSysIntr;
        while (sysIntrs_.count(n) != 0) ++n;
        sysIntrs_[n].irq = irq;
        return n;
    }

    void Unmap(uint32_t sysIntr) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = sysIntrs_.find(sysIntr);
        if (it == sysIntrs_.end()) return;
        const uint32_t irq = it->second.irq;
        sysIntrs_.erase(it);
        lock.unlock();
        TellService(irq);
    }

    bool Bind(uint32_t sysIntr, plat::Handle event) {
        if (event == 0 || HandleLookup(event) == nullptr) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = sysIntrs_.find(sysIntr);
        if (it == sysIntrs_.end() || it->second.counters.bound) return false;
        SysIntr& s = it->second;
        s.event = event;
        s.counters.bound = true;
        s.counters.masked = false;
        s.counters.inService = false;
        const uint32_t irq = s.irq;
        Dispatch(irq, lock);
        lock.unlock();
        TellService(irq);
        return true;
    }

    void Done(uint32_t sysIntr) {
        std::unique_lock<std::mutex> lock(mutex_);
        SysIntr* s = FindBoundLocked(sysIntr);
        if (s == nullptr) return;
        ++s->counters.passes;
        s->counters.inService = false;
        Dispatch(s->irq, lock);
    }

    void Disable(uint32_t sysIntr) {
        std::unique_lock<std::mutex> lock(mutex_);
        SysIntr* s = FindBoundLocked(sysIntr);
        if (s == nullptr) return;
        s->event = 0;
        s->counters.bound = false;
        s->counters.masked = false;
        s->counters.inService = false;
        // Other system interrupts sharing the line may have been held back by this one.
        const uint32_t irq = s->irq;
        Dispatch(irq, lock);
        lock.unlock();
        TellService(irq);
    }

    void Mask(uint32_t sysIntr, bool mask) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = sysIntrs_.find(sysIntr);
        if (it == sysIntrs_.end()) return;
        it->second.counters.masked = mask;
        const uint32_t irq = it->second.irq;
        if (!mask) Dispatch(irq, lock);
        lock.unlock();
        TellService(irq);
    }

    bool Served(uint32_t irq) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [n, s] : sysIntrs_) {
            if (s.irq == irq && s.counters.bound && !s.counters.masked) return true;
        }
        return false;
    }

    uint64_t Watch(uint32_t irq, std::function<void(bool)> watcher) {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watcher(Served(irq));
        const uint64_t id = ++lastWatch_;
        watchers_.emplace(id, Watcher{irq, std::move(watcher)});
        return id;
    }

    void Unwatch(uint64_t id) {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watchers_.erase(id);
    }

    // Under the watcher lock, so that watchers see the changes in order.
    void TellService(uint32_t irq) {
        std::lock_guard<std::mutex> lock(watchMutex_);
        bool looked = false;
        bool served = false;
        for (auto& [id, w] : watchers_) {
            if (w.irq != irq) continue;
            if (!looked) served = Served(irq);
            looked = true;
            w.fn(served);
        }
    }

    plat::Handle BoundEvent(uint32_t sysIntr) {
        std::lock_guard<std::mutex> lock(mutex_);
        const SysIntr* s = FindBoundLocked(sysIntr);
        return s == nullptr ? 0 : s->event;
    }

    SysIntrCounters CountersOf(uint32_t sysIntr) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sysIntrs_.find(sysIntr);
        return it == sysIntrs_.end() ? SysIntrCounters{} : it->second.counters;
    }

    void AddHandler(const std::shared_ptr<IsrObject>& handler) {
        std::unique_lock<std::mutex> lock(mutex_);
        lines_[handler->Irq()].handlers.push_back(handler);
        Dispatch(handler->Irq(), lock);
    }

    void RemoveHandler(const IsrObject* handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = lines_[handler->Irq()].handlers;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& h) { return h.get() == handler; }),
                   list.end());
    }

    size_t HandlerCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& [irq, line] : lines_) n += line.handlers.size();
        return n;
    }

  private:
    Controller() = default;

    SysIntr* FindBoundLocked(uint32_t sysIntr) {
        auto it = sysIntrs_.find(sysIntr);
        if (it == sysIntrs_.end() || !it->second.counters.bound) return nullptr;
        return &it->second;
    }

    // A line is held back while a bound system interrupt on it is in service or masked.
    bool BlockedLocked(uint32_t irq) const {
        for (const auto& [n, s] : sysIntrs_) {
            if (s.irq == irq && s.counters.bound && (s.counters.inService || s.counters.masked))
                return true;
        }
        return false;
    }

    // Marks a bound system interrupt in service and returns its event (0 when not bound).
    plat::Handle DeliverLocked(uint32_t sysIntr) {
        SysIntr* s = FindBoundLocked(sysIntr);
        if (s == nullptr || s->counters.inService || s->counters.masked) return 0;
        s->counters.inService = true;
        ++s->counters.signalled;
        return s->event;
    }

    // Looks at a line: when it is asserted and not held back, runs its handlers (without the
    // lock) and signals the events of what they report. Returns with the lock held.
    void Dispatch(uint32_t irq, std::unique_lock<std::mutex>& lock) {
        Line& line = lines_[irq];
        if (!line.level || BlockedLocked(irq)) return;
        std::vector<plat::Handle> events;
        if (line.handlers.empty()) {
            for (auto& [n, s] : sysIntrs_) {
                if (s.irq != irq) continue;
                const plat::Handle e = DeliverLocked(n);
                if (e != 0) events.push_back(e);
            }
        } else {
            std::vector<std::shared_ptr<IsrObject>> handlers = line.handlers;
            lock.unlock();
            uint32_t reported = kNoSysIntr;
            for (const auto& h : handlers) {
                reported = h->Run();
                if (reported != kNoSysIntr) break;
            }
            lock.lock();
            if (reported != kNoSysIntr) {
                auto it = sysIntrs_.find(reported);
                if (it != sysIntrs_.end()) ++it->second.counters.handlerRuns;
                // The line may have been masked or dropped while the handler ran; a later
                // unmask, end of interrupt or assertion looks at it again.
                if (lines_[irq].level && !BlockedLocked(irq)) {
                    const plat::Handle e = DeliverLocked(reported);
                    if (e != 0) events.push_back(e);
                }
            }
        }
        if (events.empty()) return;
        lock.unlock();
        for (plat::Handle e : events) plat::EventSet(e);
        lock.lock();
    }

    std::mutex mutex_;
    std::map<uint32_t, Line> lines_;
    std::map<uint32_t, SysIntr> sysIntrs_;
    // Taken before mutex_, never inside it.
    std::mutex watchMutex_;
    struct Watcher {
        uint32_t irq;
        std::function<void(bool)> fn;
    };
    std::map<uint64_t, Watcher> watchers_;  // guarded by watchMutex_
    uint64_t lastWatch_ = 0;                // guarded by watchMutex_
};

void IsrObject::OnClose() {
    Controller::Get().RemoveHandler(this);
}

// One register read of the given width through the bus; the status register of a card is
// read as the kernel-side handler would, at its statically translated address.
uint32_t ReadStatus(uint32_t address, uint32_t width, bool io) {
    struct Read {
        uint32_t address, width;
        bool io;
        uint32_t value;
    } read{address, width, io, 0};
    auto body = [](void* context) {
        auto* r = static_cast<Read*>(context);
        if (r->io) {
            for (uint32_t i = 0; i < r->width; ++i)
                r->value |= static_cast<uint32_t>(plat::ReadPortByte(r->address + i)) << (8 * i);
        } else if (r->width == 4) {
            plat::ReadRegisterWords(r->address, &r->value, 1);
        } else {
            for (uint32_t i = 0; i < r->width; ++i)
                r->value |= static_cast<uint32_t>(plat::ReadRegisterByte(r->address + i))
                            << (8 * i);
        }
    };
    // A fault (the device taken off the bus) reads as nothing pending.
    if (!plat::RunGuarded(body, &read)) return 0;
    return read.value;
}

uint32_t IsrObject::Run() const {
    plat::IsrConfig c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!configured_) return kNoSysIntr;
        c = config_;
    }
    if (c.checkPort == 0) return c.sysIntr;
    const uint32_t value = ReadStatus(c.portAddress, c.portSize, c.portIsIo != 0);
    const uint32_t mask =
        c.useMaskReg != 0 ? ReadStatus(c.maskRegAddress, c.portSize, c.portIsIo != 0) : c.mask;
    return (value & mask) != 0 ? c.sysIntr : kNoSysIntr;
}

}  // namespace

void IrqSetLevel(uint32_t irq, bool asserted) {
    Controller::Get().SetLevel(irq, asserted);
}
bool IrqLevel(uint32_t irq) {
    return Controller::Get().Level(irq);
}
plat::Handle IrqBoundEvent(uint32_t sysIntr) {
    return Controller::Get().BoundEvent(sysIntr);
}
bool IrqServed(uint32_t irq) {
    return Controller::Get().Served(irq);
}
uint64_t IrqWatchService(uint32_t irq, std::function<void(bool served)> watcher) {
    return Controller::Get().Watch(irq, std::move(watcher));
}
void IrqUnwatchService(uint64_t watch) {
    Controller::Get().Unwatch(watch);
}
uint32_t IrqAllocateSysIntr(uint32_t irq) {
    return Controller::Get().Allocate(irq);
}
bool IrqMapSysIntr(uint32_t sysIntr, uint32_t irq) {
    return Controller::Get().Map(sysIntr, irq);
}
void IrqUnmapSysIntr(uint32_t sysIntr) {
    Controller::Get().Unmap(sysIntr);
}
SysIntrCounters IrqCountersOf(uint32_t sysIntr) {
    return Controller::Get().CountersOf(sysIntr);
}
size_t IrqLoadedHandlerCount() {
    return Controller::Get().HandlerCount();
}

}  // namespace sim

namespace plat {

Bool InterruptBind(uint32_t sysIntr, Handle event) {
    return sim::Controller::Get().Bind(sysIntr, event) ? 1 : 0;
}
void InterruptDone(uint32_t sysIntr) {
    sim::Controller::Get().Done(sysIntr);
}
void InterruptDisable(uint32_t sysIntr) {
    sim::Controller::Get().Disable(sysIntr);
}
void InterruptMask(uint32_t sysIntr, Bool mask) {
    sim::Controller::Get().Mask(sysIntr, mask != 0);
}

Handle IsrLoad(const WChar* library, const WChar* entry, uint32_t irq) {
    if (library == nullptr || entry == nullptr) return 0;
    // File names compare without case, as on the target; the entry name is exact.
    if (WStrICmp(library, sim::kHandlerLibrary) != 0 || WStrCmp(entry, sim::kHandlerEntry) != 0)
        return 0;
    auto handler = std::make_shared<sim::IsrObject>(irq);
    const Handle handle = sim::HandleInsert(handler);
    if (handle == 0) return 0;
    sim::Controller::Get().AddHandler(handler);
    return handle;
}

Bool IsrUnload(Handle isr) {
    if (sim::HandleLookupAs<sim::IsrObject>(isr) == nullptr) return 0;
    return HandleClose(isr);
}

Bool IsrControl(Handle isr, uint32_t code, const void* in, uint32_t inLength, void* out,
                uint32_t outLength, uint32_t* actual) {
    (void)out;
    (void)outLength;
    if (actual != nullptr) *actual = 0;
    auto handler = sim::HandleLookupAs<sim::IsrObject>(isr);
    if (handler == nullptr || code != kIsrControlConfigure || in == nullptr ||
        inLength != sizeof(IsrConfig))
        return 0;
    IsrConfig config;
    std::memcpy(&config, in, sizeof(config));
    if (config.checkPort != 0 && config.portSize != 1 && config.portSize != 2 &&
        config.portSize != 4)
        return 0;
    handler->Configure(config);
    return 1;
}

}  // namespace plat
