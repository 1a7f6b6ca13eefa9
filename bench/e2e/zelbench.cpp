// zelbench: the whole stack under load. Boots machines through the machine builder with the
// real driver libraries and drives every port through the application calls, then reports what
// the line, the process and the bus counters say, as one JSON document.
//
//   zelbench [--seconds S] [--json FILE] [--only NAME,...] [--bursts N] [--no-priority]
//
// Figures (each carries a "how" string in the JSON):
//   linerate     8-port card, ports in null-modem pairs, every port writing and reading at once
//   unthrottled  loopback plugs, character time shrunk so that the line never waits
//   latency      last byte of a burst in the receive FIFO -> a waiting Read returns it
//   startup      Machine::Start (which calls KAP_Init) -> the last port opens
//   memory       resident set of a process with one and with four 8-port cards
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "sim/api/api.h"
#include "sim/bus/sim_bus.h"
#include "sim/devmgr/machine.h"
#include "sim/hw/card.h"
#include "sim/hw/uart.h"
#include "sim/irq/sim_irq.h"
#include "sim/kernel/sim_kernel.h"
#include "sim/registry/registry.h"

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZEL_HAVE_CALLGRIND 1
#endif
#endif
#ifndef ZEL_HAVE_CALLGRIND
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kMaxDword = plat::kMaxDword;

// ---------------------------------------------------------------------------------------------
// A small JSON builder: objects and arrays written in order.

class Json {
  public:
    Json& Open(const std::string& key, char bracket) {
        Key(key);
        text_ += bracket;
        first_ = true;
        return *this;
    }
    Json& Close(char bracket) {
        text_ += bracket;
        first_ = false;
        return *this;
    }
    Json& Num(const std::string& key, double value) {
        Key(key);
        if (!std::isfinite(value)) {
            text_ += "null";
        } else {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.6g", value);
            text_ += buf;
        }
        return *this;
    }
    Json& Int(const std::string& key, uint64_t value) {
        Key(key);
        text_ += std::to_string(value);
        return *this;
    }
    Json& Str(const std::string& key, const std::string& value) {
        Key(key);
        text_ += '"';
        for (char c : value) {
            if (c == '"' || c == '\\') text_ += '\\';
            if (c == '\n') {
                text_ += "\\n";
                continue;
            }
            text_ += c;
        }
        text_ += '"';
        return *this;
    }
    Json& Bool(const std::string& key, bool value) {
        Key(key);
        text_ += value ? "true" : "false";
        return *this;
    }
    const std::string& Text() const { return text_; }

  private:
    void Key(const std::string& key) {
        if (!first_) text_ += ',';
        first_ = false;
        if (!key.empty()) text_ += '"' + key + "\":";
    }
    std::string text_;
    bool first_ = true;
};

// ---------------------------------------------------------------------------------------------
// Process figures.

uint64_t ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// A "Vm..." line of /proc/self/status, in KiB.
uint64_t StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::strtoull(line.c_str() + n + 1, nullptr, 10);
        }
    }
    return 0;
}

// The application's threads run below the machine's threads (the interrupt thread, the line
// clock) and off their processor: on the target, too, the interrupt thread outranks
// applications. They keep the raised nice value.
bool g_realTime = false;
void ApplicationPriority() {
    if (g_realTime) sim::RunAsApplicationThread();
}

// ---------------------------------------------------------------------------------------------
// Machines.

std::string g_machines = ZEL_MACHINES_DIR;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A machine to boot: a machine file's text, or a description made here.
struct MachineSpec {
    std::string name;
    std::string text;
    std::optional<sim::MachineDescription> described;
};

// n 8-port cards, each port wired as `wire` (null-modem pairs 1-2, 3-4, ... or a plug).
MachineSpec EightPortCards(uint32_t cards, sim::WireKind wire, const std::string& name) {
    sim::MachineBuilder machine;
    for (uint32_t c = 1; c <= cards; ++c) {
        const std::string card = "Card" + std::to_string(c);
        machine.Card(card, u"ZelKap", c, 0x0A42);
        for (uint32_t n = 1; n <= 8; ++n) {
            if (wire != sim::WireKind::NullModem) {
                machine.Wire(card, n, wire);
            } else if (n % 2 == 1) {
                machine.NullModem(card, n, card, n + 1);
            }
        }
    }
    return MachineSpec{name, "", machine.Description()};
}

// The shipped eight-port machine (null-modem pairs) when it is there, else the same built here.
MachineSpec EightPortMachine() {
    std::string text = ReadFile(g_machines + "/eight-port.reg");
    if (!text.empty()) return MachineSpec{"machines/eight-port.reg", text, std::nullopt};
    return EightPortCards(1, sim::WireKind::NullModem, "built-in 8-port card, null-modem pairs");
}

// Boots the machine (not yet started) in an empty registry.
std::unique_ptr<sim::Machine> BootUnstarted(const MachineSpec& spec, std::string* error) {
    sim::reg::ClearAll();
    if (!spec.described) return sim::Machine::Boot(spec.text, spec.name, error);
    const sim::reg::Status templates = sim::reg::ImportRegText(
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\PCI\\Template\\ZelKap]\n"
        "\"Dll\"=\"zelser.dll\"\n\"Prefix\"=\"KAP\"\n",
        spec.name);
    if (!templates.ok) {
        *error = templates.error;
        return nullptr;
    }
    return sim::Machine::Boot(*spec.described, error);
}

std::unique_ptr<sim::Machine> BootMachine(const MachineSpec& spec) {
    std::string error;
    auto machine = BootUnstarted(spec, &error);
    if (!machine) {
        std::fprintf(stderr, "zelbench: %s\n", error.c_str());
        return nullptr;
    }
    if (!machine->Start()) {
        for (const auto& p : machine->Problems()) std::fprintf(stderr, "zelbench: %s\n", p.c_str());
        return nullptr;
    }
    return machine;
}

// ---------------------------------------------------------------------------------------------
// Ports.

struct PortSettings {
    uint32_t baud = 921600;
    bool handshake = true;
};

bool Configure(api::Handle h, const PortSettings& s) {
    plat::Dcb dcb{};
    if (!api::GetCommState(h, &dcb)) return false;
    dcb.BaudRate = s.baud;
    api::Use8N1(&dcb, s.handshake);
    return api::SetCommState(h, &dcb);
}

bool SetTimeouts(api::Handle h, uint32_t interval, uint32_t multiplier, uint32_t constant,
                 uint32_t writeConstant) {
    plat::CommTimeouts t{interval, multiplier, constant, 0, writeConstant};
    return api::SetCommTimeouts(h, &t);
}

// The byte at position i of the stream a port sends: a different sequence per port, cheap to
// check, with no short period.
inline uint8_t StreamByte(uint32_t port, uint64_t i) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t(port) << 56);
    return static_cast<uint8_t>((x >> 29) ^ (x >> 47));
}

// After a byte that does not match the stream at `at`: how many bytes of the stream were
// dropped before it, found as the shortest gap after which the next bytes read (up to 16) all
// match; 0 when none within 8192 does (the byte was changed, not preceded by a loss). Counting
// a loss as one gap keeps one overrun from making every later byte look changed.
uint64_t Resync(uint32_t port, uint64_t at, const uint8_t* got, uint32_t available) {
    const uint32_t probe = std::min<uint32_t>(available, 16);
    if (probe < 4) return 0;  // too few bytes to tell a gap from a changed byte
    for (uint64_t gap = 1; gap <= 8192; ++gap) {
        uint32_t k = 0;
        while (k < probe && got[k] == StreamByte(port, at + gap + k)) ++k;
        if (k == probe) return gap;
    }
    return 0;
}

struct OpenPort {
    std::string card;
    uint32_t number = 0;
    sim::Uart* uart = nullptr;
    api::Handle h = 0;
    uint32_t peer = 0;  // index of the port whose stream this one receives
};

std::vector<OpenPort> OpenAll(sim::Machine& m, const PortSettings& s, bool loopback) {
    std::vector<OpenPort> ports;
    for (const auto& card : m.Cards()) {
        for (uint32_t n = 1; n <= card.card->PortCount(); ++n) {
            OpenPort p;
            p.card = card.name;
            p.number = n;
            p.uart = m.UartOf(card.name, n);
            p.h = api::Open(m.PortDeviceName(card.name, n), plat::kAccessRead | plat::kAccessWrite,
                            0);
            if (p.h == 0 || !Configure(p.h, s)) {
                std::fprintf(stderr, "zelbench: %s port %u does not open\n", card.name.c_str(), n);
                for (auto& q : ports) api::Close(q.h);
                if (p.h) api::Close(p.h);
                return {};
            }
            size_t index = ports.size();
            p.peer = static_cast<uint32_t>(loopback ? index : (index ^ 1));
            ports.push_back(p);
        }
    }
    return ports;
}

void CloseAll(std::vector<OpenPort>& ports) {
    for (auto& p : ports) api::Close(p.h);
    ports.clear();
}

// Boots a machine and opens all its ports with the settings; false (with *ok cleared) when
// either step fails.
bool BootAndOpen(const MachineSpec& spec, const PortSettings& s, bool loopback,
                 std::unique_ptr<sim::Machine>* m, std::vector<OpenPort>* ports, bool* ok) {
    *m = BootMachine(spec);
    if (*m) *ports = OpenAll(**m, s, loopback);
    if (*m && !ports->empty()) return true;
    *ok = false;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Traffic: every port writes its stream and reads its peer's, checking every byte.

struct PortTraffic {
    std::atomic<uint64_t> written{0};   // bytes handed over by completed Write calls
    std::atomic<uint64_t> received{0};  // position in the peer's stream: bytes read + skipped
    std::atomic<uint64_t> skipped{0};   // bytes of the peer's stream that never arrived
    std::atomic<uint64_t> wrong{0};     // bytes that differ from the peer's stream
    std::atomic<bool> writerDone{false};
};

struct Snapshot {
    Clock::time_point at;
    double cpu = 0;
    uint64_t switches = 0;
    std::vector<sim::UartStats> uarts;
    std::vector<uint64_t> appReceived;
    sim::BusCounters bus;  // every card, summed
    sim::CardCounters card;
    sim::SysIntrCounters irq;
    uint64_t rounds = 0;
    sim::LineClock::Counters clock;
};

Snapshot Take(sim::Machine& m, const std::vector<OpenPort>& ports,
              const std::vector<std::unique_ptr<PortTraffic>>& traffic) {
    Snapshot s;
    s.at = Clock::now();
    s.cpu = CpuSeconds();
    s.switches = ContextSwitches();
    for (size_t i = 0; i < ports.size(); ++i) {
        s.uarts.push_back(ports[i].uart->Stats());
        s.appReceived.push_back(traffic[i]->received.load());
    }
    for (const auto& c : m.Cards()) {
        sim::BusCounters b = sim::CountersOf(c.card.get());
        s.bus.byteReads += b.byteReads;
        s.bus.byteWrites += b.byteWrites;
        s.bus.wordReads += b.wordReads;
        s.bus.wordWrites += b.wordWrites;
        sim::CardCounters k = c.card->Counters();
        s.card.statusReads += k.statusReads;
        s.card.passMarkerWrites += k.passMarkerWrites;
        s.card.lineAssertions += k.lineAssertions;
        sim::SysIntrCounters q = sim::IrqCountersOf(c.sysIntr);
        s.irq.signalled += q.signalled;
        s.irq.passes += q.passes;
        s.irq.handlerRuns += q.handlerRuns;
    }
    s.rounds = sim::LineClock::Shared().Rounds();
    s.clock = sim::LineClock::Shared().Stats();
    return s;
}

// Bytes one Write hands over in the line-rate runs, unless asked otherwise: two seconds of the
// line, at least 32 KiB. Between two writes the line idles for as long as the writer takes to
// come back once the driver has taken the last byte (the FIFO's 64 characters, 0.7 ms at
// 921 600 baud, cover an ordinary wake-up but not one on a busy processor). That is the
// application's pace, not the machine's: long writes keep it out of the figures.
uint32_t DefaultWriteBlock(uint32_t baud) {
    return std::max<uint32_t>(32768, baud / 10 * 2);
}

struct TrafficOptions {
    uint32_t readPauseMs = 4;  // between reads; 0: back to back with the driver's default time-outs
    double warmup = 0.5;
    double seconds = 20;
    uint32_t chunk = 4096;        // bytes a Read asks for
    uint32_t writeChunk = 32768;  // bytes a Write hands over
    bool callgrind = false;  // zero the callgrind counters at the window's start, dump at its end
};

struct TrafficResult {
    Snapshot a, b;
    std::vector<uint64_t> written, received, skipped, wrong;
    double wall = 0;
};

// Runs writers and readers on every port; measures between two snapshots taken `warmup` after
// the start and `seconds` later; then stops the writers and lets every reader collect the rest.
TrafficResult RunTraffic(sim::Machine& m, std::vector<OpenPort>& ports, const TrafficOptions& o) {
    std::vector<std::unique_ptr<PortTraffic>> traffic;
    for (size_t i = 0; i < ports.size(); ++i) traffic.push_back(std::make_unique<PortTraffic>());
    std::atomic<bool> stop{false};
    std::atomic<bool> readersStop{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) {
        // Write time-out 0: a write ends when the driver has taken every byte. A paced reader
        // takes what the ring holds (or waits up to 100 ms for the first byte) and then
        // pauses; an unpaced one reads with the driver's defaults (250, 10, 100 ms).
        if (o.readPauseMs > 0) {
            SetTimeouts(ports[i].h, kMaxDword, kMaxDword, 100, 0);
        } else {
            SetTimeouts(ports[i].h, 250, 10, 100, 0);
        }
        threads.emplace_back([&, i] {
            ApplicationPriority();
            PortTraffic& t = *traffic[i];
            std::vector<uint8_t> buf(o.writeChunk);
            uint64_t pos = 0;
            while (!stop.load()) {
                for (uint32_t k = 0; k < o.writeChunk; ++k)
                    buf[k] = StreamByte(uint32_t(i), pos + k);
                uint32_t done = 0;
                if (!api::Write(ports[i].h, buf.data(), o.writeChunk, &done)) break;
                pos += done;
                t.written.store(pos);
                if (done < o.writeChunk) break;
            }
            t.writerDone.store(true);
        });
        threads.emplace_back([&, i] {
            PortTraffic& t = *traffic[i];
            const PortTraffic& from = *traffic[ports[i].peer];
            const uint32_t peer = ports[i].peer;
            ApplicationPriority();
            std::vector<uint8_t> buf(o.chunk);
            uint64_t pos = 0;
            for (;;) {
                if (o.readPauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.readPauseMs));
                if (readersStop.load()) break;
                if (from.writerDone.load() && pos >= from.written.load()) break;
                uint32_t done = 0;
                if (!api::Read(ports[i].h, buf.data(), o.chunk, &done)) break;
                uint64_t wrong = 0, skipped = 0;
                for (uint32_t k = 0; k < done; ++k) {
                    if (buf[k] == StreamByte(peer, pos + k)) continue;
                    uint64_t gap = Resync(peer, pos + k, buf.data() + k, done - k);
                    if (gap == 0) {
                        ++wrong;
                        continue;
                    }
                    skipped += gap;
                    pos += gap;
                }
                pos += done;
                if (wrong) t.wrong.fetch_add(wrong);
                if (skipped) t.skipped.fetch_add(skipped);
                t.received.store(pos);
            }
        });
    }
    TrafficResult r;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
    if (o.callgrind) CALLGRIND_ZERO_STATS;
    sim::LineClock::Shared().ResetCounters();
    r.a = Take(m, ports, traffic);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    r.b = Take(m, ports, traffic);
    if (o.callgrind) CALLGRIND_DUMP_STATS_AT("traffic window");
    stop.store(true);
    // Readers have 5 s to collect what is still on its way (a short read returns after its
    // total time-out, so a lost byte cannot stall them longer).
    auto limit = Clock::now() + 5s;
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < ports.size(); ++i) {
            const PortTraffic& from = *traffic[ports[i].peer];
            if (!from.writerDone.load() || traffic[i]->received.load() < from.written.load())
                all = false;
        }
        if (all || Clock::now() > limit) break;
        std::this_thread::sleep_for(10ms);
    }
    readersStop.store(true);
    // A reader may be waiting out a long total time-out: abort its read until it has seen the
    // request (it checks before each read).
    std::atomic<bool> joined{false};
    std::thread aborter([&] {
        while (!joined.load()) {
            for (auto& p : ports) api::PurgeComm(p.h, plat::PURGE_RXABORT);
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto& t : threads) t.join();
    joined.store(true);
    aborter.join();
    r.wall = std::chrono::duration<double>(r.b.at - r.a.at).count();
    for (size_t i = 0; i < ports.size(); ++i) {
        r.written.push_back(traffic[i]->written.load());
        r.received.push_back(traffic[i]->received.load());
        r.skipped.push_back(traffic[i]->skipped.load());
        r.wrong.push_back(traffic[i]->wrong.load());
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Line rate.

struct Options {
    double seconds = 20;
    uint32_t bursts = 10000;
    std::string json = "bench-results-e2e.json";
    std::vector<std::string> only;
    bool priority = true;
    double unthrottledScale = 1.0 / 4096;
    double unthrottledSeconds = 3;
    bool callgrind = false;
    uint32_t readPauseMs = 4;
    uint32_t writeBytes = 0;  // 0: DefaultWriteBlock
    bool realTime = true;
    uint32_t busy = 2;  // busy processes beside the machine in "linerate-busy"
    bool Wants(const std::string& name) const {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    }
};

struct Target {
    bool met;
};

void LineRate(Json& j, const std::string& name, const PortSettings& s, double seconds,
              uint32_t readPauseMs, uint32_t writeBytes, bool* ok) {
    const MachineSpec spec = EightPortMachine();
    std::unique_ptr<sim::Machine> m;
    std::vector<OpenPort> ports;
    if (!BootAndOpen(spec, s, false, &m, &ports, ok)) return;
    TrafficOptions o;
    o.seconds = seconds;
    o.readPauseMs = readPauseMs;
    o.writeChunk = writeBytes != 0 ? writeBytes : DefaultWriteBlock(s.baud);
    TrafficResult r = RunTraffic(*m, ports, o);
    const double rate = s.baud / 10.0;  // 8N1: ten bits a character
    j.Open(name, '{');
    j.Str("how",
          "8-port card (" + spec.name + ", clock 14745600 Hz), ports in null-modem pairs, " +
              std::to_string(s.baud) + " baud 8N1, RTS/CTS hand-shaking " +
              (s.handshake ? "on" : "off") + "; on every port one thread writes " +
              std::to_string(o.writeChunk) +
              "-byte blocks (write time-out none) and one "
              "reads up to 4096 bytes at a time and checks every byte against the peer's "
              "stream" +
              (readPauseMs > 0
                   ? ", taking what the ring holds (read time-outs MAXDWORD, MAXDWORD, 100 ms) "
                     "and then pausing " +
                         std::to_string(readPauseMs) + " ms"
                   : std::string(", back to back with the driver's default read time-outs")) +
              "; the machine's threads real-time (SCHED_FIFO 10) on the last processor when "
              "allowed, application threads nice -10 on the others. "
              "Measured over a window of " +
              std::to_string(seconds) +
              " s that starts 0.5 s after the traffic: shares are characters on the line "
              "(UART model counters) per second over the line rate; CPU is getrusage of the "
              "whole process over wall time; bus accesses are the card's counters, reads per "
              "byte received and writes per byte sent, after taking out the card's status "
              "reads and pass-marker writes (reported per pass). Lost and changed bytes are "
              "counted over the whole run, after the writers stop and the readers drain; a gap in "
              "the stream counts its bytes as lost (found by resynchronising on the next 16 "
              "bytes), not every byte after it as changed.");
    j.Int("baud", s.baud).Bool("handshake", s.handshake).Num("seconds", r.wall);
    j.Num("line_rate_bytes_per_s", rate);
    double minTx = 1e9, minRx = 1e9;
    uint64_t overruns = 0, lostOrChanged = 0, rxTotal = 0, txTotal = 0;
    j.Open("ports", '[');
    for (size_t i = 0; i < ports.size(); ++i) {
        const auto& ua = r.a.uarts[i];
        const auto& ub = r.b.uarts[i];
        double tx = (ub.charsSent - ua.charsSent) / r.wall / rate;
        double rx = (ub.charsReceived - ua.charsReceived) / r.wall / rate;
        minTx = std::min(minTx, tx);
        minRx = std::min(minRx, rx);
        rxTotal += ub.charsReceived - ua.charsReceived;
        txTotal += ub.charsSent - ua.charsSent;
        uint64_t peerWritten = r.written[ports[i].peer];
        uint64_t lost =
            r.skipped[i] + (peerWritten > r.received[i] ? peerWritten - r.received[i] : 0);
        uint64_t extra = r.received[i] > peerWritten ? r.received[i] - peerWritten : 0;
        uint64_t bad = lost + extra + r.wrong[i];
        lostOrChanged += bad;
        overruns += ub.overruns;
        j.Open("", '{');
        j.Str("port", "COM" + std::to_string(i + 1)).Num("tx_share", tx).Num("rx_share", rx);
        j.Int("overruns", ub.overruns).Int("lost", lost + extra).Int("changed", r.wrong[i]);
        j.Int("bytes_received", r.received[i] - r.skipped[i]).Int("bytes_peer_wrote", peerWritten);
        j.Close('}');
    }
    j.Close(']');
    double cpu = (r.b.cpu - r.a.cpu) / r.wall;
    uint64_t reads =
        (r.b.bus.byteReads + r.b.bus.wordReads) - (r.a.bus.byteReads + r.a.bus.wordReads);
    uint64_t writes =
        (r.b.bus.byteWrites + r.b.bus.wordWrites) - (r.a.bus.byteWrites + r.a.bus.wordWrites);
    uint64_t status = r.b.card.statusReads - r.a.card.statusReads;
    uint64_t markers = r.b.card.passMarkerWrites - r.a.card.passMarkerWrites;
    uint64_t passes = r.b.irq.passes - r.a.irq.passes;
    uint64_t signalled = r.b.irq.signalled - r.a.irq.signalled;
    uint64_t handlerRuns = r.b.irq.handlerRuns - r.a.irq.handlerRuns;
    j.Num("min_tx_share", minTx).Num("min_rx_share", minRx);
    j.Int("overruns", overruns).Int("lost_or_changed", lostOrChanged);
    j.Num("cpu_per_wall", cpu);
    j.Num("interrupts_per_s", signalled / r.wall);
    j.Num("passes_per_s", passes / r.wall);
    j.Num("handler_runs_per_s", handlerRuns / r.wall);
    j.Num("line_assertions_per_s", (r.b.card.lineAssertions - r.a.card.lineAssertions) / r.wall);
    j.Num("timing_rounds_per_s", (r.b.rounds - r.a.rounds) / r.wall);
    // The machine's time: the share of the window it stood behind the wall clock, how far at
    // most, and the deadlines the lag limit forced it past.
    const double windowPs = double(r.b.clock.wallNow - r.a.clock.wallNow);
    j.Num("time_held_share",
          windowPs > 0 ? double(r.b.clock.heldTime - r.a.clock.heldTime) / windowPs : NAN);
    j.Num("largest_lag_ms", double(r.b.clock.largestLag) / sim::LineClock::kMillisecond);
    // The shares above are per wall second; per second of the machine's own time they are
    // what the lines did while the machine ran.
    const double machinePs = double(r.b.clock.machineNow - r.a.clock.machineNow);
    j.Num("min_share_machine_time",
          machinePs > 0 ? std::min(minTx, minRx) * windowPs / machinePs : NAN);
    j.Int("lag_limit_overruns", r.b.clock.limitOverruns - r.a.clock.limitOverruns);
    j.Num("context_switches_per_s", (r.b.switches - r.a.switches) / r.wall);
    j.Num("bus_reads_per_rx_byte", rxTotal ? double(reads - status) / rxTotal : NAN);
    j.Num("bus_writes_per_tx_byte", txTotal ? double(writes - markers) / txTotal : NAN);
    j.Num("card_accesses_per_pass", passes ? double(status + markers) / passes : NAN);
    j.Num("bytes_received_per_pass", passes ? double(rxTotal) / passes : NAN);
    j.Close('}');
    CloseAll(ports);
    m.reset();
    sim::reg::ClearAll();
}

// ---------------------------------------------------------------------------------------------
// Unthrottled: loopback plugs and character times shrunk until the stack alone sets the pace.

void Unthrottled(Json& j, const std::string& name, uint32_t portCount, const Options& opt,
                 bool* ok) {
    std::unique_ptr<sim::Machine> m;
    std::vector<OpenPort> ports;
    if (!BootAndOpen(EightPortCards(1, sim::WireKind::Loopback, "loopback machine"), PortSettings{},
                     true, &m, &ports, ok)) {
        return;
    }
    while (ports.size() > portCount) {
        api::Close(ports.back().h);
        ports.pop_back();
    }
    for (auto& p : ports) p.uart->SetCharTimeScale(opt.unthrottledScale);
    TrafficOptions o;
    o.seconds = opt.unthrottledSeconds;
    o.callgrind = opt.callgrind;
    o.readPauseMs = 0;
    TrafficResult r = RunTraffic(*m, ports, o);
    uint64_t bytes = 0, bad = 0, overruns = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        bytes += r.b.appReceived[i] - r.a.appReceived[i];
        uint64_t w = r.written[i];
        bad +=
            (w > r.received[i] ? w - r.received[i] : r.received[i] - w) + r.skipped[i] + r.wrong[i];
        overruns += r.b.uarts[i].overruns;
    }
    double cpu = r.b.cpu - r.a.cpu;
    j.Open(name, '{');
    char scale[32];
    std::snprintf(scale, sizeof scale, "%g", opt.unthrottledScale);
    j.Str("how", std::to_string(portCount) +
                     " port(s) of an 8-port card, each on a loopback plug, 921600 baud 8N1 with "
                     "RTS/CTS, character time scaled by " +
                     scale +
                     " (the line is never the limit); one writer and one checking reader per "
                     "port, reading back to back with the driver's default read time-outs. MB/s is "
                     "bytes returned by Read per second "
                     "over the window; CPU ns per byte is process CPU time (getrusage) over those "
                     "bytes (each byte is both sent and received).");
    j.Int("ports", portCount).Num("seconds", r.wall);
    j.Num("mb_per_s", bytes / r.wall / 1e6);
    j.Num("cpu_per_wall", cpu / r.wall);
    j.Num("cpu_ns_per_byte", bytes ? cpu * 1e9 / bytes : NAN);
    j.Num("passes_per_s", (r.b.irq.passes - r.a.irq.passes) / r.wall);
    j.Int("bytes", bytes).Int("overruns", overruns).Int("lost_or_changed", bad);
    j.Close('}');
    CloseAll(ports);
    m.reset();
    sim::reg::ClearAll();
}

// ---------------------------------------------------------------------------------------------
// Latency: a short burst from COM1 to COM2; from the instant the model stored its last byte in
// COM2's receive FIFO to the instant a Read on COM2, waiting all along, returns.

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(std::ceil(p * v.size())) - 1;
    return v[std::min(k, v.size() - 1)];
}

void Latency(Json& j, const std::string& name, bool interval, uint32_t bursts, bool* ok) {
    const MachineSpec spec = EightPortMachine();
    PortSettings s;  // 921600 baud, RTS/CTS
    std::unique_ptr<sim::Machine> m;
    std::vector<OpenPort> ports;
    if (!BootAndOpen(spec, s, false, &m, &ports, ok)) return;
    constexpr uint32_t kBurst = 4;  // under the receive trigger: the character time-out delivers it
    api::Handle tx = ports[0].h, rx = ports[1].h;
    SetTimeouts(tx, 250, 10, 100, 0);
    if (interval) {
        // Wait for the first data up to a second, then return what is there.
        SetTimeouts(rx, kMaxDword, kMaxDword, 1000, 0);
    } else {
        SetTimeouts(rx, 250, 10, 100, 0);  // the driver's defaults
    }
    sim::Uart* rxUart = ports[1].uart;
    double charTime = 10.0 / s.baud;
    double timeout = 4 * charTime;  // the UART's character time-out
    std::vector<double> samples;
    samples.reserve(bursts);
    std::atomic<uint32_t> done{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> lastReturn{0};
    std::atomic<uint32_t> failures{0};
    std::thread reader([&] {
        uint8_t buf[64];
        uint32_t burstIndex = 0;
        while (!stop.load()) {
            uint32_t got = 0;
            while (got < kBurst && !stop.load()) {
                uint32_t n = 0;
                if (!api::Read(rx, buf + got, interval ? sizeof buf - got : kBurst - got, &n)) {
                    failures.fetch_add(1);
                    break;
                }
                got += n;
            }
            if (got < kBurst) continue;
            lastReturn.store(Clock::now().time_since_epoch().count());
            for (uint32_t k = 0; k < kBurst; ++k) {
                if (buf[k] != StreamByte(1, uint64_t(burstIndex) * kBurst + k))
                    failures.fetch_add(1);
            }
            ++burstIndex;
            done.fetch_add(1);
        }
    });
    uint8_t burst[kBurst];
    for (uint32_t b = 0; b < bursts; ++b) {
        for (uint32_t k = 0; k < kBurst; ++k) burst[k] = StreamByte(1, uint64_t(b) * kBurst + k);
        uint32_t n = 0;
        // Let the reader settle in its wait before the burst goes.
        std::this_thread::sleep_for(100us);
        api::Write(tx, burst, kBurst, &n);
        auto limit = Clock::now() + 2s;
        while (done.load() <= b && Clock::now() < limit) std::this_thread::sleep_for(20us);
        if (done.load() <= b) {
            failures.fetch_add(1);
            break;
        }
        Clock::time_point returned{Clock::duration(lastReturn.load())};
        samples.push_back(
            std::chrono::duration<double>(returned - rxUart->LastReceiveTime()).count());
    }
    stop.store(true);
    api::PurgeComm(rx, plat::PURGE_RXABORT);
    reader.join();
    j.Open(name, '{');
    j.Str("how", std::string("COM1 -> COM2 on a null-modem cable, 921600 baud 8N1 with RTS/CTS; "
                             "bursts of 4 bytes (under the receive trigger of 8, so the UART's "
                             "character time-out of 4 character times delivers them), one every "
                             "~0.1 ms after the previous one was read. Latency: from the model's "
                             "time stamp of the last byte entering the receive FIFO to the "
                             "application's time stamp when the Read that completes the burst "
                             "returns. Read time-outs: ") +
                     (interval ? "interval MAXDWORD, multiplier MAXDWORD, constant 1000 ms "
                                 "(return as soon as data is there)"
                               : "the driver's defaults (250, 10, 100 ms), Read of exactly the "
                                 "burst") +
                     ". 'after time-out' subtracts the character time-out.");
    j.Int("bursts", samples.size()).Int("failures", failures.load());
    j.Num("char_timeout_ms", timeout * 1e3);
    j.Num("median_ms", Percentile(samples, 0.5) * 1e3);
    j.Num("p99_ms", Percentile(samples, 0.99) * 1e3);
    j.Num("max_ms", Percentile(samples, 1.0) * 1e3);
    j.Num("median_after_timeout_ms", (Percentile(samples, 0.5) - timeout) * 1e3);
    j.Num("p99_after_timeout_ms", (Percentile(samples, 0.99) - timeout) * 1e3);
    j.Close('}');
    if (failures.load() != 0 || samples.size() < bursts) *ok = false;
    CloseAll(ports);
    m.reset();
    sim::reg::ClearAll();
}

// ---------------------------------------------------------------------------------------------
// Start-up: from Machine::Start (which writes the card's instance key and calls KAP_Init) to
// the moment the last port of the 8-port card opens.

void Startup(Json& j, bool* ok) {
    std::vector<double> samples;
    const MachineSpec spec = EightPortMachine();
    for (int run = 0; run < 5; ++run) {
        std::string error;
        auto m = BootUnstarted(spec, &error);
        if (!m) {
            *ok = false;
            return;
        }
        auto t0 = Clock::now();
        std::thread starter([&] { m->Start(); });
        api::Handle h = 0;
        std::u16string last = u"COM8:";
        while ((h = api::Open(last, plat::kAccessRead | plat::kAccessWrite, 0)) == 0) {
            if (Clock::now() - t0 > 10s) break;
            std::this_thread::sleep_for(50us);
        }
        auto t1 = Clock::now();
        starter.join();
        if (h == 0) {
            *ok = false;
        } else {
            api::Close(h);
            samples.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
        m.reset();
    }
    sim::reg::ClearAll();
    j.Open("startup", '{');
    j.Str("how",
          "8-port card; Machine::Start runs on its own thread (it writes the instance "
          "key and activates it, so the device manager calls KAP_Init at once) while "
          "the main thread tries Open(\"COM8:\") until it succeeds. Median and worst of "
          "5 boots of fresh machines in one process.");
    j.Num("median_ms", Percentile(samples, 0.5) * 1e3);
    j.Num("max_ms", Percentile(samples, 1.0) * 1e3);
    j.Close('}');
}

// ---------------------------------------------------------------------------------------------
// Memory: a child process per machine size, so that each resident set is its own.

int MemoryChild(uint32_t cards) {
    uint64_t before = StatusKb("VmRSS");
    std::string error;
    auto m =
        BootUnstarted(EightPortCards(cards, sim::WireKind::NullModem, "memory machine"), &error);
    if (!m) return 1;
    // Every card and UART runs, but the COM device indexes run out after the first nine
    // ports, so from the second card on most ports stay without a device. Those that have
    // one are opened.
    m->Start();
    uint64_t started = StatusKb("VmRSS");
    std::vector<api::Handle> handles;
    for (const auto& card : m->Cards()) {
        for (uint32_t n = 1; n <= card.card->PortCount(); ++n) {
            std::u16string name = m->PortDeviceName(card.name, n);
            if (name.empty()) continue;
            api::Handle h = api::Open(name, plat::kAccessRead | plat::kAccessWrite, 0);
            if (h != 0) handles.push_back(h);
        }
    }
    uint64_t open = StatusKb("VmRSS");
    uint64_t hwm = StatusKb("VmHWM");
    for (api::Handle h : handles) api::Close(h);
    std::printf("%llu %llu %llu %llu %zu\n", (unsigned long long)before,
                (unsigned long long)started, (unsigned long long)open, (unsigned long long)hwm,
                handles.size());
    std::fflush(stdout);
    _exit(0);  // the measurement is taken; skip the rest of the teardown
}

void Memory(Json& j, bool* ok) {
    j.Open("memory", '{');
    j.Str("how",
          "a child process (this program, --memory-child N) boots N 8-port cards "
          "(null-modem pairs), starts them (every card and UART runs) and opens every port that "
          "got a COM name (the device indexes run out after COM9, so with four cards most "
          "ports have none); VmRSS from "
          "/proc/self/status before the boot (libraries loaded), after the start and with "
          "every port open, and VmHWM; in KiB.");
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) *ok = false;
    for (uint32_t cards : {1u, 4u}) {
        std::string cmd = std::string("'") + self + "' --memory-child " + std::to_string(cards);
        FILE* p = popen(cmd.c_str(), "r");
        unsigned long long before = 0, started = 0, open = 0, hwm = 0, opened = 0;
        bool got = p && std::fscanf(p, "%llu %llu %llu %llu %llu", &before, &started, &open, &hwm,
                                    &opened) == 5;
        if (p) pclose(p);
        if (!got) *ok = false;
        j.Open(std::to_string(cards) + "_cards", '{');
        j.Int("rss_before_kib", before).Int("rss_started_kib", started);
        j.Int("rss_open_kib", open).Int("hwm_kib", hwm);
        j.Int("machine_kib", open > before ? open - before : 0).Int("ports_open", opened);
        j.Close('}');
    }
    j.Close('}');
}

// ---------------------------------------------------------------------------------------------

// Processes that only burn a core each (what `yes > /dev/null` does), at ordinary priority, for
// as long as the object lives.
class BusyLoad {
  public:
    explicit BusyLoad(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                sched_param p{};
                sched_setscheduler(0, SCHED_OTHER, &p);
                for (;;) asm volatile("" ::: "memory");
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

  private:
    std::vector<pid_t> children_;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: zelbench [--seconds S] [--json FILE] [--only a,b,...] [--bursts N]\n"
                 "                [--unthrottled-seconds S] [--scale X] [--callgrind]\n"
                 "                [--read-pause-ms N] [--write-bytes N] [--no-priority]\n"
                 "                [--machines DIR] [--busy N]\n"
                 "  figures: linerate, linerate-busy (N busy processes beside it, default 2),\n"
                 "           linerate115200, linerate-nohs, unthrottled1,\n"
                 "           unthrottled8, latency, latency-interval, startup, memory\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds") {
            o.seconds = std::atof(next().c_str());
        } else if (a == "--json") {
            o.json = next();
        } else if (a == "--bursts") {
            o.bursts = static_cast<uint32_t>(std::atoi(next().c_str()));
        } else if (a == "--only") {
            std::stringstream list(next());
            std::string item;
            while (std::getline(list, item, ',')) o.only.push_back(item);
        } else if (a == "--unthrottled-seconds") {
            o.unthrottledSeconds = std::atof(next().c_str());
        } else if (a == "--scale") {
            o.unthrottledScale = std::atof(next().c_str());
        } else if (a == "--read-pause-ms") {
            o.readPauseMs = static_cast<uint32_t>(std::atoi(next().c_str()));
        } else if (a == "--write-bytes") {
            o.writeBytes = static_cast<uint32_t>(std::atoi(next().c_str()));
            if (o.writeBytes == 0) {
                Usage();
                return 2;
            }
        } else if (a == "--callgrind") {
            o.callgrind = true;
        } else if (a == "--no-real-time") {
            o.realTime = false;
        } else if (a == "--no-priority") {
            o.priority = false;
        } else if (a == "--busy") {
            o.busy = static_cast<uint32_t>(std::atoi(next().c_str()));
        } else if (a == "--machines") {
            g_machines = next();
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else if (a == "--memory-child") {
            return MemoryChild(static_cast<uint32_t>(std::atoi(next().c_str())));
        } else {
            Usage();
            return 2;
        }
    }
    if (!(o.seconds > 0) || !(o.unthrottledScale > 0) || !(o.unthrottledSeconds > 0)) {
        Usage();
        return 2;
    }
    bool raised = o.priority && sim::RaiseProcessPriority();
    g_realTime = o.priority && o.realTime && sim::RunMachineThreadsRealTime().realTime;

    bool ok = true;
    Json j;
    j.Open("", '{');
    j.Str("program", "zelbench").Num("seconds_option", o.seconds);
    j.Bool("raised_priority", raised)
        .Bool("real_time", g_realTime)
        .Int("cpus", std::thread::hardware_concurrency());
    j.Bool("under_valgrind", RUNNING_ON_VALGRIND != 0);
    auto run = [&](const std::string& name, const std::function<void()>& fn) {
        if (!o.Wants(name)) return;
        std::fprintf(stderr, "zelbench: %s ...\n", name.c_str());
        fn();
    };
    run("linerate", [&] {
        LineRate(j, "linerate", {921600, true}, o.seconds, o.readPauseMs, o.writeBytes, &ok);
    });
    run("linerate-busy", [&] {
        BusyLoad load(o.busy);
        LineRate(j, "linerate-busy", {921600, true}, o.seconds, o.readPauseMs, o.writeBytes, &ok);
    });
    run("linerate115200", [&] {
        LineRate(j, "linerate115200", {115200, true}, o.seconds, o.readPauseMs, o.writeBytes, &ok);
    });
    run("linerate-nohs", [&] {
        LineRate(j, "linerate-nohs", {921600, false}, o.seconds, o.readPauseMs, o.writeBytes, &ok);
    });
    run("unthrottled1", [&] { Unthrottled(j, "unthrottled1", 1, o, &ok); });
    run("unthrottled8", [&] { Unthrottled(j, "unthrottled8", 8, o, &ok); });
    run("latency", [&] { Latency(j, "latency", false, o.bursts, &ok); });
    run("latency-interval", [&] { Latency(j, "latency-interval", true, o.bursts, &ok); });
    run("startup", [&] { Startup(j, &ok); });
    run("memory", [&] { Memory(j, &ok); });
    j.Bool("completed", ok);
    j.Close('}');

    std::ofstream out(o.json);
    out << j.Text() << "\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "zelbench: cannot write %s\n", o.json.c_str());
        return 1;
    }
    std::fprintf(stderr, "zelbench: figures in %s\n", o.json.c_str());
    return ok ? 0 : 1;
}
