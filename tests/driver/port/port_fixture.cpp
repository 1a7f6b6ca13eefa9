/*
 * Writes and removes the registry keys a port is initialised from, and brings a port up and down
 * around each PortTest. WriteKeys builds the device key with optional DWORD values, then an active
 * key whose Key string names it. SetUp initialises from that active key, so the keys must exist
 * first, and TearDown deinitialises before the keys are deleted.
 */
#include "tests/driver/port/port_fixture.h"

#include "sim/registry/registry.h"

namespace zel::test {

namespace {

constexpr const plat::WChar* kTestRoot = u"Drivers\\ZelStreamTest";

void SetDword(plat::KeyHandle key, const plat::WChar* name, uint32_t value) {
    // A failed ASSERT_EQ returns only from this helper, not from the calling test.
    ASSERT_EQ(plat::RegSetValue(key, name, 0, plat::kRegDword,
                                reinterpret_cast<const uint8_t*>(&value), sizeof(value)),
              plat::kSuccess);
}

}  // namespace

void PortKeysTest::WriteKeys(bool withIndex, bool withPriority, uint32_t index, uint32_t priority) {
    // Clears old keys first so a test can call WriteKeys again without values left from SetUp's
    // call surviving.
    DeleteKeys();
    plat::KeyHandle key = 0;
    ASSERT_EQ(plat::RegCreateKey(plat::kLocalMachineRoot, kDeviceKey, 0, nullptr, 0, 0, nullptr,
                                 &key, nullptr),
              plat::kSuccess);
    if (withIndex) SetDword(key, u"DeviceArrayIndex", index);
    if (withPriority) SetDword(key, u"Priority256", priority);
    plat::RegCloseKey(key);

    plat::KeyHandle active = 0;
    ASSERT_EQ(plat::RegCreateKey(plat::kLocalMachineRoot, kActiveKey, 0, nullptr, 0, 0, nullptr,
                                 &active, nullptr),
              plat::kSuccess);
    const std::u16string path(kDeviceKey);
    // The length is in bytes and counts the terminating null: the 27-character device path gives
    // (27 + 1) x 2 = 56.
    ASSERT_EQ(plat::RegSetValue(active, u"Key", 0, plat::kRegString,
                                reinterpret_cast<const uint8_t*>(path.c_str()),
                                static_cast<uint32_t>((path.size() + 1) * sizeof(char16_t))),
              plat::kSuccess);
    plat::RegCloseKey(active);
}

void PortKeysTest::DeleteKeys() {
    // Deletes the whole test root, so any other key a test added under it goes too.
    sim::reg::DeleteKeyTree(kTestRoot);
    sim::reg::DeleteKeyTree(kActiveKey);
}

void PortTest::SetUp() {
    PortKeysTest::SetUp();
    device = Init(kActiveKey, &adapter);
    ASSERT_NE(device, nullptr);
    // The FakePort is read from the adapter only after Init has returned.
    port = adapter.lastPort;
    ASSERT_NE(port, nullptr);
}

void PortTest::TearDown() {
    if (device != nullptr) {
        EXPECT_EQ(Deinit(device), 1);
    }
    // Cleared so a second TearDown or a later check cannot reach a deinitialised port.
    device = nullptr;
    port = nullptr;
    PortKeysTest::TearDown();
}

}  // namespace zel::test
