// Register map and bit names of a 16550-compatible UART as this card carries it, as the driver
// sees it: within the driver no other place spells a UART register bit. The UART model keeps its
// own copy on the far side of the bus (sim/hw/uart_regs.h) under the same names; a test checks
// that every name the two share has the same value.
#pragma once

#include <cstdint>

namespace zel {

// Register indices; register k lies at the UART's base + k × stride.
constexpr uint32_t kRegData = 0;  // RBR (read) / THR (write); DLL while the latch is open
constexpr uint32_t kRegIer = 1;   // IER; DLM while the latch is open
constexpr uint32_t kRegIir = 2;   // IIR (read)
constexpr uint32_t kRegFcr = 2;   // FCR (write only)
constexpr uint32_t kRegLcr = 3;
constexpr uint32_t kRegMcr = 4;
constexpr uint32_t kRegLsr = 5;
constexpr uint32_t kRegMsr = 6;
constexpr uint32_t kRegScr = 7;
constexpr uint32_t kRegisterCount = 8;

// The card's additions in each UART window, at fixed byte offsets whatever the stride.
constexpr uint32_t kTxLevelOffset = 10;      // bytes waiting in the transmit FIFO
constexpr uint32_t kRxLevelOffset = 11;      // bytes waiting in the receive FIFO
constexpr uint32_t kFifoWindowOffset = 256;  // FIFO data window
constexpr uint32_t kFifoWindowLength = 64;
constexpr uint32_t kFifoDepth = 64;

// IER: interrupt enables.
constexpr uint8_t kIerReceivedData = 0x01;
constexpr uint8_t kIerTransmitEmpty = 0x02;
constexpr uint8_t kIerLineStatus = 0x04;
constexpr uint8_t kIerModemStatus = 0x08;
constexpr uint8_t kIerAll = kIerReceivedData | kIerTransmitEmpty | kIerLineStatus | kIerModemStatus;

// IIR: interrupt identification. Bits 0-3 carry the source; bit 0 set = nothing pending.
constexpr uint8_t kIirNonePending = 0x01;
constexpr uint8_t kIirIdMask = 0x0F;
constexpr uint8_t kIirModemStatus = 0x00;
constexpr uint8_t kIirTransmitEmpty = 0x02;
constexpr uint8_t kIirReceivedData = 0x04;
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirCharTimeout = 0x0C;
constexpr uint8_t kIirFifosOn = 0xC0;  // both bits read 1 while the FIFOs are on

// FCR: FIFO control (write only, so the register object keeps a shadow).
constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrRxReset = 0x02;
constexpr uint8_t kFcrTxReset = 0x04;
constexpr uint8_t kFcrDmaMode = 0x08;
constexpr uint8_t kFcrTriggerMask = 0xC0;
constexpr uint8_t kFcrTrigger1 = 0x00;
constexpr uint8_t kFcrTrigger4 = 0x40;
constexpr uint8_t kFcrTrigger8 = 0x80;
constexpr uint8_t kFcrTrigger14 = 0xC0;

// LCR: line control.
constexpr uint8_t kLcrWordLengthMask = 0x03;
constexpr uint8_t kLcrWordLength5 = 0x00;
constexpr uint8_t kLcrWordLength6 = 0x01;
constexpr uint8_t kLcrWordLength7 = 0x02;
constexpr uint8_t kLcrWordLength8 = 0x03;
constexpr uint8_t kLcrStopBits = 0x04;  // two stop bits; 1.5 with five data bits
constexpr uint8_t kLcrParityMask = 0x38;
constexpr uint8_t kLcrParityEnable = 0x08;
constexpr uint8_t kLcrEvenParity = 0x10;
constexpr uint8_t kLcrStickParity = 0x20;
// The five parity settings of bits 3-5.
constexpr uint8_t kLcrParityNone = 0x00;
constexpr uint8_t kLcrParityOdd = kLcrParityEnable;
constexpr uint8_t kLcrParityEven = kLcrParityEnable | kLcrEvenParity;
constexpr uint8_t kLcrParityMark = kLcrParityEnable | kLcrStickParity;
constexpr uint8_t kLcrParitySpace = kLcrParityEnable | kLcrEvenParity | kLcrStickParity;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrDlab = 0x80;

// MCR: modem control.
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the UART's interrupt output
constexpr uint8_t kMcrLoop = 0x10;

// LSR: line status. Bits 1-4 clear when LSR is read.
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrOverrun = 0x02;
constexpr uint8_t kLsrParityError = 0x04;
constexpr uint8_t kLsrFramingError = 0x08;
constexpr uint8_t kLsrBreak = 0x10;
constexpr uint8_t kLsrThrEmpty = 0x20;
constexpr uint8_t kLsrTxEmpty = 0x40;
constexpr uint8_t kLsrFifoError = 0x80;
// Errors that belong to the byte at the top of the receive FIFO: it arrived with a parity or
// framing error, or is the zero byte of a break. An overrun concerns a byte that was lost.
constexpr uint8_t kLsrCharErrors = kLsrParityError | kLsrFramingError | kLsrBreak;
constexpr uint8_t kLsrLineErrors = kLsrOverrun | kLsrCharErrors;

// MSR: modem status. Bits 0-3 are change flags, cleared when MSR is read.
constexpr uint8_t kMsrDeltaCts = 0x01;
constexpr uint8_t kMsrDeltaDsr = 0x02;
constexpr uint8_t kMsrTrailingRi = 0x04;
constexpr uint8_t kMsrDeltaDcd = 0x08;
constexpr uint8_t kMsrDeltaMask = 0x0F;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;

// The divisor latch halves.
constexpr uint8_t DivisorLow(uint16_t divisor) {
    return static_cast<uint8_t>(divisor & 0xFF);
}
constexpr uint8_t DivisorHigh(uint16_t divisor) {
    return static_cast<uint8_t>(divisor >> 8);
}
constexpr uint16_t DivisorFromLatch(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(low | (high << 8));
}

}  // namespace zel
