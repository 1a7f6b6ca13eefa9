#include "tools/zelsim/bridge.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/kernel.h"
#include "sim/api/api.h"
#include "sim/registry/registry.h"

namespace zelsim {
namespace {

// Reads return after 50 ms without data, or 5 ms after the last byte; writes hand back
// control every 200 ms while flow control holds the line.
constexpr plat::CommTimeouts kTimeouts{5, 0, 50, 0, 200};
constexpr int kPollMs = 20;
constexpr int kDropAfterMs = 5;

bool SameTerminal(const termios& a, const termios& b) {
    return a.c_cflag == b.c_cflag && a.c_iflag == b.c_iflag && cfgetospeed(&a) == cfgetospeed(&b) &&
           a.c_cc[VSTART] == b.c_cc[VSTART] && a.c_cc[VSTOP] == b.c_cc[VSTOP];
}

std::string LastError() {
    return ErrorText(plat::LastErrorCode());
}

}  // namespace

ComBridge::ComBridge(std::u16string device, Frame frame, Console& console)
    : device_(std::move(device)),
      name_(sim::reg::ToUtf8(device_)),
      frame_(frame),
      console_(console) {}

ComBridge::~ComBridge() {
    Stop();
}

bool ComBridge::Start(std::string* error) {
    if (!pty_.Open(error)) return false;
    port_ = api::Open(device_, plat::kAccessRead | plat::kAccessWrite, 0);
    if (port_ == 0) {
        *error = "cannot open " + name_ + ": " + LastError();
        return false;
    }
    if (!api::SetCommTimeouts(port_, &kTimeouts)) {
        *error = name_ + " refuses the time-outs: " + LastError();
        Stop();
        return false;
    }
    // The terminal starts out showing the port's speed and as much of its frame as it can.
    plat::Dcb dcb{};
    termios t{};
    if (!api::GetCommState(port_, &dcb) || !pty_.GetSettings(&t)) {
        *error = "cannot read the settings of " + name_;
        Stop();
        return false;
    }
    cfsetspeed(&t, SpeedOfBaud(dcb.BaudRate).value_or(B9600));
    ShowFrame(frame_, &t);
    pty_.SetSettings(t);
    pty_.GetSettings(&seen_);
    applied_.baud = dcb.BaudRate;
    applied_.frame = Frame{dcb.ByteSize, dcb.Parity, dcb.StopBits};
    LineSettings wanted = SettingsOfTermios(seen_, frame_);
    if (!Apply(wanted, seen_, false)) {
        *error = name_ + " refuses " + Describe(wanted);
        Stop();
        return false;
    }
    queued_ = seen_;
    running_ = true;
    fromTerminal_ = std::thread([this] { FromTerminal(); });
    toPort_ = std::thread([this] { ToPort(); });
    fromPort_ = std::thread([this] { FromPort(); });
    return true;
}

void ComBridge::Stop() {
    {
        std::lock_guard lock(bufferMutex_);
        running_ = false;
    }
    bufferChanged_.notify_all();
    if (fromTerminal_.joinable()) fromTerminal_.join();
    if (toPort_.joinable()) toPort_.join();
    if (fromPort_.joinable()) fromPort_.join();
    if (port_ != 0) api::Close(port_);
    port_ = 0;
}

ComBridge::Counters ComBridge::Read() {
    CollectErrors();
    std::lock_guard lock(mutex_);
    counters_.attached = pty_.Attached();
    return counters_;
}

void ComBridge::CollectErrors() {
    uint32_t errors = 0;
    plat::ComStatRecord status{};
    if (port_ == 0 || !running_ || !api::ClearCommError(port_, &errors, &status)) return;
    uint32_t modem = 0;
    if (capture_ && !api::GetCommModemStatus(port_, &modem)) modem = 0;
    std::lock_guard lock(mutex_);
    counters_.holds = status.flags;
    if (errors & plat::CE_RXPARITY) ++counters_.parityErrors;
    if (errors & plat::CE_FRAME) ++counters_.framingErrors;
    if (errors & plat::CE_BREAK) ++counters_.breaks;
    if (errors & plat::CE_RXOVER) ++counters_.rxOverflows;
    if (!capture_) return;
    if (errors &
        (plat::CE_OVERRUN | plat::CE_RXOVER | plat::CE_RXPARITY | plat::CE_FRAME | plat::CE_BREAK))
        capture_->Event(ErrorsText(errors));
    if (modem != modem_) capture_->Event(ModemText(modem));
    modem_ = modem;
}

// Applies wanted to the port (announce: say so). When the port refuses it, finds out whether the
// speed was the reason, says so, and leaves the port on consistent settings. False only when even
// the settings in force before are refused.
bool ComBridge::Apply(const LineSettings& wanted, const termios& seen, bool announce,
                      const std::string& why) {
    auto apply = [&](const LineSettings& s) {
        plat::Dcb dcb{};
        if (!api::GetCommState(port_, &dcb)) return false;
        ApplyToDcb(s, dcb);
        return api::SetCommState(port_, &dcb) != 0;
    };
    auto adopt = [&](const LineSettings& s) {
        applied_ = s;
        inputHandshake_ = s.rtsCts || s.ixoff;
        if (capture_) capture_->Event("settings " + Describe(s));
        std::lock_guard lock(mutex_);
        counters_.settings = s;
    };
    if (apply(wanted)) {
        adopt(wanted);
        if (announce)
            console_.Info(name_ + (why.empty() ? "" : " " + why + ";") + " line " +
                          Describe(wanted));
        return true;
    }
    const std::string refusal = LastError();
    LineSettings kept = wanted;
    kept.baud = applied_.baud;
    if (wanted.baud != applied_.baud && apply(kept)) {
        adopt(kept);
        console_.Info(name_ + " " + std::to_string(wanted.baud) +
                      " baud refused by the port: " + refusal + "; line " + Describe(kept));
        // Show the program the speed in force.
        termios t = seen;
        if (auto code = SpeedOfBaud(kept.baud)) {
            cfsetspeed(&t, *code);
            pty_.SetSettings(t);
            pty_.GetSettings(&seen_);
        }
        return true;
    }
    console_.Info(name_ + " " + Describe(wanted) + " refused by the port: " + refusal + "; line " +
                  Describe(applied_));
    // A refused record may have changed part of the line; put all of it back.
    return apply(applied_);
}

void ComBridge::FollowTerminal(const termios& t, const std::string& why) {
    if (SameTerminal(t, seen_)) return;
    seen_ = t;
    LineSettings wanted = SettingsOfTermios(t, frame_);
    if (cfgetospeed(&t) == B0) {
        bool was;
        {
            std::lock_guard lock(mutex_);
            was = counters_.hungUp;
            counters_.hungUp = true;
        }
        if (!was) {
            api::EscapeCommFunction(port_, api::kClrDtr);
            if (capture_) capture_->Event("DTR off (hang-up)");
            console_.Info(name_ + " hang-up (speed 0), DTR off");
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (counters_.hungUp) {
            counters_.hungUp = false;
            api::EscapeCommFunction(port_, api::kSetDtr);
            if (capture_) capture_->Event("DTR on");
        }
    }
    if (wanted.baud == 0) wanted.baud = applied_.baud;  // a speed code with no baud rate known
    if (!(wanted == applied_)) Apply(wanted, t, true, why);
}

// Nobody has the terminal open. The parity it shows (PARODD, CMSPAR) was asked for by a
// program that is gone, and the next one cannot take it back the usual ways: cfmakeraw, stty
// raw and -parenb clear only PARENB, which a pseudo-terminal never shows. So the terminal goes
// back to the parity of the port's Frame, and the port follows as for any other change.
void ComBridge::ForgetParity() {
    termios t{};
    if (!pty_.GetSettings(&t)) return;
    termios frame = t;
    ShowParity(frame_, &frame);
    if (frame.c_cflag == t.c_cflag) return;
    // A program that opened the terminal meanwhile has settings of its own.
    if (pty_.Attached() || !pty_.SetSettings(frame)) return;
    NoteSettings("closed, parity as its frame");
}

void ComBridge::NoteSettings(const std::string& why) {
    termios t{};
    if (!pty_.GetSettings(&t) || SameTerminal(t, queued_)) return;
    queued_ = t;
    Item item;
    item.settings = true;
    item.terminal = t;
    item.why = why;
    Queue(std::move(item));
}

void ComBridge::Queue(Item item) {
    {
        std::lock_guard lock(bufferMutex_);
        bufferBytes_ += item.bytes.size();
        buffer_.push_back(std::move(item));
    }
    bufferChanged_.notify_all();
}

bool ComBridge::TakeQueuedSettings(termios* t) {
    std::lock_guard lock(bufferMutex_);
    bool found = false;
    for (auto it = buffer_.begin(); it != buffer_.end();) {
        if (it->settings) {
            *t = it->terminal;  // the newest wins
            found = true;
            it = buffer_.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

bool ComBridge::WriteAllToPort(const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length && running_) {
        uint32_t n = 0;
        if (!api::Write(port_, data + done, static_cast<uint32_t>(length - done), &n)) {
            console_.Error(name_ + " write failed: " + LastError());
            return false;
        }
        if (capture_ && n != 0) capture_->Data(true, data + done, n);
        done += n;
        {
            std::lock_guard lock(mutex_);
            counters_.toPort += n;
        }
        // Held by flow control: settings the program made meanwhile take effect now, so that
        // it can, say, turn the hand-shake off that holds it.
        termios t{};
        if (done < length && TakeQueuedSettings(&t)) FollowTerminal(t);
    }
    return done == length;
}

bool ComBridge::WriteAllToTerminal(const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length && running_) {
        ssize_t n = write(pty_.MasterFd(), data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (!pty_.Attached()) break;
        // The program does not read: wait, and so hold the port (its flow control decides).
        pollfd p{pty_.MasterFd(), POLLOUT, 0};
        // Without hand-shaking only briefly: the receive ring fills in about 20 ms at 921600.
        if (poll(&p, 1, inputHandshake_ ? kPollMs : kDropAfterMs) == 0 && !inputHandshake_) {
            // Nothing holds the sender: the bytes would be lost in the port's receive ring,
            // where nobody counts them. They are lost here instead, and counted.
            std::lock_guard lock(mutex_);
            counters_.fromPort += done;
            counters_.dropped += length - done;
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    counters_.fromPort += done;
    counters_.lost += length - done;
    return done == length;
}

void ComBridge::FromTerminal() {
    uint8_t chunk[4096];
    while (running_) {
        size_t room;
        {
            std::unique_lock lock(bufferMutex_);
            bufferChanged_.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                    [&] { return !running_ || bufferBytes_ < kBufferBytes; });
            room = bufferBytes_ < kBufferBytes ? kBufferBytes - bufferBytes_ : 0;
        }
        if (!running_) break;
        if (room == 0) {
            NoteSettings();  // the program is held, but may change its settings
            continue;
        }
        pollfd p{pty_.MasterFd(), POLLIN, 0};
        if (poll(&p, 1, kPollMs) < 0 && errno != EINTR) break;
        if (p.revents & POLLIN) {
            ssize_t n = read(pty_.MasterFd(), chunk, std::min(room, sizeof chunk));
            // Settings made before these bytes were written go ahead of them.
            NoteSettings();
            if (n > 0) {
                Item item;
                item.bytes.assign(chunk, chunk + n);
                Queue(std::move(item));
            }
        } else if (p.revents & POLLHUP) {
            ForgetParity();
            usleep(kPollMs * 1000);  // nobody has the terminal open
        } else {
            NoteSettings();
        }
    }
}

void ComBridge::ToPort() {
    while (running_) {
        Item item;
        {
            std::unique_lock lock(bufferMutex_);
            bufferChanged_.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                    [&] { return !running_ || !buffer_.empty(); });
            if (!running_ || buffer_.empty()) continue;
            item = std::move(buffer_.front());
            buffer_.pop_front();
            bufferBytes_ -= item.bytes.size();
        }
        bufferChanged_.notify_all();
        if (item.settings) {
            FollowTerminal(item.terminal, item.why);
        } else if (!WriteAllToPort(item.bytes.data(), item.bytes.size())) {
            // The port is gone; nothing more to do but wait for the end.
            while (running_) usleep(kPollMs * 1000);
        }
    }
}

void ComBridge::FromPort() {
    uint8_t buffer[4096];
    while (running_) {
        uint32_t n = 0;
        if (!api::Read(port_, buffer, sizeof buffer, &n)) {
            console_.Error(name_ + " read failed: " + LastError());
            while (running_) usleep(kPollMs * 1000);
            break;
        }
        // Each read reports the line errors that came with its bytes, with or without a view.
        CollectErrors();
        if (n == 0) continue;
        if (capture_) capture_->Data(false, buffer, n);
        if (!pty_.Attached()) {
            std::lock_guard lock(mutex_);
            counters_.lost += n;
            continue;
        }
        WriteAllToTerminal(buffer, n);
    }
}

}  // namespace zelsim
