/*
 * Runs the zelsim binary and helper programs as child processes for tests, and supplies temporary
 * directories, files, raw serial terminals and repeatable byte streams. Child::Start forks with
 * stderr on a pipe and stdout on a pipe or a terminal, and two reader threads split that output
 * into lines under mutex_, waking changed_ after each chunk. WaitLine, WaitMappings, Stdout and
 * Stderr read those lines under the same lock. Wait polls waitpid until the exit status is known
 * and then joins the readers; Stop signals and falls back to SIGKILL, and the destructor kills a
 * child that was never waited for. Terminal opens a device in raw non-blocking mode and reads and
 * writes it within time limits.
 */
#include "tests/tools/zelsim/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelsimtest {
namespace {

// zelsim raises its own priority so that its simulated interrupts keep up on a busy machine
// (tools/zelsim/args.h). The programs at the other ends of its terminals, this test's threads
// among them, get the same (when allowed), or a busy machine starves them instead and a
// protocol's time-outs, not the code under test, decide the outcome. Set before main, so that
// every thread of the test inherits it.
constexpr int kNice = -10;
// Children only try to raise their priority when this succeeded here, since a negative nice value
// can be refused.
const bool kRaised = setpriority(PRIO_PROCESS, 0, kNice) == 0;

}  // namespace

// These paths come from the macros ZELSIM_BINARY, ZELSIM_MACHINES_DIR and ZELSIM_SCRIPTS_DIR given
// to the build.
std::string ZelsimBinary() {
    return ZELSIM_BINARY;
}
std::string MachinesDir() {
    return ZELSIM_MACHINES_DIR;
}
std::string ScriptsDir() {
    return ZELSIM_SCRIPTS_DIR;
}

// A child never waited for (status_ < 0) is killed and reaped first, so the pipes reach end of
// file and the joins below can return.
Child::~Child() {
    if (pid_ > 0 && status_ < 0) Stop(SIGKILL, 10s);
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
}

bool Child::Start(const std::vector<std::string>& argv, const std::string& ttyPath,
                  const std::string& cwd) {
    int out[2], err[2];
    // O_CLOEXEC keeps these ends out of any program exec'd later; dup2 onto descriptors 0 to 2
    // clears the flag on the copies this child needs.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // The child: its own session, so that a signal to the test reaches it only through
        // Stop, and so that the scheduler weighs it as a job of its own (with autogrouping the
        // test's session shares its CPU time among everything in it).
        setsid();
        // With no terminal, stdin is /dev/null and stdout the pipe; with one, the terminal serves
        // as both stdin and stdout, so out_ only sees end of file while stderr still reaches the
        // pipe.
        int in = ttyPath.empty() ? open("/dev/null", O_RDONLY)
                                 : open(ttyPath.c_str(), O_RDWR | O_NOCTTY);
        // 126 for a setup failure and 127 for an exec failure reach the caller as the exit code
        // through Wait.
        if (in < 0) _exit(126);
        dup2(in, 0);
        dup2(ttyPath.empty() ? out[1] : in, 1);
        dup2(err[1], 2);
        // in is closed only when it is not one of the descriptors just set up.
        if (in > 2) close(in);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (kRaised) setpriority(PRIO_PROCESS, 0, kNice);
        // The signal mask survives fork and exec, so it is cleared for the signals from Stop to
        // act.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must close its copies of the write ends, or the readers would never see end of
    // file after the child exits.
    close(out[1]);
    close(err[1]);
    // Each reader owns its read end and closes it when done.
    out_ = std::thread([this, fd = out[0]] { Reader(fd, false); });
    err_ = std::thread([this, fd = err[0]] { Reader(fd, true); });
    return true;
}

// Splits output on newlines under mutex_; a piece without a newline waits in partial until more
// arrives or the pipe ends, e.g. reads of "ab\nc" then "d\n" add "ab" and then "cd".
void Child::Reader(int fd, bool isStderr) {
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // Reads interrupted by a signal are retried; any other error or end of file ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        partial.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines_[isStderr].push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    if (!partial.empty()) lines_[isStderr].push_back(partial);
    // closed_ tells the waiters no more lines will come, so they return at once instead of waiting
    // out their limit.
    closed_[isStderr] = true;
    changed_.notify_all();
}

size_t Child::Lines(bool fromStderr) const {
    std::lock_guard lock(mutex_);
    return lines_[fromStderr].size();
}

std::optional<std::vector<std::string>> Child::WaitLine(const std::string& pattern, bool fromStderr,
                                                        std::chrono::milliseconds limit,
                                                        size_t from) {
    // A pattern starting with ^ allows an optional HH:MM:SS.mmm time stamp after the anchor, so
    // "^ready" matches both "ready" and "12:00:01.250 ready".
    const std::regex re(pattern.rfind('^', 0) == 0
                            ? R"(^(?:\d\d:\d\d:\d\d\.\d{3} )?)" + pattern.substr(1)
                            : pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    // Scanning starts at from, so a caller can pass an earlier Lines() count to skip output
    // already checked; a match returns the whole match followed by its groups.
    size_t seen = from;
    for (;;) {
        const auto& lines = lines_[fromStderr];
        for (; seen < lines.size(); ++seen) {
            std::smatch m;
            if (std::regex_search(lines[seen], m, re))
                return std::vector<std::string>(m.begin(), m.end());
        }
        // Checked only after scanning, so lines that arrived before the pipe closed are still
        // searched.
        if (closed_[fromStderr]) return std::nullopt;
        if (changed_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
    }
}

// Rebuilds the map from all stdout lines each time it wakes, keyed by the COM name with its colon
// or by the wire's name, a later line replacing an earlier one; it returns what it has once the
// counts of matching lines are reached, stdout closes or kStartLimit passes.
std::map<std::string, std::string> Child::WaitMappings(size_t ports, size_t wires) {
    std::map<std::string, std::string> found;
    const std::regex com(R"(^(COM[0-9]+:) -> (\S+))");
    // The optional parenthesised tail stays out of the value: in "A wire -> /dev/pts/4 (note)" the
    // value is /dev/pts/4.
    const std::regex wire(R"(^(\S+) wire -> (.+?)( \(.*\))?$)");
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    std::unique_lock lock(mutex_);
    for (;;) {
        size_t p = 0, w = 0;
        found.clear();
        for (const std::string& line : lines_[0]) {
            std::smatch m;
            if (std::regex_search(line, m, com)) {
                found[m[1]] = m[2];
                ++p;
            } else if (std::regex_search(line, m, wire)) {
                found[m[1]] = m[2];
                ++w;
            }
        }
        if ((p >= ports && w >= wires) || closed_[0]) return found;
        if (changed_.wait_until(lock, end) == std::cv_status::timeout) return found;
    }
}

// Polls every 10 ms with WNOHANG so the limit is kept; a death by signal reports 128 plus its
// number, e.g. SIGKILL gives 137, and a time-out returns -1 without joining the readers.
int Child::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > end) return -1;
        usleep(10000);
    }
    // Joined only after the exit, since the readers end when the pipes close.
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    return status_;
}

// Returns the code from the first wait, so a child that needed the SIGKILL fallback still reports
// -1.
int Child::Stop(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    // No signal goes to a child already reaped, whose pid the system may have given to another
    // process.
    if (status_ < 0) kill(pid_, signal);
    int code = Wait(limit);
    if (code < 0) {
        kill(pid_, SIGKILL);
        Wait(10s);
    }
    return code;
}

std::string Child::Stdout() const {
    std::lock_guard lock(mutex_);
    std::string text;
    // A newline follows each line, so a last piece that had none gains one.
    for (const std::string& l : lines_[0]) text += l + "\n";
    return text;
}

std::string Child::Stderr() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& l : lines_[1]) text += l + "\n";
    return text;
}

// ---------------------------------------------------------------------------------------------

std::string Literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Backslash-escapes each regex special character so text can be given to WaitLine
        // literally, e.g. "COM1: (x)" becomes COM1: \(x\).
        if (std::strchr(R"(\^$.|?*+()[]{})", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/zelsim-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp rewrites the XXXXXX in place, hence the writable copy; on failure path_ stays empty
    // and the destructor removes nothing.
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool HaveProgram(const std::string& name) {
    // A name containing a slash is checked as a path; otherwise each PATH entry is tried, with
    // /usr/bin:/bin when PATH is unset, skipping empty entries.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string PythonWithSerial() {
    // Returns the first interpreter whose import of the serial module exits with 0 within 30 s, or
    // an empty string when none does.
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        if (!HaveProgram(python)) continue;
        Child probe;
        if (!probe.Start({python, "-c", "import serial"})) continue;
        if (probe.Wait(30s) == 0) return python;
    }
    return "";
}

// ---------------------------------------------------------------------------------------------

Terminal::Terminal(const std::string& path) {
    // Non-blocking, so WriteAll and Read wait with poll under their own limits; O_NOCTTY keeps the
    // device from becoming the test's controlling terminal.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    // Raw mode passes bytes unchanged; CLOCAL ignores the modem control lines and CREAD enables
    // the receiver.
    Set([](termios& t) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
    });
}

Terminal::~Terminal() {
    if (fd_ >= 0) close(fd_);
}

// Retries partial writes and EAGAIN or EINTR, polling up to 50 ms between attempts for at most 30
// s in all; any other error returns false.
bool Terminal::WriteAll(const std::string& bytes) {
    size_t done = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    return true;
}

// Stops at n bytes or when the limit runs out and returns what arrived, polling in slices of at
// most 100 ms and never reading more than is still needed.
std::string Terminal::Read(size_t n, std::chrono::milliseconds limit) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
        ssize_t r = read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
        if (r > 0) got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

// The bytes depend only on n and seed, so a test can regenerate them; each byte is the top 8 bits
// of the state after three shift-xor steps.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::string bytes(n, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (char& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

}  // namespace zelsimtest
