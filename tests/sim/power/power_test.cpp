// System suspend and resume orders and the power manager's requests, against the test driver.
#include "sim/power/power.h"

#include <atomic>
#include <thread>

#include "tests/sim/devmgr/fixture.h"

namespace {

using namespace devmgrtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PowerTest : public DriverTest {
  protected:
    // SystemResume is called even when the test already resumed: it returns 0 and does nothing
    // when not suspended. This keeps a failed test from leaving the system suspended for the next
    // one.
    void TearDown() override {
        sim::SystemResume();
        DriverTest::TearDown();
    }
};

TEST_F(PowerTest, SuspendGoesNewestFirstAndResumeOldestFirst) {
    std::u16string child = Key("port", "CHD");
    std::u16string adapter = Key("adapter", "PAR");
    // The adapter's ChildKey value points at the port key, so activating the adapter also brings
    // up the port, giving three active devices.
    sim::reg::SetString(adapter, u"ChildKey", child);
    ASSERT_NE(Activate(adapter), 0u);
    ASSERT_NE(Activate(Key("other")), 0u);

    EXPECT_EQ(sim::SystemSuspend(), 3u);
    EXPECT_TRUE(sim::SystemSuspended());
    EXPECT_EQ(sim::SystemSuspend(), 0u) << "already suspended";
    // Suspend runs newest first, so the child port goes down before its adapter; resume below runs
    // adapter, port, other.
    EXPECT_THAT(LogLines("PowerDown"),
                ElementsAre("PowerDown other", "PowerDown port", "PowerDown adapter"));
    EXPECT_EQ(LogCount("PowerUp"), 0);

    EXPECT_EQ(sim::SystemResume(), 3u);
    EXPECT_FALSE(sim::SystemSuspended());
    EXPECT_EQ(sim::SystemResume(), 0u) << "not suspended";
    EXPECT_THAT(LogLines("PowerUp"),
                ElementsAre("PowerUp adapter", "PowerUp port", "PowerUp other"));
}

TEST_F(PowerTest, SuspendDoesNotWaitForBlockedCalls) {
    ASSERT_NE(Activate(Key("dev")), 0u);
    plat::Handle h = sim::DeviceOpen(u"TST1:", kReadWrite, 0);
    // With blockCalls set, the test driver holds the read inside the driver. WaitFor spins until
    // the read has entered, so the suspend really happens during a pending call.
    TheProbe().blockCalls = true;
    std::thread reader([&] {
        uint8_t buffer[4];
        uint32_t done;
        sim::DeviceRead(h, buffer, 4, &done);
    });
    ASSERT_TRUE(WaitFor([] { return TheProbe().blockedCalls == 1; }));
    EXPECT_EQ(sim::SystemSuspend(), 1u);
    EXPECT_EQ(sim::SystemResume(), 1u);
    EXPECT_EQ(TheProbe().blockedCalls, 1) << "the read is still waiting";
    // Closing the handle is what lets the blocked read return; the thread can only be joined after
    // it.
    EXPECT_TRUE(sim::DeviceClose(h));
    reader.join();
}

TEST_F(PowerTest, PowerManagerUsesABusNamespaceHandleAndClosesIt) {
    ASSERT_NE(Activate(Key("dev")), 0u);
    // An application owns the port meanwhile; the power manager's handle is not an owner.
    plat::Handle app = sim::DeviceOpen(u"TST1:", kReadWrite, 0);
    ASSERT_NE(app, 0u);

    plat::PowerCapabilities caps{};
    ASSERT_TRUE(sim::PowerManagerCapabilities(u"TST1:", &caps));
    EXPECT_EQ(caps.DeviceDx, 0x19);
    const std::string access = std::to_string(sim::kPowerManagerAccess);
    EXPECT_GE(LogIndex("PowerCaps dev access " + access), 0);
    EXPECT_TRUE((sim::kPowerManagerAccess & plat::kAccessBusNamespace) != 0);

    uint32_t reached = 99;
    ASSERT_TRUE(sim::PowerManagerSetPower(u"TST1:", plat::D3, &reached));
    // D3 was asked for but the driver reports D4, and that reported state is what comes back.
    EXPECT_EQ(reached, plat::D4) << "the state the device reports comes back";
    EXPECT_GE(LogIndex("PowerSet dev 3 access " + access), 0);
    // Each request opened and closed its own handle; only the application's stays open.
    EXPECT_EQ(LogCount("Open dev"), 3);
    EXPECT_EQ(LogCount("Close dev"), 2);
    EXPECT_EQ(sim::FindDevice(u"TST1:")->openHandles, 1u);
    EXPECT_TRUE(sim::DeviceClose(app));
}

TEST_F(PowerTest, PowerManagerRequestsReportFailures) {
    ASSERT_NE(Activate(Key("dev")), 0u);
    uint32_t reached = 77;
    plat::SetLastErrorCode(0);
    // State 9 is refused. reached keeps its old value 77, and the request's handle is still
    // closed.
    EXPECT_FALSE(sim::PowerManagerSetPower(u"TST1:", 9, &reached));
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidParameter);
    EXPECT_EQ(reached, 77u);
    EXPECT_EQ(LogCount("Close dev"), 1) << "the handle is closed after a refusal too";

    plat::PowerCapabilities caps{};
    EXPECT_FALSE(sim::PowerManagerCapabilities(u"TST9:", &caps));
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorFileNotFound);
    EXPECT_FALSE(sim::PowerManagerCapabilities(u"TST1:", nullptr));
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidParameter);
}

}  // namespace
