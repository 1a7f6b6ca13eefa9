// zelsim's terminal output: messages (one line each, from any thread) and the live status view
// drawn below them. The view is redrawn in place; a message clears it, is printed, and the view
// comes back under it. Without a view every message is a plain line, flushed at once, so that
// a program reading zelsim's output through a pipe sees each line as it happens.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelsim {

// A last-error code with what it means: "error 87 (invalid parameter)".
std::string ErrorText(uint32_t code);
// Text with its control characters (a NUL in a key name, a line break) written as \xNN, so
// that every message stays one line of plain text.
std::string Printable(std::string_view text);

class Console {
  public:
    // view: draw the status view (only sensible when stdout is a terminal). infoToStderr: the
    // messages go to stderr too, leaving stdout to what a program reads from it (the registry).
    explicit Console(bool view, bool infoToStderr = false)
        : view_(view), infoFd_(infoToStderr ? 2 : 1) {}
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool ViewOn() const { return view_; }
    // From now on every message starts with the time of day ("14:03:27.412 "): start-up
    // messages describe the machine, later ones are events.
    void StampTimes();

    void Info(const std::string& line);   // stdout
    void Error(const std::string& line);  // stderr, prefixed "zelsim: "
    // Lines that belong together (a table), where Info goes, without times.
    void Lines(const std::vector<std::string>& lines);
    // Replaces the status view (nothing happens without a view).
    void Draw(const std::vector<std::string>& lines);
    // The terminal changed its size: the screen is cleared and the latest messages and the view
    // are drawn again for the new size (a terminal rewraps or cuts what it shows, so the view
    // can no longer be erased line by line).
    void Resized();
    // Takes the view off the screen for good.
    void EndView();
    // Columns available to a view line (the last column is left free, so that no line wraps).
    static size_t Width();

  private:
    void Print(int fd, std::string line);
    void EraseLocked();
    void DrawLocked();

    std::mutex mutex_;
    bool view_;  // fixed unless EndView
    const int infoFd_;
    bool stamp_ = false;              // guarded by mutex_
    std::vector<std::string> lines_;  // guarded by mutex_: the view as last drawn
    size_t shown_ = 0;                // guarded by mutex_: lines of it on the screen now
    std::deque<std::string> recent_;  // guarded by mutex_: the latest messages, for Resized
};

}  // namespace zelsim
