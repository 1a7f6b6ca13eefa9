/*
 * Runs the serial transfer demo. The options are parsed into DemoOptions, the data is generated or
 * read, the simulated machine is booted, and the two named ports are checked to be connected
 * before either is opened. SendAndCheck then opens and configures the ports. RunTransfer writes on
 * one thread and reads on another, while the calling thread draws progress and waits for stop
 * signals; the bytes received are then compared with those sent. The exit code is 0 for intact
 * data, 1 for an interrupted or different transfer or an unclean shutdown, and 2 when the demo
 * cannot start.
 */
#include "tools/zelsim/demo.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/kernel.h"
#include "sim/api/api.h"
#include "sim/devmgr/machine.h"
#include "tools/zelsim/args.h"
#include "tools/zelsim/session.h"

namespace zelsim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStallLimit = std::chrono::seconds(5);  // no byte arriving for this long ends it
// The most bytes one Write call takes, and the size of the reader's buffer.
constexpr size_t kChunk = 4096;

bool IsFlowChar(uint8_t b) {
    // The XON and XOFF characters, which XON/XOFF hand-shaking takes out of the data.
    return b == 0x11 || b == 0x13;
}

// Reads the port's current DCB so that fields LineSettings does not set keep their values. It
// applies baud, frame and flow, then writes the DCB back; the result is false when either call
// fails.
bool Configure(api::Handle h, uint32_t baud, const DemoOptions& o) {
    plat::Dcb dcb{};
    if (!api::GetCommState(h, &dcb)) return false;
    LineSettings s;
    s.baud = baud;
    s.frame = o.frame;
    s.rtsCts = o.flow == Flow::RtsCts;
    // XON/XOFF is switched on in both directions.
    s.ixon = s.ixoff = o.flow == Flow::XonXoff;
    ApplyToDcb(s, dcb);
    return api::SetCommState(h, &dcb) != 0;
}

std::string Bar(size_t done, size_t total, double rate) {
    constexpr int kWidth = 30;
    // For example, 512 KiB done of 1024 KiB gives filled = 30*524288/1048576 = 15 and 50%. A total
    // of zero counts as complete.
    int filled = total == 0 ? kWidth : static_cast<int>(kWidth * done / total);
    char text[160];
    // The leading \r returns to the start of the line, so each call overwrites the previous bar.
    // The rate is in bytes per second and shown divided by 1000, while the sizes are in KiB.
    std::snprintf(text, sizeof text, "\r[%s%s] %3d%%  %zu/%zu KiB  %.1f KB/s ",
                  std::string(static_cast<size_t>(filled), '#').c_str(),
                  std::string(static_cast<size_t>(kWidth - filled), '-').c_str(),
                  total == 0 ? 100 : static_cast<int>(100 * done / total), done / 1024,
                  total / 1024, rate / 1000);
    return text;
}

// Why a failed open failed, the last error in words: "no such port (error 2)".
std::string OpenError() {
    const uint32_t code = plat::LastErrorCode();
    if (code == plat::kErrorFileNotFound) return "no such port (error 2)";
    if (code == plat::kErrorInvalidAccess) return "open already (error 12)";
    return ErrorText(code);
}

// What a port's line is connected to, in words.
std::string WireWords(Session& session, const sim::MachinePort& port) {
    switch (port.wire) {
        case sim::WireKind::Loopback:
            return "has a loopback plug";
        case sim::WireKind::NullModem: {
            std::string peer =
                sim::reg::ToUtf8(session.Machine().PortDeviceName(port.peerCard, port.peerPort));
            return "is cabled to " +
                   (peer.empty() ? port.peerCard + "\\Port" + std::to_string(port.peerPort) : peer);
        }
        case sim::WireKind::External:
            return "has a test endpoint";
        case sim::WireKind::None:
            break;
    }
    return "has nothing connected";
}

// Whether what `from` sends reaches `to`: a null-modem cable between them, or a loopback plug
// on a port that sends to itself. False with the reason, naming what each port has instead.
// A port the machine does not have is left to the open, which says so.
bool Connected(Session& session, const std::string& from, const std::string& to, std::string* why) {
    std::string fromCard, toCard;
    const sim::MachinePort* a = session.PortOfDevice(from, &fromCard);
    const sim::MachinePort* b = session.PortOfDevice(to, &toCard);
    // An unknown port passes this check, so that api::Open reports it.
    if (a == nullptr || b == nullptr) return true;
    if (from == to) {
        if (a->wire == sim::WireKind::Loopback) return true;
        *why =
            from + " cannot send to itself: it " + WireWords(session, *a) + ", not a loopback plug";
        return false;
    }
    // Only the cable from `from` is checked: its peer port number must equal to's number, and the
    // peer's device name must be `to`.
    if (a->wire == sim::WireKind::NullModem && a->peerPort == b->number &&
        sim::reg::ToUtf8(session.Machine().PortDeviceName(a->peerCard, a->peerPort)) == to)
        return true;
    *why = from + " and " + to + " are not connected: " + from + " " + WireWords(session, *a) +
           ", " + to + " " + WireWords(session, *b);
    return false;
}

}  // namespace

bool DemoData(const DemoOptions& o, std::vector<uint8_t>* data, std::string* error) {
    // Mask for the data bits: 7 gives 0x7F, 8 gives 0xFF.
    const uint8_t mask = static_cast<uint8_t>((1u << o.frame.dataBits) - 1);
    if (o.file.empty()) {
        data->resize(o.bytes);
        // An xorshift32 generator with a fixed seed, so each run with the same options sends the
        // same bytes. Each byte is the top byte of the state, masked to the data bits.
        uint32_t x = 2463534242u;
        for (uint8_t& b : *data) {
            do {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<uint8_t>(x >> 24) & mask;
            } while (o.flow == Flow::XonXoff && IsFlowChar(b));
        }
        return true;
    }
    std::ifstream in(o.file, std::ios::binary);
    if (!in) {
        *error = "cannot read " + o.file;
        return false;
    }
    // The whole file is read as it is; --bytes has no effect on a file.
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Bytes wider than the frame are rejected rather than masked, since the line carries only the
    // data bits of each byte and the comparison could not succeed.
    if (std::any_of(data->begin(), data->end(), [&](uint8_t b) { return (b & ~mask) != 0; })) {
        *error =
            o.file + " holds bytes wider than " + std::to_string(o.frame.dataBits) + " data bits";
        return false;
    }
    if (o.flow == Flow::XonXoff && std::any_of(data->begin(), data->end(), IsFlowChar)) {
        *error = o.file +
                 " holds XON or XOFF characters, which XON/XOFF hand-shaking takes out of the "
                 "data; use --flow rtscts or none";
        return false;
    }
    return true;
}

bool ParseDemoArguments(const std::vector<std::string>& args, DemoOptions* o, std::string* error) {
    Args a(args);
    // Flags may come in any order. Options not given keep the values *o already had, and a
    // repeated flag overrides the earlier one.
    while (!a.Done()) {
        std::string flag = a.Next();
        if (flag == "--machine") {
            if (!a.Value(flag, &o->machineFile, error)) return false;
        } else if (flag == "--from" || flag == "--to") {
            std::string name;
            if (!a.Value(flag, &name, error)) return false;
            (flag == "--from" ? o->from : o->to) = DeviceName(name);
        } else if (flag == "--baud" || flag == "--rx-baud") {
            uint64_t n = 0;
            if (!a.Number(flag, 1, 4000000, &n, error)) return false;
            (flag == "--baud" ? o->baud : o->rxBaud) = static_cast<uint32_t>(n);
        } else if (flag == "--flow") {
            std::string v;
            if (!a.Value(flag, &v, error)) return false;
            if (v == "none") {
                o->flow = Flow::None;
            } else if (v == "rtscts") {
                o->flow = Flow::RtsCts;
            } else if (v == "xonxoff") {
                o->flow = Flow::XonXoff;
            } else {
                *error = "--flow takes none, rtscts or xonxoff";
                return false;
            }
        } else if (flag == "--frame") {
            std::string v;
            if (!a.Value(flag, &v, error)) return false;
            auto f = ParseFrame(v);
            if (!f) {
                *error = "--frame takes a frame like 8N1 or 7E2";
                return false;
            }
            o->frame = *f;
        } else if (flag == "--file") {
            if (!a.Value(flag, &o->file, error)) return false;
        } else if (flag == "--bytes") {
            uint64_t n = 0;
            // 64u << 20 caps the generated data at 64 MiB.
            if (!a.Number(flag, 1, 64u << 20, &n, error)) return false;
            o->bytes = n;
        } else if (flag == "--quiet") {
            o->quiet = true;
        } else if (flag == "--no-priority") {
            o->priority = false;
        } else if (flag == "--real-time") {
            o->realTime = true;
        } else {
            *error = "unknown demo option " + flag;
            return false;
        }
    }
    return true;
}

namespace {

// The two ends of the transfer; one handle when a loopback plug makes the port its own peer.
struct DemoPorts {
    api::Handle tx = 0;
    api::Handle rx = 0;
    // A handle of 0 stands for a port that is not open.
    bool Open() const { return tx != 0 && rx != 0; }
    void Close() {
        if (tx != 0) api::Close(tx);
        // With a loopback plug both fields hold the same handle, so it is closed only once.
        if (rx != 0 && rx != tx) api::Close(rx);
        tx = rx = 0;
    }
};

// Opens the sender and, unless it sends to itself, the receiver; on failure *error says which
// port and why.
DemoPorts OpenPorts(const DemoOptions& o, bool loop, std::string* error) {
    auto open = [&](const std::u16string& device) {
        api::Handle h = api::Open(device, plat::kAccessRead | plat::kAccessWrite, 0);
        // Records only the first failure; this relies on *error being empty on entry.
        if (h == 0 && error->empty())
            *error = "cannot open " + sim::reg::ToUtf8(device) + " " + OpenError();
        return h;
    };
    DemoPorts ports;
    ports.tx = open(o.from);
    // The receiver is not opened when the sender failed, and a loop reuses the sender's handle.
    ports.rx = ports.tx == 0 ? 0 : loop ? ports.tx : open(o.to);
    return ports;
}

// Both ends at the demo's settings and short time-outs, so the threads notice the end.
bool ConfigurePorts(const DemoPorts& ports, bool loop, const DemoOptions& o) {
    const plat::CommTimeouts timeouts{5, 0, 100, 0, 200};
    // In a loop the receiver is the sender, so it is configured once. A zero rxBaud means the
    // sender's baud, and a non-zero one sets the receiver to that rate.
    return Configure(ports.tx, o.baud, o) &&
           (loop || Configure(ports.rx, o.rxBaud ? o.rxBaud : o.baud, o)) &&
           api::SetCommTimeouts(ports.tx, &timeouts) && api::SetCommTimeouts(ports.rx, &timeouts);
}

struct Transfer {
    std::vector<uint8_t> got;
    double seconds = 0;
    bool interrupted = false;
};

// Sends data on one thread and reads it on another until every byte has arrived, nothing has
// arrived for kStallLimit, or a stop signal comes; draws the progress bar meanwhile.
Transfer RunTransfer(const DemoPorts& ports, const std::vector<uint8_t>& data, bool bar,
                     const sigset_t& stop) {
    std::atomic<bool> running{true};
    std::atomic<size_t> sent{0};
    std::mutex mutex;
    Transfer t;  // t.got guarded by mutex until the threads are joined
    t.got.reserve(data.size());
    std::thread writer([&] {
        while (running && sent < data.size()) {
            uint32_t n = 0;
            // Only the writer changes sent, so its value is where the next chunk starts. n may be
            // less than want, and the rest goes in the next round.
            size_t at = sent;
            uint32_t want = static_cast<uint32_t>(std::min(kChunk, data.size() - at));
            // A failed write ends the writer.
            if (!api::Write(ports.tx, data.data() + at, want, &n)) break;
            sent += n;
        }
    });
    std::thread reader([&] {
        uint8_t buffer[kChunk];
        while (running) {
            uint32_t n = 0;
            // The port time-outs bound each Read, so the loop checks running again even when
            // nothing arrives.
            if (!api::Read(ports.rx, buffer, sizeof buffer, &n)) break;
            std::lock_guard lock(mutex);
            t.got.insert(t.got.end(), buffer, buffer + n);
            // Stops once as many bytes as were sent have arrived. Any extra bytes from the same
            // read are kept and make the result differ.
            if (t.got.size() >= data.size()) break;
        }
    });
    const auto start = Clock::now();
    auto lastArrival = start;
    size_t lastCount = 0;
    for (;;) {
        // The 100 ms wait serves both as the poll for stop signals and as the tick of the progress
        // bar.
        timespec wait{0, 100'000'000};
        // The stop signals are blocked, so sigtimedwait takes a pending one and returns its
        // number. On time-out it returns -1.
        if (sigtimedwait(&stop, nullptr, &wait) > 0) {
            t.interrupted = true;
            break;
        }
        size_t count;
        {
            std::lock_guard lock(mutex);
            count = t.got.size();
        }
        auto now = Clock::now();
        if (count != lastCount) lastArrival = now;
        lastCount = count;
        double seconds = std::chrono::duration<double>(now - start).count();
        // The 0.001 s floor avoids dividing by zero on the first tick.
        if (bar) fputs(Bar(count, data.size(), count / std::max(seconds, 0.001)).c_str(), stderr);
        // A stall is measured from the last change in count. If 1000 bytes arrived and then
        // nothing for over 5 s, the loop ends and the report shows 1000 of N.
        if (count >= data.size() || now - lastArrival > kStallLimit) break;
    }
    // The threads see running go false within a port time-out. They are joined before t.got is
    // read without the lock.
    running = false;
    writer.join();
    reader.join();
    if (bar) fputs("\n", stderr);
    // The measured time includes joining the threads.
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return t;
}

// Says how the transfer went and returns the exit code: 0 intact, 1 interrupted or different.
int ReportTransfer(Console& console, const std::vector<uint8_t>& data, const Transfer& t) {
    const std::vector<uint8_t>& got = t.got;
    size_t same = 0;
    while (same < got.size() && same < data.size() && got[same] == data[same]) ++same;
    char text[256];
    if (t.interrupted) {
        console.Info("interrupted after " + std::to_string(got.size()) + " bytes");
        return 1;
    }
    if (same == data.size() && got.size() == data.size()) {
        std::snprintf(text, sizeof text, "%zu bytes arrived intact in %.2f s (%.1f KB/s)",
                      data.size(), t.seconds, data.size() / t.seconds / 1000);
        console.Info(text);
        return 0;
    }
    // For example, 10 bytes sent and 7 received, all matching, gives same = 7, which equals the
    // received count, so the second message is printed.
    if (same < got.size() && same < data.size()) {
        std::snprintf(text, sizeof text,
                      "DIFFERENT: %zu of %zu bytes arrived; the first difference is at "
                      "byte %zu (sent 0x%02x, got 0x%02x)",
                      got.size(), data.size(), same, data[same], got[same]);
    } else {
        std::snprintf(text, sizeof text,
                      "DIFFERENT: %zu of %zu bytes arrived, those that did are right", got.size(),
                      data.size());
    }
    console.Info(text);
    return 1;
}

// The receiver's line errors (read after the transfer, so they are all in), in words.
void ReportLineErrors(Console& console, api::Handle rx, const std::string& to) {
    uint32_t errors = 0;
    // ClearCommError reads the port's error bits and clears them. Only CE_OVERRUN is checked for
    // overrun here.
    api::ClearCommError(rx, &errors, nullptr);
    std::string seen;
    for (auto [bit, name] : {std::pair{plat::CE_OVERRUN, "overrun"},
                             {plat::CE_RXPARITY, "parity"},
                             {plat::CE_FRAME, "framing"},
                             {plat::CE_BREAK, "break"}}) {
        if (errors & bit) seen += std::string(seen.empty() ? "" : ", ") + name;
    }
    if (!seen.empty()) console.Info(to + " reported line errors: " + seen);
}

// Opens, configures and runs the transfer between two connected ports; the exit code.
int SendAndCheck(Console& console, const DemoOptions& o, const std::vector<uint8_t>& data,
                 const sigset_t& stop) {
    const std::string from = sim::reg::ToUtf8(o.from), to = sim::reg::ToUtf8(o.to);
    const bool loop = from == to;  // a port with a loopback plug sends to itself
    std::string error;
    DemoPorts ports = OpenPorts(o, loop, &error);
    // Stays 2 unless the transfer runs.
    int code = 2;
    if (!ports.Open()) {
        console.Error(error);
    } else if (!ConfigurePorts(ports, loop, o)) {
        console.Error(std::string(loop ? "the port refuses " : "the ports refuse ") +
                      std::to_string(o.baud) + " baud " + FrameText(o.frame) + ": " +
                      ErrorText(plat::LastErrorCode()));
    } else {
        // Drops whatever is already in the receive buffer, so only this transfer's bytes are
        // counted.
        api::PurgeComm(ports.rx, plat::PURGE_RXCLEAR);
        console.Info("sending " + std::to_string(data.size()) + " bytes from " + from + " to " +
                     to + " at " + std::to_string(o.baud) + " baud " + FrameText(o.frame) +
                     (o.flow == Flow::RtsCts    ? ", RTS/CTS"
                      : o.flow == Flow::XonXoff ? ", XON/XOFF"
                                                : ", no hand-shaking"));
        // The bar is drawn only when not quiet and stderr is a terminal, because it redraws in
        // place with \r.
        const Transfer t = RunTransfer(ports, data, !o.quiet && isatty(STDERR_FILENO), stop);
        code = ReportTransfer(console, data, t);
        ReportLineErrors(console, ports.rx, to);
    }
    // Reached on every path, including when only the sender opened.
    ports.Close();
    return code;
}

}  // namespace

int RunDemo(const DemoOptions& o) {
    // The stop signals are taken by the progress loop, not by a handler.
    sigset_t stop;
    // Blocked before any thread starts, so every thread inherits the mask. A signal then stays
    // pending for sigtimedwait instead of ending the process or landing on a worker.
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // No status view, so each message is a plain line.
    Console console(false);
    if (o.priority) TakeMachinePriority(console, o.realTime, /*quiet=*/true);
    std::vector<uint8_t> data;
    std::string error;
    // The data is built before booting, so a bad file fails without starting the machine.
    if (!DemoData(o, &data, &error)) {
        console.Error(error);
        return 2;
    }
    Session session(console);
    SessionOptions so;
    so.machineFile = o.machineFile;
    so.outside = false;
    if (!session.Boot(so, &error)) {
        console.Error(error);
        return 2;
    }
    // Checked before any open, so a mismatched pair gets a message saying what each port's line
    // has.
    if (!Connected(session, sim::reg::ToUtf8(o.from), sim::reg::ToUtf8(o.to), &error)) {
        console.Error(error);
        return 2;
    }
    const int code = SendAndCheck(console, o, data, stop);
    std::string report;
    // An unclean shutdown returns 1 even after an intact transfer.
    if (!session.Shutdown(&report)) {
        console.Error("shutdown not clean: " + report);
        return 1;
    }
    return code;
}

}  // namespace zelsim
