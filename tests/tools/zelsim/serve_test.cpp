// COM ports zelsim serves over the network serial-port protocol, driven by python3-serial's own
// client and by raw sockets (rfc2217_check.py), and the raw-bytes form with a socket of the
// test's own. The built-in machine: COM1 and COM2 joined by a null modem, COM3 a loopback plug.
#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/tools/zelsim/harness.h"

namespace zelsimtest {
namespace {

using ::testing::HasSubstr;

// The TCP port of a served COM port from zelsim's mapping line.
int TcpPort(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

size_t OpenDescriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        python_ = PythonWithSerial();
        if (python_.empty()) {
            GTEST_SKIP() << "python3 with the serial module is not installed";
        }
        ASSERT_TRUE(z_.StartZelsim(
            {"--quiet", "--serve", "COM1=0", "--serve", "COM2=0", "--serve", "com3=127.0.0.1:0"}));
        map_ = z_.WaitMappings(4, 1);
        for (const char* name : {"COM1:", "COM2:", "COM3:"}) {
            ASSERT_TRUE(map_.count(name)) << z_.Stdout() << z_.Stderr();
            ASSERT_EQ(map_[name].rfind("rfc2217://127.0.0.1:", 0), 0u) << map_[name];
            port_[name] = std::to_string(TcpPort(map_[name]));
        }
    }
    void TearDown() override {
        if (!python_.empty() && !stopped_) {
            EXPECT_EQ(z_.Stop(SIGTERM), 0) << z_.Stderr();
        }
    }

    // Runs one check of the script; its output.
    std::string Check(const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = 120s) {
        std::vector<std::string> argv{python_, ScriptsDir() + "/rfc2217_check.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child script;
        EXPECT_TRUE(script.Start(argv));
        EXPECT_EQ(script.Wait(limit), 0) << script.Stdout() << script.Stderr();
        EXPECT_THAT(script.Stdout(), HasSubstr("ok\n")) << script.Stderr();
        return script.Stdout();
    }

    std::string python_;
    Child z_;
    bool stopped_ = false;
    std::map<std::string, std::string> map_;
    std::map<std::string, std::string> port_;
};

// 7E1 strips bit 7, 5 and 6 data bits the rest, mark and space parity and 1.5 and 2 stop
// bits: each taken by the port (the client checks the answers) and looped back.
TEST_F(ServeTest, FramesOnTheLoopbackPlug) {
    Check({"frames", port_["COM3:"]});
}

// COM1's DTR is COM2's DSR and DCD, its RTS COM2's CTS, seen through the client's dsr, cd and
// cts (notifications, with their change bits); a break from COM1 is a line-state notification
// at COM2, sent on the driver's EV_BREAK.
TEST_F(ServeTest, ModemLinesAndBreakThroughTheNullModem) {
    Check({"lines", port_["COM1:"], port_["COM2:"]});
}

// A refused speed is answered with the speed in force; the client's FLOWCONTROL-SUSPEND holds
// the port's data until FLOWCONTROL-RESUME.
TEST_F(ServeTest, RefusedSpeedAnswersTheSpeedInForce) {
    Check({"speed", port_["COM3:"]});
}

// 1 MiB each way at once, COM1 <-> COM2 with RTS/CTS at 115200: identical bytes. The 16550
// has no automatic flow control, so a host too busy to serve an interrupt within the lag limit
// loses characters to a receive FIFO overrun, as real hardware would: then exactly the
// characters the receiving UART counts as overruns are missing, none changed.
TEST_F(ServeTest, OneMebibyteEachWayWithHandshake) {
    const std::string out = Check({"transfer", port_["COM1:"], port_["COM2:"], "1048576"}, 240s);
    std::cout << out;
    EXPECT_EQ(z_.Stop(SIGTERM), 0) << z_.Stderr();
    stopped_ = true;
    const std::string summary = z_.Stdout();
    std::cout << summary.substr(std::min(summary.size(), summary.find("per port:")));
    auto number = [](const std::string& text, const std::string& pattern) -> uint64_t {
        std::smatch m;
        return std::regex_search(text, m, std::regex(pattern)) ? std::stoull(m[1]) : 0;
    };
    const std::string overrun = R"( +[0-9]+ +[0-9]+ +([0-9]+))";
    EXPECT_EQ(number(out, "lost at b ([0-9]+)"), number(summary, "COM2:" + overrun));
    EXPECT_EQ(number(out, "lost at a ([0-9]+)"), number(summary, "COM1:" + overrun));
}

// A client leaving in the middle of a transfer frees the port at once; the next one gets
// nothing of the old session and moves data both ways. A second client meanwhile is told why.
TEST_F(ServeTest, ClientLeavingMidTransferThenANewOne) {
    Check({"leave", port_["COM1:"], port_["COM2:"]});
    EXPECT_TRUE(z_.WaitLine("^COM1: client 127\\.0\\.0\\.1:[0-9]+ left$", false, 1s));
}

// Broken input (truncated and endless subnegotiations, unknown options, an IAC flood, random
// bytes) and 10 000 connects: the port works after, no descriptor is left open, memory does
// not grow with the connects, and the shutdown is clean (TearDown).
TEST_F(ServeTest, BadInputAndManyConnects) {
    // Warm up once, so that what the first client allocates for good is not counted.
    Check({"abuse", port_["COM3:"], "100"});
    const size_t fds = OpenDescriptors(z_.Pid());
    const long rss = ResidentKiB(z_.Pid());
    Check({"abuse", port_["COM3:"], "10000"}, 280s);
    EXPECT_EQ(OpenDescriptors(z_.Pid()), fds);
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps freed memory in quarantine (resident memory grew by some
    // 120 MB here); its leak check at zelsim's exit, which fails the shutdown, stands in.
    (void)rss;
#else
    EXPECT_LT(ResidentKiB(z_.Pid()), rss + 8 * 1024)
        << "resident memory grew from " << rss << " KiB";
#endif
}

// A program at the far end of COM4's wire ("Endpoint"="rfc2217:0") against the application on
// COM4 (served) at 9600 8N1: in that frame its bytes arrive as sent with no error; at 9600 7E1
// the port reports framing errors. Its break is a break at the port, and when it drops DTR the
// port sees DSR fall with EV_DSR (the notification's change bit).
// The built-in machine with COM4's wire served over the network serial-port protocol
// ("Endpoint"="rfc2217:0"), as tmp/far.reg.
std::string FarEndMachine(const TempDir& tmp) {
    std::string text = ReadFile(MachinesDir() + "/default.reg");
    const size_t at = text.find("\"Endpoint\"=\"pty\"");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, 16, "\"Endpoint\"=\"rfc2217:0\"");
    WriteFile(tmp / "far.reg", text);
    return tmp / "far.reg";
}

// Runs a check of rfc2217_check.py; false (and its output said) when it fails.
void RunCheck(const std::string& python, const std::vector<std::string>& args,
              std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> argv{python, ScriptsDir() + "/rfc2217_check.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child script;
    ASSERT_TRUE(script.Start(argv));
    EXPECT_EQ(script.Wait(limit), 0) << args[0] << " " << (args.size() > 3 ? args[3] : "") << "\n"
                                     << script.Stdout() << script.Stderr();
    std::cout << script.Stdout();
}

TEST(ServeWireTest, FarEndProgramSetsTheLine) {
    const std::string python = PythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with the serial module is not installed";
    TempDir tmp;
    FarEndMachine(tmp);
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet", "--machine", tmp / "far.reg", "--serve", "COM4=0"}));
    auto map = z.WaitMappings(4, 1);
    ASSERT_EQ(map["Card1\\Port4"].rfind("rfc2217://127.0.0.1:", 0), 0u) << z.Stdout();
    const std::string app = std::to_string(TcpPort(map["COM4:"]));
    const std::string far = std::to_string(TcpPort(map["Card1\\Port4"]));
    for (const auto& [frame, bits] : {std::pair{"8N1", "00"}, {"7E1", "08"}}) {
        Child script;
        ASSERT_TRUE(script.Start(
            {python, ScriptsDir() + "/rfc2217_check.py", "farend", app, far, frame, bits}));
        EXPECT_EQ(script.Wait(60s), 0) << frame << "\n" << script.Stdout() << script.Stderr();
    }
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
}

// zelsim on the far-end machine (FarEndMachine) with COM4 served: the application's port and
// its wire's far end.
class FarEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        python_ = PythonWithSerial();
        if (python_.empty()) GTEST_SKIP() << "python3 with the serial module is not installed";
    }
    void Start(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"--quiet", "--machine", FarEndMachine(tmp_), "--serve",
                                      "COM4=0"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(z_.StartZelsim(args));
        auto map = z_.WaitMappings(4, 1);
        app_ = std::to_string(TcpPort(map["COM4:"]));
        far_ = std::to_string(TcpPort(map["Card1\\Port4"]));
    }

    std::string python_;
    TempDir tmp_;
    Child z_;
    std::string app_, far_;
};

// The far end receives the UART's characters as its own receiver would: in the UART's frame
// (8N1) as sent; at 7E1 cut to 7 bits, with parity and framing errors notified (its mask asks
// for them). The UART's break is a break there.
TEST_F(FarEndTest, ReceivesInItsOwnFrame) {
    Start();
    for (const char* frame : {"8N1", "7E1"}) RunCheck(python_, {"farrx", app_, far_, frame});
    EXPECT_EQ(z_.Stop(SIGTERM), 0) << z_.Stderr();
}

// A far end with XON/XOFF output flow stops sending at the UART's XOFF (within the few
// characters already on their way) and resumes at XON: nothing comes while it is held, and
// every byte arrives in order.
TEST_F(FarEndTest, XoffFromTheUartHoldsIt) {
    Start();
    RunCheck(python_, {"xonxoff", app_, far_});
    EXPECT_EQ(z_.Stop(SIGTERM), 0) << z_.Stderr();
}

// A far end with XON/XOFF input flow that suspends its data holds the UART by XOFF (the
// characters COM4 sent stay well below what the application wrote), and releases it by XON
// when it resumes: every byte arrives, in order. The wire's capture shows both.
TEST_F(FarEndTest, SuspendedWithXonXoffInputHoldsTheUart) {
    Start({"--status-json", tmp_ / "status", "--capture", "Card1.Port4=" + tmp_ / "wire"});
    RunCheck(python_, {"farin", app_, far_, tmp_ / "status"});
    EXPECT_EQ(z_.Stop(SIGTERM), 0) << z_.Stderr();
    const std::string wire = ReadFile(tmp_ / "wire");
    const size_t xoff = wire.find(" rx @0000000000 13 ");
    const size_t xon = wire.find(" rx @0000000001 11 ");
    EXPECT_NE(xoff, std::string::npos) << wire;
    EXPECT_NE(xon, std::string::npos) << wire;
    EXPECT_LT(xoff, xon) << wire;
}

// A served port counts the line errors its clients were told of, as a bridged port does: the
// far end's 7E1 characters are framing errors in --status-json (with the clients served) and
// in the exit summary. The wire's capture has the far end's frame and the errors.
TEST_F(FarEndTest, ServedPortShowsItsErrorsAndClients) {
    Start({"--status-json", tmp_ / "status", "--capture", "card1.port4=" + tmp_ / "wire"});
    RunCheck(python_, {"farend", app_, far_, "7E1", "08"});
    std::this_thread::sleep_for(1500ms);  // a status line after the check
    EXPECT_EQ(z_.Stop(SIGTERM), 0) << z_.Stderr();
    Child reader;
    ASSERT_TRUE(reader.Start(
        {python_, "-c",
         "import json,sys\n"
         "last=[json.loads(l) for l in open(sys.argv[1])][-1]\n"
         "com4=[p for p in last['ports'] if p['name']=='COM4:'][0]\n"
         "print(com4['framingErrors'], com4['breaks'], com4['clients'], com4['commands'])\n",
         tmp_ / "status"}));
    ASSERT_EQ(reader.Wait(30s), 0) << reader.Stderr();
    std::istringstream got(reader.Stdout());
    uint64_t framing = 0, breaks = 0, clients = 0, commands = 0;
    got >> framing >> breaks >> clients >> commands;
    EXPECT_GT(framing, 0u) << reader.Stdout();
    EXPECT_GT(breaks, 0u) << reader.Stdout();
    EXPECT_EQ(clients, 1u) << reader.Stdout();
    EXPECT_GT(commands, 0u) << reader.Stdout();
    // The exit summary's row for COM4: in, out, overrun, parity, framing, break.
    std::smatch m;
    const std::string summary = z_.Stdout();
    ASSERT_TRUE(std::regex_search(
        summary, m, std::regex("COM4: +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +([0-9]+) +([0-9]+)")))
        << summary;
    EXPECT_EQ(std::stoull(m[1]), framing);
    EXPECT_EQ(std::stoull(m[2]), breaks);
    // The capture of the wire: the far end's frame, and what the UART made of it.
    const std::string wire = ReadFile(tmp_ / "wire");
    EXPECT_THAT(wire, HasSubstr(" -- far end settings 9600 7E1\n"));
    EXPECT_THAT(wire, HasSubstr(" -- error rx framing\n"));
}

// --capture of a bridged port (what its program wrote and read, its settings, the modem lines
// the far end gave it) and of that port's wire (CARD.PortN: what the UART sent
// and received, the far end coming and going, the UART's settings and lines, the break).
TEST(CaptureTest, BridgedTerminalAndItsWire) {
    const std::string python = PythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with the serial module is not installed";
    TempDir tmp;
    Child z;
    ASSERT_TRUE(
        z.StartZelsim({"--quiet", "--machine", FarEndMachine(tmp), "--capture",
                       "COM4=" + tmp / "port", "--capture", "Card1.Port4=" + tmp / "wire"}));
    auto map = z.WaitMappings(4, 1);
    ASSERT_EQ(map["COM4:"].rfind("/dev/pts/", 0), 0u) << z.Stdout();
    RunCheck(python, {"bridged", map["COM4:"], std::to_string(TcpPort(map["Card1\\Port4"]))});
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    const std::string stamp = "\\d\\d:\\d\\d:\\d\\d\\.\\d{6} ";
    const struct {
        const char* file;
        std::vector<std::string> lines;
    } cases[] = {
        {"port",
         {"-- settings 9600 8N1", "-- modem CTS DSR DCD",
          "tx @0000000000 74 6f 20 66 61 72 0a +\\|to far\\.\\|",
          "rx @0000000000 74 6f 20 70 74 79 0a +\\|to pty\\.\\|", "-- settings 19200 8N1"}},
        {"wire",
         {"-- settings 9600 8N1", "-- DTR on", "-- RTS on", "-- far end connected",
          "-- modem CTS DSR DCD", "tx @0000000000 74 6f 20 66 61 72 0a +\\|to far\\.\\|",
          "rx @0000000000 74 6f 20 70 74 79 0a +\\|to pty\\.\\|", "-- break rx",
          "-- settings 19200 8N1", "-- far end left", "-- modem"}},
    };
    for (const auto& c : cases) {
        const std::string text = ReadFile(tmp / c.file);
        size_t at = 0;  // each after the one before
        for (const std::string& line : c.lines) {
            std::smatch m;
            const std::string rest = text.substr(at);
            const bool found =
                std::regex_search(rest, m, std::regex("(^|\\n)" + stamp + line + "\\n"));
            EXPECT_TRUE(found) << c.file << ": " << line << "\n" << text;
            if (found) at += static_cast<size_t>(m.position(0) + m.length(0)) - 1;
        }
    }
}

// --capture of a wire to a pseudo-terminal: the program coming, its bytes reaching the UART
// (rx) and the UART's reaching it (tx).
TEST(CaptureTest, WireToATerminal) {
    TempDir tmp;
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet", "--capture", "Card1.Port4=" + tmp / "wire"}));
    auto map = z.WaitMappings(4, 1);
    {
        Terminal wire(map["Card1\\Port4"]);
        Terminal port(map["COM4:"]);
        ASSERT_TRUE(wire.IsOpen() && port.IsOpen());
        std::this_thread::sleep_for(100ms);  // the far end sees the program come
        ASSERT_TRUE(wire.WriteAll("ping"));
        EXPECT_EQ(port.Read(4, 5s), "ping");
        ASSERT_TRUE(port.WriteAll("pong"));
        EXPECT_EQ(wire.Read(4, 5s), "pong");
    }
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    const std::string text = ReadFile(tmp / "wire");
    for (const char* line : {" -- program attached\n", " rx @0000000000 70 69 6e 67 ", "|ping|\n",
                             " tx @0000000000 70 6f 6e 67 ", "|pong|\n", " -- program left\n"})
        EXPECT_THAT(text, HasSubstr(line)) << text;
}

// --capture: both directions as hex and text with their offsets, and the line events (the
// settings each client made, one the port refused, lines set, clients coming and going).
TEST(ServeCaptureTest, RecordsTrafficAndLineEvents) {
    const std::string python = PythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with the serial module is not installed";
    TempDir tmp;
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet", "--serve", "COM3=0", "--capture", "COM3=" + tmp / "c"}));
    auto map = z.WaitMappings(4, 1);
    const std::string port = std::to_string(TcpPort(map["COM3:"]));
    for (const char* check : {"speed", "frames"}) {
        Child script;
        ASSERT_TRUE(script.Start({python, ScriptsDir() + "/rfc2217_check.py", check, port}));
        EXPECT_EQ(script.Wait(60s), 0) << script.Stdout() << script.Stderr();
    }
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    const std::string text = ReadFile(tmp / "c");
    const std::string stamp = "\\d\\d:\\d\\d:\\d\\d\\.\\d{6} ";
    for (const std::string& line :
         {stamp + "-- client 127\\.0\\.0\\.1:\\d+ connected", stamp + "-- settings 19200 8N1",
          stamp + "-- settings 1500000 8N1 refused by the port", stamp + "-- settings 115200 7E1",
          stamp + "-- DTR on",
          // The first client's bytes (suspended and resumed) come first in each direction.
          stamp + "tx @0000000000 68 65 6c 64 20 62 61 63 6b {22}\\|held back\\|",
          stamp + "tx @\\d{10} 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \\|\\.{16}\\|",
          stamp + "tx @\\d{10} 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f "
                  "\\|0123456789:;<=>\\?\\|",
          // Reads bring what has come, in pieces of their own.
          stamp + "rx @0000000000 68 [ 0-9a-f]{45}\\|h[ a-z]*\\|",
          stamp + "rx @\\d{10} [ 0-9a-f]{48}\\|[^|]*\\|",
          stamp + "-- client 127\\.0\\.0\\.1:\\d+ left"}) {
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\\n)" + line + "\\n"))) << line;
    }
    // Every line is stamped.
    EXPECT_FALSE(std::regex_search(text, std::regex("(^|\\n)(?!" + stamp + "(tx|rx|--) )[^\\n]")))
        << text.substr(0, 2000);
}

// --status-json: one JSON object a second, with the numbers of the view: the loopback port's
// characters in and out after the frames check, its lines, the card's interrupts.
TEST(StatusJsonTest, OneObjectASecondWithTheViewsNumbers) {
    const std::string python = PythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with the serial module is not installed";
    TempDir tmp;
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet", "--serve", "COM3=0", "--status-json", tmp / "status"}));
    auto map = z.WaitMappings(4, 1);
    const auto started = std::chrono::steady_clock::now();
    Child script;
    ASSERT_TRUE(script.Start({python, ScriptsDir() + "/rfc2217_check.py", "frames",
                              std::to_string(TcpPort(map["COM3:"]))}));
    EXPECT_EQ(script.Wait(60s), 0) << script.Stdout() << script.Stderr();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Each line parses; the last one has every character the check sent (8 frames of 256
    // bytes, 2 of 64) in and out on COM3.
    Child reader;
    ASSERT_TRUE(
        reader.Start({python, "-c",
                      "import json,sys\n"
                      "lines=[json.loads(l) for l in open(sys.argv[1])]\n"
                      "last=lines[-1]\n"
                      "com3=[p for p in last['ports'] if p['name']=='COM3:'][0]\n"
                      "print(len(lines), com3['in'], com3['out'], com3['lines']['DTR'],\n"
                      "      com3['overruns'], last['cards'][0]['interrupts'] > 0, com3['wire'])\n",
                      tmp / "status"}));
    ASSERT_EQ(reader.Wait(30s), 0) << reader.Stderr();
    std::istringstream got(reader.Stdout());
    size_t lines = 0;
    uint64_t in = 0, out = 0, overruns = 0;
    std::string dtr, interrupts, wire;
    got >> lines >> in >> out >> dtr >> overruns >> interrupts >> wire;
    EXPECT_GE(lines, static_cast<size_t>(seconds) - 2) << "over " << seconds << " s";
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 1) << "over " << seconds << " s";
    EXPECT_EQ(in, 8u * 256 + 2 * 64);
    EXPECT_EQ(out, 8u * 256 + 2 * 64);
    EXPECT_EQ(overruns, 0u);
    EXPECT_EQ(interrupts, "True");
    EXPECT_EQ(wire, "loopback");
}

// raw: bytes only, 0xFF and Telnet's commands included, both ways.
TEST(ServeRawTest, BytesOnlyOnTheLoopbackPlug) {
    Child z;
    ASSERT_TRUE(z.StartZelsim({"--quiet", "--serve", "COM3=raw:0"}));
    auto map = z.WaitMappings(4, 1);
    ASSERT_EQ(map["COM3:"].rfind("tcp://127.0.0.1:", 0), 0u) << z.Stdout();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(TcpPort(map["COM3:"])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string sent = "\xff\xfb\x2c\xff\xfa\x2c\x01\xff\xf0 plain";
    ASSERT_EQ(send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    std::string got;
    char buffer[256];
    while (got.size() < sent.size()) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
}

// The machine file's "Serve", and what is wrong with a --serve, "Serve" or --capture said
// plainly.
TEST(ServeOptionsTest, MachineFileValueAndMistakes) {
    TempDir tmp;
    std::string text = ReadFile(MachinesDir() + "/default.reg");
    const std::string port3 = "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\Card1\\Port3]\r\n";
    size_t at = text.find("[HKEY_LOCAL_MACHINE\\Machine\\Cards\\Card1\\Port3]");
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find('\n', at);
    WriteFile(tmp / "served.reg",
              text.substr(0, end + 1) + "\"Serve\"=\"raw:0\"\n" + text.substr(end + 1));
    {
        Child z;
        ASSERT_TRUE(z.StartZelsim({"--quiet", "--machine", tmp / "served.reg"}));
        auto map = z.WaitMappings(4, 1);
        EXPECT_EQ(map["COM3:"].rfind("tcp://127.0.0.1:", 0), 0u) << z.Stdout();
        EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    }
    WriteFile(tmp / "bad.reg",
              text.substr(0, end + 1) + "\"Serve\"=\"port7001\"\n" + text.substr(end + 1));
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--serve", "COM1"}, "--serve takes PORT=[raw:][ADDRESS:]TCPPORT"},
        {{"--serve", "COM1=70000"}, "--serve takes PORT=[raw:][ADDRESS:]TCPPORT"},
        {{"--serve", "COM1=host:7001"}, "--serve takes PORT=[raw:][ADDRESS:]TCPPORT"},
        {{"--serve", "COM9=0"}, "--serve COM9: the machine has no COM9"},
        {{"--serve", "COM1=0", "--expose", "COM1"}, "--serve COM1: the port is also given"},
        {{"--machine", tmp / "bad.reg"}, "\"Serve\" must be a string like \"7001\""},
        {{"--capture", "COM1"}, "--capture takes PORT=FILE or CARD.PortN=FILE"},
        {{"--capture", "Card1.Port3=" + tmp / "c"},
         "--capture Card1.Port3: the machine has no such port with an \"Endpoint\" wire"},
    };
    for (const auto& c : cases) {
        Child z;
        std::vector<std::string> args{"--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(z.StartZelsim(args));
        EXPECT_EQ(z.Wait(kStartLimit), 2) << c.said;
        EXPECT_THAT(z.Stderr(), HasSubstr(c.said));
    }
}

}  // namespace
}  // namespace zelsimtest
