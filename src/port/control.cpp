// IOControl: the serial control codes, the access rules of the three kinds of handle, and
// everything else passed on to the hardware object's PowerIoControl.
#include <cstring>

#include "hw/serial_port.h"
#include "port/entry_points.h"
#include "port/port_device.h"

namespace zel {
namespace {

// Codes in this range, at multiples of 4, are served by ServeSerialCode; IOControl passes every
// other code to PowerIoControl.
constexpr uint32_t kFirstSerialCode = plat::IOCTL_SERIAL_SET_BREAK_ON;
constexpr uint32_t kLastSerialCode = plat::IOCTL_SERIAL_DISABLE_IR;

// The process-exit notification acts when the record says the calling process is exiting.
constexpr uint32_t kProcessExitRecordSize = 16;
// IOControl calls PreClose only when the first word of the record is 16 and the second is 4.
constexpr uint32_t kProcessExitFlagExiting = 4;

// Buffers a code needs: in != null with inLength >= inBytes; out and actual != null with
// outLength >= outBytes. 0 means no need.
struct CodeNeeds {
    // Byte counts that NeedsMet checks; a zero means that side is not checked.
    uint32_t code;
    uint32_t inBytes;
    uint32_t outBytes;
};
// A code missing from this table passes NeedsMet with any buffers. SET_QUEUE_SIZE still needs 8
// input bytes even though ServeSerialCode ignores them, and IMMEDIATE_CHAR needs one.
constexpr CodeNeeds kCodeNeeds[] = {
    {plat::IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(uint32_t)},
    {plat::IOCTL_SERIAL_SET_WAIT_MASK, sizeof(uint32_t), 0},
    {plat::IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(uint32_t)},
    {plat::IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(plat::SerialDevStatus)},
    {plat::IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(uint32_t)},
    {plat::IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(plat::CommProp)},
    {plat::IOCTL_SERIAL_SET_TIMEOUTS, sizeof(plat::CommTimeouts), 0},
    {plat::IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(plat::CommTimeouts)},
    {plat::IOCTL_SERIAL_PURGE, sizeof(uint32_t), 0},
    {plat::IOCTL_SERIAL_SET_QUEUE_SIZE, 2 * sizeof(uint32_t), 0},
    {plat::IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0},
    {plat::IOCTL_SERIAL_GET_DCB, 0, sizeof(plat::Dcb)},
    {plat::IOCTL_SERIAL_SET_DCB, sizeof(plat::Dcb), 0},
};

// Codes that monitor handles (no read or write access) may use.
constexpr uint32_t kMonitorCodes[] = {
    plat::IOCTL_SERIAL_GET_WAIT_MASK,  plat::IOCTL_SERIAL_SET_WAIT_MASK,
    plat::IOCTL_SERIAL_WAIT_ON_MASK,   plat::IOCTL_SERIAL_GET_MODEMSTATUS,
    plat::IOCTL_SERIAL_GET_PROPERTIES, plat::IOCTL_SERIAL_GET_TIMEOUTS,
    plat::IOCTL_POWER_CAPABILITIES,    plat::IOCTL_POWER_SET,
    plat::IOCTL_POWER_QUERY,
};

// Codes that bus-namespace handles may use.
constexpr uint32_t kBusNamespaceCodes[] = {
    plat::IOCTL_POWER_CAPABILITIES,
    plat::IOCTL_POWER_GET,
    plat::IOCTL_POWER_SET,
    plat::IOCTL_POWER_QUERY,
    plat::IOCTL_REGISTER_POWER_RELATIONSHIP,
};

// Linear scan, with N deduced from the array, so each allow-list stays a plain array.
template <size_t N>
bool Contains(const uint32_t (&codes)[N], uint32_t code) {
    for (uint32_t c : codes) {
        if (c == code) return true;
    }
    return false;
}

// The first entry for the code decides; no entry means true. GET_COMMSTATUS with outLength 12
// fails, because it needs 16 bytes, and so does a null actual.
bool NeedsMet(uint32_t code, const void* in, uint32_t inLength, const void* out, uint32_t outLength,
              const uint32_t* actual) {
    for (const CodeNeeds& needs : kCodeNeeds) {
        if (needs.code != code) continue;
        if (needs.inBytes != 0 && (in == nullptr || inLength < needs.inBytes)) return false;
        if (needs.outBytes != 0 &&
            (out == nullptr || actual == nullptr || outLength < needs.outBytes)) {
            return false;
        }
        return true;
    }
    return true;
}

// 0x1B0006 lies in the range but leaves 2 when divided by 4, so IOControl passes it to
// PowerIoControl.
bool IsSerialCode(uint32_t code) {
    return code >= kFirstSerialCode && code <= kLastSerialCode && code % 4 == 0;
}

// Sets the thread's error code and returns 0, so a caller can write return Fail(...) in one step.
plat::Bool Fail(uint32_t error) {
    plat::SetLastErrorCode(error);
    return 0;
}

// Any false from PowerIoControl becomes kErrorInvalidParameter, whatever the cause.
plat::Bool ForwardToPower(SerialPort* port, uint32_t code, const void* in, uint32_t inLength,
                          void* out, uint32_t outLength, uint32_t* actual) {
    if (!port->PowerIoControl(code, in, inLength, out, outLength, actual)) {
        return Fail(plat::kErrorInvalidParameter);
    }
    return 1;
}

// memcpy reads an input buffer that may not be aligned to 4. The caller must already know there
// are 4 bytes, through NeedsMet or the length check on the process-exit record.
uint32_t ReadU32(const void* in) {
    uint32_t value;
    std::memcpy(&value, in, sizeof(value));
    return value;
}

// Copies sizeof(T) bytes and reports that count. Each kCodeNeeds out size matches the T written
// here, for example the 28 bytes GET_DCB writes.
template <typename T>
void WriteOut(void* out, uint32_t* actual, const T& value) {
    std::memcpy(out, &value, sizeof(value));
    *actual = sizeof(value);
}

// A CTS or DSR hold is reported only when the applied settings enable that output flow control and
// the line is off. The XOFF bits mirror the device flags, and cbOutQue is the pending transmit
// count.
plat::SerialDevStatus CommStatus(PortDevice* device) {
    SerialPort* port = device->Port;
    plat::SerialDevStatus status{};
    status.Errors = port->GetLineErrors();
    const uint32_t applied = port->AppliedFlags();
    if ((applied & plat::kDcbOutxCtsFlow) && port->IsCtsOff()) {
        status.ComStat.flags |= plat::kComStatCtsHold;
    }
    if ((applied & plat::kDcbOutxDsrFlow) && port->IsDsrOff()) {
        status.ComStat.flags |= plat::kComStatDsrHold;
    }
    if (HasFlags(device, TransmitHeld)) status.ComStat.flags |= plat::kComStatXoffHold;
    if (HasFlags(device, XoffSent)) status.ComStat.flags |= plat::kComStatXoffSent;
    status.ComStat.cbInQue = ReceiveBufferCount(device);
    status.ComStat.cbOutQue = plat::AtomicLoad(device->TxPending);
    return status;
}

// The hardware purge goes first, so bytes still in the hardware are handled before the ring is
// emptied.
void Purge(PortDevice* device, uint32_t flags) {
    device->Port->Purge(flags);
    if (flags & plat::PURGE_RXCLEAR) {
        EmptyReceiveRing(device);
        ReleaseReceive(device, true);
    }
    // Set rather than pulsed: a Read between its abort check and its wait still wakes.
    if (flags & plat::PURGE_RXABORT) {
        SetFlags(device, ReadAbort);
        plat::EventSet(device->ReceiveEvent);
    }
    // Mirrors the receive abort: the flag stays set and TransmitDoneEvent is signalled, so a
    // waiting write can see WriteAbort.
    if (flags & plat::PURGE_TXABORT) {
        SetFlags(device, WriteAbort);
        plat::EventSet(device->TransmitDoneEvent);
    }
}

// A code of the serial range whose needs are met.
plat::Bool ServeSerialCode(OpenHandle* handle, uint32_t code, const void* in, void* out,
                           uint32_t* actual) {
    PortDevice* device = handle->Device;
    SerialPort* port = device->Port;
    // The DCB flags are read once, so one call sees a single setting for DTR and RTS.
    const uint32_t flags = DcbFlags(device);
    const bool dtrHandshake = plat::DtrControl(flags) == plat::kDtrControlHandshake;
    const bool rtsHandshake = plat::RtsControl(flags) == plat::kRtsControlHandshake;
    switch (code) {
        case plat::IOCTL_SERIAL_SET_BREAK_ON:
            port->SetBreak(1);
            return 1;
        case plat::IOCTL_SERIAL_SET_BREAK_OFF:
            port->SetBreak(0);
            return 1;
        case plat::IOCTL_SERIAL_SET_DTR:
        case plat::IOCTL_SERIAL_CLR_DTR:
            // While the DCB puts DTR under handshake control, manual set and clear fail with
            // kErrorInvalidParameter; RTS follows the same rule below.
            if (dtrHandshake) return Fail(plat::kErrorInvalidParameter);
            port->SetDTR(code == plat::IOCTL_SERIAL_SET_DTR ? 1 : 0);
            return 1;
        case plat::IOCTL_SERIAL_SET_RTS:
        case plat::IOCTL_SERIAL_CLR_RTS:
            if (rtsHandshake) return Fail(plat::kErrorInvalidParameter);
            port->SetRTS(code == plat::IOCTL_SERIAL_SET_RTS ? 1 : 0);
            return 1;
        case plat::IOCTL_SERIAL_SET_XOFF:
            // Without SoftwareFlow, XOFF and XON succeed and change nothing.
            if (HasFlags(device, SoftwareFlow)) SetFlags(device, TransmitHeld | XoffSent);
            return 1;
        case plat::IOCTL_SERIAL_SET_XON:
            if (HasFlags(device, SoftwareFlow)) {
                ClearFlags(device, TransmitHeld | XoffSent);
                // Clearing the held flag alone would not restart output; ResumeTransmit does that.
                ResumeTransmit(device);
            }
            return 1;
        case plat::IOCTL_SERIAL_GET_WAIT_MASK:
            WriteOut(out, actual, plat::AtomicLoad(handle->EventMask));
            return 1;
        case plat::IOCTL_SERIAL_SET_WAIT_MASK:
            SetWaitMask(handle, ReadU32(in));
            return 1;
        // seen is written even when the wait fails, so *actual is 4 either way and the result
        // comes from WaitForCommEvent.
        case plat::IOCTL_SERIAL_WAIT_ON_MASK: {
            uint32_t seen = 0;
            const plat::Bool result = WaitForCommEvent(handle, &seen);
            WriteOut(out, actual, seen);
            return result;
        }
        case plat::IOCTL_SERIAL_GET_COMMSTATUS:
            WriteOut(out, actual, CommStatus(device));
            return 1;
        case plat::IOCTL_SERIAL_GET_MODEMSTATUS:
            WriteOut(out, actual, port->GetModemStatus());
            return 1;
        case plat::IOCTL_SERIAL_GET_PROPERTIES:
            WriteOut(out, actual, port->CommProperties());
            return 1;
        case plat::IOCTL_SERIAL_SET_TIMEOUTS: {
            plat::CommTimeouts timeouts;
            // Copied with memcpy, because the input may not be aligned; NeedsMet has checked for
            // 20 bytes.
            std::memcpy(&timeouts, in, sizeof(timeouts));
            StoreTimeouts(device, timeouts);
            return 1;
        }
        case plat::IOCTL_SERIAL_GET_TIMEOUTS:
            WriteOut(out, actual, LoadTimeouts(device));
            return 1;
        case plat::IOCTL_SERIAL_PURGE:
            Purge(device, ReadU32(in));
            return 1;
        case plat::IOCTL_SERIAL_SET_QUEUE_SIZE:
            return 1;  // the ring keeps its size
        case plat::IOCTL_SERIAL_IMMEDIATE_CHAR:
            port->TransmitImmediate(*static_cast<const uint8_t*>(in));
            return 1;
        case plat::IOCTL_SERIAL_GET_DCB:
            WriteOut(out, actual, LoadDcb(device));
            return 1;
        case plat::IOCTL_SERIAL_SET_DCB: {
            plat::Dcb record;
            std::memcpy(&record, in, sizeof(record));
            if (!ApplyDCB(device, &record)) return Fail(plat::kErrorInvalidParameter);
            return 1;
        }
        case plat::IOCTL_SERIAL_ENABLE_IR:
            port->SetIrMode(1, 0);
            // The current baud is applied again after IR mode is switched on, and SetBaudRate's
            // result decides the return value.
            return port->SetBaudRate(LoadField(device->Dcb.BaudRate), 1) ? 1 : 0;
        case plat::IOCTL_SERIAL_DISABLE_IR:
            port->SetIrMode(0, 1);
            return 1;
        default:
            return Fail(plat::kErrorInvalidParameter);  // not reached: the range is served
    }
}

}  // namespace
}  // namespace zel

// Checks run in a fixed order: handle, bus namespace, port open, process exit, access, serial
// range, buffer needs. Because the bus-namespace test comes before IsPortOpen, such a handle
// reaches the power codes even while the port is closed.
plat::Bool IOControl(zel::OpenHandle* handle, uint32_t code, const void* in, uint32_t inLength,
                     void* out, uint32_t outLength, uint32_t* actual) {
    using namespace zel;
    if (handle == nullptr || handle->Device == nullptr) return Fail(plat::kErrorInvalidHandle);
    PortDevice* device = handle->Device;
    SerialPort* port = device->Port;

    if (IsBusNamespace(handle)) {
        if (!Contains(kBusNamespaceCodes, code)) return Fail(plat::kErrorInvalidHandle);
        return ForwardToPower(port, code, in, inLength, out, outLength, actual);
    }
    if (!IsPortOpen(device)) return Fail(plat::kErrorInvalidHandle);

    // This code is handled before the access test, so any handle may send it. It returns 1 whether
    // or not the record matches.
    if (code == plat::IOCTL_PROCESS_EXITING) {
        // At least 8 bytes are needed for the two words compared below; a shorter record is
        // ignored.
        if (in != nullptr && inLength >= 2 * sizeof(uint32_t)) {
            const auto* record = static_cast<const uint8_t*>(in);
            if (ReadU32(record) == kProcessExitRecordSize &&
                ReadU32(record + sizeof(uint32_t)) == kProcessExitFlagExiting) {
                PreClose(handle);
            }
        }
        return 1;
    }

    // For a handle without owner access, only kMonitorCodes get through. IOCTL_POWER_GET is not in
    // that list, so a monitor handle gets kErrorInvalidAccess for it.
    if (!IsOwnerAccess(handle->Access) && !Contains(kMonitorCodes, code)) {
        return Fail(plat::kErrorInvalidAccess);
    }
    // Codes outside the serial range reach PowerIoControl without going through NeedsMet.
    if (!IsSerialCode(code))
        return ForwardToPower(port, code, in, inLength, out, outLength, actual);
    if (!NeedsMet(code, in, inLength, out, outLength, actual)) {
        return Fail(plat::kErrorInvalidParameter);
    }
    return ServeSerialCode(handle, code, in, out, actual);
}
