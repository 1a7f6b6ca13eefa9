/*
 * Checks DeviceKey against the simulated registry. SetUp writes an active key whose "Key" string
 * names a device key, and fills that device key with PCI, memory window, interrupt and priority
 * values. The tests check three things: that DeviceKey follows that one step of indirection, that
 * it fills the three description records and that QueryValue keeps its size rules. They also check
 * that every failed open or null record yields 1 and writes nothing. TearDown compares live
 * simulator handles with the count taken at the end of SetUp, so each test also checks that the
 * key closed its handle.
 */
#include "support/device_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/kernel/sim_kernel.h"
#include "sim/registry/registry.h"

namespace zel {
namespace {

// The path handed to DeviceKey; its "Key" value holds kDevice, so every successful open goes
// through this indirection.
constexpr const char16_t* kActive = u"Drivers\\Active\\07";
constexpr const char16_t* kDevice = u"Drivers\\Tests\\Card";

// Clears injected failures and the whole simulated registry first, so no value or armed failure
// carries over from another test.
class DeviceKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::DisarmAllFailures();
        sim::reg::ClearAll();
        ASSERT_TRUE(sim::reg::SetString(kActive, u"Key", kDevice));
        ASSERT_TRUE(sim::reg::SetDword(kDevice, u"DeviceID", 0x154));
        ASSERT_TRUE(sim::reg::SetDword(kDevice, u"SubSystemID", 0x0A41));
        ASSERT_TRUE(sim::reg::SetDword(kDevice, u"InterfaceType", 5));
        ASSERT_TRUE(sim::reg::SetDword(kDevice, u"MemBase", 0xC0000000u));
        ASSERT_TRUE(sim::reg::SetDword(kDevice, u"MemLen", 1024));
        ASSERT_TRUE(sim::reg::SetDword(kDevice, u"Irq", 5));
        ASSERT_TRUE(sim::reg::SetDword(kDevice, u"SysIntr", 17));
        ASSERT_TRUE(sim::reg::SetString(kDevice, u"IsrDll", u"isr.dll"));
        ASSERT_TRUE(sim::reg::SetString(kDevice, u"IsrHandler", u"StatusHandler"));
        ASSERT_TRUE(sim::reg::SetDword(kDevice, u"Priority256", 100));
        // Taken after the registry is filled, so only handles opened by the DeviceKey under test
        // can make the TearDown count differ.
        handlesBefore = sim::LiveHandles().size();
    }
    // Each test's DeviceKey is a local that has already been destroyed here, so an equal count
    // means its destructor closed the handle.
    void TearDown() override {
        EXPECT_EQ(sim::LiveHandles().size(), handlesBefore) << "the device key was not closed";
    }
    size_t handlesBefore = 0;
};

TEST_F(DeviceKeyTest, OpensTheDeviceKeyNamedByTheActiveKeyAndReadsTheDescriptions) {
    DeviceKey key(kActive);
    // A nonzero handle is the sign of a successful open; the unopened cases expect 0.
    ASSERT_NE(key.Handle(), 0u);
    EXPECT_EQ(sim::reg::PathOfKey(key.Handle()), std::u16string(kDevice));

    // The size fields hold garbage: the holder sets them.
    plat::PciInfo pci;
    // The 0xA5 fill makes every byte nonzero, so a field the reader skipped shows as 0xA5A5A5A5
    // rather than passing as a zero.
    std::memset(&pci, 0xA5, sizeof(pci));
    // 0 means success here; the unopened and null-record tests expect 1.
    ASSERT_EQ(key.ReadPciInfo(&pci), 0u);
    EXPECT_EQ(pci.size, 52u);
    EXPECT_EQ(pci.deviceId, 0x154u);
    EXPECT_EQ(pci.subsystemId, 0x0A41u);
    // Each field read from the registry must also set its bit in validMask.
    EXPECT_NE(pci.validMask & plat::kPciValidDeviceId, 0u);
    EXPECT_NE(pci.validMask & plat::kPciValidSubsystemId, 0u);

    plat::WindowInfo window;
    std::memset(&window, 0xA5, sizeof(window));
    ASSERT_EQ(key.ReadWindowInfo(&window), 0u);
    EXPECT_EQ(window.size, 116u);
    EXPECT_EQ(window.interfaceType, 5u);
    // The registry holds one MemBase/MemLen pair, so exactly one window is expected.
    ASSERT_EQ(window.memWindowCount, 1u);
    EXPECT_EQ(window.memWindows[0].base, 0xC0000000u);
    EXPECT_EQ(window.memWindows[0].length, 1024u);

    plat::InterruptInfo interrupt;
    std::memset(&interrupt, 0xA5, sizeof(interrupt));
    ASSERT_EQ(key.ReadInterruptInfo(&interrupt), 0u);
    EXPECT_EQ(interrupt.size, 268u);
    EXPECT_EQ(interrupt.irq, 5u);
    EXPECT_EQ(interrupt.sysIntr, 17u);
    // Building a u16string from the arrays relies on the reader writing the terminator inside
    // them.
    EXPECT_EQ(std::u16string(interrupt.isrDll), u"isr.dll");
    EXPECT_EQ(std::u16string(interrupt.isrHandler), u"StatusHandler");
}

TEST_F(DeviceKeyTest, QueryValueReadsFixedSizeValues) {
    DeviceKey key(kActive);
    uint32_t priority = 0;
    // The buffer size must match the stored size: the 4-byte DWORD reads into 4 bytes, and the
    // 2-byte buffer below is refused rather than filled with a truncated value.
    EXPECT_TRUE(key.QueryValue(u"Priority256", &priority, sizeof(priority)));
    EXPECT_EQ(priority, 100u);
    uint16_t small = 0;
    EXPECT_FALSE(key.QueryValue(u"Priority256", &small, sizeof(small)));
    EXPECT_FALSE(key.QueryValue(u"Missing", &priority, sizeof(priority)));
    // A null buffer is not a read.
    EXPECT_FALSE(key.QueryValue(u"Priority256", nullptr, sizeof(priority)));
    // The type is not looked at: a string of the right size reads too.
    char16_t text[8] = {};
    // u"isr.dll" is seven characters plus the terminator, 8 char16_t or 16 bytes, which equals
    // sizeof(text), so the size rule accepts it.
    EXPECT_TRUE(key.QueryValue(u"IsrDll", text, sizeof(text)));
    EXPECT_EQ(std::u16string(text), u"isr.dll");
}

// name becomes the gtest case name through the lambda below; path is passed straight to DeviceKey.
struct UnopenedCase {
    const char* name;
    const char16_t* path;
};

// Inherits the fixture so the failed opens run against the same registry and also must leave no
// handle open.
class DeviceKeyUnopened : public DeviceKeyTest,
                          public ::testing::WithParamInterface<UnopenedCase> {};

TEST_P(DeviceKeyUnopened, ReadsReportOneAndTouchNothing) {
    DeviceKey key(GetParam().path);
    EXPECT_EQ(key.Handle(), 0u);
    plat::PciInfo pci;
    std::memset(&pci, 0xA5, sizeof(pci));
    EXPECT_EQ(key.ReadPciInfo(&pci), 1u);
    // size still holds the fill pattern, so the failed read wrote nothing at all, not even the
    // size field a successful read sets.
    EXPECT_EQ(pci.size, 0xA5A5A5A5u);
    plat::WindowInfo window{};
    EXPECT_EQ(key.ReadWindowInfo(&window), 1u);
    plat::InterruptInfo interrupt{};
    EXPECT_EQ(key.ReadInterruptInfo(&interrupt), 1u);
    uint32_t number = 0;
    EXPECT_FALSE(key.QueryValue(u"Priority256", &number, sizeof(number)));
}

// The three failing paths are a null path, an active key that is absent, and a path that has no
// Key value to follow.
INSTANTIATE_TEST_SUITE_P(Paths, DeviceKeyUnopened,
                         ::testing::Values(UnopenedCase{"NullPath", nullptr},
                                           UnopenedCase{"MissingActiveKey", u"Drivers\\Active\\99"},
                                           UnopenedCase{"ActiveKeyWithoutKey", u"Drivers\\Tests"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A null record yields 1 even on an opened key, the same code as on an unopened one.
TEST_F(DeviceKeyTest, NullRecordsReportOne) {
    DeviceKey key(kActive);
    EXPECT_EQ(key.ReadPciInfo(nullptr), 1u);
    EXPECT_EQ(key.ReadWindowInfo(nullptr), 1u);
    EXPECT_EQ(key.ReadInterruptInfo(nullptr), 1u);
}

}  // namespace
}  // namespace zel
