// The lines zelsim hands to Linux: COM ports' terminals (bytes both ways, settings followed,
// refusals reported) and UART wires to the outside (a pseudo-terminal, a TCP socket).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/tools/zelsim/harness.h"

namespace zelsimtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Writes bytes on one terminal and reads them on another (or the same), a piece at a time: a
// piece of 32 bytes fits the receiving UART's FIFO however late a busy host serves its
// interrupt, so nothing is lost to an overrun. Returns what came back.
std::string Exchange(Terminal& from, Terminal& to, const std::string& bytes) {
    std::string got;
    for (size_t at = 0; at < bytes.size(); at += 32) {
        std::string piece = bytes.substr(at, 32);
        if (!from.WriteAll(piece)) break;
        std::string back = to.Read(piece.size(), 10s);
        got += back;
        if (back != piece) break;
    }
    return got;
}

// zelsim on the default machine (or a file), with the mappings it printed.
class Running : public ::testing::Test {
  protected:
    void Boot(std::vector<std::string> args = {}, size_t ports = 4, size_t wires = 1) {
        args.insert(args.begin(), "--quiet");
        ASSERT_TRUE(z.StartZelsim(args));
        map = z.WaitMappings(ports, wires);
        ASSERT_EQ(map.size(), ports + wires) << z.Stdout() << z.Stderr();
        ASSERT_TRUE(z.WaitLine("^running"));
    }
    void TearDown() override {
        if (z.Pid() > 0) {
            EXPECT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
        }
    }
    Child z;
    std::map<std::string, std::string> map;
};

using TerminalTest = Running;

// What a program sets on COM3's terminal reaches the port, and the loopback plug brings back
// what it wrote, unchanged, in raw mode.
TEST_F(TerminalTest, SettingsAreFollowedAndBytesPassUnchanged) {
    Boot();
    Terminal com3(map["COM3:"]);
    ASSERT_TRUE(com3.IsOpen());
    struct Case {
        speed_t speed;
        tcflag_t cflag;
        tcflag_t iflag;
        const char* line;
    };
    const Case cases[] = {
        {B115200, 0, 0, "COM3: line 115200 8N1"},
        {B19200, PARENB | PARODD | CSTOPB, 0, "COM3: line 19200 8O2"},
        {B57600, PARENB | PARODD | CMSPAR | CRTSCTS, 0, "COM3: line 57600 8M1 rtscts"},
        {B38400, PARENB | CMSPAR, IXON | IXOFF, "COM3: line 38400 8S1 xon/xoff"},
    };
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (const Case& c : cases) {
        ASSERT_TRUE(com3.Set([&](termios& t) {
            t.c_cflag = (t.c_cflag & ~(PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS)) | c.cflag;
            t.c_iflag = c.iflag;
            cfsetspeed(&t, c.speed);
        }));
        ASSERT_TRUE(z.WaitLine(std::string("^") + c.line + "$")) << c.line << "\n" << z.Stdout();
        // With XON/XOFF hand-shaking the flow characters are not data.
        std::string bytes = all;
        if (c.iflag & IXON) std::erase_if(bytes, [](char b) { return b == 0x11 || b == 0x13; });
        EXPECT_EQ(Exchange(com3, com3, bytes), bytes) << c.line;
    }
}

// A speed the port cannot make is reported, and the terminal shows the speed in force again;
// speed 0 hangs up (DTR off) until a speed is set.
TEST_F(TerminalTest, RefusedSpeedIsReportedAndHangUpDropsDtr) {
    Boot();
    Terminal com3(map["COM3:"]);
    ASSERT_TRUE(com3.IsOpen());
    ASSERT_TRUE(com3.Set([](termios& t) { cfsetspeed(&t, B38400); }));
    ASSERT_TRUE(z.WaitLine("^COM3: line 38400 8N1$"));
    // 1500000 baud needs a divisor below 1 on a 14745600 Hz clock.
    ASSERT_TRUE(com3.Set([](termios& t) { cfsetspeed(&t, B1500000); }));
    ASSERT_TRUE(
        z.WaitLine(R"(^COM3: 1500000 baud refused by the port: error 87 \(invalid parameter\); )"
                   R"(line 38400 8N1$)"))
        << z.Stdout();
    termios t;
    bool reverted = false;
    for (int i = 0; i < 100 && !reverted; ++i) {
        ASSERT_TRUE(com3.Get(&t));
        reverted = cfgetospeed(&t) == B38400;
        if (!reverted) usleep(20000);
    }
    EXPECT_TRUE(reverted);
    // The port still works at the speed in force.
    ASSERT_TRUE(com3.WriteAll("after"));
    EXPECT_EQ(com3.Read(5, 10s), "after");

    ASSERT_TRUE(com3.Set([](termios& t) { cfsetspeed(&t, B0); }));
    ASSERT_TRUE(z.WaitLine(R"(^COM3: hang-up \(speed 0\), DTR off$)"));
    ASSERT_TRUE(com3.Set([](termios& t) { cfsetspeed(&t, B9600); }));
    ASSERT_TRUE(z.WaitLine("^COM3: line 9600 8N1$"));
}

// A port's "Frame" (here from the command line) gives the data bits a terminal cannot carry:
// with 7 data bits the loopback brings back the low seven bits of each byte.
TEST_F(TerminalTest, FrameGivesTheDataBitsATerminalCannotCarry) {
    Boot({"--frame", "COM3=7E1"});
    Terminal com3(map["COM3:"]);
    ASSERT_TRUE(com3.IsOpen());
    ASSERT_TRUE(com3.Set([](termios& t) { cfsetspeed(&t, B115200); }));
    ASSERT_TRUE(z.WaitLine("^COM3: line 115200 7E1$"));
    ASSERT_TRUE(com3.WriteAll("\xc1\xff\x41"));
    EXPECT_EQ(com3.Read(3, 10s), "\x41\x7f\x41");
    // Odd parity survives on a terminal; the data bits stay the frame's.
    ASSERT_TRUE(com3.Set([](termios& t) { t.c_cflag |= PARENB | PARODD; }));
    ASSERT_TRUE(z.WaitLine("^COM3: line 115200 7O1$"));
}

// Odd parity that one program asked for ends with it. The next program asks for no parity the
// usual ways (cfmakeraw, stty -parenb, stty raw), which clear only PARENB: a pseudo-terminal
// never shows that bit, and PARODD stays. COM1 then sends to COM2, which runs 8N1: an odd
// parity bit where COM2 expects the stop bit would be a framing error for half the bytes (the
// data bits still arrive, so the summary's framing count tells).
TEST_F(TerminalTest, ParityAnEarlierProgramAskedForIsNotKept) {
    Boot();
    Terminal com2(map["COM2:"]);
    ASSERT_TRUE(com2.IsOpen());
    struct Case {
        const char* what;
        std::vector<std::string> stty;  // run on COM1's terminal before the sender opens it
    };
    const Case cases[] = {
        {"cfmakeraw", {}},
        {"stty -parenb", {"-parenb"}},
        {"stty raw", {"raw"}},
    };
    uint32_t seed = 10;
    for (const Case& c : cases) {
        const size_t mark = z.Lines();
        {
            // The C library may call this a failure: the terminal drops PARENB.
            Terminal first(map["COM1:"]);
            first.Set([](termios& t) { t.c_cflag |= PARENB | PARODD; });
            EXPECT_TRUE(z.WaitLine("^COM1: line 9600 8O1$", false, 5s, mark)) << c.what << "\n"
                                                                              << z.Stdout();
        }
        usleep(300000);
        if (!c.stty.empty()) {
            Child stty;
            std::vector<std::string> argv{"stty", "-F", map["COM1:"]};
            argv.insert(argv.end(), c.stty.begin(), c.stty.end());
            ASSERT_TRUE(stty.Start(argv));
            ASSERT_EQ(stty.Wait(10s), 0) << c.what << ": " << stty.Stderr();
        }
        Terminal sender(map["COM1:"]);  // cfmakeraw
        ASSERT_TRUE(sender.IsOpen());
        const std::string bytes = RandomBytes(24, seed++);
        ASSERT_TRUE(sender.WriteAll(bytes));
        EXPECT_EQ(com2.Read(bytes.size(), 5s), bytes) << c.what;
        com2.Read(4096, 300ms);  // whatever a wrong frame made of it
        EXPECT_TRUE(
            z.WaitLine("^COM1: closed, parity as its frame; line 9600 8N1$", false, 1s, mark))
            << c.what;
    }
    // Within one program's session the parity it asked for stays while it changes the rest.
    const size_t mark = z.Lines();
    usleep(300000);
    Terminal program(map["COM1:"]);
    program.Set([](termios& t) { t.c_cflag |= PARENB | PARODD; });
    EXPECT_TRUE(z.WaitLine("^COM1: line 9600 8O1$", false, 5s, mark));
    ASSERT_TRUE(program.Set([](termios& t) { cfsetspeed(&t, B19200); }));
    ASSERT_TRUE(z.WaitLine("^COM1: line 19200 8O1$")) << z.Stdout();

    ASSERT_EQ(z.Stop(SIGTERM), 0) << z.Stderr();
    EXPECT_TRUE(std::regex_search(z.Stdout(), std::regex(R"(\nCOM2: +72 +0 +0 +0 +0 +0 )")))
        << z.Stdout();
}

// COM1 and COM2 are on a null-modem cable: what one terminal writes, the other reads, while
// the reader has its terminal open; what comes while nobody has it open is lost.
TEST_F(TerminalTest, NullModemBetweenTwoTerminals) {
    Boot();
    Terminal com1(map["COM1:"]);
    ASSERT_TRUE(com1.IsOpen());
    for (std::string name : {"COM1:", "COM2:"}) {
        Terminal t(map[name]);
        ASSERT_TRUE(t.Set([](termios& t) { cfsetspeed(&t, B38400); }));
        ASSERT_TRUE(z.WaitLine("^" + name + " line 38400 8N1$"));
    }
    // COM2's terminal is closed now.
    ASSERT_TRUE(com1.WriteAll("nobody hears this"));
    usleep(300000);
    Terminal com2(map["COM2:"]);
    ASSERT_TRUE(com2.IsOpen());
    EXPECT_EQ(com2.Read(1, 500ms), "");
    const std::string there = RandomBytes(2048, 1), back = RandomBytes(2048, 2);
    EXPECT_EQ(Exchange(com1, com2, there), there);
    EXPECT_EQ(Exchange(com2, com1, back), back);
}

// ---------------------------------------------------------------------------------------------

// Every byte lost is counted and shown: COM2's program stops reading on a line without
// hand-shaking (the bytes were lost in the port's receive ring, uncounted, "errors 0"), and
// COM4 sends while nobody has its wire's terminal open (the wire's own count was never shown).
// With --quiet a line says so as it happens; the summary has them to the byte.
TEST_F(TerminalTest, EveryLostByteIsCountedAndShown) {
    Boot();
    Terminal com1(map["COM1:"]), com2(map["COM2:"]), com4(map["COM4:"]);
    for (auto [t, name] : {std::pair{&com1, "COM1:"}, {&com2, "COM2:"}}) {
        ASSERT_TRUE(t->Set([](termios& t) { cfsetspeed(&t, B921600); }));
        ASSERT_TRUE(z.WaitLine("^" + std::string(name) + " line 921600 8N1$"));
    }
    const std::string block = RandomBytes(256 * 1024, 9);
    ASSERT_TRUE(com1.WriteAll(block));
    ASSERT_TRUE(com4.WriteAll(std::string(1000, 'x')));
    ASSERT_TRUE(z.WaitLine(R"(^COM2: \d+ bytes lost \(\d+ in all\)$)", false, 20s)) << z.Stdout();
    std::this_thread::sleep_for(3s);  // the last of the block has arrived
    const size_t got = com2.Read(block.size(), 3s).size();
    EXPECT_LT(got, block.size());
    EXPECT_EQ(z.Stop(SIGTERM), 0);
    std::smatch m;
    const std::string out = z.Stdout();
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex(R"(\nCOM2: +\d+ +\d+ +(\d+) +0 +0 +0 +\d+ +(\d+) +(\d+)\n)")))
        << out;
    // A host too busy to serve the port in time loses bytes in its receive ring, which the
    // port reports without a count (rxover); otherwise the count is exact.
    if (m[2] == "0") {
        EXPECT_EQ(std::stoull(m[3]), block.size() - got) << out;
    } else {
        EXPECT_GT(std::stoull(m[3]), 0u) << out;
        EXPECT_LT(std::stoull(m[3]), block.size() - got) << out;
    }
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\nCOM4: +\d+ +(\d+) +.* (\d+)\n)"))) << out;
    EXPECT_EQ(m[1], "1000");
    EXPECT_EQ(m[2], "1000");  // nobody took them at the wire's end
}

// A program sets a new speed (TCSANOW) and writes at once: its bytes go out at the new speed
// (the bridge looked at the terminal only every 20 ms, and 39 of 40 such messages arrived
// with framing errors).
TEST_F(TerminalTest, SettingsTakeEffectBeforeTheNextByteWritten) {
    Boot();
    Terminal com1(map["COM1:"]), com2(map["COM2:"]);
    struct Speed {
        speed_t code;
        const char* text;
    };
    const Speed speeds[] = {{B19200, "19200"}, {B57600, "57600"}};
    for (int i = 0; i < 12; ++i) {
        const Speed& s = speeds[i % 2];
        const size_t from = z.Lines();
        ASSERT_TRUE(com2.Set([&](termios& t) { cfsetspeed(&t, s.code); }));
        ASSERT_TRUE(
            z.WaitLine(std::string("^COM2: line ") + s.text + " 8N1$", false, kStartLimit, from));
        const std::string message = RandomBytes(16, static_cast<uint32_t>(i));
        ASSERT_TRUE(com1.Set([&](termios& t) { cfsetspeed(&t, s.code); }));
        ASSERT_TRUE(com1.WriteAll(message));
        EXPECT_EQ(com2.Read(message.size(), 5s), message) << s.text;
    }
}

// What a program wrote is taken off its terminal at once: drained (which a pseudo-terminal
// does not wait for) and then discarded, it still goes out whole (all but the 4096 bytes the
// bridge had taken were thrown away).
TEST_F(TerminalTest, BytesWrittenThenDiscardedStillGoOut) {
    Boot();
    Terminal com3(map["COM3:"]);
    ASSERT_TRUE(com3.Set([](termios& t) { cfsetspeed(&t, B38400); }));
    ASSERT_TRUE(z.WaitLine("^COM3: line 38400 8N1$"));
    const std::string block = RandomBytes(12000, 4);  // about 3 s at 38400 baud
    ASSERT_TRUE(com3.WriteAll(block));
    ASSERT_EQ(tcdrain(com3.Fd()), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(tcflush(com3.Fd(), TCOFLUSH), 0);
    EXPECT_EQ(com3.Read(block.size(), 15s), block);
}

using WireTest = Running;

// The port of "tcp 127.0.0.1:PORT", or 0.
uint16_t TcpPort(const std::string& where) {
    std::smatch m;
    if (!std::regex_match(where, m, std::regex(R"(tcp 127\.0\.0\.1:(\d+))"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
}

int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Reads until n bytes, the end of file or the limit.
std::string ReadSome(int fd, size_t n, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0) break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

// Whether zelsim keeps the connection: a refused one is closed at once (end of file).
bool KeptFor(int fd, std::chrono::milliseconds time) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(time.count())) == 0) return true;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Connections of zelsim's listening port left half-closed (CLOSE-WAIT) on its side.
int HalfClosed(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    int n = 0;
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, localAddress, remote, state;
        fields >> sl >> localAddress >> remote >> state;
        if ((localAddress + " ").find(local) != std::string::npos && state == "08") ++n;
    }
    return n;
}

extern const char kTcpMachine[];

// zelsim on a one-port machine whose wire is a TCP socket; COM1 bridged unless told not.
class TcpWireTest : public Running {
  protected:
    void BootTcp(bool bridged = true) {
        std::string machine = kTcpMachine;
        if (!bridged) machine.resize(machine.find("\"Expose\""));
        WriteFile(tmp / "m.reg", machine);
        Boot({"--machine", tmp / "m.reg"}, bridged ? 1 : 0, 1);
        port = TcpPort(map["Card1\\Port1"]);
        ASSERT_NE(port, 0);
    }
    // COM1's terminal at a speed the port has taken.
    void OpenCom1(speed_t speed, const std::string& line) {
        com1 = std::make_unique<Terminal>(map["COM1:"]);
        ASSERT_TRUE(com1->Set([&](termios& t) { cfsetspeed(&t, speed); }));
        ASSERT_TRUE(z.WaitLine("^COM1: line " + line + "$"));
    }
    TempDir tmp;
    uint16_t port = 0;
    std::unique_ptr<Terminal> com1;
};

const char kTcpMachine[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\PCI\\Template\\ZelKap]\n"
    "\"Dll\"=\"zelser.dll\"\n\"Prefix\"=\"KAP\"\n"
    "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\Card1]\n\"Template\"=\"ZelKap\"\n"
    "\"DeviceID\"=dword:00000154\n\"SubSystemID\"=dword:00000a40\n"
    "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\Card1\\Port1]\n"
    "\"Endpoint\"=\"tcp:0\"\n\"Expose\"=dword:1\n";

// COM4's wire ends in a pseudo-terminal: a program there is the device at the far end.
TEST_F(WireTest, Com4WireIsDrivenFromItsOwnTerminal) {
    Boot();
    Terminal com4(map["COM4:"]);
    ASSERT_TRUE(com4.IsOpen());
    ASSERT_TRUE(com4.Set([](termios& t) {
        cfsetspeed(&t, B921600);
        t.c_cflag |= CRTSCTS;
    }));
    ASSERT_TRUE(z.WaitLine("^COM4: line 921600 8N1 rtscts$"));

    // Nobody at the far end: CTS is off, so the port holds what it is given ...
    ASSERT_TRUE(com4.WriteAll("held"));
    usleep(300000);
    Terminal device(map["Card1\\Port4"]);
    ASSERT_TRUE(device.IsOpen());
    // ... and sends it once the device is there.
    EXPECT_EQ(device.Read(4, 10s), "held");

    // Messages back and forth, each small enough for the UART's FIFO whatever the host's
    // delays, then a block from the port to the device.
    for (int i = 0; i < 20; ++i) {
        std::string ask = "request " + std::to_string(i) + " " + RandomBytes(20, i);
        std::string answer = "answer " + std::to_string(i) + " " + RandomBytes(20, 100 + i);
        ASSERT_TRUE(com4.WriteAll(ask));
        ASSERT_EQ(device.Read(ask.size(), 10s), ask) << i;
        ASSERT_TRUE(device.WriteAll(answer));
        ASSERT_EQ(com4.Read(answer.size(), 10s), answer) << i;
    }
    const std::string block = RandomBytes(64 * 1024, 7);
    std::thread writer([&] { com4.WriteAll(block); });
    EXPECT_EQ(device.Read(block.size(), 20s), block);
    writer.join();
}

// A wire to a TCP socket on 127.0.0.1: one client at a time is the far end.
TEST_F(WireTest, TcpEndpointOnTheLoopbackAddress) {
    TempDir tmp;
    const std::string file = tmp / "m.reg";
    WriteFile(file, kTcpMachine);
    Boot({"--machine", file}, 1, 1);
    const uint16_t port = TcpPort(map["Card1\\Port1"]);
    ASSERT_NE(port, 0) << map["Card1\\Port1"];

    auto connectTo = [&] { return ConnectTo(port); };

    Terminal com1(map["COM1:"]);
    ASSERT_TRUE(com1.Set([](termios& t) { cfsetspeed(&t, B115200); }));
    ASSERT_TRUE(z.WaitLine("^COM1: line 115200 8N1$"));
    int client = connectTo();
    usleep(200000);
    ASSERT_EQ(write(client, "from the network", 16), 16);
    EXPECT_EQ(com1.Read(16, 10s), "from the network");
    ASSERT_TRUE(com1.WriteAll("to the network"));
    EXPECT_EQ(ReadSome(client, 14, 10s), "to the network");

    // A second client is turned away; the first one keeps the line.
    int second = connectTo();
    EXPECT_EQ(ReadSome(second, 1, 5s), "");
    ASSERT_TRUE(z.WaitLine("refused a second connection"));
    close(second);
    ASSERT_TRUE(com1.WriteAll("still here"));
    EXPECT_EQ(ReadSome(client, 10, 10s), "still here");

    // When the client goes, the next one may come.
    close(client);
    usleep(200000);
    client = connectTo();
    usleep(200000);
    ASSERT_TRUE(com1.WriteAll("next"));
    EXPECT_EQ(ReadSome(client, 4, 10s), "next");
    close(client);
}

// Clients one after the other, each sending a burst and closing: the next one is taken at once
// (it was refused while the wire still drained the last one's bytes at line speed, or within
// about 20 ms of its leaving), and every byte arrives in order.
TEST_F(TcpWireTest, ClientsOneAfterTheOtherAreAllTaken) {
    BootTcp();
    OpenCom1(B4800, "4800 8N1");
    struct Case {
        size_t bytes;  // a burst: 1000 bytes last about two seconds at 4800 baud
        int sessions;
    };
    std::string sent;
    for (const Case& c : {Case{12, 30}, Case{1000, 3}}) {
        for (int i = 0; i < c.sessions; ++i) {
            int client = ConnectTo(port);
            const std::string burst = RandomBytes(c.bytes, static_cast<uint32_t>(i));
            ASSERT_EQ(write(client, burst.data(), burst.size()),
                      static_cast<ssize_t>(burst.size()));
            sent += burst;
            close(client);
        }
        int last = ConnectTo(port);
        EXPECT_TRUE(KeptFor(last, 500ms)) << c.bytes;
        close(last);
    }
    EXPECT_EQ(com1->Read(sent.size(), 30s), sent);
    EXPECT_THAT(z.Stdout(), Not(HasSubstr("refused")));
}

// On a port nobody has open (its RTS off, so nothing goes to the UART) a client that leaves
// frees the wire for the next, and no connection is left half-closed (CLOSE-WAIT).
TEST_F(TcpWireTest, ClientLeavingAPortNobodyHasOpen) {
    BootTcp(false);
    for (int i = 0; i < 3; ++i) {
        int client = ConnectTo(port);
        EXPECT_TRUE(KeptFor(client, 300ms)) << i;
        ASSERT_EQ(write(client, "abc", 3), 3);
        close(client);
    }
    std::this_thread::sleep_for(4s);  // well past the linger of a client that sent its end
    EXPECT_EQ(HalfClosed(port), 0);
}

// A client that ends its sending (shutdown) still gets every answer; while a client is
// attached and sending, others are refused, and counted rather than each printed.
TEST_F(TcpWireTest, HalfCloseAndRefusals) {
    BootTcp();
    OpenCom1(B115200, "115200 8N1");
    int client = ConnectTo(port);
    const std::string request = RandomBytes(1024, 3);
    ASSERT_EQ(write(client, request.data(), request.size()), 1024);
    ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    const std::string got = com1->Read(request.size(), 10s);
    EXPECT_EQ(got, request);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(com1->WriteAll(got));
    EXPECT_EQ(ReadSome(client, request.size() + 1, 10s), request);
    close(client);

    client = ConnectTo(port);
    ASSERT_TRUE(KeptFor(client, 300ms));
    for (int i = 0; i < 20; ++i) {
        int other = ConnectTo(port);
        EXPECT_EQ(ReadSome(other, 1, 5s), "") << i;
        close(other);
    }
    ASSERT_TRUE(com1->WriteAll("still here"));
    EXPECT_EQ(ReadSome(client, 10, 10s), "still here");
    close(client);
    size_t refusals = 0;
    for (size_t at = z.Stdout().find("refused"); at != std::string::npos;
         at = z.Stdout().find("refused", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << z.Stdout();
}

}  // namespace
}  // namespace zelsimtest
