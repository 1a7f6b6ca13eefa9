// zelsim's parts on their own: frames, what a terminal's settings mean for the port (checked on
// real pseudo-terminals), settings records, error locations in machine files, link directories
// and the demo's data.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/tools/zelsim/harness.h"
#include "tools/zelsim/args.h"
#include "tools/zelsim/console.h"
#include "tools/zelsim/demo.h"
#include "tools/zelsim/links.h"
#include "tools/zelsim/machine_file.h"
#include "tools/zelsim/pty.h"
#include "tools/zelsim/table.h"

namespace zelsim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zelsimtest::TempDir;

// ---------------------------------------------------------------------------------------------
// Frames.

TEST(FrameTest, ParsesWhatItPrintsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        Frame frame;
    };
    const Case cases[] = {
        {"8N1", true, {8, plat::kNoParity, plat::kOneStopBit}},
        {"7E2", true, {7, plat::kEvenParity, plat::kTwoStopBits}},
        {"7o1", true, {7, plat::kOddParity, plat::kOneStopBit}},
        {"8M1", true, {8, plat::kMarkParity, plat::kOneStopBit}},
        {"6S2", true, {6, plat::kSpaceParity, plat::kTwoStopBits}},
        {"5N1.5", true, {5, plat::kNoParity, plat::kOne5StopBits}},
        {"9N1", false, {}},
        {"4N1", false, {}},
        {"8X1", false, {}},
        {"8N3", false, {}},
        {"8N", false, {}},
        {"", false, {}},
        {"8N1 ", false, {}},
        {"8N1.0", false, {}},
    };
    for (const Case& c : cases) {
        auto f = ParseFrame(c.text);
        ASSERT_EQ(f.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(*f, c.frame) << c.text;
        EXPECT_EQ(ParseFrame(FrameText(*f)), f) << c.text;
    }
}

// SpeedOfBaud and BaudOfSpeed must be inverses over the whole range from 50 to 4000000. A rate
// with no speed code (14400) gives no code, and B0, the termios hang-up speed, gives no baud rate.
TEST(FrameTest, SpeedCodesAndBaudRatesMapBothWays) {
    for (uint32_t baud : {50u, 9600u, 115200u, 921600u, 4000000u}) {
        auto code = SpeedOfBaud(baud);
        ASSERT_TRUE(code.has_value()) << baud;
        EXPECT_EQ(BaudOfSpeed(*code), baud);
    }
    EXPECT_FALSE(SpeedOfBaud(14400).has_value());
    EXPECT_FALSE(BaudOfSpeed(B0).has_value());
}

// ---------------------------------------------------------------------------------------------
// Terminal settings, read as a pseudo-terminal leaves them: CS8 and no PARENB, whatever was set.

termios PtyLike(tcflag_t cflag, tcflag_t iflag = 0, speed_t speed = B9600) {
    // Starts from raw mode and clears word length, parity, stop-bit and RTS/CTS flags. It then
    // sets CS8 plus exactly the flags passed in, so PARENB is absent unless the caller adds it.
    // For example, PtyLike(PARODD) carries PARODD without PARENB, as a pseudo-terminal would show
    // a program's odd parity. c_iflag is replaced as a whole.
    termios t{};
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS)) | CS8 | cflag;
    t.c_iflag = iflag;
    // The start and stop characters are set here so that SettingsOfTermios has XON/XOFF characters
    // to report; the flow-control test expects them back as 0x11 and 0x13.
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    cfsetspeed(&t, speed);
    return t;
}

// Each case pairs a terminal state with the frame the port was given. The terminal's surviving
// PARODD/CMSPAR/CSTOPB bits choose parity and stop bits. The frame supplies the word length and
// stands in for what the terminal cannot show: CSTOPB on a 5-bit frame means 1.5 stop bits, and no
// PARODD over 7O1 means parity was cleared.
TEST(TermiosTest, WhatSurvivesIsFollowedAndTheFrameFillsIn) {
    const Frame f8n1{}, f7e1{7, plat::kEvenParity, plat::kOneStopBit},
        f7o1{7, plat::kOddParity, plat::kOneStopBit}, f5{5, plat::kNoParity, plat::kOne5StopBits};
    struct Case {
        const char* what;
        termios t;
        Frame frame;
        Frame expect;
    };
    const Case cases[] = {
        {"nothing set", PtyLike(0), f8n1, {8, plat::kNoParity, plat::kOneStopBit}},
        {"odd", PtyLike(PARODD), f8n1, {8, plat::kOddParity, plat::kOneStopBit}},
        {"mark", PtyLike(PARODD | CMSPAR), f8n1, {8, plat::kMarkParity, plat::kOneStopBit}},
        {"space", PtyLike(CMSPAR), f8n1, {8, plat::kSpaceParity, plat::kOneStopBit}},
        {"two stop bits", PtyLike(CSTOPB), f8n1, {8, plat::kNoParity, plat::kTwoStopBits}},
        {"frame 7E1 kept", PtyLike(0), f7e1, {7, plat::kEvenParity, plat::kOneStopBit}},
        {"odd over 7E1", PtyLike(PARODD), f7e1, {7, plat::kOddParity, plat::kOneStopBit}},
        // A frame with odd parity whose terminal shows no PARODD: the program cleared it.
        {"7O1 cleared", PtyLike(0), f7o1, {7, plat::kNoParity, plat::kOneStopBit}},
        {"1.5 stop bits", PtyLike(CSTOPB), f5, {5, plat::kNoParity, plat::kOne5StopBits}},
        {"1 stop bit over 1.5", PtyLike(0), f5, {5, plat::kNoParity, plat::kOneStopBit}},
    };
    // Every case is built at PtyLike's default B9600, so the baud must come out as 9600 whatever
    // the frame.
    for (const Case& c : cases) {
        LineSettings s = SettingsOfTermios(c.t, c.frame);
        EXPECT_EQ(s.frame, c.expect) << c.what;
        EXPECT_EQ(s.baud, 9600u) << c.what;
    }
}

// B921600 with CRTSCTS, IXON and IXOFF must map to each flag of LineSettings. B0 yields a baud of
// 0 rather than a refused setting.
TEST(TermiosTest, SpeedFlowControlAndATerminalThatKeepsTheFrame) {
    LineSettings s = SettingsOfTermios(PtyLike(CRTSCTS, IXON | IXOFF, B921600), Frame{});
    EXPECT_EQ(s.baud, 921600u);
    EXPECT_TRUE(s.rtsCts);
    EXPECT_TRUE(s.ixon);
    EXPECT_TRUE(s.ixoff);
    EXPECT_EQ(s.xonChar, 0x11);
    EXPECT_EQ(s.xoffChar, 0x13);
    EXPECT_EQ(SettingsOfTermios(PtyLike(0, 0, B0), Frame{}).baud, 0u);

    // Where the word length and parity enable do survive, they are believed.
    termios t = PtyLike(0);
    // With CS7 and PARENB both present, the default 8N1 frame passed in is overridden: the
    // terminal's own 7 bits and even parity win.
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
    EXPECT_EQ(SettingsOfTermios(t, Frame{}).frame,
              (Frame{7, plat::kEvenParity, plat::kOneStopBit}));
}

// On a real pseudo-terminal: what a program sets on the slave, read through the master as the
// bridge reads it.
TEST(TermiosTest, RealPseudoTerminalCarriesWhatTheMappingExpects) {
    // Each case gives the flags a program sets on the slave, the frame the port was given, and the
    // settings expected when the master is read. In the first case the program's CS7 does not
    // show, so the frame's 8 bits stand while odd parity still comes through.
    struct Case {
        tcflag_t programSets;
        Frame frame;
        Frame expect;
    };
    const Case cases[] = {
        {CS7 | PARENB | PARODD, Frame{}, {8, plat::kOddParity, plat::kOneStopBit}},
        {CS7 | PARENB, Frame{7, plat::kEvenParity, 0}, {7, plat::kEvenParity, 0}},
        {CS8 | PARENB | PARODD | CMSPAR | CSTOPB,
         Frame{},
         {8, plat::kMarkParity, plat::kTwoStopBits}},
        {CS8 | PARENB | CMSPAR, Frame{}, {8, plat::kSpaceParity, plat::kOneStopBit}},
        {CS6, Frame{6, plat::kNoParity, 0}, {6, plat::kNoParity, 0}},
    };
    // Each case opens a fresh pseudo-terminal so that one case's settings cannot leak into the
    // next.
    for (const Case& c : cases) {
        Pty pty;
        std::string error;
        ASSERT_TRUE(pty.Open(&error)) << error;
        zelsimtest::Terminal program(pty.SlaveName());
        ASSERT_TRUE(program.IsOpen());
        // The speed is set to 38400 here to check that the speed the program sets passes through
        // to the master as well.
        ASSERT_TRUE(program.Set([&](termios& t) {
            t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)) | c.programSets;
            cfsetspeed(&t, B38400);
        }));
        termios seen;
        ASSERT_TRUE(pty.GetSettings(&seen));
        LineSettings s = SettingsOfTermios(seen, c.frame);
        EXPECT_EQ(s.frame, c.expect) << std::hex << c.programSets;
        EXPECT_EQ(s.baud, 38400u);
    }
}

// ShowFrame writes a frame into the termios in a form that, after a set and get on the master,
// SettingsOfTermios reads back as the same frame. The texts cover every parity kind and both 2 and
// 1.5 stop bits.
TEST(TermiosTest, ShownFrameReadsBackAsTheFrame) {
    for (const char* text : {"8N1", "8O1", "8M2", "8S1", "7E1", "7O2", "5N1.5"}) {
        Frame frame = *ParseFrame(text);
        Pty pty;
        std::string error;
        ASSERT_TRUE(pty.Open(&error)) << error;
        termios t;
        ASSERT_TRUE(pty.GetSettings(&t));
        ShowFrame(frame, &t);
        ASSERT_TRUE(pty.SetSettings(t));
        ASSERT_TRUE(pty.GetSettings(&t));
        EXPECT_EQ(SettingsOfTermios(t, frame).frame, frame) << text;
    }
}

// Attached follows whether some program holds the slave open. Bytes written to the master reach
// that program, and when the Terminal goes out of scope and closes, Attached turns false again.
TEST(PtyTest, AttachedWhileAProgramHoldsTheSlave) {
    Pty pty;
    std::string error;
    ASSERT_TRUE(pty.Open(&error)) << error;
    EXPECT_FALSE(pty.Attached());
    {
        zelsimtest::Terminal program(pty.SlaveName());
        ASSERT_TRUE(program.IsOpen());
        EXPECT_TRUE(pty.Attached());
        ASSERT_EQ(write(pty.MasterFd(), "kept", 4), 4);
        EXPECT_EQ(program.Read(4, std::chrono::seconds(5)), "kept");
    }
    EXPECT_FALSE(pty.Attached());
}

// ---------------------------------------------------------------------------------------------
// Settings records.

TEST(DcbTest, FlowControlAndFrameGoIntoTheRecordAndTheRestStays) {
    // The record starts with DTR and RTS enabled and with XonLim/XoffLim values that ApplyToDcb
    // must leave untouched, as the later checks of 512 and 128 confirm.
    plat::Dcb dcb{};
    dcb.flags = plat::WithDtrControl(plat::kDcbBinary, plat::kDtrControlEnable);
    dcb.flags = plat::WithRtsControl(dcb.flags, plat::kRtsControlEnable);
    dcb.XonLim = 512;
    dcb.XoffLim = 128;

    LineSettings s;
    s.baud = 19200;
    s.frame = {7, plat::kMarkParity, plat::kTwoStopBits};
    s.rtsCts = true;
    s.ixon = true;
    s.xonChar = 0x51;
    s.xoffChar = 0x53;
    // Mark parity sets the parity flag. rtsCts becomes CTS output flow plus the RTS handshake
    // mode. ixon without ixoff sets only OutX, and the record's length field is filled in.
    ApplyToDcb(s, dcb);
    EXPECT_EQ(dcb.DCBlength, sizeof(plat::Dcb));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_EQ(dcb.Parity, plat::kMarkParity);
    EXPECT_EQ(dcb.StopBits, plat::kTwoStopBits);
    EXPECT_TRUE(dcb.flags & plat::kDcbParity);
    EXPECT_TRUE(dcb.flags & plat::kDcbOutxCtsFlow);
    EXPECT_EQ(plat::RtsControl(dcb.flags), plat::kRtsControlHandshake);
    EXPECT_EQ(plat::DtrControl(dcb.flags), plat::kDtrControlEnable);
    EXPECT_TRUE(dcb.flags & plat::kDcbOutX);
    EXPECT_FALSE(dcb.flags & plat::kDcbInX);
    EXPECT_EQ(dcb.XonChar, 0x51);
    EXPECT_EQ(dcb.XoffChar, 0x53);
    EXPECT_EQ(dcb.XonLim, 512);
    EXPECT_EQ(dcb.XoffLim, 128);

    // Turning the hand-shakes off again leaves RTS simply on.
    ApplyToDcb(LineSettings{}, dcb);
    EXPECT_FALSE(dcb.flags &
                 (plat::kDcbOutxCtsFlow | plat::kDcbOutX | plat::kDcbInX | plat::kDcbParity));
    EXPECT_EQ(plat::RtsControl(dcb.flags), plat::kRtsControlEnable);
    // Describe writes the rate, the frame text and each flow flag that is set; ixoff is false
    // here, so it does not appear.
    EXPECT_EQ(Describe(s), "19200 7M2 rtscts ixon");
}

// ---------------------------------------------------------------------------------------------
// Link directories.

TEST(LinkDirTest, NamesItMakes) {
    // Accepted names are COM followed by digits, or any non-empty prefix followed by .PortN. A
    // trailing colon, a missing number or an empty prefix is refused. WireLinkName turns '/' into
    // '_', so ("a/b", 2) gives "a_b.Port2".
    for (const char* name : {"COM1", "COM10", "Card1.Port4", "x.y.Port12"})
        EXPECT_TRUE(LinkDir::IsLinkName(name)) << name;
    for (const char* name : {"COM", "COMx", "COM1:", ".Port1", "Card1.Port", "notes.txt"})
        EXPECT_FALSE(LinkDir::IsLinkName(name)) << name;
    EXPECT_EQ(LinkDir::WireLinkName("a/b", 2), "a_b.Port2");
}

TEST(LinkDirTest, TakesOverADirectoryAndClearsOnlyStaleTerminalLinks) {
    TempDir tmp;
    const std::string dir = tmp / "links";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Only the first two links are stale links of ours: each has a link name and points to a
    // pseudo-terminal. COM8 has our name but another target, and "mine" has a pseudo-terminal
    // target but not our name; Open must leave both.
    ASSERT_EQ(symlink("/dev/pts/999", (dir + "/COM7").c_str()), 0);
    ASSERT_EQ(symlink("/dev/pts/998", (dir + "/Card2.Port1").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", (dir + "/COM8").c_str()), 0);  // not a terminal
    ASSERT_EQ(symlink("/dev/pts/997", (dir + "/mine").c_str()), 0);   // not a name of ours
    {
        LinkDir links;
        std::string error;
        ASSERT_TRUE(links.Open(dir, &error)) << error;
        EXPECT_EQ(links.Removed().size(), 2u);
        struct stat st;
        EXPECT_NE(lstat((dir + "/COM7").c_str(), &st), 0);
        EXPECT_NE(lstat((dir + "/Card2.Port1").c_str(), &st), 0);
        EXPECT_EQ(lstat((dir + "/COM8").c_str(), &st), 0);
        EXPECT_EQ(lstat((dir + "/mine").c_str(), &st), 0);

        // The directory is taken while this one holds it.
        LinkDir second;
        EXPECT_FALSE(second.Open(dir, &error));
        EXPECT_THAT(error, HasSubstr("in use by another zelsim (pid " + std::to_string(getpid())));

        // Link returns the full path of the new link. It returns an empty string, and says why in
        // the error, when the name is already taken by something other than a pseudo-terminal
        // link.
        EXPECT_EQ(links.Link("COM1", "/dev/pts/5", &error), dir + "/COM1");
        EXPECT_EQ(links.Link("COM8", "/dev/pts/6", &error), "");  // would replace a user's link
        EXPECT_THAT(error, HasSubstr("not a link to a pseudo-terminal"));
    }
    // Once the LinkDir is gone, its own link and its .zelsim.lock have been removed, while the
    // user's COM8 remains.
    struct stat st;
    EXPECT_NE(lstat((dir + "/COM1").c_str(), &st), 0);
    EXPECT_NE(lstat((dir + "/.zelsim.lock").c_str(), &st), 0);
    EXPECT_EQ(lstat((dir + "/COM8").c_str(), &st), 0);
}

// ---------------------------------------------------------------------------------------------
// Arguments and the demo's data.

TEST(ArgsTest, PortNamesAndFrameAssignments) {
    // DeviceName upper-cases the name and adds the colon only when it is missing.
    // ParseFrameAssignment stores the frame under that device name and refuses a missing '=', an
    // empty port or a bad frame.
    EXPECT_EQ(DeviceName("com3"), u"COM3:");
    EXPECT_EQ(DeviceName("COM3:"), u"COM3:");
    std::map<std::string, Frame> frames;
    std::string error;
    EXPECT_TRUE(ParseFrameAssignment("com3=7E1", &frames, &error));
    EXPECT_EQ(frames["COM3:"], (Frame{7, plat::kEvenParity, plat::kOneStopBit}));
    for (const char* bad : {"COM3", "=7E1", "COM3=7X1"})
        EXPECT_FALSE(ParseFrameAssignment(bad, &frames, &error)) << bad;
}

// At 7E1 with XON/XOFF, 100000 generated bytes must all be below 0x80 and avoid 0x11 and 0x13.
// With no flow control and 8N1, the same length must hold all 256 byte values.
TEST(DemoDataTest, GeneratedDataFitsTheFrameAndTheHandShake) {
    DemoOptions o;
    o.bytes = 100000;
    o.flow = Flow::XonXoff;
    o.frame = {7, plat::kEvenParity, plat::kOneStopBit};
    std::vector<uint8_t> data;
    std::string error;
    ASSERT_TRUE(DemoData(o, &data, &error)) << error;
    ASSERT_EQ(data.size(), 100000u);
    for (uint8_t b : data) {
        ASSERT_LT(b, 0x80);
        ASSERT_NE(b, 0x11);
        ASSERT_NE(b, 0x13);
    }
    // Without the restrictions every value occurs.
    o.flow = Flow::None;
    o.frame = Frame{};
    ASSERT_TRUE(DemoData(o, &data, &error));
    std::set<uint8_t> values(data.begin(), data.end());
    EXPECT_EQ(values.size(), 256u);
}

TEST(DemoDataTest, AFileThatDoesNotFitIsRefused) {
    TempDir tmp;
    // The literal is split so that the hex escape ends after 0x13 instead of swallowing "cd". The
    // explicit length of 6 keeps the trailing 0xC1.
    zelsimtest::WriteFile(tmp / "f", std::string("ab\x13"
                                                 "cd\xc1",
                                                 6));
    DemoOptions o;
    o.file = tmp / "f";
    std::vector<uint8_t> data;
    std::string error;
    ASSERT_TRUE(DemoData(o, &data, &error)) << error;
    EXPECT_EQ(data.size(), 6u);
    // With no restrictions the file is taken as it is. XON/XOFF refuses it for its 0x13, and 7
    // data bits refuse it for 0xC1. Flow is reset to None first so that the second error is about
    // width alone.
    o.flow = Flow::XonXoff;
    EXPECT_FALSE(DemoData(o, &data, &error));
    EXPECT_THAT(error, HasSubstr("XON or XOFF"));
    o.flow = Flow::None;
    o.frame.dataBits = 7;
    EXPECT_FALSE(DemoData(o, &data, &error));
    EXPECT_THAT(error, HasSubstr("wider than 7 data bits"));
}

// ---------------------------------------------------------------------------------------------
// The status view's and the summary's tables, and error numbers in words.

TEST(TableTest, ColumnsThatDoNotFitAreDroppedTheLeastNeededFirst) {
    PortRow row;
    row.name = "COM12:";
    // Most values are made wider than their columns to force cutting and dropping; for example,
    // the line text is cut to "rt" in the rendered row.
    row.line = "4000000 8N1.5 rts";  // wider than its column: cut
    row.wire = "cable COM11";
    row.terminal = "pts/123 open";
    row.modem = "DTR RTS CTS DSR DCD RI";
    row.held = "cts,xoff-sent";
    row.in = 123456789012;
    row.out = 9999999;
    row.overruns = 12;
    row.parity = 1;
    row.framing = 2;
    row.breaks = 3;
    row.rxOverflows = 4;
    row.lost = 20;
    row.clients = 5;
    row.refused = 6;
    struct Case {
        size_t width;
        std::vector<const char*> shown, hidden;
    };
    // At width 79, "lost" and "errors" stay while overrun, unread, held and modem lines go. At
    // 100, overrun and unread come back, and a width of 0 means no limit, so every column is
    // shown.
    const Case cases[] = {
        {79, {"lost", "errors"}, {"overrun", "unread", "held", "modem lines"}},
        {100, {"errors", "overrun", "unread"}, {"held", "modem lines", "clients"}},
        {0, {"errors", "overrun", "unread", "held", "modem lines", "clients", "refused"}, {}},
    };
    for (const Case& c : cases) {
        // The result is one header plus the two rows, the full one and an empty one, so three
        // lines are expected.
        std::vector<std::string> lines = RenderTable(ViewColumns(), {row, PortRow{}}, c.width);
        ASSERT_EQ(lines.size(), 3u);
        for (const char* header : c.shown) EXPECT_THAT(lines[0], HasSubstr(header)) << c.width;
        for (const char* header : c.hidden)
            EXPECT_THAT(lines[0], Not(HasSubstr(header))) << c.width;
        // With width 0, 200 characters is only a bound for this check; otherwise no line may
        // exceed the width.
        for (const std::string& l : lines) EXPECT_LE(l.size(), c.width ? c.width : 200u) << l;
        EXPECT_THAT(lines[1], ::testing::StartsWith("COM12: 4000000 8N1.5 rt "));
        EXPECT_THAT(lines[1], HasSubstr(" 123.5G 9999999      20     10"));
    }
    // The summary has every count in full.
    std::vector<std::string> summary = RenderTable(SummaryColumns(), {row}, 0);
    // The summary prints counts in full rather than through Count, so in appears as 123456789012,
    // not 123.5G.
    EXPECT_THAT(summary[1],
                ::testing::MatchesRegex("COM12: +123456789012 +9999999 +12 +1 +2 +3 +0 +4 +20"));
}

TEST(TableTest, CountsFitSevenCharacters) {
    struct Case {
        uint64_t n;
        const char* text;
    };
    // Up to 9999999 a count is printed as it is. Larger counts get a unit suffix: 10000000 gives
    // "10.00M" and 123456789 gives "123.5M". 999999999999 rounds to "1000.0G" rather than moving
    // to T, and even UINT64_MAX must fit in seven characters.
    const Case cases[] = {{0, "0"},
                          {9999999, "9999999"},
                          {10000000, "10.00M"},
                          {123456789, "123.5M"},
                          {999999999999, "1000.0G"},
                          {1234567890123, "1.23T"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Count(c.n), c.text) << c.n;
        EXPECT_LE(Count(c.n).size(), 7u);
    }
    EXPECT_LE(Count(UINT64_MAX).size(), 7u);
}

// A known error number is followed by its meaning in parentheses; an unknown one such as 4242 is
// shown as the bare number.
TEST(ErrorTextTest, NumbersComeWithWhatTheyMean) {
    EXPECT_EQ(ErrorText(87), "error 87 (invalid parameter)");
    EXPECT_EQ(ErrorText(2), "error 2 (not found)");
    EXPECT_EQ(ErrorText(4242), "error 4242");
}

}  // namespace
}  // namespace zelsim
