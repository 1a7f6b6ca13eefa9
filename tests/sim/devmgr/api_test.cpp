// The application calls against the test driver: each comm helper sends the control code and
// record sizes it stands for, and unpacks what comes back.
#include "sim/api/api.h"

#include <functional>

#include "tests/sim/devmgr/fixture.h"

namespace {

using namespace devmgrtest;
using ::testing::HasSubstr;

// Each test activates the device under Key("dev") and opens TST1: for reading and writing.
// TearDown expects that handle to close cleanly.
class ApiTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_NE(Activate(Key("dev")), 0u);
        h = api::Open(u"TST1:", kReadWrite, 0);
        ASSERT_NE(h, 0u);
    }
    void TearDown() override {
        EXPECT_TRUE(api::Close(h));
        DriverTest::TearDown();
    }
    api::Handle h = 0;
};

TEST_F(ApiTest, HelpersSendTheirCodesAndRecordSizes) {
    plat::Dcb dcb{};
    plat::CommTimeouts timeouts{};
    plat::CommProp props{};
    uint32_t word = 0;
    struct Case {
        const char* what;
        std::function<api::Bool(api::Handle)> call;
        uint32_t code;
        uint32_t in, out;
        int64_t first;  // first input word, -1 when none is passed
    };
    // Each case names a helper, the control code it must send, and the input and output record
    // sizes in bytes. It also gives the first input word when one is checked.
    const Case cases[] = {
        {"GetCommState", [&](auto x) { return api::GetCommState(x, &dcb); },
         plat::IOCTL_SERIAL_GET_DCB, 0, 28, -1},
        {"SetCommState",
         [&](auto x) {
             // Cleared with only DCBlength set, so the first input word is 28, the record size.
             dcb = {};
             dcb.DCBlength = 28;
             return api::SetCommState(x, &dcb);
         },
         plat::IOCTL_SERIAL_SET_DCB, 28, 0, 28},
        {"GetCommTimeouts", [&](auto x) { return api::GetCommTimeouts(x, &timeouts); },
         plat::IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, -1},
        {"SetCommTimeouts",
         [&](auto x) {
             // The first field, 250, is the first input word the probe reports. The record is five
             // words, 20 bytes.
             timeouts = {250, 1, 2, 3, 4};
             return api::SetCommTimeouts(x, &timeouts);
         },
         plat::IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, 250},
        {"SetupComm", [&](auto x) { return api::SetupComm(x, 4096, 512); },
         plat::IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, 4096},
        {"GetCommProperties", [&](auto x) { return api::GetCommProperties(x, &props); },
         plat::IOCTL_SERIAL_GET_PROPERTIES, 0, 64, -1},
        {"SetCommMask", [&](auto x) { return api::SetCommMask(x, plat::EV_RXCHAR | plat::EV_CTS); },
         plat::IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, plat::EV_RXCHAR | plat::EV_CTS},
        {"GetCommMask", [&](auto x) { return api::GetCommMask(x, &word); },
         plat::IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, -1},
        {"WaitCommEvent", [&](auto x) { return api::WaitCommEvent(x, &word); },
         plat::IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, -1},
        {"PurgeComm", [&](auto x) { return api::PurgeComm(x, plat::PURGE_RXCLEAR); },
         plat::IOCTL_SERIAL_PURGE, 4, 0, plat::PURGE_RXCLEAR},
        {"GetCommModemStatus", [&](auto x) { return api::GetCommModemStatus(x, &word); },
         plat::IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, -1},
        {"SETXOFF", [](auto x) { return api::EscapeCommFunction(x, api::kSetXoff); },
         plat::IOCTL_SERIAL_SET_XOFF, 0, 0, -1},
        {"SETXON", [](auto x) { return api::EscapeCommFunction(x, api::kSetXon); },
         plat::IOCTL_SERIAL_SET_XON, 0, 0, -1},
        {"SETRTS", [](auto x) { return api::EscapeCommFunction(x, api::kSetRts); },
         plat::IOCTL_SERIAL_SET_RTS, 0, 0, -1},
        {"CLRRTS", [](auto x) { return api::EscapeCommFunction(x, api::kClrRts); },
         plat::IOCTL_SERIAL_CLR_RTS, 0, 0, -1},
        {"SETDTR", [](auto x) { return api::EscapeCommFunction(x, api::kSetDtr); },
         plat::IOCTL_SERIAL_SET_DTR, 0, 0, -1},
        {"CLRDTR", [](auto x) { return api::EscapeCommFunction(x, api::kClrDtr); },
         plat::IOCTL_SERIAL_CLR_DTR, 0, 0, -1},
        {"SETBREAK", [](auto x) { return api::EscapeCommFunction(x, api::kSetBreak); },
         plat::IOCTL_SERIAL_SET_BREAK_ON, 0, 0, -1},
        {"CLRBREAK", [](auto x) { return api::EscapeCommFunction(x, api::kClrBreak); },
         plat::IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, -1},
        {"SETIR", [](auto x) { return api::EscapeCommFunction(x, api::kSetIr); },
         plat::IOCTL_SERIAL_ENABLE_IR, 0, 0, -1},
        {"CLRIR", [](auto x) { return api::EscapeCommFunction(x, api::kClrIr); },
         plat::IOCTL_SERIAL_DISABLE_IR, 0, 0, -1},
        {"SetCommBreak", [](auto x) { return api::SetCommBreak(x); },
         plat::IOCTL_SERIAL_SET_BREAK_ON, 0, 0, -1},
        {"ClearCommBreak", [](auto x) { return api::ClearCommBreak(x); },
         plat::IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, -1},
        {"TransmitCommChar", [](auto x) { return api::TransmitCommChar(x, 0xA5); },
         plat::IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, 0xA5},
        {"ClearCommError", [](auto x) { return api::ClearCommError(x, nullptr, nullptr); },
         plat::IOCTL_SERIAL_GET_COMMSTATUS, 0, 16, -1},
    };
    // Each case resets the probe, makes one call, and expects exactly one probe line. SetupComm,
    // for example, must log in 8 and first 4096, the first of its two words.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TheProbe().Reset();
        EXPECT_TRUE(c.call(h));
        // ClearCommError still sends its 16-byte request with both out pointers null. SetCommBreak
        // and ClearCommBreak send the same codes as the SETBREAK and CLRBREAK escapes.
        std::string expected = "Serial dev code " + std::to_string(c.code) + " in " +
                               std::to_string(c.in) + " out " + std::to_string(c.out);
        if (c.first >= 0) expected += " first " + std::to_string(c.first);
        EXPECT_THAT(TheProbe().Log(), ::testing::ElementsAre(expected));
    }
}

TEST_F(ApiTest, RecordsComeBackUnpacked) {
    uint32_t word = 0;
    ASSERT_TRUE(api::GetCommModemStatus(h, &word));
    EXPECT_EQ(word, 0x04030201u);

    uint32_t errors = 0;
    plat::ComStatRecord status{};
    // The 16-byte output splits into the error word followed by the three ComStatRecord fields, in
    // order.
    ASSERT_TRUE(api::ClearCommError(h, &errors, &status));
    EXPECT_EQ(errors, 0x04030201u);
    EXPECT_EQ(status.flags, 0x08070605u);
    EXPECT_EQ(status.cbInQue, 0x0C0B0A09u);
    EXPECT_EQ(status.cbOutQue, 0x100F0E0Du);
}

TEST_F(ApiTest, BadArgumentsFailBeforeTheDriver) {
    struct Case {
        const char* what;
        std::function<api::Bool()> call;
    };
    // Escape codes 0 and 7 are not among the named escapes. The null cases give the helper no
    // record to read from or write to.
    const Case cases[] = {
        {"unknown escape", [&] { return api::EscapeCommFunction(h, 7); }},
        {"escape 0", [&] { return api::EscapeCommFunction(h, 0); }},
        {"null settings", [&] { return api::SetCommState(h, nullptr); }},
        {"null settings out", [&] { return api::GetCommState(h, nullptr); }},
        {"null time-outs", [&] { return api::SetCommTimeouts(h, nullptr); }},
        {"null event word", [&] { return api::WaitCommEvent(h, nullptr); }},
        {"null modem word", [&] { return api::GetCommModemStatus(h, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TheProbe().Reset();
        // The last error is zeroed first, so only the failing call can set kErrorInvalidParameter.
        plat::SetLastErrorCode(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidParameter);
        // An empty probe log shows the call was rejected before any request reached the driver.
        EXPECT_THAT(TheProbe().Log(), ::testing::IsEmpty());
    }
}

TEST_F(ApiTest, ClosedHandlesFailWithInvalidHandle) {
    // Opened with access 0 and closed at once, so every later call uses a closed handle.
    api::Handle other = api::Open(u"TST1:", 0, 0);
    ASSERT_TRUE(api::Close(other));
    uint32_t word;
    plat::SetLastErrorCode(0);
    EXPECT_FALSE(api::GetCommMask(other, &word));
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidHandle);
    EXPECT_FALSE(api::ClearCommError(other, &word, nullptr));
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorInvalidHandle);
    // A second close of the same handle fails too.
    EXPECT_FALSE(api::Close(other));
    // An unknown device name fails with kErrorFileNotFound.
    EXPECT_EQ(api::Open(u"NUL1:", 0, 0), 0u);
    EXPECT_EQ(plat::LastErrorCode(), plat::kErrorFileNotFound);
}

// The settings recipes change only what they name.
TEST(SettingsRecipeTest, EightNOneSetsFrameAndFlowAndKeepsTheRest) {
    plat::Dcb before{};
    before.BaudRate = 19200;
    before.ByteSize = 7;
    before.Parity = plat::kEvenParity;
    before.StopBits = plat::kTwoStopBits;
    // Starts with flow, null, error-char and DSR options that Use8N1 must clear, mixed with
    // options it must keep.
    before.flags = plat::kDcbBinary | plat::kDcbOutxDsrFlow | plat::kDcbOutX | plat::kDcbInX |
                   plat::kDcbNull | plat::kDcbErrorChar | plat::kDcbDsrSensitivity |
                   plat::kDcbTxContinueOnXoff | plat::kDcbAbortOnError;
    // DTR and RTS control are fields inside flags, set through these helpers and read back with
    // DtrControl and RtsControl.
    before.flags = plat::WithDtrControl(before.flags, plat::kDtrControlHandshake);
    before.flags = plat::WithRtsControl(before.flags, plat::kRtsControlToggle);
    before.XonLim = 100;
    for (bool rtsCts : {false, true}) {
        SCOPED_TRACE(rtsCts ? "with RTS/CTS" : "without");
        plat::Dcb dcb = before;
        api::Use8N1(&dcb, rtsCts);
        EXPECT_EQ(dcb.ByteSize, 8);
        EXPECT_EQ(dcb.Parity, plat::kNoParity);
        EXPECT_EQ(dcb.StopBits, plat::kOneStopBit);
        // The control fields are masked out because they are checked below. Only Binary,
        // TxContinueOnXoff, AbortOnError and, with RTS/CTS, OutxCtsFlow may remain.
        EXPECT_EQ(dcb.flags & ~(plat::kDcbDtrControlMask | plat::kDcbRtsControlMask),
                  plat::kDcbBinary | plat::kDcbTxContinueOnXoff | plat::kDcbAbortOnError |
                      (rtsCts ? plat::kDcbOutxCtsFlow : 0));
        EXPECT_EQ(plat::DtrControl(dcb.flags), plat::kDtrControlEnable);
        EXPECT_EQ(plat::RtsControl(dcb.flags),
                  rtsCts ? plat::kRtsControlHandshake : plat::kRtsControlEnable);
        // Baud rate and XonLim lie outside the recipe and keep their values.
        EXPECT_EQ(dcb.BaudRate, 19200u);
        EXPECT_EQ(dcb.XonLim, 100);
    }
}

TEST(SettingsRecipeTest, RtsCtsOffKeepsAnRtsThatDidNotFollowTheRoom) {
    struct Case {
        uint32_t rtsBefore;
        bool on;
        uint32_t rtsAfter;
    } cases[] = {
        {plat::kRtsControlDisable, true, plat::kRtsControlHandshake},
        {plat::kRtsControlHandshake, false, plat::kRtsControlEnable},
        {plat::kRtsControlDisable, false, plat::kRtsControlDisable},
        {plat::kRtsControlToggle, false, plat::kRtsControlToggle},
    };
    // Turning RTS/CTS on from disable gives handshake. Turning it off moves a handshake RTS to
    // enable, while disable and toggle stay as they were.
    for (const Case& c : cases) {
        plat::Dcb dcb{};
        // The CTS-flow flag starts opposite to the requested setting, so each call must change it.
        dcb.flags = plat::WithRtsControl(plat::kDcbBinary | (c.on ? 0 : plat::kDcbOutxCtsFlow),
                                         c.rtsBefore);
        api::UseRtsCts(&dcb, c.on);
        EXPECT_EQ(plat::RtsControl(dcb.flags), c.rtsAfter) << c.rtsBefore << " " << c.on;
        // Apart from the RTS field, only the CTS-flow flag changes, and Binary is kept.
        EXPECT_EQ(dcb.flags & ~plat::kDcbRtsControlMask,
                  plat::kDcbBinary | (c.on ? plat::kDcbOutxCtsFlow : 0));
    }
}

}  // namespace
