/*
 * Counts machine time for the card's delay-timer registers: a start fixes a deadline from the
 * count and period at that moment, and each status read compares the shared line clock with it, so
 * nothing runs in the background.
 */
#include "sim/hw/delay_timer.h"

#include "sim/hw/line_clock.h"

namespace sim {

DelayTimer::DelayTimer(std::chrono::nanoseconds period) : period_(period) {}

void DelayTimer::SetPeriod(std::chrono::nanoseconds period) {
    std::lock_guard lock(mutex_);
    period_ = period;
}

std::chrono::nanoseconds DelayTimer::Period() const {
    std::lock_guard lock(mutex_);
    return period_;
}

void DelayTimer::SetNeverExpires(bool never) {
    std::lock_guard lock(mutex_);
    neverExpires_ = never;
}

void DelayTimer::WriteCount(uint8_t count) {
    std::lock_guard lock(mutex_);
    count_ = count;
}

uint8_t DelayTimer::ReadCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void DelayTimer::WriteControl(uint8_t value) {
    std::lock_guard lock(mutex_);
    control_ = value;
    if (value == kStart) {
        running_ = true;
        // The deadline is in picoseconds: period in ns × 1000 × count. With the default 1 µs
        // period and a count of 3 it lies 3,000,000 ps ahead. A later count write does not move a
        // running deadline.
        deadline_ = LineClock::Now() + period_.count() * 1000 * count_;
        ++starts_;
    } else if (value == kStop) {
        running_ = false;
    }
}

uint8_t DelayTimer::ReadControl() const {
    std::lock_guard lock(mutex_);
    return control_;
}

uint8_t DelayTimer::ReadStatus() const {
    std::lock_guard lock(mutex_);
    // A stopped timer and one under the never-expires hook both read 0, however much time has
    // passed.
    if (!running_ || neverExpires_) return 0;
    return LineClock::Now() >= deadline_ ? kExpired : 0;
}

bool DelayTimer::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

uint64_t DelayTimer::Starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

}  // namespace sim
