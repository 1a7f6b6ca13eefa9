#include "sim/hw/line_clock.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/kernel/sim_kernel.h"

namespace sim {

namespace {

constexpr uint64_t kMaxRoundsAtOneInstant = 100000;

std::chrono::steady_clock::time_point Origin() {
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    return origin;
}

void StoreMin(std::atomic<LineClock::Ps>& a, LineClock::Ps v) {
    LineClock::Ps cur = a.load();
    while (v < cur && !a.compare_exchange_weak(cur, v)) {
    }
}

void StoreMax(std::atomic<LineClock::Ps>& a, LineClock::Ps v) {
    LineClock::Ps cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

}  // namespace

LineClock& LineClock::Shared() {
    static LineClock* clock = new LineClock;
    return *clock;
}

LineClock::Ps LineClock::FromTimePoint(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - Origin()).count() * 1000;
}

std::chrono::steady_clock::time_point LineClock::ToTimePoint(Ps t) {
    // Rounded up, so that a wait until the returned instant never ends before t.
    return Origin() + std::chrono::nanoseconds((t + 999) / 1000);
}

LineClock::Ps LineClock::WallNow() {
    const LineClock& c = Shared();
    if (c.manual_.load(std::memory_order_acquire)) return c.manualWall_.load();
    return FromTimePoint(std::chrono::steady_clock::now()) +
           c.wallOffset_.load(std::memory_order_relaxed);
}

LineClock::Ps LineClock::Now() {
    return Shared().ComputeNow();
}

LineClock::Ps LineClock::Now(Ps* wall) {
    return Shared().ComputeNow(wall);
}

LineClock::Ps LineClock::ComputeNow(Ps* wallUsed) {
    const Ps wall = WallNow();
    if (wallUsed != nullptr) *wallUsed = wall;
    Ps t = wall;
    const Ps limit = lagLimit_.load(std::memory_order_relaxed);
    if (limit > 0 && earliest_.load() < wall) {
        const Ps cap = EarliestDeadline();
        if (cap < wall) {
            const Ps floor = wall - limit;
            if (floor > cap) {
                // The limit forces time past what a device was promised: it will lose it.
                if (lastOverrunDeadline_.exchange(cap) != cap) limitOverruns_.fetch_add(1);
                t = floor;
            } else {
                t = cap;
            }
        }
    }
    Ps prev = now_.load(std::memory_order_relaxed);
    while (t > prev && !now_.compare_exchange_weak(prev, t, std::memory_order_relaxed)) {
    }
    t = std::max(t, prev);
    const Ps lag = wall - t;
    // Read before any write: this runs on every register access, and an atomic
    // read-modify-write costs far more than a load.
    if (lag > 0) {
        StoreMax(largestLag_, lag);
        Ps none = kNever;
        if (heldSince_.load(std::memory_order_relaxed) == kNever)
            heldSince_.compare_exchange_strong(none, t);
    } else if (heldSince_.load(std::memory_order_relaxed) != kNever) {
        const Ps since = heldSince_.exchange(kNever);
        if (since != kNever && wall > since) heldTime_.fetch_add(wall - since);
    }
    return t;
}

LineClock::Ps LineClock::EarliestDeadline() {
    for (;;) {
        Ps before = earliest_.load();
        if (!earliestStale_.load() || !earliestStale_.exchange(false)) return before;
        Ps m = kNever;
        {
            std::lock_guard lock(deadlineMutex_);
            for (const Client* c : deadlineClients_) m = std::min(m, c->deadline_.load());
        }
        // A lower deadline published meanwhile changed earliest_: look again.
        if (earliest_.compare_exchange_strong(before, m)) return m;
        earliestStale_.store(true);
    }
}

void LineClock::SetDeadline(Client* client, Ps when) {
    const Ps old = client->deadline_.exchange(when);
    if (when == old) return;
    if (when < old) {
        StoreMin(earliest_, when);
        return;
    }
    // Whether it was the one holding time cannot be told from earliest_ (a rescan may be
    // storing the old value this very moment): the next look rescans.
    earliestStale_.store(true);
    if (waitingOnHold_.load()) {
        // The timing thread waits for this hold to end: tell it.
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
}

void LineClock::SetLagLimit(Ps limit) {
    lagLimit_.store(std::max<Ps>(0, limit));
}

LineClock::Ps LineClock::LagLimit() const {
    return lagLimit_.load();
}

void LineClock::StartLocked() {
    if (!thread_.joinable() && !manual_.load()) {
        std::lock_guard lock(mutex_);
        if (clients_.empty()) return;
        stop_ = false;
        thread_ = std::thread([this] { Loop(); });
    }
}

void LineClock::StopLocked(std::unique_lock<std::mutex>&) {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    thread_.join();
    std::lock_guard lock(mutex_);
    stop_ = false;
}

void LineClock::Add(Client* client) {
    std::unique_lock life(lifeMutex_);
    {
        std::lock_guard lock(mutex_);
        clients_.emplace(client, Entry{});
    }
    {
        std::lock_guard lock(deadlineMutex_);
        deadlineClients_.push_back(client);
    }
    StartLocked();
}

void LineClock::Remove(Client* client) {
    auto forget = [&] {
        clients_.erase(client);
        {
            std::lock_guard lock(deadlineMutex_);
            std::erase(deadlineClients_, client);
        }
        earliestStale_.store(true);
    };
    if (OnTimingThread()) {
        // Called from a client's serving (an interrupt callback tearing a model down): the
        // thread keeps running; the loop skips clients that are gone.
        std::lock_guard lock(mutex_);
        forget();
        return;
    }
    std::unique_lock life(lifeMutex_);
    bool last = false;
    {
        std::unique_lock lock(mutex_);
        served_.wait(lock, [&] {
            auto it = clients_.find(client);
            return it == clients_.end() || !it->second.serving;
        });
        forget();
        last = clients_.empty();
    }
    if (last) StopLocked(life);
}

void LineClock::Schedule(Client* client, Ps when) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    it->second.due = std::min(it->second.due, when);
    if (when < sleepingFor_) wake_.notify_all();
}

bool LineClock::OnTimingThread() const {
    std::lock_guard lock(mutex_);
    return threadId_ == std::this_thread::get_id();
}

uint64_t LineClock::Rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
}

LineClock::Counters LineClock::Stats() {
    Counters c;
    c.machineNow = ComputeNow(&c.wallNow);
    c.lag = std::max<Ps>(0, c.wallNow - c.machineNow);
    c.largestLag = largestLag_.load();
    c.heldTime = heldTime_.load();
    const Ps since = heldSince_.load();
    if (since != kNever && c.wallNow > since) c.heldTime += c.wallNow - since;
    c.sinceReset = c.wallNow - resetWall_.load();
    c.limitOverruns = limitOverruns_.load();
    c.rounds = Rounds();
    return c;
}

void LineClock::ResetCounters() {
    largestLag_.store(0);
    heldTime_.store(0);
    limitOverruns_.store(0);
    const Ps wall = WallNow();
    resetWall_.store(wall);
    // A hold in progress counts from here on.
    Ps since = heldSince_.load();
    if (since != kNever) heldSince_.compare_exchange_strong(since, wall);
}

// ---------------------------------------------------------------------------------------------
// Manual time.

void LineClock::SetManual(bool manual) {
    std::unique_lock life(lifeMutex_);
    if (manual == manual_.load()) return;
    if (manual) {
        StopLocked(life);
        manualWall_.store(std::max(WallNow(), now_.load()));
        manual_.store(true, std::memory_order_release);
        return;
    }
    const Ps real = FromTimePoint(std::chrono::steady_clock::now());
    wallOffset_.store(std::max<Ps>(wallOffset_.load(), manualWall_.load() - real));
    manual_.store(false, std::memory_order_release);
    StartLocked();
}

bool LineClock::Manual() const {
    return manual_.load();
}

void LineClock::Advance(Ps by) {
    AdvanceTo(manualWall_.load() + std::max<Ps>(0, by));
}

void LineClock::AdvanceTo(Ps target) {
    if (!manual_.load()) return;
    std::unique_lock lock(mutex_);
    Ps lastInstant = -1;
    uint64_t roundsAtInstant = 0;
    for (;;) {
        const Ps now = ComputeNow();
        if (EarliestDueLocked() <= now) {
            // A model that keeps asking to be served at the instant it was just served would
            // keep the test's thread here for ever: say so and stop.
            roundsAtInstant = now == lastInstant ? roundsAtInstant + 1 : 0;
            lastInstant = now;
            if (roundsAtInstant > kMaxRoundsAtOneInstant) {
                std::fprintf(stderr,
                             "line clock: a client asks to be served again and again at "
                             "%lld ps\n",
                             static_cast<long long>(now));
                std::abort();
            }
            RoundLocked(now, lock);
            continue;
        }
        const Ps wall = manualWall_.load();
        if (wall >= target) break;
        const Ps next = std::min(EarliestDueLocked(), target);
        manualWall_.store(std::clamp(WallInstantFor(next), wall + 1, target));
    }
}

// ---------------------------------------------------------------------------------------------
// The timing thread.

LineClock::Ps LineClock::EarliestDueLocked() const {
    Ps earliest = kNever;
    for (const auto& [client, entry] : clients_) earliest = std::min(earliest, entry.due);
    return earliest;
}

LineClock::Ps LineClock::WallInstantFor(Ps target) {
    const Ps limit = lagLimit_.load();
    if (limit == 0 || target <= EarliestDeadline()) return target;
    return target > kNever - limit ? kNever : target + limit;
}

bool LineClock::RoundLocked(Ps now, std::unique_lock<std::mutex>& lock) {
    std::vector<Client*> due;
    for (auto& [client, entry] : clients_) {
        if (entry.due <= now) {
            entry.due = kNever;
            due.push_back(client);
        }
    }
    if (due.empty()) return false;
    ++rounds_;
    auto call = [&](Client* client, auto&& fn) {
        auto it = clients_.find(client);
        if (it == clients_.end()) return;  // removed during this round
        it->second.serving = true;
        lock.unlock();
        Ps next = fn();
        lock.lock();
        it = clients_.find(client);
        if (it != clients_.end()) {
            it->second.serving = false;
            it->second.due = std::min(it->second.due, next);
        }
        served_.notify_all();
    };
    for (Client* client : due) call(client, [&] { return client->Serve(ComputeNow()); });
    // Outputs after the whole round: whoever takes an interrupt then sees every UART's state
    // as of this round in one look.
    for (Client* client : due) {
        call(client, [&] {
            client->AfterRound();
            return kNever;
        });
    }
    return true;
}

void LineClock::Loop() {
    // Wake-ups on time: the default timer slack of an ordinary thread (50 us) would add to
    // every round.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    ApplyMachineScheduling();
    std::unique_lock lock(mutex_);
    threadId_ = std::this_thread::get_id();
    Ps lastRound = -kMinRoundGap;
    while (!stop_) {
        // Raised before the deadlines are looked at: a hold lifted from now on either shows in
        // them or wakes the thread.
        waitingOnHold_.store(true);
        Ps wall = 0;
        const Ps now = ComputeNow(&wall);
        const bool behind = now < wall;
        // While the machine keeps up, rounds are coalesced; while it is behind, a round is what
        // lets it catch up, so they come closer.
        const Ps gap = behind ? kBehindRoundGap : kMinRoundGap;
        const Ps due = EarliestDueLocked();
        if (due <= now && wall >= lastRound + gap) {
            waitingOnHold_.store(false);
            RoundLocked(now, lock);
            lastRound = wall;
            continue;
        }
        sleepingFor_ = std::max(due, now + 1);
        if (due == kNever) {
            waitingOnHold_.store(false);
            wake_.wait(lock);
        } else {
            const Ps reach = due <= now ? wall : WallInstantFor(due);
            const Ps wakeAt = std::max(reach, lastRound + gap);
            // Waking at the end of the gap anyway: nobody needs to wake it sooner.
            const bool atGapEnd = wakeAt == lastRound + gap;
            if (atGapEnd) sleepingFor_ = now + 1;
            if ((!behind && reach == due) || atGapEnd) waitingOnHold_.store(false);
            if (wakeAt > wall) {
                wake_.wait_until(lock,
                                 ToTimePoint(std::min(wakeAt, kNever / 2) - wallOffset_.load()));
            }
            waitingOnHold_.store(false);
        }
        sleepingFor_ = kNever;
    }
    threadId_ = std::thread::id();
}

}  // namespace sim
