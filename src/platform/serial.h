// Serial records, control codes and bit values shared by the driver and its applications.
// Every record is little-endian with the exact layout given; they cross IOControl unchanged.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace plat {

// ---------------------------------------------------------------------------------------------
// Settings record (28 bytes).
struct Dcb {
    uint32_t DCBlength;  // 28
    uint32_t BaudRate;
    uint32_t flags;  // bit table below
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;
    uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
};
// The asserts pin the layout: wReserved ends at 14, so XonLim sits there; three uint16_t fields
// bring ByteSize to 18; three uint8_t fields bring XonChar to 21; five chars bring wReserved1 to
// 26, and 26 + 2 makes 28.
static_assert(sizeof(Dcb) == 28);
static_assert(offsetof(Dcb, XonLim) == 14 && offsetof(Dcb, ByteSize) == 18);
static_assert(offsetof(Dcb, XonChar) == 21 && offsetof(Dcb, wReserved1) == 26);

// Dcb::flags
constexpr uint32_t kDcbBinary = 1u << 0;
constexpr uint32_t kDcbParity = 1u << 1;
constexpr uint32_t kDcbOutxCtsFlow = 1u << 2;
constexpr uint32_t kDcbOutxDsrFlow = 1u << 3;
// DTR control is a two-bit field in bits 4 and 5, so the mask is 0x30.
constexpr uint32_t kDcbDtrControlShift = 4;
constexpr uint32_t kDcbDtrControlMask = 3u << kDcbDtrControlShift;
constexpr uint32_t kDcbDsrSensitivity = 1u << 6;
constexpr uint32_t kDcbTxContinueOnXoff = 1u << 7;
constexpr uint32_t kDcbOutX = 1u << 8;
constexpr uint32_t kDcbInX = 1u << 9;
constexpr uint32_t kDcbErrorChar = 1u << 10;
constexpr uint32_t kDcbNull = 1u << 11;
// RTS control is a two-bit field in bits 12 and 13, so the mask is 0x3000.
constexpr uint32_t kDcbRtsControlShift = 12;
constexpr uint32_t kDcbRtsControlMask = 3u << kDcbRtsControlShift;
constexpr uint32_t kDcbAbortOnError = 1u << 14;

constexpr uint32_t kDtrControlDisable = 0;
constexpr uint32_t kDtrControlEnable = 1;
constexpr uint32_t kDtrControlHandshake = 2;
constexpr uint32_t kRtsControlDisable = 0;
constexpr uint32_t kRtsControlEnable = 1;
constexpr uint32_t kRtsControlHandshake = 2;
// Toggle is the only mode that sets both bits of the RTS field.
constexpr uint32_t kRtsControlToggle = 3;

// Isolates the field, then shifts it down: flags 0x25 gives (0x25 & 0x30) >> 4 = 2, which is
// kDtrControlHandshake.
inline uint32_t DtrControl(uint32_t flags) {
    return (flags & kDcbDtrControlMask) >> kDcbDtrControlShift;
}
inline uint32_t RtsControl(uint32_t flags) {
    return (flags & kDcbRtsControlMask) >> kDcbRtsControlShift;
}
// Clears the field, then ORs in the shifted mode. mode must fit in two bits (0 to 3): 4 << 4 would
// land on bit 6, kDcbDsrSensitivity.
inline uint32_t WithDtrControl(uint32_t flags, uint32_t mode) {
    return (flags & ~kDcbDtrControlMask) | (mode << kDcbDtrControlShift);
}
// Same scheme as WithDtrControl: flags 0x3001 with mode 1 gives 0x1001. A mode above 3 would reach
// bit 14, kDcbAbortOnError.
inline uint32_t WithRtsControl(uint32_t flags, uint32_t mode) {
    return (flags & ~kDcbRtsControlMask) | (mode << kDcbRtsControlShift);
}

// Dcb::Parity and Dcb::StopBits codes.
constexpr uint8_t kNoParity = 0, kOddParity = 1, kEvenParity = 2, kMarkParity = 3, kSpaceParity = 4;
// These are codes, not counts: kOne5StopBits is 1 and kTwoStopBits is 2.
constexpr uint8_t kOneStopBit = 0, kOne5StopBits = 1, kTwoStopBits = 2;

// ---------------------------------------------------------------------------------------------
// Time-outs record (20 bytes), milliseconds.
struct CommTimeouts {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(CommTimeouts) == 20);
// Every bit set: the largest value a uint32_t field can hold.
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------------------------
// Status record (16 bytes) of IOCTL_SERIAL_GET_COMMSTATUS.
struct ComStatRecord {
    uint32_t flags;  // bit table below
    uint32_t cbInQue;
    uint32_t cbOutQue;
};
// Four bytes of Errors plus the three-word ComStatRecord make the 16 bytes asserted below,
// matching the output size the control code requires for IOCTL_SERIAL_GET_COMMSTATUS.
struct SerialDevStatus {
    uint32_t Errors;  // CE_* bits
    ComStatRecord ComStat;
};
static_assert(sizeof(SerialDevStatus) == 16);
// Single bits ORed into ComStatRecord::flags. CommStatus in the control code sets the CTS and DSR
// holds and the two XOFF bits.
constexpr uint32_t kComStatCtsHold = 1u << 0;
constexpr uint32_t kComStatDsrHold = 1u << 1;
constexpr uint32_t kComStatRlsdHold = 1u << 2;
constexpr uint32_t kComStatXoffHold = 1u << 3;
constexpr uint32_t kComStatXoffSent = 1u << 4;
constexpr uint32_t kComStatEof = 1u << 5;
constexpr uint32_t kComStatTxim = 1u << 6;

// ---------------------------------------------------------------------------------------------
// Properties record (64 bytes).
struct CommProp {
    // wSettableData lands at 40 because two uint16_t and nine uint32_t fields come before it; two
    // more uint16_t and four uint32_t fields bring wcProvChar to 60, and its 4 bytes close the
    // record at 64.
    uint16_t wPacketLength;
    uint16_t wPacketVersion;
    uint32_t dwServiceMask;
    uint32_t dwReserved1;
    uint32_t dwMaxTxQueue;
    uint32_t dwMaxRxQueue;
    uint32_t dwMaxBaud;
    uint32_t dwProvSubType;
    uint32_t dwProvCapabilities;
    uint32_t dwSettableParams;
    uint32_t dwSettableBaud;
    uint16_t wSettableData;
    uint16_t wSettableStopParity;
    uint32_t dwCurrentTxQueue;
    uint32_t dwCurrentRxQueue;
    uint32_t dwProvSpec1;
    uint32_t dwProvSpec2;
    uint16_t wcProvChar[2];
};
static_assert(sizeof(CommProp) == 64);
static_assert(offsetof(CommProp, wSettableData) == 40 && offsetof(CommProp, wcProvChar) == 60);

// ---------------------------------------------------------------------------------------------
// Power capabilities record (48 bytes).
struct PowerCapabilities {
    // Three Dx bytes and one reserved byte fill the first word; the two five-word arrays and Flags
    // make 4 + 20 + 20 + 4 = 48.
    uint8_t DeviceDx;
    uint8_t WakeFromDx;
    uint8_t InrushDx;
    uint8_t reserved;
    uint32_t Power[5];
    uint32_t Latency[5];
    uint32_t Flags;
};
static_assert(sizeof(PowerCapabilities) == 48);

// ---------------------------------------------------------------------------------------------
// Serial control codes.
constexpr uint32_t IOCTL_SERIAL_SET_BREAK_ON = 0x1B0004;
// The codes step by 4 from SET_BREAK_ON to DISABLE_IR. IsSerialCode in the control code treats
// that range, at multiples of 4, as the serial codes; any other code goes to the power handler.
constexpr uint32_t IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0008;
constexpr uint32_t IOCTL_SERIAL_SET_DTR = 0x1B000C;
constexpr uint32_t IOCTL_SERIAL_CLR_DTR = 0x1B0010;
constexpr uint32_t IOCTL_SERIAL_SET_RTS = 0x1B0014;
constexpr uint32_t IOCTL_SERIAL_CLR_RTS = 0x1B0018;
constexpr uint32_t IOCTL_SERIAL_SET_XOFF = 0x1B001C;
constexpr uint32_t IOCTL_SERIAL_SET_XON = 0x1B0020;
constexpr uint32_t IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0024;
constexpr uint32_t IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0028;
constexpr uint32_t IOCTL_SERIAL_WAIT_ON_MASK = 0x1B002C;
constexpr uint32_t IOCTL_SERIAL_GET_COMMSTATUS = 0x1B0030;
constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0034;
constexpr uint32_t IOCTL_SERIAL_GET_PROPERTIES = 0x1B0038;
constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x1B003C;
constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0040;
constexpr uint32_t IOCTL_SERIAL_PURGE = 0x1B0044;
constexpr uint32_t IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0048;
constexpr uint32_t IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B004C;
constexpr uint32_t IOCTL_SERIAL_GET_DCB = 0x1B0050;
constexpr uint32_t IOCTL_SERIAL_SET_DCB = 0x1B0054;
constexpr uint32_t IOCTL_SERIAL_ENABLE_IR = 0x1B0058;
constexpr uint32_t IOCTL_SERIAL_DISABLE_IR = 0x1B005C;
// Sent when the calling process is exiting.
constexpr uint32_t IOCTL_PROCESS_EXITING = 0x010303FF;

// Power-management control codes.
constexpr uint32_t IOCTL_POWER_CAPABILITIES = 0x00321000;
constexpr uint32_t IOCTL_POWER_GET = 0x00321004;
constexpr uint32_t IOCTL_POWER_SET = 0x00321008;
constexpr uint32_t IOCTL_POWER_QUERY = 0x0032100C;
constexpr uint32_t IOCTL_REGISTER_POWER_RELATIONSHIP = 0x00321018;

// Comm events.
constexpr uint32_t EV_RXCHAR = 0x0001;
// Each event is a single bit, so masks are ORed together. EvaluateEvents reports an event to every
// open handle whose EventMask shares a bit with it, and HandleInterrupt raises EV_RXCHAR when
// received bytes count as arrived.
constexpr uint32_t EV_RXFLAG = 0x0002;
constexpr uint32_t EV_TXEMPTY = 0x0004;
constexpr uint32_t EV_CTS = 0x0008;
constexpr uint32_t EV_DSR = 0x0010;
constexpr uint32_t EV_RLSD = 0x0020;
constexpr uint32_t EV_BREAK = 0x0040;
constexpr uint32_t EV_ERR = 0x0080;
constexpr uint32_t EV_RING = 0x0100;
constexpr uint32_t EV_POWER = 0x2000;

// Modem status.
constexpr uint32_t MS_CTS_ON = 0x0010;
constexpr uint32_t MS_DSR_ON = 0x0020;
constexpr uint32_t MS_RING_ON = 0x0040;
constexpr uint32_t MS_RLSD_ON = 0x0080;

// Purge flags.
constexpr uint32_t PURGE_TXABORT = 0x0001;
// Flags combine: 0x000A asks Purge in the control code both to empty the receive ring and to abort
// a pending Read.
constexpr uint32_t PURGE_RXABORT = 0x0002;
constexpr uint32_t PURGE_TXCLEAR = 0x0004;
constexpr uint32_t PURGE_RXCLEAR = 0x0008;

// Line errors.
constexpr uint32_t CE_RXOVER = 0x0001;  // received bytes dropped because the ring was full
// Bits accumulate in SerialDevStatus::Errors, which CommStatus fills from GetLineErrors.
constexpr uint32_t CE_OVERRUN = 0x0002;
constexpr uint32_t CE_RXPARITY = 0x0004;
constexpr uint32_t CE_FRAME = 0x0008;
constexpr uint32_t CE_BREAK = 0x0010;

// Access codes given to Open.
constexpr uint32_t kAccessRead = 0x80000000u;
// Bits ORed into the access word: read together with write is 0xC0000000.
constexpr uint32_t kAccessWrite = 0x40000000u;
constexpr uint32_t kAccessBusNamespace = 0x100u;

}  // namespace plat
