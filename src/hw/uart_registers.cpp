/*
 * Gives byte access to the registers of a 16550-compatible UART, one register at base + index ×
 * stride, with each address worked out once in the constructor. UartRegisters reaches them through
 * I/O-port calls, MappedUartRegisters through memory-mapped register calls at the same addresses,
 * and FifoUartRegisters adds a FIFO window address to the mapped form. FCR cannot be read back, so
 * its last written value is kept in a shadow. SaveState must come before RestoreState, which
 * replays that shadow, the saved IER, LCR and MCR, and the last divisor.
 */
#include "hw/uart_registers.h"

#include "hw/uart16550.h"
#include "platform/bus.h"

namespace zel {

// ---------------------------------------------------------------------------------------------
// UartRegisters: I/O-port access

UartRegisters::UartRegisters(plat::VirtAddr base, uint32_t registerStride)
    : baseAddress(base),
      stride(registerStride),
      dataAddress(base + kRegData * registerStride),
      ierAddress(base + kRegIer * registerStride),
      iirAddress(base + kRegIir * registerStride),
      lcrAddress(base + kRegLcr * registerStride),
      mcrAddress(base + kRegMcr * registerStride),
      lsrAddress(base + kRegLsr * registerStride),
      msrAddress(base + kRegMsr * registerStride),
      scrAddress(base + kRegScr * registerStride) {}

UartRegisters::~UartRegisters() = default;

// A base of 0 means no UART window was given.
plat::Bool UartRegisters::IsPresent() const {
    return baseAddress != 0;
}

void UartRegisters::WriteData(uint8_t value) {
    plat::WritePortByte(dataAddress, value);
}
uint8_t UartRegisters::ReadData() {
    return plat::ReadPortByte(dataAddress);
}
void UartRegisters::WriteIER(uint8_t value) {
    plat::WritePortByte(ierAddress, value);
}
uint8_t UartRegisters::ReadIER() {
    return plat::ReadPortByte(ierAddress);
}
// FCR shares register index 2 with IIR, so the write goes to the IIR address. The value is also
// kept in fcrShadow, because reading that address returns IIR, not FCR.
void UartRegisters::WriteFCR(uint8_t value) {
    plat::WritePortByte(iirAddress, value);
    fcrShadow = value;
}
uint8_t UartRegisters::ReadFCRCache() const {
    return fcrShadow;
}
uint8_t UartRegisters::ReadIIR() {
    return plat::ReadPortByte(iirAddress);
}
void UartRegisters::WriteLCR(uint8_t value) {
    plat::WritePortByte(lcrAddress, value);
}
uint8_t UartRegisters::ReadLCR() {
    return plat::ReadPortByte(lcrAddress);
}
void UartRegisters::WriteMCR(uint8_t value) {
    plat::WritePortByte(mcrAddress, value);
}
uint8_t UartRegisters::ReadMCR() {
    return plat::ReadPortByte(mcrAddress);
}
void UartRegisters::WriteLSR(uint8_t value) {
    plat::WritePortByte(lsrAddress, value);
}
uint8_t UartRegisters::ReadLSR() {
    return plat::ReadPortByte(lsrAddress);
}
void UartRegisters::WriteMSR(uint8_t value) {
    plat::WritePortByte(msrAddress, value);
}
uint8_t UartRegisters::ReadMSR() {
    return plat::ReadPortByte(msrAddress);
}
void UartRegisters::WriteSCR(uint8_t value) {
    plat::WritePortByte(scrAddress, value);
}
uint8_t UartRegisters::ReadSCR() {
    return plat::ReadPortByte(scrAddress);
}

// Opening the latch with DLAB makes the data and IER addresses reach DLL and DLM. For example,
// divisor 12 writes 0x0C to DLL and 0x00 to DLM. LCR is written back exactly as read, so break and
// parity settings survive. Always returns 1.
plat::Bool UartRegisters::WriteDivisor(uint16_t divisor) {
    const uint8_t lcr = ReadLCR();
    WriteLCR(lcr | kLcrDlab);
    WriteData(DivisorLow(divisor));
    WriteIER(DivisorHigh(divisor));
    // The value as read: the latch stays open only if it already was.
    WriteLCR(lcr);
    // RestoreState writes this value again after a power cycle.
    divisorShadow = divisor;
    return 1;
}

// Records only IER, LCR and MCR. FCR and the divisor already live in their shadows.
void UartRegisters::SaveState() {
    stateSaved = 1;
    savedIer = ReadIER();
    savedLcr = ReadLCR();
    savedMcr = ReadMCR();
}

void UartRegisters::RestoreState() {
    // Without an earlier SaveState there is nothing to restore. Clearing the flag at the end means
    // a second restore does nothing until the next save.
    if (!stateSaved) return;
    // The FCR shadow goes back first.
    WriteFCR(fcrShadow);
    WriteIER(savedIer);
    WriteLCR(savedLcr);
    WriteMCR(savedMcr);
    // A divisor of 0 was never written: the chip keeps its own until the first baud setting.
    if (divisorShadow != 0) WriteDivisor(divisorShadow);
    stateSaved = 0;
}

// ---------------------------------------------------------------------------------------------
// MappedUartRegisters: memory-mapped access

MappedUartRegisters::MappedUartRegisters(plat::VirtAddr base, uint32_t registerStride)
    : UartRegisters(base, registerStride) {}

MappedUartRegisters::~MappedUartRegisters() = default;

void MappedUartRegisters::WriteData(uint8_t value) {
    plat::WriteRegisterByte(dataAddress, value);
}
uint8_t MappedUartRegisters::ReadData() {
    return plat::ReadRegisterByte(dataAddress);
}
void MappedUartRegisters::WriteIER(uint8_t value) {
    plat::WriteRegisterByte(ierAddress, value);
}
uint8_t MappedUartRegisters::ReadIER() {
    return plat::ReadRegisterByte(ierAddress);
}
// Like the I/O-port form, this writes through the shared IIR address. The base class's
// ReadFCRCache reads the same fcrShadow this method updates.
void MappedUartRegisters::WriteFCR(uint8_t value) {
    plat::WriteRegisterByte(iirAddress, value);
    fcrShadow = value;
}
uint8_t MappedUartRegisters::ReadIIR() {
    return plat::ReadRegisterByte(iirAddress);
}
void MappedUartRegisters::WriteLCR(uint8_t value) {
    plat::WriteRegisterByte(lcrAddress, value);
}
uint8_t MappedUartRegisters::ReadLCR() {
    return plat::ReadRegisterByte(lcrAddress);
}
void MappedUartRegisters::WriteMCR(uint8_t value) {
    plat::WriteRegisterByte(mcrAddress, value);
}
uint8_t MappedUartRegisters::ReadMCR() {
    return plat::ReadRegisterByte(mcrAddress);
}
void MappedUartRegisters::WriteLSR(uint8_t value) {
    plat::WriteRegisterByte(lsrAddress, value);
}
uint8_t MappedUartRegisters::ReadLSR() {
    return plat::ReadRegisterByte(lsrAddress);
}
void MappedUartRegisters::WriteMSR(uint8_t value) {
    plat::WriteRegisterByte(msrAddress, value);
}
uint8_t MappedUartRegisters::ReadMSR() {
    return plat::ReadRegisterByte(msrAddress);
}
void MappedUartRegisters::WriteSCR(uint8_t value) {
    plat::WriteRegisterByte(scrAddress, value);
}
uint8_t MappedUartRegisters::ReadSCR() {
    return plat::ReadRegisterByte(scrAddress);
}

// ---------------------------------------------------------------------------------------------
// FifoUartRegisters

FifoUartRegisters::FifoUartRegisters(plat::VirtAddr base, plat::VirtAddr fifoWindowAddress,
                                     uint32_t registerStride)
    : MappedUartRegisters(base, registerStride),
      fifoWindow(fifoWindowAddress),
      registerBase(base) {}

// The FIFO window and register base are plain addresses, so nothing is released here.
FifoUartRegisters::~FifoUartRegisters() = default;

}  // namespace zel
