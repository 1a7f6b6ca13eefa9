#include "tools/zelsim/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/kernel.h"
#include "platform/serial.h"
#include "sim/api/api.h"
#include "sim/registry/registry.h"

namespace zelsim {
namespace {

constexpr int kPollMs = 20;
// Reads return after 50 ms without data, or 5 ms after the last byte; writes hand back
// control every 200 ms while flow control holds the line.
constexpr plat::CommTimeouts kTimeouts{5, 0, 50, 0, 200};
constexpr size_t kChunk = 4096;

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::optional<ServeAddress> ParseServeAddress(std::string_view text) {
    ServeAddress a;
    if (text.substr(0, 4) == "raw:") {
        a.raw = true;
        text.remove_prefix(4);
    }
    if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        a.host = std::string(text.substr(0, colon));
        in_addr ignored{};
        if (inet_pton(AF_INET, a.host.c_str(), &ignored) != 1) return std::nullopt;
        text.remove_prefix(colon + 1);
    }
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(n);
    return a;
}

ComServer::ComServer(std::u16string device, ServeAddress address, Console& console)
    : device_(std::move(device)),
      name_(sim::reg::ToUtf8(device_)),
      address_(std::move(address)),
      console_(console) {}

ComServer::~ComServer() {
    Stop();
    if (listenFd_ >= 0) close(listenFd_);
}

std::string ComServer::Url() const {
    return std::string(address_.raw ? "tcp" : "rfc2217") + "://" + address_.host + ":" +
           std::to_string(boundPort_);
}

bool ComServer::Start(std::string* error) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        *error = Errno("socket");
        return false;
    }
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(address_.port);
    inet_pton(AF_INET, address_.host.c_str(), &a.sin_addr);
    // Clients that come in quick succession wait in the queue instead of having their
    // connection dropped (and retried a second later).
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 128) != 0) {
        *error = Errno("cannot listen on " + address_.host + ":" + std::to_string(address_.port));
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    boundPort_ = ntohs(a.sin_port);
    running_ = true;
    listener_ = std::thread([this] { Listen(); });
    return true;
}

void ComServer::Stop() {
    if (!running_.exchange(false)) return;
    listener_.join();  // it lets the client go on its way out
}

namespace {

// The figures of one client's protocol added to those of the clients before.
void Add(ComServer::Counters& c, ComPortProtocol& protocol) {
    const ComPortProtocol::Counters p = protocol.Read();
    const ComPortProtocol::LineErrors e = protocol.CollectErrors();
    c.commands += p.commands;
    c.refusedCommands += p.refused;
    c.errors.parity += e.parity;
    c.errors.framing += e.framing;
    c.errors.breaks += e.breaks;
    c.errors.rxOverflows += e.rxOverflows;
    c.errors.holds = e.holds;
}

}  // namespace

ComServer::Counters ComServer::Read() const {
    std::lock_guard protocolLock(protocolMutex_);
    Counters c;
    {
        std::lock_guard lock(mutex_);
        c = counters_;
    }
    c.attached = clientUp_;
    c.commands = past_.commands;
    c.refusedCommands = past_.refusedCommands;
    c.errors = past_.errors;
    if (protocol_) Add(c, *protocol_);
    return c;
}

void ComServer::Listen() {
    uint8_t buffer[kChunk];
    while (running_) {
        bool room;
        {
            std::lock_guard lock(mutex_);
            room = queue_.size() < kMaxQueued;
        }
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {clientFd_, short(room ? POLLIN : 0), 0}};
        if (poll(p, clientFd_ >= 0 ? 2 : 1, kPollMs) < 0 && errno != EINTR) break;
        // The client first: one that has just left makes room for one that has just come.
        if (clientFd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
            TakeClientInput(buffer);
        if (p[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                char text[INET_ADDRSTRLEN] = "?";
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                const std::string peer =
                    std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
                // It may have left without its end having been read yet.
                if (clientFd_ >= 0) TakeClientInput(buffer);
                if (clientFd_ >= 0) {
                    // Said plainly, before any Telnet: the client may show it as it is.
                    const std::string why = "zelsim: " + name_.substr(0, name_.size() - 1) +
                                            " is in use by " + peer_ + "\r\n";
                    (void)!send(fd, why.data(), why.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    close(fd);
                    std::lock_guard lock(mutex_);
                    ++counters_.turnedAway;
                } else {
                    peer_ = peer;
                    Attach(fd);
                }
            }
        }
    }
    if (clientFd_ >= 0) Detach();
}

// Reads what the client sent until nothing more is there or the queue is full (a few rounds at
// most, so that a flood of commands does not keep the others waiting); detaches a client that
// has left.
void ComServer::TakeClientInput(uint8_t (&buffer)[kChunk]) {
    for (int round = 0; round < 16; ++round) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= kMaxQueued) return;
        }
        ssize_t n = recv(clientFd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            protocol_->Receive(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            Detach();
            return;
        } else {
            return;
        }
    }
}

void ComServer::Attach(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    port_ = api::Open(device_, plat::kAccessRead | plat::kAccessWrite, 0);
    if (port_ == 0 || !api::SetCommTimeouts(port_, &kTimeouts)) {
        const std::string why = "zelsim: cannot open " + name_.substr(0, name_.size() - 1) + ": " +
                                ErrorText(plat::LastErrorCode()) + "\r\n";
        (void)!send(fd, why.data(), why.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        console_.Error(name_ + " client " + peer_ + " turned away: cannot open the port");
        if (port_ != 0) api::Close(port_);
        port_ = 0;
        close(fd);
        return;
    }
    clientFd_ = fd;
    clientUp_ = true;
    serving_ = 3;
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        ++counters_.clients;
    }
    auto protocol = std::make_unique<ComPortProtocol>(
        port_, address_.raw, "zelsim " + name_.substr(0, name_.size() - 1),
        [this](const char* data, size_t length) { return SendToClient(data, length); },
        [this](const uint8_t* data, size_t length) { TakeFromClient(data, length); });
    {
        std::lock_guard lock(protocolMutex_);
        protocol_ = std::move(protocol);
    }
    protocol_->OnPurgeTransmit([this] {
        std::lock_guard lock(mutex_);
        counters_.dropped += queue_.size();
        queue_.clear();
        ++purges_;
    });
    if (capture_) {
        protocol_->OnLineEvent([this](const std::string& text) { capture_->Event(text); });
        capture_->Event("client " + peer_ + " connected");
    }
    protocol_->Start();
    fromPort_ = std::thread([this] {
        FromPort();
        --serving_;
    });
    toPort_ = std::thread([this] {
        ToPort();
        --serving_;
    });
    events_ = std::thread([this] {
        protocol_->ServeEvents();
        --serving_;
    });
    console_.Info(name_ + " client " + peer_ + " connected");
}

void ComServer::Detach() {
    clientUp_ = false;
    queued_.notify_all();
    // Cuts short a read or write held in the port, and the wait for events; repeated, as a
    // call may begin just after.
    while (serving_ > 0) {
        protocol_->Stop();
        api::PurgeComm(port_, plat::PURGE_TXABORT | plat::PURGE_RXABORT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    events_.join();
    fromPort_.join();
    toPort_.join();
    // What the client left behind ends with it.
    api::ClearCommBreak(port_);
    api::PurgeComm(port_, plat::PURGE_TXABORT | plat::PURGE_TXCLEAR | plat::PURGE_RXABORT |
                              plat::PURGE_RXCLEAR);
    {
        // Its figures stay; nothing holds a closed port's output.
        std::lock_guard protocolLock(protocolMutex_);
        Add(past_, *protocol_);
        past_.errors.holds = 0;
        protocol_.reset();
    }
    api::Close(port_);
    port_ = 0;
    close(clientFd_);
    clientFd_ = -1;
    {
        std::lock_guard lock(mutex_);
        counters_.dropped += queue_.size();
        queue_.clear();
    }
    console_.Info(name_ + " client " + peer_ + " left");
    if (capture_) capture_->Event("client " + peer_ + " left");
}

// Blocks while the client does not read, which holds the port's input and so, through its
// flow control, the far end.
bool ComServer::SendToClient(const char* data, size_t length) {
    size_t done = 0;
    while (done < length && clientUp_ && running_) {
        ssize_t n = send(clientFd_, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{clientFd_, POLLOUT, 0};
            poll(&p, 1, kPollMs);
        } else {
            return false;
        }
    }
    return done == length;
}

void ComServer::TakeFromClient(const uint8_t* data, size_t length) {
    {
        std::lock_guard lock(mutex_);
        queue_.append(reinterpret_cast<const char*>(data), length);
    }
    queued_.notify_one();
}

void ComServer::FromPort() {
    uint8_t buffer[kChunk];
    while (clientUp_) {
        if (protocol_->Suspended()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        uint32_t n = 0;
        if (!api::Read(port_, buffer, sizeof buffer, &n)) break;
        if (n == 0) continue;
        // A suspend that came while the read waited holds what it brought, too.
        while (protocol_->Suspended() && clientUp_)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        if (capture_) capture_->Data(false, buffer, n);
        protocol_->SendData(buffer, n);
        std::lock_guard lock(mutex_);
        counters_.fromPort += n;
    }
}

void ComServer::ToPort() {
    std::string chunk;
    while (clientUp_) {
        uint64_t purges;
        {
            std::unique_lock lock(mutex_);
            queued_.wait_for(lock, std::chrono::milliseconds(kPollMs),
                             [this] { return !queue_.empty() || !clientUp_; });
            if (queue_.empty()) continue;
            const size_t n = std::min(queue_.size(), kChunk);
            chunk.assign(queue_, 0, n);
            queue_.erase(0, n);
            purges = purges_;
        }
        size_t done = 0;
        while (done < chunk.size() && clientUp_) {
            {
                std::lock_guard lock(mutex_);
                if (purges_ != purges) break;  // the client purged what waits
            }
            uint32_t n = 0;
            if (!api::Write(port_, chunk.data() + done, static_cast<uint32_t>(chunk.size() - done),
                            &n))
                break;
            if (capture_ && n != 0)
                capture_->Data(true, reinterpret_cast<const uint8_t*>(chunk.data() + done), n);
            done += n;
            std::lock_guard lock(mutex_);
            counters_.toPort += n;
        }
        std::lock_guard lock(mutex_);
        counters_.dropped += chunk.size() - done;
    }
}

}  // namespace zelsim
