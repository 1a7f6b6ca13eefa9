// Read: hands received bytes from the ring to the caller under the port's read time-outs.
#include <algorithm>
#include <cstring>

#include "port/entry_points.h"
#include "port/port_device.h"
#include "support/lock_guard.h"

namespace zel {
namespace {

// Serves both as Read's error return and as the all-ones time-out value the comparisons test for.
constexpr uint32_t kMax = plat::kMaxDword;

// Copies one contiguous run out of the ring (up to its end); returns the bytes copied.
uint32_t CopyOutOfRing(PortDevice* device, uint8_t* buffer, uint32_t length) {
    LockGuard hold(&device->ReceiveBufferLock);
    const uint32_t read = plat::AtomicLoad(device->RxRead);
    // n is capped by the bytes held, the distance to the buffer's end and the caller's room. With
    // RxSize 2048, RxRead 2040, RxWrite 10 and length 100, the count is 18, so 8 bytes are copied
    // and RxRead wraps to 0; the next call copies the other 10.
    const uint32_t n = std::min({ReceiveBufferCount(device), device->RxSize - read, length});
    std::memcpy(buffer, device->RxBuffer + read, n);
    plat::AtomicStore(device->RxRead, AdvanceRingIndex(read, n, device->RxSize));
    return n;
}

}  // namespace
}  // namespace zel

uint32_t Read(zel::OpenHandle* handle, void* buffer, uint32_t length) {
    using namespace zel;
    if (handle == nullptr || handle->Device == nullptr || !IsPortOpen(handle->Device)) {
        plat::SetLastErrorCode(plat::kErrorInvalidHandle);
        return kMax;
    }
    if ((handle->Access & plat::kAccessRead) == 0) {
        plat::SetLastErrorCode(plat::kErrorInvalidAccess);
        return kMax;
    }
    if (buffer == nullptr && length != 0) {
        plat::SetLastErrorCode(plat::kErrorInvalidParameter);
        return kMax;
    }
    PortDevice* device = handle->Device;
    // Held for the whole call, so at most one Read runs at a time.
    plat::CsEnter(&device->ReceiveLock);
    // An abort left over from earlier is dropped, so only one arriving during this call ends it.
    ClearFlags(device, ReadAbort);

    const plat::CommTimeouts t = LoadTimeouts(device);
    uint32_t total;
    uint32_t extra;
    // With an all-ones multiplier, the total is the constant alone and the interval is not
    // extended.
    if (t.ReadTotalTimeoutMultiplier == kMax) {
        total = t.ReadTotalTimeoutConstant;
        extra = 0;
    } else {
        // With the Init time-outs and length 10: total = 10*10+100 = 200 and extra = 80, so the
        // interval becomes 250+80 = 330.
        total = t.ReadTotalTimeoutMultiplier * length + t.ReadTotalTimeoutConstant;
        extra = t.ReadTotalTimeoutMultiplier * 8;
    }
    uint32_t interval = t.ReadIntervalTimeout;
    // An interval of 0 means no interval limit and all-ones is kept as is; the bound keeps the sum
    // from passing kMax.
    if (interval != 0 && interval < kMax - extra) interval += extra;

    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t copied = 0;
    uint32_t elapsed = 0;
    while (length > 0) {
        if (ReceiveBufferCount(device) > 0) {
            const uint32_t n = CopyOutOfRing(device, out, length);
            out += n;
            length -= n;
            copied += n;
        } else {
            // An all-ones interval returns at once with what is already there when the total is 0
            // or something has been copied.
            if (interval == kMax && (total == 0 || copied > 0)) break;
            const uint32_t limit = total != 0 ? total : kMax;
            if (elapsed >= limit) break;
            uint32_t wait = limit - elapsed;
            // Once bytes have been copied, each wait is also bounded by the interval.
            if (copied > 0) wait = std::min(wait, interval != 0 ? interval : kMax);
            // An abort that arrived before this wait must not be slept through.
            if (HasFlags(device, ReadAbort)) break;
            const uint32_t start = plat::TickCount();
            if (plat::WaitOne(device->ReceiveEvent, wait) != plat::kWaitSignalled) break;
            // Only time spent waiting is counted; unsigned subtraction of tick counts stays right
            // across a tick-count wrap.
            elapsed += plat::TickCount() - start;
            if (HasFlags(device, ReadAbort)) break;
            if (!IsPortOpen(device)) {
                plat::SetLastErrorCode(plat::kErrorInvalidHandle);
                break;
            }
        }
        ReleaseReceive(device, false);
    }
    plat::CsLeave(&device->ReceiveLock);
    // Returns the bytes copied, fewer than asked or 0 on time-out or abort; errors before the loop
    // return kMax.
    return copied;
}
