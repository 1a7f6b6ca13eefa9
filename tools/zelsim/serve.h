// A COM port of the simulated machine served on a TCP port, to one client at a time, over the
// network serial-port protocol (rfc2217.h) or as raw bytes.
//
// The port is opened when a client connects and closed when it leaves, as an application
// opens and closes it: what the client left behind (a break, queued bytes, a suspended flow)
// ends with it, the next client starts on a fresh handle at once, and the far end sees DTR
// and RTS fall in between. A client that connects while another has the port is told why and
// closed. Three threads serve a client besides the listening one: port to client, client's
// bytes to the port (through a bounded queue, so that commands are taken while flow control
// holds the port's output), and the port's comm events for the notifications.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/types.h"
#include "tools/zelsim/capture.h"
#include "tools/zelsim/console.h"
#include "tools/zelsim/rfc2217.h"

namespace zelsim {

struct ServeAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    bool raw = false;   // bytes only, no Telnet
    bool operator==(const ServeAddress&) const = default;
};
// "[raw:][HOST:]PORT", e.g. "7001", "raw:7001", "0.0.0.0:7001" (HOST an IPv4 address).
std::optional<ServeAddress> ParseServeAddress(std::string_view text);

class ComServer {
  public:
    static constexpr size_t kMaxQueued = 65536;  // client bytes waiting for the port

    ComServer(std::u16string device, ServeAddress address, Console& console);
    ~ComServer();  // Stop
    ComServer(const ComServer&) = delete;
    ComServer& operator=(const ComServer&) = delete;

    // Records the port's traffic and line events from now on.
    void SetCapture(std::unique_ptr<Capture> capture) { capture_ = std::move(capture); }
    // Listens; false with a reason.
    bool Start(std::string* error);
    void Stop();

    const std::string& Name() const { return name_; }  // "COM1:"
    // "rfc2217://127.0.0.1:7001" or "tcp://127.0.0.1:7001" (raw).
    std::string Url() const;

    struct Counters {
        bool attached = false;
        uint64_t clients = 0;          // clients served
        uint64_t turnedAway = 0;       // clients that found the port in use
        uint64_t toPort = 0;           // data bytes from clients written to the port
        uint64_t fromPort = 0;         // bytes the port received, sent to clients
        uint64_t dropped = 0;          // client bytes purged or left unwritten when a client left
        uint64_t commands = 0;         // COM-PORT-OPTION commands taken
        uint64_t refusedCommands = 0;  // of them, refused by the port in whole or part
        // Line errors the port reported, all clients together; what holds its output now.
        ComPortProtocol::LineErrors errors;
    };
    // Also collects the line errors the port reported since the last call.
    Counters Read() const;

  private:
    void Listen();  // thread: accepts, reads the client
    void TakeClientInput(uint8_t (&buffer)[4096]);
    void Attach(int fd);
    void Detach();
    void FromPort();  // thread
    void ToPort();    // thread
    bool SendToClient(const char* data, size_t length);
    void TakeFromClient(const uint8_t* data, size_t length);

    const std::u16string device_;
    const std::string name_;
    const ServeAddress address_;
    Console& console_;
    int listenFd_ = -1;
    uint16_t boundPort_ = 0;
    std::atomic<bool> running_{false};
    std::thread listener_;
    std::unique_ptr<Capture> capture_;  // set before Start

    // One client at a time; set up and taken down by the listening thread.
    int clientFd_ = -1;
    std::string peer_;
    plat::Handle port_ = 0;
    // Set and reset under protocolMutex_, which Read holds to reach it. Taken before mutex_:
    // the protocol calls back into TakeFromClient with its own lock held.
    mutable std::mutex protocolMutex_;
    std::unique_ptr<ComPortProtocol> protocol_;
    // Guarded by protocolMutex_: the protocol's figures (commands, errors) of clients gone.
    Counters past_;
    std::atomic<bool> clientUp_{false};
    std::atomic<int> serving_{0};  // client threads still running
    std::thread fromPort_, toPort_, events_;

    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::string queue_;    // guarded by mutex_: client bytes for the port
    uint64_t purges_ = 0;  // guarded by mutex_: transmit purges so far
    Counters counters_;    // guarded by mutex_ (the protocol's figures aside)
};

}  // namespace zelsim
