// The machine's clock taken over by a test (sim/hw/line_clock.h), for the helper's lifetime.
//
// While it lives, time stands still and moves only by Advance / AdvanceTo, which serve every
// device model due on the way on the test's own thread, each at its exact instant, with the
// interrupt outputs delivered after each round. So a test asserts what the line does at an
// instant, to the picosecond, instead of sleeping and polling with generous bounds. The clock
// is one per process; a helper made while the clock is already manual leaves it manual.
#pragma once

#include "sim/hw/line_clock.h"

namespace zeltest {

class ManualClock {
  public:
    using Ps = sim::LineClock::Ps;

    ManualClock() : wasManual_(Clock().Manual()) { Clock().SetManual(true); }
    ~ManualClock() {
        if (!wasManual_) Clock().SetManual(false);
    }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    static sim::LineClock& Clock() { return sim::LineClock::Shared(); }
    static Ps Now() { return sim::LineClock::Now(); }
    void Advance(Ps by) { Clock().Advance(by); }
    void AdvanceTo(Ps when) { Clock().AdvanceTo(when); }

  private:
    const bool wasManual_;
};

}  // namespace zeltest
