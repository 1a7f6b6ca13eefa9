// Port creation and teardown, opening and closing handles, power and seek.
#include "port/port_device.h"

#include <cstring>

#include "adapter/adapter_base.h"
#include "hw/serial_port.h"
#include "port/entry_points.h"
#include "support/lock_guard.h"

namespace zel {
namespace {

constexpr uint32_t kDefaultPriority256 = 104;
// Priority256 that Init falls back to when the device key has no usable "Priority256" DWORD.
constexpr plat::CommTimeouts kInitTimeouts = {250, 10, 100, 0, 0};

// First-open flag word: fBinary, DTR and RTS enabled, every other defined flag off and the
// reserved bits 15-31 as they were.
constexpr uint32_t kFirstOpenKeptFlags = 0xFFFF9011u;
// OR-ed into the flags after the kFirstOpenKeptFlags mask, so fBinary and the enable values of DTR
// and RTS control end up set whatever the previous record held.
constexpr uint32_t kFirstOpenSetFlags = plat::kDcbBinary |
                                        (plat::kDtrControlEnable << plat::kDcbDtrControlShift) |
                                        (plat::kRtsControlEnable << plat::kDcbRtsControlShift);

// Fills *value only when the query succeeds, the value is a registry DWORD and exactly four bytes
// came back. Otherwise it returns 0 and leaves *value as it was, which lets Init keep a default
// for an optional value.
plat::Bool QueryDword(plat::KeyHandle key, const plat::WChar* name, uint32_t* value) {
    uint32_t type = 0;
    // In-out: the capacity going in and the byte count coming back, which is checked against
    // sizeof(data) below.
    uint32_t length = sizeof(*value);
    uint32_t data = 0;
    // Reading into a local keeps the caller's value untouched when the type or length turns out
    // wrong.
    if (plat::RegQueryValue(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&data),
                            &length) != plat::kSuccess ||
        type != plat::kRegDword || length != sizeof(data)) {
        return 0;
    }
    *value = data;
    return 1;
}

// Both change the links under OpenListLock (the caller's) and OpenListWalkLock.
void LinkFront(PortDevice* device, OpenHandle* handle) ZEL_REQUIRES(device->OpenListLock) {
    // The walk lock is taken too, so a walker holding only OpenListWalkLock never sees a
    // half-inserted handle. Inserting at the head keeps the list newest first.
    LockGuard walk(&device->OpenListWalkLock);
    ListLink* head = &device->OpenList;
    handle->Link.next = head->next;
    handle->Link.prev = head;
    // The new handle's own links are set before head->next makes it reachable.
    head->next->prev = &handle->Link;
    head->next = &handle->Link;
}

void Unlink(PortDevice* device, OpenHandle* handle) ZEL_REQUIRES(device->OpenListLock) {
    LockGuard walk(&device->OpenListWalkLock);
    // Run under the walk lock as well, so no walker can step onto the handle while it is being
    // taken out.
    handle->Link.prev->next = handle->Link.next;
    handle->Link.next->prev = handle->Link.prev;
    handle->Link.next = handle->Link.prev = nullptr;
}

// Only after the handle is unlinked: no walk can reach it any more.
void FreeHandle(OpenHandle* handle) {
    plat::CsDelete(&handle->EventLock);
    // CommEvent is 0 when Open could not create it, hence the test.
    if (handle->CommEvent != 0) plat::HandleClose(handle->CommEvent);
    plat::MemFree(handle);
}

// Releases whatever a (possibly partial) Init created. The hardware object goes first: until
// its removal from the adapter's port table has returned, the interrupt path may still store
// into the ring, signal the events and take the transmit lock.
void DestroyDevice(PortDevice* device) {
    // Port is null when Init failed before creating it; nulling it keeps PowerUp and PowerDown
    // from reaching a deleted object.
    if (device->Port != nullptr) delete device->Port;
    device->Port = nullptr;
    // The events may be 0 after a failed Init, so each is tested before closing.
    if (device->ReceiveEvent != 0) plat::HandleClose(device->ReceiveEvent);
    if (device->TransmitDoneEvent != 0) plat::HandleClose(device->TransmitDoneEvent);
    plat::CsDelete(&device->ReceiveLock);
    plat::CsDelete(&device->TransmitLock);
    plat::CsDelete(&device->ReceiveBufferLock);
    plat::CsDelete(&device->TransmitBufferLock);
    plat::CsDelete(&device->OpenListWalkLock);
    plat::CsDelete(&device->OpenListLock);
    // RxBuffer is null when Init failed before allocating it.
    if (device->RxBuffer != nullptr) plat::MemFree(device->RxBuffer);
    // The record itself goes last, since the locks and handles released above live inside it.
    plat::MemFree(device);
}

// Stores the first-open record and returns it.
plat::Dcb ApplyFirstOpenDefaults(PortDevice* device) {
    // Clears the previous session's flow state first, so nothing reads it as held or throttled
    // under the new record.
    ClearFlags(device, kFirstOpenClearedFlags);
    // TxPending is zeroed so the unlocked status read reports no output left from the previous
    // session.
    plat::AtomicStore(device->TxPending, 0);
    // Starting from the stored record keeps the reserved words and the flag bits that
    // kFirstOpenKeptFlags lets through.
    plat::Dcb dcb = LoadDcb(device);
    dcb.DCBlength = sizeof(plat::Dcb);
    // 9600 baud, 8 data bits, no parity and one stop bit.
    dcb.BaudRate = 9600;
    dcb.flags = (dcb.flags & kFirstOpenKeptFlags) | kFirstOpenSetFlags;
    dcb.XonLim = 512;
    dcb.XoffLim = 128;
    dcb.ByteSize = 8;
    dcb.Parity = plat::kNoParity;
    dcb.StopBits = plat::kOneStopBit;
    // 0x11 and 0x13 are the ASCII XON and XOFF characters; carriage return (0x0D) serves as the
    // error, end-of-file and event character.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0x0D;
    dcb.EofChar = 0x0D;
    dcb.EvtChar = 0x0D;
    // Stored before returning, so unlocked readers of device->Dcb already see the defaults; Open
    // then passes the same copy to ApplyDCB.
    StoreDcb(device, dcb);
    return dcb;
}

}  // namespace

// Each field is read with its own atomic load, so no single field is torn while another thread
// stores a record.
plat::Dcb LoadDcb(const PortDevice* device) {
    const plat::Dcb& d = device->Dcb;
    plat::Dcb r;
    r.DCBlength = LoadField(d.DCBlength);
    r.BaudRate = LoadField(d.BaudRate);
    r.flags = plat::AtomicLoad(d.flags);
    r.wReserved = LoadField(d.wReserved);
    r.XonLim = LoadField(d.XonLim);
    r.XoffLim = LoadField(d.XoffLim);
    r.ByteSize = LoadField(d.ByteSize);
    r.Parity = LoadField(d.Parity);
    r.StopBits = LoadField(d.StopBits);
    r.XonChar = LoadField(d.XonChar);
    r.XoffChar = LoadField(d.XoffChar);
    r.ErrorChar = LoadField(d.ErrorChar);
    r.EofChar = LoadField(d.EofChar);
    r.EvtChar = LoadField(d.EvtChar);
    r.wReserved1 = LoadField(d.wReserved1);
    return r;
}

void StoreDcb(PortDevice* device, const plat::Dcb& r) {
    plat::Dcb& d = device->Dcb;
    StoreField(d.DCBlength, r.DCBlength);
    StoreField(d.BaudRate, r.BaudRate);
    StoreField(d.wReserved, r.wReserved);
    StoreField(d.XonLim, r.XonLim);
    StoreField(d.XoffLim, r.XoffLim);
    StoreField(d.ByteSize, r.ByteSize);
    StoreField(d.Parity, r.Parity);
    StoreField(d.StopBits, r.StopBits);
    StoreField(d.XonChar, r.XonChar);
    StoreField(d.XoffChar, r.XoffChar);
    StoreField(d.ErrorChar, r.ErrorChar);
    StoreField(d.EofChar, r.EofChar);
    StoreField(d.EvtChar, r.EvtChar);
    StoreField(d.wReserved1, r.wReserved1);
    // Last, with release order: a reader that sees the new flags sees the new characters.
    plat::AtomicStore(d.flags, r.flags);
}

// Builds the copy from five separate atomic loads, in CommTimeouts field order.
plat::CommTimeouts LoadTimeouts(const PortDevice* device) {
    const plat::CommTimeouts& t = device->Timeouts;
    return {plat::AtomicLoad(t.ReadIntervalTimeout), plat::AtomicLoad(t.ReadTotalTimeoutMultiplier),
            plat::AtomicLoad(t.ReadTotalTimeoutConstant),
            plat::AtomicLoad(t.WriteTotalTimeoutMultiplier),
            plat::AtomicLoad(t.WriteTotalTimeoutConstant)};
}

void StoreTimeouts(PortDevice* device, const plat::CommTimeouts& t) {
    plat::CommTimeouts& d = device->Timeouts;
    plat::AtomicStore(d.ReadIntervalTimeout, t.ReadIntervalTimeout);
    plat::AtomicStore(d.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutMultiplier);
    plat::AtomicStore(d.ReadTotalTimeoutConstant, t.ReadTotalTimeoutConstant);
    plat::AtomicStore(d.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutMultiplier);
    plat::AtomicStore(d.WriteTotalTimeoutConstant, t.WriteTotalTimeoutConstant);
}

// RxRead only advances under ReceiveBufferLock, so no CopyOutOfRing is mid-copy while the ring is
// emptied.
void EmptyReceiveRing(PortDevice* device) {
    LockGuard hold(&device->ReceiveBufferLock);
    // A plain load and store is enough for the count, since every increment happens under this
    // lock.
    plat::AtomicStore(device->RxEmptyings, plat::AtomicLoad(device->RxEmptyings) + 1);
    // Setting RxRead to RxWrite makes the count zero; RxWrite itself is left alone because it
    // belongs to the interrupt path.
    plat::AtomicStore(device->RxRead, plat::AtomicLoad(device->RxWrite));
}

uint32_t ReturnMinusOne() {
    // 0xFFFFFFFF is -1 in 32 bits, the value Seek hands back.
    return 0xFFFFFFFFu;
}

}  // namespace zel

using zel::OpenHandle;
using zel::PortDevice;

zel::PortDevice* Init(const plat::WChar* activeKeyPath, void* context) {
    auto* adapter = static_cast<zel::AdapterBase*>(context);
    if (adapter == nullptr) return nullptr;
    // The zero-filled allocation starts every pointer, event handle and count at 0, which is how
    // DestroyDevice tells what a failed Init has already built.
    auto* device = static_cast<PortDevice*>(plat::MemAlloc(plat::kMemZeroInit, sizeof(PortDevice)));
    if (device == nullptr) return nullptr;

    // An empty list head links to itself.
    device->OpenList.next = device->OpenList.prev = &device->OpenList;
    plat::CsInit(&device->OpenListLock, "PortDevice::OpenListLock");
    plat::CsInit(&device->OpenListWalkLock, "PortDevice::OpenListWalkLock");
    // Zero-filled: no access owner yet.
    device->CombinedEventMask = 0;
    device->Timeouts = zel::kInitTimeouts;

    // Declared before the first goto, because a jump to fail may not cross an initialized
    // declaration.
    uint32_t portNumber = 0;
    device->ReceiveEvent = plat::EventCreate(0, 0);
    device->TransmitDoneEvent = plat::EventCreate(0, 0);
    if (device->ReceiveEvent == 0 || device->TransmitDoneEvent == 0) goto fail;
    plat::CsInit(&device->ReceiveLock, "PortDevice::ReceiveLock");
    plat::CsInit(&device->TransmitLock, "PortDevice::TransmitLock");

    {
        // The braces confine key, so the later gotos do not cross its initialization.
        const plat::KeyHandle key = plat::OpenDeviceKey(activeKeyPath);
        if (key == 0) goto fail;
        // The array index is required, since AddPort registers the port under it; Priority256 is
        // optional.
        if (!zel::QueryDword(key, u"DeviceArrayIndex", &portNumber)) {
            plat::RegCloseKey(key);
            goto fail;
        }
        if (!zel::QueryDword(key, u"Priority256", &device->Priority256)) {
            device->Priority256 = zel::kDefaultPriority256;
        }
        plat::RegCloseKey(key);
    }

    // The hardware object receives the device as its context; if its Init fails, DestroyDevice
    // deletes it.
    device->Port = adapter->CreatePortObject(activeKeyPath, device);
    if (device->Port == nullptr || !device->Port->Init()) goto fail;

    // One byte always stays free, so a 2048-byte ring holds at most 2047 bytes.
    device->RxSize = zel::kReceiveRingSize;
    device->RxBuffer = static_cast<uint8_t*>(plat::MemAlloc(plat::kMemZeroInit, device->RxSize));
    if (device->RxBuffer == nullptr) goto fail;
    device->RxRead = 0;
    device->RxWrite = 0;
    plat::CsInit(&device->ReceiveBufferLock, "PortDevice::ReceiveBufferLock");
    plat::CsInit(&device->TransmitBufferLock, "PortDevice::TransmitBufferLock");

    // Registration comes only after the ring and every lock exist, because from here on the
    // interrupt path may store into the ring and take the locks.
    adapter->AddPort(device->Port, portNumber);
    device->Port->PostInit();
    return device;

fail:
    zel::DestroyDevice(device);
    return nullptr;
}

zel::OpenHandle* Open(PortDevice* device, uint32_t access, uint32_t shareMode) {
    if (device == nullptr) {
        plat::SetLastErrorCode(plat::kErrorInvalidHandle);
        return nullptr;
    }
    // A bus-namespace open drops the top four access bits before the owner test.
    if (access & plat::kAccessBusNamespace) access &= ~zel::kBusNamespaceClearedBits;
    // Owner means read or write access; AccessOwner holds at most one such handle at a time.
    const bool owner = zel::IsOwnerAccess(access);

    // The owner test and the claim happen under the list lock, so two opens never both win.
    zel::LockGuard hold(&device->OpenListLock);
    if (owner && device->AccessOwner != nullptr) {
        plat::SetLastErrorCode(plat::kErrorInvalidAccess);
        return nullptr;
    }
    auto* handle = static_cast<OpenHandle*>(plat::MemAlloc(plat::kMemZeroInit, sizeof(OpenHandle)));
    if (handle == nullptr) return nullptr;
    handle->Device = device;
    handle->Access = access;
    handle->ShareMode = shareMode;
    // A handle without its event still serves every request but the comm-event wait, which
    // then fails at once (WaitForCommEvent).
    handle->CommEvent = plat::EventCreate(0, 0);
    handle->EventMask = 0;
    handle->EventsSeen = 0;
    handle->WaitAbort = 0;
    plat::CsInit(&handle->EventLock, "OpenHandle::EventLock");
    if (owner) device->AccessOwner = handle;
    zel::LinkFront(device, handle);

    // Bus-namespace handles neither count in OpenCount nor open the hardware, and Close skips them
    // the same way.
    if (zel::IsBusNamespace(handle)) return handle;

    // OpenCount only changes under OpenListLock, which is held here, so this load and the store
    // below cannot lose an update.
    const uint32_t count = plat::AtomicLoad(device->OpenCount);
    if (count == 0) {
        const plat::Dcb defaults = zel::ApplyFirstOpenDefaults(device);
        // If the hardware open fails, the handle is undone as if it had never been opened and
        // OpenCount stays 0.
        if (!device->Port->Open()) {
            if (device->AccessOwner == handle) device->AccessOwner = nullptr;
            zel::Unlink(device, handle);
            zel::FreeHandle(handle);
            plat::SetLastErrorCode(plat::kErrorOpenFailed);
            return nullptr;
        }
        // Both the hardware receive side and the ring are emptied, so bytes from the previous
        // session never reach the new reader.
        device->Port->Purge(plat::PURGE_RXCLEAR);
        zel::EmptyReceiveRing(device);
        // The hardware object still holds the flags and characters of the last record it
        // accepted, and DTR and RTS stay where the previous user left them: the default
        // record is adopted whole, so that the port does what it reports.
        zel::ApplyDCB(device, &defaults);
    }
    // Stored only after a successful hardware open, so IsPortOpen turns true only once the port
    // works.
    plat::AtomicStore(device->OpenCount, count + 1);
    return handle;
}

plat::Bool Close(OpenHandle* handle) {
    if (handle == nullptr || handle->Device == nullptr) {
        plat::SetLastErrorCode(plat::kErrorInvalidHandle);
        return 0;
    }
    PortDevice* device = handle->Device;
    zel::LockGuard hold(&device->OpenListLock);
    if (!zel::IsBusNamespace(handle)) {
        const uint32_t count = plat::AtomicLoad(device->OpenCount);
        // A zero count returns failure with the handle still linked; Deinit then unlinks and frees
        // such handles itself.
        if (count == 0) {
            plat::SetLastErrorCode(plat::kErrorInvalidHandle);
            return 0;
        }
        plat::AtomicStore(device->OpenCount, count - 1);
        // Only the last counted close (count 1 to 0) closes the hardware.
        if (count == 1) device->Port->Close();
        if (device->AccessOwner == handle) device->AccessOwner = nullptr;
    }
    // Unlinking comes before FreeHandle, which needs the handle out of every walk.
    zel::Unlink(device, handle);
    zel::FreeHandle(handle);
    return 1;
}

plat::Bool PreClose(OpenHandle* handle) {
    if (handle == nullptr || handle->Device == nullptr) return 0;
    PortDevice* device = handle->Device;
    zel::LockGuard hold(&device->OpenListLock);
    plat::Bool result = 1;
    if (zel::IsBusNamespace(handle)) {
        result = 1;
    } else if (!zel::IsPortOpen(device)) {
        plat::SetLastErrorCode(plat::kErrorInvalidHandle);
        result = 0;
    } else {
        // The mask is cleared and WaitAbort set under EventLock, then CommEvent is signalled, so a
        // blocked comm-event wait wakes and sees the abort.
        plat::CsEnter(&handle->EventLock);
        plat::AtomicStore(handle->EventMask, 0);
        plat::AtomicStore(handle->WaitAbort, 1);
        if (handle->CommEvent != 0) plat::EventSet(handle->CommEvent);
        plat::CsLeave(&handle->EventLock);
        // Only a handle with owner access can pass Read's access check. Each abort flag is set
        // before its event, so the woken Read or Write already finds it.
        if (zel::IsOwnerAccess(handle->Access)) {
            zel::SetFlags(device, zel::ReadAbort);
            plat::EventSet(device->ReceiveEvent);
            zel::SetFlags(device, zel::WriteAbort);
            plat::EventSet(device->TransmitDoneEvent);
        }
    }
    return result;
}

plat::Bool PreDeinit(PortDevice* device) {
    if (device == nullptr) {
        plat::SetLastErrorCode(plat::kErrorInvalidHandle);
        return 0;
    }
    // With nothing open there are no waits to wake.
    if (!zel::IsPortOpen(device)) return 1;
    zel::LockGuard hold(&device->OpenListLock);
    // PreClose here, and Close in Deinit, take OpenListLock again on this thread while this loop
    // holds it.
    for (zel::ListLink* link = device->OpenList.next; link != &device->OpenList;
         link = link->next) {
        PreClose(zel::HandleOfLink(link));
    }
    return 1;
}

plat::Bool Deinit(PortDevice* device) {
    if (device == nullptr) {
        plat::SetLastErrorCode(plat::kErrorInvalidHandle);
        return 0;
    }
    // Every listed handle is released, bus-namespace handles included, whatever the count.
    plat::CsEnter(&device->OpenListLock);
    zel::ListLink* link = device->OpenList.next;
    while (link != &device->OpenList) {
        // The next link is saved first, because Close frees the handle.
        zel::ListLink* next = link->next;
        OpenHandle* handle = zel::HandleOfLink(link);
        // Close refuses a counted handle once OpenCount is already 0 and leaves it linked; such a
        // handle is removed here so the list always ends empty.
        if (!Close(handle)) {
            zel::Unlink(device, handle);
            zel::FreeHandle(handle);
        }
        link = next;
    }
    plat::CsLeave(&device->OpenListLock);
    // Runs only after the list is empty and the lock has been left, since it deletes that lock.
    zel::DestroyDevice(device);
    return 1;
}

void PowerUp(PortDevice* device) {
    if (device != nullptr && device->Port != nullptr) device->Port->PowerOn();
}

void PowerDown(PortDevice* device) {
    if (device != nullptr && device->Port != nullptr) device->Port->PowerOff();
}

uint32_t Seek(OpenHandle* /*handle*/, int32_t /*distance*/, uint32_t /*method*/) {
    // Seeking is not supported: every call returns -1 as a uint32_t, whatever its arguments.
    return zel::ReturnMinusOne();
}
