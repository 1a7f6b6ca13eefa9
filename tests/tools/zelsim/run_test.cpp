// zelsim as a program: booting machines, refusing bad machine files, cards the driver refuses,
// the registry it writes, signals and exit codes, the link directory and the status view.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "tests/tools/zelsim/harness.h"

namespace zelsimtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kTemplate[] =
    "Windows Registry Editor Version 5.00\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\PCI\\Template\\ZelKap]\n"
    "\"Dll\"=\"zelser.dll\"\n"
    "\"Prefix\"=\"KAP\"\n";

std::string Card(const std::string& name, int slot, const std::string& deviceId,
                 const std::string& subsystemId) {
    return "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\" + name + "]\n\"Template\"=\"ZelKap\"\n" +
           "\"Slot\"=dword:0000000" + std::to_string(slot) + "\n\"DeviceID\"=dword:" + deviceId +
           "\n\"SubSystemID\"=dword:" + subsystemId + "\n";
}

std::string Port(const std::string& card, int n, const std::string& values) {
    return "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\" + card + "\\Port" + std::to_string(n) + "]\n" +
           values;
}

// ---------------------------------------------------------------------------------------------

class SignalTest : public ::testing::TestWithParam<int> {};

// The default machine: four mappings and the wire; a signal shuts it down cleanly.
TEST_P(SignalTest, DefaultMachineMapsItsPortsAndStopsCleanly) {
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet"}));
    auto map = z.WaitMappings(4, 1);
    for (const char* name : {"COM1:", "COM2:", "COM3:", "COM4:", "Card1\\Port4"}) {
        ASSERT_TRUE(map.count(name)) << name << "\n" << z.Stdout() << z.Stderr();
        EXPECT_THAT(map[name], ::testing::StartsWith("/dev/pts/"));
        struct stat st;
        EXPECT_EQ(stat(map[name].c_str(), &st), 0) << map[name];
    }
    ASSERT_TRUE(z.WaitLine("^running"));
    // A program attached to a terminal at the moment of the signal changes nothing.
    Terminal com1(map["COM1:"]);
    ASSERT_TRUE(com1.IsOpen());
    EXPECT_EQ(z.Stop(GetParam()), 0) << z.Stderr();
    EXPECT_THAT(z.Stdout(), HasSubstr("shut down cleanly"));
    EXPECT_EQ(z.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGINT, SIGTERM));

// Each machine in machines/ boots in zelsim, starts every card and shuts down cleanly.
TEST(MachinesTest, EveryExampleBootsAndStarts) {
    std::vector<std::string> files;
    if (DIR* d = opendir(MachinesDir().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".reg")
                files.push_back(MachinesDir() + "/" + name);
        }
        closedir(d);
    }
    ASSERT_GE(files.size(), 4u);
    for (const std::string& file : files) {
        Child z;
        ASSERT_TRUE(z.StartZelsim({"--check", "--machine", file}));
        EXPECT_EQ(z.Wait(kStartLimit), 0) << file << "\n" << z.Stdout() << z.Stderr();
        EXPECT_THAT(z.Stdout(), HasSubstr("shut down cleanly")) << file;
        // A machine that bridges nothing says so, and nothing else.
        const bool bridges = ReadFile(file).find("\"Expose\"=dword:00000001") != std::string::npos;
        if (bridges) {
            EXPECT_EQ(z.Stderr(), "") << file;
        } else {
            EXPECT_THAT(z.Stderr(),
                        ::testing::MatchesRegex("zelsim: warning: no COM port is bridged [^\n]*\n"))
                << file;
        }
    }
}

// A machine file that is wrong is refused with the file, the line and the reason.
TEST(MachinesTest, BadFilesAreRefusedWithFileLineAndReason) {
    TempDir tmp;
    const std::string good = Card("Card1", 1, "00000154", "00000a41");
    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* reason;
    };
    // kTemplate takes lines 1-4, the card lines 5-9, a port key starts at line 10.
    const Case cases[] = {
        {"syntax", std::string(kTemplate) + "\"Broken\"=dword:xyz\n", 5, ""},
        {"wire", kTemplate + good + Port("Card1", 2, "\"Wire\"=\"bogus\"\n"), 11,
         "unknown \"Wire\""},
        {"frame", kTemplate + good + Port("Card1", 1, "\"Expose\"=dword:1\n\"Frame\"=\"9Z1\"\n"),
         12, "\"Frame\""},
        {"endpoint", kTemplate + good + Port("Card1", 3, "\"Endpoint\"=\"serial\"\n"), 11,
         "\"Endpoint\" must be"},
        {"both",
         kTemplate + good + Port("Card1", 3, "\"Wire\"=\"loopback\"\n\"Endpoint\"=\"pty\"\n"), 11,
         "both a \"Wire\" and an \"Endpoint\""},
        {"no port", kTemplate + good + Port("Card1", 9, "\"Expose\"=dword:1\n"), 10, "no Port9"},
        {"slot", kTemplate + good + Card("Card2", 1, "00000154", "00000a40"), 10,
         "slot 1 is taken"},
        {"expose as text", kTemplate + good + Port("Card1", 2, "\"Expose\"=\"yes\"\n"), 11,
         "Card1\\Port2: \"Expose\" must be a dword"},
        {"cable to itself",
         kTemplate + good +
             Port("Card1", 2, "\"Wire\"=\"null-modem\"\n\"Peer\"=\"Card1\\\\Port2\"\n"),
         12, "Card1: Port2: its \"Peer\" is the port itself"},
        // Values of the wrong type, which were taken as absent.
        {"expose as text 1", kTemplate + good + Port("Card1", 2, "\"Expose\"=\"1\"\n"), 11,
         "\"Expose\" must be a dword"},
        {"slot as text",
         std::string(kTemplate) + "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\Card1]\n\"Slot\"=\"1\"\n",
         6, "Card1: \"Slot\" must be a dword"},
        {"wire as dword", kTemplate + good + Port("Card1", 2, "\"Wire\"=dword:1\n"), 11,
         "Card1: Port2: \"Wire\" must be a string"},
        {"clock as text", kTemplate + good + "\"ClockRate\"=\"1843200\"\n", 10,
         "Card1: \"ClockRate\" must be a dword"},
        {"line time as text",
         kTemplate + good + "[HKEY_LOCAL_MACHINE\\Machine]\n\"LineTimePercent\"=\"100\"\n", 11,
         "Machine: \"LineTimePercent\" must be a dword"},
        // Clocks no UART has, and a pace that overflows the character time.
        {"clock 0", kTemplate + good + "\"ClockRate\"=dword:0\n", 10, "is no UART clock"},
        {"clock 1", kTemplate + good + "\"ClockRate\"=dword:1\n", 10, "is no UART clock"},
        {"clock 100", kTemplate + good + "\"ClockRate\"=dword:64\n", 10, "is no UART clock"},
        {"line time too long",
         kTemplate + good + "[HKEY_LOCAL_MACHINE\\Machine]\n\"LineTimePercent\"=dword:fffffff0\n",
         11, "\"LineTimePercent\" must be 1 to 100000"},
        // A card whose name holds a ':' keeps the line of its value.
        {"colon in a card name",
         kTemplate + Card("Ca:rd", 1, "00000154", "00000a41") +
             Port("Ca:rd", 2, "\"Wire\"=\"bogus\"\n"),
         11, "Ca:rd: Port2 has an unknown \"Wire\""},
        // A NUL in a key name is written as \x00, never raw.
        {"nul in a card name",
         kTemplate + Card(std::string("Ca\0rd", 5), 1, "00000154", "00000a41") +
             Port(std::string("Ca\0rd", 5), 2, "\"Wire\"=\"bogus\"\n"),
         11, "Ca\\x00rd: Port2 has an unknown \"Wire\""},
    };
    for (const Case& c : cases) {
        const std::string file = tmp / (std::string(c.what) + ".reg");
        WriteFile(file, c.text);
        Child z;
        ASSERT_TRUE(z.StartZelsim({"--quiet", "--machine", file}));
        EXPECT_EQ(z.Wait(kStartLimit), 2) << c.what;
        EXPECT_THAT(z.Stderr(), HasSubstr(file + ":" + std::to_string(c.line) + ": "))
            << c.what << ": " << z.Stderr();
        EXPECT_THAT(z.Stderr(), HasSubstr(c.reason)) << c.what;
        EXPECT_THAT(z.Stdout(), Not(HasSubstr(" -> "))) << c.what;
    }
    Child missing;
    ASSERT_TRUE(missing.StartZelsim({"--machine", tmp / "nothing.reg"}));
    EXPECT_EQ(missing.Wait(kStartLimit), 2);
    EXPECT_THAT(missing.Stderr(), HasSubstr("nothing.reg: No such file"));
}

// A file that describes nothing booted an empty machine and said all was well.
TEST(MachinesTest, ADirectoryOrAnEmptyFileIsNoMachine) {
    TempDir tmp;
    WriteFile(tmp / "empty.reg", "");
    WriteFile(tmp / "comments.reg", "Windows Registry Editor Version 5.00\n; nothing here\n\n");
    mkdir((tmp / "dir.reg").c_str(), 0700);
    struct Case {
        const char* file;
        const char* reason;
    };
    for (const Case& c :
         {Case{"empty.reg", "describes nothing"}, Case{"comments.reg", "describes nothing"},
          Case{"dir.reg", "is a directory"}}) {
        Child z;
        ASSERT_TRUE(z.StartZelsim({"--check", tmp / c.file}));
        EXPECT_EQ(z.Wait(kStartLimit), 2) << c.file << "\n" << z.Stdout();
        EXPECT_THAT(z.Stderr(), HasSubstr(tmp / c.file + ": " + c.reason)) << c.file;
    }
}

// A machine file that takes seconds to read: a signal meanwhile ends zelsim then, instead of
// waiting (blocked) until the machine runs.
TEST_P(SignalTest, AStopDuringALongStartUpIsActedOn) {
    TempDir tmp;
    std::string text = kTemplate + std::string("[HKEY_LOCAL_MACHINE\\Many]\n");
    char line[64];
    for (int i = 0; i < 1'500'000; ++i) {
        std::snprintf(line, sizeof line, "\"V%d\"=dword:%08x\n", i, i);
        text += line;
    }
    WriteFile(tmp / "long.reg", text);
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet", tmp / "long.reg"}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(z.Stop(GetParam()), 128 + GetParam()) << z.Stdout() << z.Stderr();
    EXPECT_THAT(z.Stderr(), HasSubstr("during start-up; stopped"));
    EXPECT_THAT(z.Stdout(), Not(HasSubstr("running")));
}

// Ports beyond the ninth of a prefix have no COM device: one line says so for all of them.
TEST(MachinesTest, PortsBeyondTheNinthAreOneLine) {
    TempDir tmp;
    std::string text = kTemplate;
    for (int slot = 1; slot <= 6; ++slot)
        text += Card("Card" + std::to_string(slot), slot, "00000154", "00000a41");
    WriteFile(tmp / "many.reg", text);
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--check", tmp / "many.reg"}));
    EXPECT_EQ(z.Wait(kStartLimit), 3);
    // 24 ports: COM1 to COM9, then 15 without a device, on cards 3 to 6.
    EXPECT_THAT(z.Stderr(),
                ::testing::MatchesRegex("zelsim: 15 ports have no COM device: a prefix has at most "
                                        "9 \\(COM1 to COM9\\); without one: Card3 \\(3 ports\\), "
                                        "Card4 \\(4 ports\\), Card5 \\(4 ports\\), Card6 "
                                        "\\(4 ports\\)\n"
                                        "zelsim: warning: no COM port is bridged[^\n]*\n"));
}

// Options that name what the machine does not have, or say one thing twice, are refused with
// what is wrong, before anything runs.
TEST(OptionsTest, WrongOptionsAreRefusedSayingWhatIsWrong) {
    const std::string eight = MachinesDir() + "/eight-port.reg";
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--frame", "COM9=7E1"},
         "--frame COM9: the machine has no COM9 (it has COM1 COM2 COM3 COM4)"},
        {{"--machine", eight, "--frame", "com3=7E1"},
         "--frame COM3: COM3 is not bridged to a terminal (add --expose COM3)"},
        {{"--expose", "COM9"}, "--expose COM9: the machine has no COM9"},
        {{"a.reg", "b.reg"}, "one machine file at a time: a.reg and b.reg were given"},
        {{"--machine", "a.reg", "--machine", "b.reg"},
         "one machine file at a time: a.reg and b.reg were given"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child z;
        ASSERT_TRUE(z.StartZelsim(args));
        EXPECT_EQ(z.Wait(kStartLimit), 2) << c.reason;
        EXPECT_THAT(z.Stderr(), HasSubstr("zelsim: " + std::string(c.reason))) << z.Stderr();
        EXPECT_THAT(z.Stdout(), Not(HasSubstr("COM")));  // no port was bridged
    }
}

// --help lists the options and the exit codes; --version says which zelsim this is.
TEST(OptionsTest, HelpListsExitCodesAndVersionNamesTheRelease) {
    Child help;
    ASSERT_TRUE(help.StartZelsim({"--help"}));
    EXPECT_EQ(help.Wait(kStartLimit), 0);
    EXPECT_THAT(help.Stdout(), HasSubstr("exit codes:"));
    for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "})
        EXPECT_THAT(help.Stdout(), HasSubstr(code));
    for (const char* option : {"--expose PORT", "--version", "--registry-out FILE"})
        EXPECT_THAT(help.Stdout(), HasSubstr(option));
    Child version;
    ASSERT_TRUE(version.StartZelsim({"--version"}));
    EXPECT_EQ(version.Wait(kStartLimit), 0);
    EXPECT_THAT(version.Stdout(), ::testing::MatchesRegex("zelsim [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// A machine that leaves nothing to open says so at start and how to change it; --expose
// bridges a port the file does not mark.
TEST(OptionsTest, NothingBridgedIsSaidAndExposeBridgesAPort) {
    TempDir tmp;
    WriteFile(tmp / "none.reg", kTemplate);
    WriteFile(tmp / "refused.reg", kTemplate + Card("Card1", 1, "00000154", "00000a47") +
                                       Port("Card1", 1, "\"Expose\"=dword:1\n"));
    struct Case {
        std::string file;
        int code;
        const char* reason;
    };
    const Case cases[] = {
        {MachinesDir() + "/eight-port.reg", 0,
         "no port key of the machine has \"Expose\"=dword:00000001; add that value to a port "
         "key, or name a port with --expose (--expose COM1)"},
        {tmp / "none.reg", 0, "the machine has no card"},
        {tmp / "refused.reg", 3, "no card started"},
    };
    for (const Case& c : cases) {
        Child z;
        ASSERT_TRUE(z.StartZelsim({"--check", "--machine", c.file}));
        EXPECT_EQ(z.Wait(kStartLimit), c.code) << c.file;
        EXPECT_THAT(z.Stderr(),
                    HasSubstr("zelsim: warning: no COM port is bridged to a terminal: " +
                              std::string(c.reason)))
            << c.file << "\n"
            << z.Stderr();
    }
    Child z;
    ASSERT_TRUE(z.StartZelsim(
        {"--check", "--machine", MachinesDir() + "/eight-port.reg", "--expose", "com5"}));
    EXPECT_EQ(z.Wait(kStartLimit), 0);
    EXPECT_THAT(z.Stdout(), ::testing::ContainsRegex("(^|\n)COM5: -> /dev/pts/[0-9]+\n"));
    EXPECT_EQ(z.Stderr(), "");
}

// A card the driver refuses is reported with what failed; the other card still starts and
// its ports are bridged.
TEST(MachinesTest, ARefusedCardIsReportedAndTheOthersStart) {
    TempDir tmp;
    const std::string file = tmp / "m.reg";
    WriteFile(file, kTemplate + Card("Card1", 1, "00000154", "00000a40") +
                        Port("Card1", 1, "\"Expose\"=dword:1\n") +
                        // An unknown subsystem ID: the driver does not know the card.
                        Card("Card2", 2, "00000154", "00000a47") +
                        Port("Card2", 1, "\"Expose\"=dword:1\n"));
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--check", "--machine", file}));
    EXPECT_EQ(z.Wait(kStartLimit), 3);
    EXPECT_THAT(z.Stdout(), HasSubstr("COM1: -> /dev/pts/"));
    EXPECT_THAT(z.Stderr(), HasSubstr("zelsim: Card2: "));
    EXPECT_THAT(z.Stderr(), HasSubstr("Card2\\Port1: no COM device"));
    EXPECT_THAT(z.Stderr(), Not(HasSubstr("Card1")));
    EXPECT_THAT(z.Stdout(), HasSubstr("shut down cleanly"));
}

// ---------------------------------------------------------------------------------------------

// The sections of a registry file below a key prefix, with the device handles left out.
std::string Sections(const std::string& text, const std::string& prefix) {
    std::string out;
    bool in = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[')
            in = line.rfind("[HKEY_LOCAL_MACHINE\\" + prefix, 0) == 0;
        if (in && line.rfind("\"Hnd\"", 0) != 0) out += line + "\n";
    }
    return out;
}

// The registry after start-up: port keys, active keys and modem entries; the same when started
// again from the same file, and when started from the file it wrote.
TEST(RegistryTest, StartingTwiceLeavesTheSamePortKeys) {
    TempDir tmp;
    auto run = [&](const std::vector<std::string>& extra, const std::string& out) {
        Child z;
        std::vector<std::string> args{"--check", "--registry-out", out};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(z.StartZelsim(args));
        EXPECT_EQ(z.Wait(kStartLimit), 0) << z.Stderr();
        return ReadFile(out);
    };
    const std::string file = MachinesDir() + "/default.reg";
    std::string first = run({"--machine", file}, tmp / "1.reg");
    std::string second = run({"--machine", file}, tmp / "2.reg");
    std::string again = run({"--machine", tmp / "1.reg"}, tmp / "3.reg");

    const std::string ports = Sections(first, "Drivers\\ZELSer");
    for (int n = 1; n <= 4; ++n) {
        EXPECT_THAT(ports, HasSubstr("[HKEY_LOCAL_MACHINE\\Drivers\\ZELSer\\FAM_KAP&BID_01&PID_0" +
                                     std::to_string(n) + "]"));
        EXPECT_THAT(first, HasSubstr("\"Name\"=\"COM" + std::to_string(n) + ":\""));
    }
    EXPECT_THAT(ports, HasSubstr("\\Unimodem]"));
    EXPECT_EQ(Sections(second, "Drivers\\ZELSer"), ports);
    EXPECT_EQ(Sections(again, "Drivers\\ZELSer"), ports);
    // No active key is left over from the run that wrote the file.
    const std::string active = Sections(first, "Drivers\\Active");
    EXPECT_EQ(Sections(second, "Drivers\\Active"), active);
    EXPECT_EQ(Sections(again, "Drivers\\Active"), active);
}

// "--registry-out -" writes the registry to stdout, the messages going to stderr; a running
// zelsim writes the registry again at exit, the machine as it stood then.
TEST(RegistryTest, StandardOutputAndTheStateAtExit) {
    TempDir tmp;
    Child check;
    ASSERT_TRUE(check.Start({ZelsimBinary(), "--check", "--registry-out", "-"}, "", tmp.Path()));
    EXPECT_EQ(check.Wait(kStartLimit), 0) << check.Stderr();
    EXPECT_EQ(check.Stdout().rfind("Windows Registry Editor Version 5.00\n", 0), 0u)
        << check.Stdout().substr(0, 200);
    EXPECT_THAT(check.Stdout(), HasSubstr("\"Name\"=\"COM4:\""));
    EXPECT_THAT(check.Stdout(), Not(HasSubstr("shut down cleanly")));
    EXPECT_THAT(check.Stderr(), HasSubstr("COM1: -> /dev/pts/"));
    EXPECT_THAT(check.Stderr(), HasSubstr("shut down cleanly"));
    struct stat st;
    EXPECT_NE(stat((tmp / "-").c_str(), &st), 0);  // no file named "-"

    const std::string out = tmp / "registry.reg";
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet", "--registry-out", out}));
    ASSERT_TRUE(z.WaitLine("^running"));
    ASSERT_EQ(unlink(out.c_str()), 0);
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    const std::string final = ReadFile(out);
    EXPECT_THAT(final, HasSubstr("\"Name\"=\"COM4:\""));
    EXPECT_THAT(final, HasSubstr("[HKEY_LOCAL_MACHINE\\Drivers\\Active\\"));
}

// Events carry the time of day; at exit every port's counts are printed.
TEST(SummaryTest, EventsAreTimedAndEachPortIsCountedAtExit) {
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet"}));
    auto map = z.WaitMappings(4, 1);
    ASSERT_TRUE(map.count("COM3:")) << z.Stdout() << z.Stderr();
    ASSERT_TRUE(z.WaitLine("^running"));
    {
        Terminal com3(map["COM3:"]);
        ASSERT_TRUE(com3.Set([](termios& t) { cfsetspeed(&t, B38400); }));
        ASSERT_TRUE(z.WaitLine(R"(^\d\d:\d\d:\d\d\.\d{3} COM3: line 38400 8N1$)")) << z.Stdout();
        const std::string bytes = RandomBytes(40, 5);
        ASSERT_TRUE(com3.WriteAll(bytes));
        ASSERT_EQ(com3.Read(bytes.size(), 10s), bytes);
    }
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    const std::string out = z.Stdout();
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(R"(\nport +in +out +overrun +parity +framing +break +unread +rxover +lost\n)")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nCOM3: +40 +40 +0 +0 +0 +0 +0 +0 +0\n)")))
        << out;
    for (const char* port : {"COM1:", "COM2:", "COM4:"})
        EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n") + port + R"( +0 +0 +0 )")))
            << port;
    EXPECT_LT(out.find("port "), out.find("shut down cleanly"));
}

// ---------------------------------------------------------------------------------------------

std::string LinkTarget(const std::string& path) {
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// A killed zelsim leaves its links; the next one on the directory replaces them, and removes
// links of ports it no longer has. Two at once cannot share a directory.
TEST(LinkTest, AKilledRunLeavesNoStaleLinksForTheNext) {
    TempDir tmp;
    const std::string dir = tmp / "links";
    {
        Child z;
        ASSERT_TRUE(z.StartZelsim({"--quiet", "--link", dir}));
        auto map = z.WaitMappings(4, 1);
        ASSERT_EQ(map.size(), 5u) << z.Stdout() << z.Stderr();
        EXPECT_EQ(LinkTarget(dir + "/COM3"), map["COM3:"]);
        EXPECT_EQ(LinkTarget(dir + "/Card1.Port4"), map["Card1\\Port4"]);

        Child second;
        ASSERT_TRUE(second.StartZelsim({"--quiet", "--link", dir}));
        EXPECT_EQ(second.Wait(kStartLimit), 2);
        EXPECT_THAT(second.Stderr(),
                    HasSubstr("in use by another zelsim (pid " + std::to_string(z.Pid()) + ")"));
        ASSERT_TRUE(z.WaitLine("^running"));
        EXPECT_EQ(z.Stop(SIGKILL), 128 + SIGKILL);
    }
    EXPECT_NE(LinkTarget(dir + "/COM1"), "");  // left behind
    ASSERT_EQ(symlink("/dev/pts/9999", (dir + "/COM9").c_str()), 0);

    // A machine with two ports only.
    const std::string file = tmp / "m.reg";
    WriteFile(file, kTemplate + Card("Card1", 1, "00000154", "00000a40") +
                        Port("Card1", 1, "\"Expose\"=dword:1\n") +
                        Port("Card1", 2, "\"Expose\"=dword:1\n"));
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet", "--link", dir, "--machine", file}));
    auto map = z.WaitMappings(2);
    ASSERT_EQ(map.size(), 2u) << z.Stdout() << z.Stderr();
    for (const char* stale : {"COM3", "COM4", "COM9", "Card1.Port4"}) {
        struct stat st;
        EXPECT_NE(lstat((dir + "/" + stale).c_str(), &st), 0) << stale;
        EXPECT_THAT(z.Stdout(), HasSubstr("removed the stale link " + dir + "/" + stale));
    }
    EXPECT_EQ(LinkTarget(dir + "/COM1"), map["COM1:"]);
    EXPECT_EQ(LinkTarget(dir + "/COM2"), map["COM2:"]);
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    struct stat st;
    EXPECT_NE(lstat((dir + "/COM1").c_str(), &st), 0);
    EXPECT_NE(lstat((dir + "/.zelsim.lock").c_str(), &st), 0);
}

// ---------------------------------------------------------------------------------------------

// What a terminal program was sent, escape sequences and carriage returns taken out.
std::string Plain(const std::string& out) {
    static const std::regex escape("\033\\[[0-9;]*[A-Za-z]|\r");
    return std::regex_replace(out, escape, "");
}

std::vector<std::string> ScreenLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(Plain(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// With stdout a terminal the status view is drawn and refreshed, within 80 columns with the
// counts; when the terminal grows it is drawn anew with the columns a wider one has room for.
// --quiet turns it off.
TEST(StatusViewTest, DrawnOnATerminalFittedToItsWidthAndOffWithQuiet) {
    for (bool quiet : {false, true}) {
        int master = -1;
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 30;
        pid_t pid = forkpty(&master, nullptr, nullptr, &size);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string binary = ZelsimBinary();
            if (quiet) {
                execl(binary.c_str(), binary.c_str(), "--quiet", nullptr);
            } else {
                execl(binary.c_str(), binary.c_str(), nullptr);
            }
            _exit(127);
        }
        std::string out;
        size_t resizedAt = std::string::npos;
        char buffer[4096];
        const auto end = std::chrono::steady_clock::now() + kStartLimit;
        bool stopped = false;
        auto count = [&](const std::string& what, size_t from) {
            size_t n = 0;
            for (size_t at = out.find(what, from); at != std::string::npos;
                 at = out.find(what, at + 1))
                ++n;
            return n;
        };
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) break;
                out.append(buffer, static_cast<size_t>(n));
            }
            const bool late = std::chrono::steady_clock::now() > end;
            if (quiet) {
                if (!stopped && (out.find("running") != std::string::npos || late)) {
                    usleep(1200000);
                    kill(pid, SIGINT);
                    stopped = true;
                }
                continue;
            }
            // Three views at 80 columns, then a wider terminal and two views there.
            if (resizedAt == std::string::npos && (count("interrupts/s", 0) >= 3 || late)) {
                resizedAt = out.size();
                size.ws_col = 132;
                ioctl(master, TIOCSWINSZ, &size);
            } else if (resizedAt != std::string::npos && !stopped &&
                       (count("interrupts/s", resizedAt) >= 2 || late)) {
                kill(pid, SIGINT);
                stopped = true;
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_THAT(out, HasSubstr("shut down cleanly"));
        if (quiet) {
            EXPECT_THAT(out, Not(HasSubstr("interrupts/s")));
            EXPECT_THAT(out, Not(HasSubstr("\033[")));
            continue;
        }
        ASSERT_NE(resizedAt, std::string::npos);
        const std::string narrow = out.substr(0, resizedAt), wide = out.substr(resizedAt);
        EXPECT_THAT(narrow, HasSubstr("Card1 KAP1:"));
        EXPECT_THAT(narrow, HasSubstr("\033[J"));  // redrawn in place
        // Every count of every port within 80 columns.
        EXPECT_TRUE(std::regex_search(
            Plain(narrow), std::regex(R"(\nport +line +wire +terminal +in +out +lost +errors\n)")))
            << narrow;
        std::regex row(R"(\nCOM3: +9600 8N1 +loopback +pts/\d+ +0 +0 +0 +0\n)");
        EXPECT_TRUE(std::regex_search(Plain(narrow), row)) << narrow;
        for (const std::string& line : ScreenLines(narrow)) EXPECT_LE(line.size(), 79u) << line;
        // The wider terminal: the screen is cleared and the view drawn with the modem lines.
        EXPECT_THAT(wide, HasSubstr("\033[H\033[2J"));
        std::regex wideRow(
            R"(\nCOM3: +9600 8N1 +loopback +pts/\d+ +0 +0 +0 +0 +0 +0 +DTR RTS CTS DSR DCD\n)");
        EXPECT_TRUE(std::regex_search(Plain(wide), wideRow)) << wide;
        for (const std::string& line : ScreenLines(wide)) EXPECT_LE(line.size(), 131u) << line;
    }
}

}  // namespace
}  // namespace zelsimtest
