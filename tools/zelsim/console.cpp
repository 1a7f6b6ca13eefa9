/*
 * Serialises terminal output under one mutex. Each message is escaped to one line, optionally
 * time-stamped, and written between erasing and redrawing the status view kept at the bottom of
 * the screen. Draw replaces that view and Resized rebuilds the whole screen. shown_ counts the
 * view lines now on screen, so EraseLocked can move the cursor up exactly that far. recent_ keeps
 * the latest messages so a resize can paint them again.
 */
#include "tools/zelsim/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/types.h"
#include "sim/registry/registry.h"

namespace zelsim {
namespace {

// Resized shows at most this many of the latest messages.
constexpr size_t kRecent = 200;  // messages kept for a redraw

// Loops because write may take only part of the text. It stops silently on an error or a zero
// return, leaving the rest unwritten.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string TimeOfDay() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms.count() % 1000));
    return text;
}

size_t Rows() {
    winsize size{};
    // Falls back to 24 rows when stdout is not a terminal or reports no size.
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 ? size.ws_row : 24;
}

}  // namespace

std::string ErrorText(uint32_t code) {
    struct Meaning {
        uint32_t code;
        const char* words;
    };
    static constexpr Meaning kMeanings[] = {
        {plat::kSuccess, "no error recorded"},
        {plat::kErrorFileNotFound, "not found"},
        {plat::kErrorInvalidHandle, "invalid handle"},
        {plat::kErrorNotEnoughMemory, "not enough memory"},
        {plat::kErrorInvalidAccess, "access denied"},
        {sim::reg::kErrorInvalidData, "invalid data"},
        {plat::kErrorInvalidParameter, "invalid parameter"},
        {plat::kErrorOpenFailed, "the device could not be opened"},
        {plat::kErrorInsufficientBuffer, "buffer too small"},
        {plat::kErrorMoreData, "more data"},
        {plat::kWaitTimedOut, "timed out"},
        {plat::kErrorNoMoreItems, "no more items"},
        {sim::reg::kErrorKeyDeleted, "key deleted"},
    };
    std::string text = "error " + std::to_string(code);
    // Linear search; a code not in the table gives just "error N".
    for (const Meaning& m : kMeanings) {
        if (m.code == code) return text + " (" + m.words + ")";
    }
    return text;
}

std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Only C0 controls and DEL are escaped, so bytes from 0x80 up pass through and UTF-8 text
        // survives. For example, "a\nb" becomes "a\x0ab".
        if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

Console::~Console() {
    EndView();
}

void Console::StampTimes() {
    std::lock_guard lock(mutex_);
    stamp_ = true;
}

void Console::Info(const std::string& line) {
    Print(infoFd_, line);
}

void Console::Error(const std::string& line) {
    Print(STDERR_FILENO, "zelsim: " + line);
}

void Console::Lines(const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    EraseLocked();
    std::string text;
    // Table lines are neither stamped nor kept in recent_, so Resized does not paint them again.
    for (const std::string& l : lines) text += Printable(l) + "\n";
    WriteAll(infoFd_, text);
    DrawLocked();
}

void Console::Print(int fd, std::string line) {
    std::lock_guard lock(mutex_);
    line = Printable(line);
    if (stamp_) line = TimeOfDay() + line;
    // Erasing first and drawing after keeps each message above the view. recent_ is filled only
    // with a view, because only Resized reads it.
    EraseLocked();
    WriteAll(fd, line + "\n");
    if (view_) {
        recent_.push_back(line);
        if (recent_.size() > kRecent) recent_.pop_front();
    }
    DrawLocked();
}

void Console::Draw(const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    if (!view_) return;
    EraseLocked();
    lines_ = lines;
    DrawLocked();
}

void Console::Resized() {
    std::lock_guard lock(mutex_);
    if (!view_) return;
    const size_t width = Width();
    const size_t rows = Rows();
    // Leaves room for the view plus one spare row: 24 rows with a 3-line view leave 20 of the
    // latest messages.
    const size_t room = rows > lines_.size() + 1 ? rows - lines_.size() - 1 : 0;
    std::string text = "\033[H\033[2J";
    const size_t first = recent_.size() > room ? recent_.size() - room : 0;
    for (size_t i = first; i < recent_.size(); ++i) text += recent_[i].substr(0, width) + "\n";
    WriteAll(STDOUT_FILENO, text);
    // The screen was just cleared, so there is no old view left to erase.
    shown_ = 0;
    DrawLocked();
}

void Console::EndView() {
    std::lock_guard lock(mutex_);
    EraseLocked();
    lines_.clear();
    // Messages after this are plain lines; the destructor also calls this.
    view_ = false;
}

size_t Console::Width() {
    winsize size{};
    // One column less than the width, so no line reaches the last column; 1000 when the size is
    // unknown.
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 1000;
}

void Console::EraseLocked() {
    if (!view_ || shown_ == 0) return;
    // Up to the view's first line, then clear to the end of the screen.
    WriteAll(STDOUT_FILENO, "\r\033[" + std::to_string(shown_) + "A\033[J");
    shown_ = 0;
}

void Console::DrawLocked() {
    if (!view_ || lines_.empty()) return;
    // A line wider than the terminal would wrap, and the view would no longer be erased.
    const size_t width = Width();
    std::string text;
    // ESC [2K clears what was left on the line before the new text is written.
    for (const std::string& l : lines_) text += "\033[2K" + l.substr(0, width) + "\n";
    WriteAll(STDOUT_FILENO, text);
    shown_ = lines_.size();
}

}  // namespace zelsim
