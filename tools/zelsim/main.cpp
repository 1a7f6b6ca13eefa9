// zelsim: boots a simulated machine with the real driver libraries and hands its COM ports and
// UART wires to Linux programs. The exit codes are listed in the usage text.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/registry/registry.h"
#include "tools/zelsim/args.h"
#include "tools/zelsim/demo.h"
#include "tools/zelsim/session.h"

namespace {

// Printed for --help and after every argument error, from both the normal and the demo parser; its
// exit codes match what Run and RunDemo return.
constexpr char kUsage[] =
    "usage: zelsim [options] [FILE]\n"
    "       zelsim demo [demo options]\n"
    "\n"
    "Boots a simulated machine (the built-in default unless --machine names one), bridges the\n"
    "COM ports its file marks \"Expose\" to pseudo-terminals and connects the wires it marks\n"
    "\"Endpoint\", then runs until SIGINT or SIGTERM and prints a summary of every port.\n"
    "\n"
    "  --machine FILE       boot the machine a .reg file describes (or just FILE)\n"
    "  --expose PORT        bridge PORT (COM5) too, whatever the file says; repeatable\n"
    "  --frame PORT=FRAME   data bits and parity a terminal cannot carry, e.g. COM3=7E1\n"
    "  --serve PORT=[raw:][ADDRESS:]TCPPORT\n"
    "                       serve PORT over the network serial-port protocol (RFC 2217) on\n"
    "                       127.0.0.1 (or ADDRESS), instead of a terminal; raw: bytes only;\n"
    "                       TCPPORT 0 takes any free one; repeatable\n"
    "  --capture PORT=FILE  append a time-stamped record of the traffic and line events of\n"
    "                       PORT (served or bridged: what its program writes and reads) to\n"
    "                       FILE; CARD.PortN=FILE (Card1.Port4) records the wire of a port\n"
    "                       with an \"Endpoint\" instead (what its UART sends and receives)\n"
    "  --registry-out FILE  write the registry after start-up and again at exit (- for\n"
    "                       standard output; messages then go to standard error)\n"
    "  --link DIR           keep links DIR/COM1, DIR/<card>.Port<n> to the terminals\n"
    "  --status-json FILE   append one JSON object a second with every port's and card's\n"
    "                       figures (- for standard output; messages then go to standard\n"
    "                       error and there is no live view)\n"
    "  --quiet              no live status view\n"
    "  --check              start, print, write --registry-out, and shut down again\n"
    "  --no-priority        keep the priority zelsim was started with (it asks for nice -10\n"
    "                       so that its simulated interrupts keep up on a busy machine)\n"
    "  --real-time          run the machine's threads at real-time priority on a processor\n"
    "                       of their own, the bridges on the others, when the host allows it\n"
    "  --help, --version\n"
    "\n"
    "demo: sends data from one port to another through the whole stack and checks it\n"
    "  --machine FILE  --from COM1  --to COM2  --baud 115200  --rx-baud N\n"
    "  --flow none|rtscts|xonxoff  --frame 8N1  --bytes 262144 | --file FILE  --quiet\n"
    "  --no-priority  --real-time\n"
    "\n"
    "exit codes:\n"
    "  0  the machine ran and shut down cleanly (demo: every byte arrived unchanged)\n"
    "  1  the shutdown left something behind (demo: the data arrived changed or not at all)\n"
    "  2  bad arguments, or a machine that cannot be booted as asked\n"
    "  3  --check: a card or port device did not start\n"
    "  130, 143  SIGINT or SIGTERM during start-up\n";

// The options that stay outside SessionOptions: the console, priority and status-file choices that
// Run applies itself.
struct Options {
    zelsim::SessionOptions session;
    bool quiet = false;
    bool check = false;
    bool priority = true;
    bool realTime = false;
    std::string statusJson;  // "" none, "-" stdout
};

// Walks the arguments in order through zelsim::Args, stopping at the first error. The machine file
// may come from --machine or from a bare argument, but a second one of either kind is refused. Any
// other word that starts with '-', including "-" alone, and an empty argument both end as an
// unknown option.
bool Parse(const std::vector<std::string>& args, Options* o, std::string* error) {
    zelsim::Args a(args);
    while (!a.Done()) {
        std::string flag = a.Next();
        if (flag == "--machine") {
            std::string file;
            if (!a.Value(flag, &file, error)) return false;
            if (!o->session.machineFile.empty()) {
                *error = "one machine file at a time: " + o->session.machineFile + " and " + file +
                         " were given";
                return false;
            }
            o->session.machineFile = file;
        } else if (flag == "--registry-out") {
            if (!a.Value(flag, &o->session.registryOut, error)) return false;
        } else if (flag == "--link") {
            if (!a.Value(flag, &o->session.linkDir, error)) return false;
        } else if (flag == "--frame") {
            std::string v;
            if (!a.Value(flag, &v, error) ||
                !zelsim::ParseFrameAssignment(v, &o->session.frames, error))
                return false;
        } else if (flag == "--serve") {
            std::string v;
            if (!a.Value(flag, &v, error)) return false;
            const size_t eq = v.find('=');
            auto address = eq == std::string::npos ? std::nullopt
                                                   : zelsim::ParseServeAddress(v.substr(eq + 1));
            // A '=' at the start leaves no port name, and a missing '=' leaves no address, so both
            // reach the same message; "COM1=7001" stores the parsed "7001" under COM1's device
            // name, and a later --serve for the same port replaces it.
            if (eq == 0 || !address) {
                *error = "--serve takes PORT=[raw:][ADDRESS:]TCPPORT, like COM1=7001";
                return false;
            }
            o->session.serve[sim::reg::ToUtf8(zelsim::DeviceName(v.substr(0, eq)))] = *address;
        } else if (flag == "--capture") {
            std::string v;
            if (!a.Value(flag, &v, error)) return false;
            const size_t eq = v.find('=');
            // Both sides of the '=' must be non-empty: "COM1=" and "=x.log" are refused.
            if (eq == 0 || eq == std::string::npos || eq + 1 == v.size()) {
                *error = "--capture takes PORT=FILE or CARD.PortN=FILE, like COM1=com1.log";
                return false;
            }
            // Keyed by what CaptureKey makes of the port part, so a repeated port keeps only its
            // last file.
            o->session.capture[zelsim::CaptureKey(v.substr(0, eq))] = v.substr(eq + 1);
        } else if (flag == "--expose") {
            std::string v;
            if (!a.Value(flag, &v, error)) return false;
            // A set: naming the same port twice bridges it once.
            o->session.expose.insert(sim::reg::ToUtf8(zelsim::DeviceName(v)));
        } else if (flag == "--status-json") {
            if (!a.Value(flag, &o->statusJson, error)) return false;
        } else if (flag == "--quiet") {
            o->quiet = true;
        } else if (flag == "--check") {
            o->check = true;
        } else if (flag == "--no-priority") {
            o->priority = false;
        } else if (flag == "--real-time") {
            o->realTime = true;
        } else if (!flag.empty() && flag[0] != '-') {
            if (!o->session.machineFile.empty()) {
                *error = "one machine file at a time: " + o->session.machineFile + " and " + flag +
                         " were given";
                return false;
            }
            o->session.machineFile = flag;  // zelsim FILE
        } else {
            *error = "unknown option " + flag;
            return false;
        }
    }
    return true;
}

// Runs one whole session: boot, a wait for a stop signal, the summary and the shutdown. It returns
// 2 when the status file cannot be opened or booting fails, 1 for an unclean shutdown, and
// otherwise 0, or 3 with --check.
int Run(const Options& o) {
    // Signals are taken by the main thread alone, synchronously; every thread started from
    // here on (the machine's included) inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&stop, s);
    // Blocking comes before any thread starts, so every thread inherits the mask and only the
    // sigtimedwait calls below ever take these signals.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // With SIGPIPE ignored, a write to a closed socket or pipe fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    const bool jsonOut = o.statusJson == "-";
    // The live view needs a terminal on standard output and no --quiet, --check or JSON on
    // standard output; messages move to standard error whenever standard output carries the
    // registry or the JSON lines.
    zelsim::Console console(!o.quiet && !o.check && !jsonOut && isatty(STDOUT_FILENO),
                            o.session.registryOut == "-" || jsonOut);
    // Taken before the session starts any thread, so all of them run at the new priority.
    if (o.priority) zelsim::TakeMachinePriority(console, o.realTime);
    FILE* json = jsonOut ? stdout : nullptr;
    if (!o.statusJson.empty() && !jsonOut &&
        (json = std::fopen(o.statusJson.c_str(), "ae")) == nullptr) {
        console.Error("cannot write " + o.statusJson + ": " + std::strerror(errno));
        return 2;
    }
    zelsim::Session session(console);
    std::string error;
    bool booted;
    {
        // Reading a large machine file takes a while and cannot be interrupted in between: a
        // stop asked for meanwhile ends zelsim at once, since nothing outside it exists yet.
        // A stop later in the start-up waits for the main loop, which shuts down cleanly.
        std::atomic<bool> booting{true};
        // The watcher waits on SIGINT and SIGTERM only, in 50 ms slices, so it ends within about
        // 50 ms of booting turning false. It calls _Exit, which skips every destructor, and 128
        // plus the signal number gives 130 for SIGINT (2) and 143 for SIGTERM (15). A SIGHUP
        // during loading stays pending and ends the main loop at its first wait.
        std::thread watcher([&] {
            sigset_t now;
            sigemptyset(&now);
            sigaddset(&now, SIGINT);
            sigaddset(&now, SIGTERM);
            while (booting) {
                timespec wait{0, 50'000'000};
                int signal = sigtimedwait(&now, nullptr, &wait);
                if (signal > 0) {
                    const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
                    std::fprintf(stderr, "zelsim: %s during start-up; stopped\n", name);
                    std::_Exit(128 + signal);
                }
            }
        });
        booted = session.Load(o.session, &error);
        booting = false;
        watcher.join();
    }
    // Boot runs only when Load succeeded.
    booted = booted && session.Boot(o.session, &error);
    if (!booted) {
        console.Error(error);
        // Shutdown still runs after a failed boot to stop whatever had started; its report
        // overwrites error only after error has been shown.
        session.Shutdown(&error);
        return 2;
    }
    if (!o.check) {
        console.Info("running; SIGINT (Ctrl-C) or SIGTERM stops");
        console.StampTimes();
        const auto started = std::chrono::steady_clock::now();
        auto nextJson = started + std::chrono::seconds(1);
        // Each turn draws the view or prints loss lines, writes a JSON line when one is due, and
        // waits up to 500 ms for a signal. sigtimedwait returns -1 on a timeout, so the loop just
        // goes round; SIGWINCH redraws, and SIGINT, SIGTERM or SIGHUP leave it.
        for (;;) {
            if (console.ViewOn()) {
                console.Draw(session.StatusLines(zelsim::Console::Width()));
            } else {
                for (const std::string& line : session.LossLines()) console.Info(line);
            }
            if (json != nullptr && std::chrono::steady_clock::now() >= nextJson) {
                // The due time advances by a whole second from the start, not from now, so after a
                // late turn the missed lines follow one per turn until the schedule catches up.
                nextJson += std::chrono::seconds(1);
                const std::string line = session.StatusJson() + "\n";
                std::fwrite(line.data(), 1, line.size(), json);
                std::fflush(json);
            }
            timespec wait{0, 500'000'000};
            int signal = sigtimedwait(&stop, nullptr, &wait);
            if (signal == SIGWINCH) {
                console.Resized();
            } else if (signal > 0) {
                break;
            }
        }
        console.EndView();
        // The final state, over the one written at start-up.
        if (!o.session.registryOut.empty() && !session.WriteRegistry(&error)) console.Error(error);
        // Truncated to whole seconds: a 2.9 s run reports 2 s.
        const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count());
        console.Info("stopping after " + std::to_string(seconds) + " s; per port:");
        console.Lines(session.SummaryLines());
    }
    // The status file is closed before Shutdown; standard output is never closed here.
    if (json != nullptr && json != stdout) std::fclose(json);
    std::string report;
    if (!session.Shutdown(&report)) {
        console.Error("shutdown not clean: " + report);
        return 1;
    }
    console.Info("shut down cleanly");
    // 3 only with --check and a card or port device that did not start; an unclean shutdown has
    // already returned 1 even with --check.
    return o.check && !session.AllStarted() ? 3 : 0;
}

}  // namespace

// --help, -h and --version are looked for anywhere among the arguments before "demo" is
// considered, so "zelsim demo --help" prints the usage too.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            puts("zelsim " ZELSIM_VERSION);
            return 0;
        }
    }
    std::string error;
    // "demo" counts only as the first argument; everything after it goes to the demo's own parser,
    // whose errors print the usage and give 2.
    if (!args.empty() && args[0] == "demo") {
        zelsim::DemoOptions demo;
        if (!zelsim::ParseDemoArguments({args.begin() + 1, args.end()}, &demo, &error)) {
            fprintf(stderr, "zelsim: %s\n%s", error.c_str(), kUsage);
            return 2;
        }
        return zelsim::RunDemo(demo);
    }
    Options options;
    if (!Parse(args, &options, &error)) {
        fprintf(stderr, "zelsim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    return Run(options);
}
