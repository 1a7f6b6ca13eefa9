// Holds a critical section from its construction to the end of its scope, so that every exit of
// a function leaves it. Nothing in it throws. Functions that hand a lock over or release it in
// the middle on purpose keep calling plat::CsEnter and plat::CsLeave themselves.
#pragma once

#include "platform/kernel.h"
#include "platform/thread_safety.h"

namespace zel {

class ZEL_SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(plat::CriticalSection* lock) ZEL_ACQUIRE(lock) : lock_(lock) {
        plat::CsEnter(lock_);
    }
    ~LockGuard() ZEL_RELEASE() { plat::CsLeave(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    plat::CriticalSection* lock_;
};

}  // namespace zel
