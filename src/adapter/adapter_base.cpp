/*
 * Reads the port count and the per-port property lists from the device key, and keeps the port
 * table with its bitmask. Ports are filed with AddPort and taken out with RemovePort or
 * RemovePortNumber. The interrupt thread reaches a port only through ServicePort, which looks it
 * up and services it under serviceLock. The table changes also happen under serviceLock, so a
 * removal waits for any ServiceInterrupt in progress.
 */
#include "adapter/adapter_base.h"

#include "hw/serial_port.h"
#include "platform/bus.h"
#include "support/lock_guard.h"

namespace zel {

AdapterBase::AdapterBase(const plat::WChar* activeKeyPath) {
    plat::CsInit(&serviceLock, "AdapterBase::serviceLock");
    busHandle = plat::BusOpen(activeKeyPath);
}

AdapterBase::~AdapterBase() {
    if (Owner() != nullptr) Owner()->Unlink(this);
    // The ports are not destroyed, but they must not keep reaching this adapter: a later port
    // teardown or divisor write would use freed memory.
    plat::CsEnter(&serviceLock);
    // Each pass unlinks entry 0, so the loop ends when the table is empty however many ports were
    // filed.
    while (portTable.Count() != 0) {
        auto* port = static_cast<SerialPort*>(portTable.At(0));
        portTable.Unlink(port);
        port->SetOwningAdapter(nullptr);
    }
    plat::AtomicStore(portMask, 0);
    plat::CsLeave(&serviceLock);
    if (busHandle != 0) plat::BusClose(busHandle);
    if (portProperties != nullptr) delete[] portProperties;
    plat::CsDelete(&serviceLock);
}

plat::Bool AdapterBase::Init(const plat::WChar* activeKeyPath) {
    plat::KeyHandle deviceKey = plat::OpenDeviceKey(activeKeyPath);
    if (deviceKey == 0) return 0;
    plat::Bool result = 0;
    RegistryValue* numPorts = nullptr;
    // Every failure after the key opens jumps to done, so the device key is closed on every path
    // and result stays 0.
    if (!properties.OpenKey(deviceKey, u"Properties") || !properties.ReadAll()) goto done;
    if (!properties.FindCopy(u"NumPorts", &numPorts)) goto done;
    {
        uint32_t count = 0;
        uint32_t size = sizeof(count);
        // GetData takes size as the buffer length, so a value larger than four bytes fails here
        // instead of overrunning count.
        const bool ok = numPorts->GetType() == plat::kRegDword && numPorts->GetData(&count, &size);
        delete numPorts;
        if (!ok) goto done;
        portCount = count;
    }
    // With zero ports no list array is made, and Init still succeeds.
    if (portCount != 0) {
        portProperties = new (std::nothrow) RegistryValueList[portCount];
        if (portProperties == nullptr) goto done;
    }
    result = 1;
    // Port numbers and key names start at 1, so PortProp1 fills slot 0. A port whose name cannot
    // be formatted or whose key does not open keeps an empty list, and Init still returns 1.
    for (uint32_t n = 1; n <= portCount; ++n) {
        plat::WChar name[16];
        if (plat::WStrFormatN(name, 16, u"PortProp%d", static_cast<int>(n)) < 0) continue;
        if (portProperties[n - 1].OpenKey(deviceKey, name)) portProperties[n - 1].ReadAll();
    }
done:
    plat::RegCloseKey(deviceKey);
    return result;
}

plat::Bool AdapterBase::AddPort(SerialPort* port, uint32_t portNumber) {
    if (port == nullptr || portNumber < 1 || portNumber > portCount) return 0;
    LockGuard hold(&serviceLock);
    const plat::Bool filed = portTable.Insert(port, portNumber);
    if (filed) {
        port->SetOwningAdapter(this);
        // Filed before the mask bit is set, so a lookup never finds a bit without its port.
        plat::AtomicOr(portMask, 1u << (portNumber - 1));
    }
    return filed;
}

SerialPort* AdapterBase::FindPort(uint32_t portNumber) {
    // The mask has 32 bits, so numbers above 32 cannot be filed. The bit test skips the table walk
    // for numbers that are not filed.
    if (portNumber < 1 || portNumber > 32) return nullptr;
    if ((plat::AtomicLoad(portMask) & (1u << (portNumber - 1))) == 0) return nullptr;
    return static_cast<SerialPort*>(portTable.Find(portNumber));
}

plat::Bool AdapterBase::RemovePortNumber(uint32_t portNumber) {
    LockGuard hold(&serviceLock);
    SerialPort* port = FindPort(portNumber);
    if (port == nullptr || !portTable.RemoveKey(portNumber)) return 0;
    port->SetOwningAdapter(nullptr);
    // The bit is cleared only after the entry is gone, so a lookup never finds a set bit whose
    // port is missing.
    plat::AtomicAnd(portMask, ~(1u << (portNumber - 1)));
    return 1;
}

plat::Bool AdapterBase::RemovePort(SerialPort* port) {
    if (port == nullptr) return 0;
    // A port filed in another adapter's table (or in none) is not ours to remove.
    if (port->Owner() != &portTable) return 0;
    return RemovePortNumber(port->Key());
}

void AdapterBase::ServicePort(uint32_t portNumber) {
    LockGuard hold(&serviceLock);
    SerialPort* port = FindPort(portNumber);
    if (port != nullptr) port->ServiceInterrupt();
}

const RegistryValueList* AdapterBase::PortProperties(uint32_t portNumber) const {
    if (portProperties == nullptr || portNumber < 1 || portNumber > portCount) return nullptr;
    return &portProperties[portNumber - 1];
}

}  // namespace zel
