// One run of a machine: boot from its file, start the cards, connect the wires that go to the
// outside, bridge the exposed COM ports, report, and shut everything down again, checking that
// nothing is left behind.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/hw/line_clock.h"
#include "tools/zelsim/bridge.h"
#include "tools/zelsim/console.h"
#include "tools/zelsim/endpoint.h"
#include "tools/zelsim/links.h"
#include "tools/zelsim/machine_file.h"
#include "tools/zelsim/serve.h"
#include "tools/zelsim/table.h"
#include "tools/zelsim/wire2217.h"

namespace zelsim {

struct SessionOptions {
    std::string machineFile;                    // "" for the built-in default
    std::string registryOut;                    // after start-up and at exit when not empty; "-"
                                                // for stdout
    std::string linkDir;                        // stable links to the terminals when not empty
    std::map<std::string, Frame> frames;        // "COM3:" -> frame, over the machine file's "Frame"
    std::set<std::string> expose;               // "COM5:": bridged whatever the file says
    std::map<std::string, ServeAddress> serve;  // "COM1:": served, over the file's "Serve"
    // "COM1:" -> file: a served or bridged port's capture; "Card1\Port4" -> file: a wire's.
    std::map<std::string, std::string> capture;
    bool outside = true;  // connect "Endpoint" wires and bridge exposed ports (not for demo)
};

class Session {
  public:
    explicit Session(Console& console) : console_(console) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Reads the machine file and builds the machine, touching nothing outside zelsim (the
    // long part of a start-up with a large file). False with *error set.
    bool Load(const SessionOptions& options, std::string* error);
    // Loads (unless Load did) and starts the machine. False when zelsim cannot go on (a bad machine
    // file, a link directory in use); a card that does not start is reported and the rest go on.
    bool Boot(const SessionOptions& options, std::string* error);
    // Whether every card and port device started.
    bool AllStarted() const { return allStarted_; }

    sim::Machine& Machine() { return *loaded_.machine; }
    // The card and port of a COM device ("COM3:"), or nothing when the machine has none.
    const sim::MachinePort* PortOfDevice(const std::string& device, std::string* card) const;

    // Writes the registry to --registry-out ("-": stdout); false with *error set.
    bool WriteRegistry(std::string* error);
    // The status view's lines, fitted to a width (0: every column).
    std::vector<std::string> StatusLines(size_t width);
    // One JSON object on one line: every port's counters, settings, lines and holds and every
    // card's interrupt figures, as the view shows them (status_json.cpp).
    std::string StatusJson();
    // The summary of every port, for the end of a run.
    std::vector<std::string> SummaryLines();
    // Without a view: a line for each port that has lost bytes since it was last said, at
    // most one every few seconds per port ("COM2: 4096 bytes lost (96245 in all)").
    std::vector<std::string> LossLines();

    // Stops the bridges and wires and shuts the machine down. True when nothing was left
    // behind; otherwise *report says what was.
    bool Shutdown(std::string* report);

  private:
    bool ConnectEndpoints(const SessionOptions& options, std::string* error);
    bool OpenWireCapture(const SessionOptions& options, const std::string& label,
                         std::unique_ptr<WireCapture>* capture, std::string* error);
    bool ConnectRfc2217(const PortExtras& p, const std::string& label,
                        std::unique_ptr<WireCapture> capture, std::string* error);
    void StartBridges(const SessionOptions& options);
    // Serves the ports of --serve and "Serve" (which take them from the terminals).
    void StartServers(const SessionOptions& options);
    std::optional<ServeAddress> ServeOf(const SessionOptions& options, const PortExtras& p) const;
    bool CheckPortOptions(const SessionOptions& options, std::string* error);
    PortRow Row(const sim::MachineCard& card, const sim::MachinePort& port);
    void WireCells(const sim::MachinePort& port, const std::string& key, PortRow& row);
    std::string ShortName(const std::string& card, uint32_t port) const;

    Console& console_;
    LoadedMachine loaded_;
    std::string registryOut_;
    LinkDir links_;
    bool linking_ = false;
    bool allStarted_ = false;
    bool shutDown_ = false;
    std::vector<std::unique_ptr<ComBridge>> bridges_;
    std::vector<std::shared_ptr<StreamLine>> lines_;
    std::map<std::string, ComBridge*> bridgeOf_;  // "Card1\Port2" -> bridge
    std::map<std::string, StreamLine*> lineOf_;   // "Card1\Port4" -> wire endpoint
    std::vector<std::unique_ptr<ComServer>> servers_;
    std::vector<std::shared_ptr<Rfc2217Line>> wireLines_;
    std::map<std::string, Rfc2217Line*> wireLineOf_;  // "Card1\Port4" -> wire far end
    std::map<std::string, ComServer*> serverOf_;      // "Card1\Port1" -> server

    // Interrupt rates for the view.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastView_;
    std::map<std::string, uint64_t> lastSignalled_;
    std::map<std::string, double> rate_;
    sim::LineClock::Counters lastClock_{};  // at the previous view

    // What LossLines said last, per port.
    struct LossSaid {
        uint64_t lost = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::string, LossSaid> lossSaid_;

    // Interrupt rates for StatusJson.
    std::chrono::steady_clock::time_point lastJson_ = started_;
    std::map<std::string, uint64_t> jsonSignalled_;
};

}  // namespace zelsim
