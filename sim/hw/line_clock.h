// The machine's time, and the one timing thread that serves every device model by it.
//
// Machine time follows the host's wall clock while the machine keeps up. A host deschedules
// threads for milliseconds at a time (a loaded machine, a VM's stolen time); a real processor
// does not. So a device model that would lose something the driver asked to be told about in
// time publishes a deadline (a receive FIFO about to overflow with its interrupts enabled, a
// transmitter about to run dry with its transmit-empty interrupt enabled), and machine time
// holds just short of the earliest one:
//
//     machine time = max(min(wall time, earliest deadline), wall time - lag limit)
//
// When the driver acts (drains, refills) the deadline moves on and machine time catches up
// with the wall clock at once. The hold is bounded by the lag limit, so a driver that never
// serves an interrupt, or a stall longer than the limit, still loses bytes and the loss is
// counted; a lag limit of 0 gives a pure wall clock. Machine time never goes backwards.
//
// Which clocks follow machine time: the device models (UART lines, FIFOs and time-outs, the
// card's delay timer, wires to the outside). The kernel's tick count and timed waits follow the
// wall clock: they are the driver's and the application's contract with the world outside the
// machine (a program waiting for an answer), a hold never lasts longer than the lag limit, and
// a hold arises only while the driver's own threads are behind.
//
// Clients ask to be served at a machine-time instant; the timing thread sleeps until the
// earliest one and then serves, in one round, every client that is due, then lets each one
// deliver what it must (interrupt outputs) after the whole round. While the machine is not
// behind, rounds are at least kMinRoundGap of wall time apart, so fast lines advance in
// batches; clients account exact instants themselves.
//
// A test can take the clock over (SetManual): the timing thread stops, wall time stands still
// and Advance moves it, serving everything due on the caller's thread, in order.
//
// Time is counted in picoseconds from the clock's origin (a steady-clock instant taken at first
// use), so that character times at high baud rates keep their fractions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class LineClock {
  public:
    using Ps = int64_t;  // picoseconds since the origin
    static constexpr Ps kNever = std::numeric_limits<Ps>::max();
    static constexpr Ps kMillisecond = 1'000'000'000;
    // Wall time between two timer waits while the machine keeps up. A round late by this much
    // costs nothing: reads see exact instants, and the deadlines keep FIFOs from overflowing
    // and transmitters from running dry while an interrupt waits for its round. What it does
    // cost is latency: a Read waiting for the character time-out ends up to this much later.
    // 1.5 ms: eight ports at 115 200 baud want about 3 000 rounds a second; a third fewer
    // than at 1 ms, with a Read's wake-up still well inside 2 ms.
    static constexpr Ps kMinRoundGap = kMillisecond * 3 / 2;
    // The same while machine time stands behind the wall clock: the driver is at work on a
    // deadline, and what it changes (an interrupt output, a hold lifted) is served this soon.
    static constexpr Ps kBehindRoundGap = kMillisecond / 4;
    static constexpr Ps kDefaultLagLimit = 20 * kMillisecond;

    class Client {
      public:
        // Called on the timing thread (or a test's Advance), never twice at once for one
        // client. Returns the next instant at which the client wants to be served, or kNever.
        virtual Ps Serve(Ps now) = 0;
        // Called after every client due in the round has been served.
        virtual void AfterRound() {}

      protected:
        ~Client() = default;

      private:
        friend class LineClock;
        std::atomic<Ps> deadline_{kNever};  // what SetDeadline published
    };

    struct Counters {
        Ps machineNow = 0;
        Ps wallNow = 0;
        Ps lag = 0;                  // wall - machine, now
        Ps largestLag = 0;           // since start or ResetCounters
        Ps heldTime = 0;             // wall time during which machine time stood behind
        Ps sinceReset = 0;           // wall time since start or ResetCounters
        uint64_t limitOverruns = 0;  // deadlines machine time was forced past by the limit
        uint64_t rounds = 0;
    };

    // The machine's one clock. Never destroyed.
    static LineClock& Shared();

    // Machine time.
    static Ps Now();
    // Machine time, and the wall time it was computed from (one clock read for both).
    static Ps Now(Ps* wall);
    // The host's steady clock on the same scale (what machine time follows).
    static Ps WallNow();
    static Ps FromTimePoint(std::chrono::steady_clock::time_point t);
    static std::chrono::steady_clock::time_point ToTimePoint(Ps t);

    // Registers a client (not yet due). The thread starts with the first client.
    void Add(Client* client);
    // Unregisters a client; when it is being served on another thread, waits for that to end.
    // The thread stops with the last client (unless called on the timing thread itself).
    void Remove(Client* client);
    // Asks for the client to be served at `when` (or earlier, if it already asked so).
    void Schedule(Client* client, Ps when);
    // The latest instant machine time may reach for this client's sake (kNever: none).
    void SetDeadline(Client* client, Ps when);

    // 0: machine time is the wall clock.
    void SetLagLimit(Ps limit);
    Ps LagLimit() const;

    // Test control. SetManual(true) stops the timing thread and freezes wall time at the
    // present machine time; Advance moves it by `by`, serving every client due up to there on
    // the calling thread, in order of their instants. SetManual(false) hands time back to the
    // host's clock (continuing from where the test left it) and restarts the thread.
    void SetManual(bool manual);
    bool Manual() const;
    void Advance(Ps by);
    void AdvanceTo(Ps when);

    bool OnTimingThread() const;
    uint64_t Rounds() const;
    Counters Stats();
    void ResetCounters();

  private:
    LineClock() = default;
    void Loop();
    Ps ComputeNow(Ps* wallUsed = nullptr);
    Ps EarliestDeadline();
    void StartLocked();
    void StopLocked(std::unique_lock<std::mutex>& life);
    // One round at `now`: serves every due client, then their AfterRound. Returns whether any
    // was due. Called with mutex_ held (released while serving).
    bool RoundLocked(Ps now, std::unique_lock<std::mutex>& lock);
    Ps EarliestDueLocked() const;
    // The wall instant at which machine time reaches `target`, as deadlines stand now.
    Ps WallInstantFor(Ps target);

    struct Entry {
        Ps due = kNever;
        bool serving = false;
    };

    std::mutex lifeMutex_;  // start and stop of the thread, manual mode; taken before mutex_
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable served_;
    std::map<Client*, Entry> clients_;  // guarded by mutex_
    bool stop_ = false;                 // guarded by mutex_
    uint64_t rounds_ = 0;               // guarded by mutex_
    std::thread thread_;                // guarded by lifeMutex_
    std::thread::id threadId_;          // guarded by mutex_
    Ps sleepingFor_ = kNever;           // the machine instant it sleeps for; guarded by mutex_

    // The clients whose deadlines count; taken after mutex_ and after any model lock.
    std::mutex deadlineMutex_;
    std::vector<Client*> deadlineClients_;  // guarded by deadlineMutex_
    std::atomic<bool> waitingOnHold_{false};

    // Read on every register access, without the lock.
    std::atomic<Ps> earliest_{kNever};  // never above the earliest deadline
    std::atomic<bool> earliestStale_{false};
    std::atomic<Ps> lagLimit_{kDefaultLagLimit};
    std::atomic<Ps> now_{0};  // the latest machine time handed out
    std::atomic<bool> manual_{false};
    std::atomic<Ps> manualWall_{0};
    std::atomic<Ps> wallOffset_{0};  // added to the host clock after a manual stretch

    std::atomic<Ps> largestLag_{0};
    std::atomic<Ps> heldTime_{0};
    std::atomic<Ps> heldSince_{kNever};  // machine instant the current hold began
    std::atomic<Ps> resetWall_{0};
    std::atomic<uint64_t> limitOverruns_{0};
    std::atomic<Ps> lastOverrunDeadline_{kNever};
};

}  // namespace sim
