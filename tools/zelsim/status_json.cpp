// The status as data: one JSON object a line, with the numbers of the live view.
#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "sim/devmgr/devmgr.h"
#include "sim/hw/line_clock.h"
#include "sim/irq/sim_irq.h"
#include "tools/zelsim/session.h"

namespace zelsim {
namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The wall-clock time in UTC as year-month-day, 'T', hours, minutes and seconds with milliseconds,
// then 'Z'. gmtime_r fills the local tm, so no static buffer is shared between threads.
std::string UtcNow() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>(now.tv_usec / 1000));
    return text;
}

// "DTR RTS     DSR DCD   " -> {"DTR":true,"RTS":true,"CTS":false,...}
std::string Lines(const std::string& modem) {
    // Each of the six names is looked up as a substring of the modem text, so a line blanked there
    // is simply not found and reads false. The counter `at` makes only the first entry go without
    // a leading comma.
    std::string out = "{";
    size_t at = 0;
    for (const char* name : {"DTR", "RTS", "CTS", "DSR", "DCD", "RI"}) {
        const bool on = modem.find(name) != std::string::npos;
        out += std::string(at++ ? "," : "") + "\"" + name + "\":" + (on ? "true" : "false");
    }
    return out + "}";
}

}  // namespace

std::string Session::StatusJson() {
    // Before Load has built a machine there is nothing to report, but the caller still gets a
    // valid, empty JSON object.
    if (loaded_.machine == nullptr) return "{}";
    const auto now = std::chrono::steady_clock::now();
    // The interval since the previous StatusJson call, or since the session started for the first
    // call. lastJson_ moves on at once, so the next call's rates cover only the next interval.
    const double seconds = std::chrono::duration<double>(now - lastJson_).count();
    lastJson_ = now;
    std::string out = "{\"time\":" + Quoted(UtcNow()) + ",\"uptime\":" +
                      std::to_string(std::chrono::duration<double>(now - started_).count()) +
                      ",\"machine\":" + Quoted(loaded_.source);
    // The machine's time since start: how long it stood behind the wall clock, the lag and
    // the deadlines the lag limit forced it past.
    const sim::LineClock::Counters clock = sim::LineClock::Shared().Stats();
    // kMillisecond is the clock's count per millisecond, so dividing turns each clock counter into
    // fractional milliseconds.
    const double ms = static_cast<double>(sim::LineClock::kMillisecond);
    out += ",\"machineTime\":{\"heldMs\":" + std::to_string(clock.heldTime / ms) +
           ",\"lagMs\":" + std::to_string(clock.lag / ms) +
           ",\"largestLagMs\":" + std::to_string(clock.largestLag / ms) +
           ",\"lagLimitMs\":" + std::to_string(sim::LineClock::Shared().LagLimit() / ms) +
           ",\"limitOverruns\":" + std::to_string(clock.limitOverruns) + "},\"cards\":[";
    std::string ports;
    bool firstCard = true;
    for (const sim::MachineCard& card : loaded_.machine->Cards()) {
        const uint64_t signalled = sim::IrqCountersOf(card.sysIntr).signalled;
        // try_emplace keeps the previous count for a card already seen and stores the current one
        // for a new card, which then reports a rate of 0 rather than its whole count. For example,
        // 1500 and then 2100 interrupts two seconds apart give 300 per second.
        auto [it, fresh] = jsonSignalled_.try_emplace(card.name, signalled);
        const double rate = fresh || seconds <= 0 ? 0.0 : (signalled - it->second) / seconds;
        it->second = signalled;
        std::string device;
        if (auto info = sim::DeviceOf(card.device)) device = sim::reg::ToUtf8(info->name);
        out += std::string(firstCard ? "" : ",") + "{\"name\":" + Quoted(card.name) +
               ",\"device\":" + Quoted(device) + ",\"interrupts\":" + std::to_string(signalled) +
               ",\"interruptsPerSecond\":" + std::to_string(rate) + "}";
        firstCard = false;
        // Port objects are gathered in `ports` while card objects go straight into `out`. Both are
        // built in this one pass and joined after the card array closes.
        for (const sim::MachinePort& port : card.ports) {
            const PortRow r = Row(card, port);
            std::string held = "[";
            // held is split at commas into a JSON array of strings: "cts,xoff" gives
            // ["cts","xoff"], and an empty held gives []. The test held.size() > 1 is true once an
            // element follows the opening bracket.
            for (size_t at = 0; at < r.held.size();) {
                size_t comma = r.held.find(',', at);
                if (comma == std::string::npos) comma = r.held.size();
                held += (held.size() > 1 ? "," : "") + Quoted(r.held.substr(at, comma - at));
                at = comma + 1;
            }
            ports += std::string(ports.empty() ? "" : ",") + "{\"name\":" + Quoted(r.name) +
                     ",\"card\":" + Quoted(card.name) + ",\"port\":" + std::to_string(port.number) +
                     ",\"line\":" + Quoted(r.line) + ",\"wire\":" + Quoted(r.wire) +
                     ",\"terminal\":" + Quoted(r.terminal) + ",\"lines\":" + Lines(r.modem) +
                     ",\"held\":" + held + "]" + ",\"in\":" + std::to_string(r.in) +
                     ",\"out\":" + std::to_string(r.out) +
                     ",\"overruns\":" + std::to_string(r.overruns) +
                     ",\"parityErrors\":" + std::to_string(r.parity) +
                     ",\"framingErrors\":" + std::to_string(r.framing) +
                     ",\"breaks\":" + std::to_string(r.breaks) +
                     ",\"unread\":" + std::to_string(r.unread) +
                     ",\"rxOverflows\":" + std::to_string(r.rxOverflows) +
                     ",\"lost\":" + std::to_string(r.lost) +
                     ",\"clients\":" + std::to_string(r.clients) +
                     ",\"refused\":" + std::to_string(r.refused) +
                     ",\"commands\":" + std::to_string(r.commands) +
                     ",\"refusedCommands\":" + std::to_string(r.refusedCommands) + "}";
        }
    }
    // Closes the cards array and the machine's fields, then appends the ports gathered above as a
    // second array.
    return out + "],\"ports\":[" + ports + "]}";
}

}  // namespace zelsim
