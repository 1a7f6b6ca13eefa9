#include "tools/zelsim/capture.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace zelsim {

std::unique_ptr<Capture> Capture::Open(const std::string& path, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) {
        *error = "cannot write the capture " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<Capture>(new Capture(file));
}

Capture::~Capture() {
    std::fclose(file_);
}

std::string Capture::Stamp() const {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long>(now.tv_usec));
    return text;
}

void Capture::Data(bool transmitted, const uint8_t* data, size_t length) {
    std::lock_guard lock(mutex_);
    const std::string stamp = Stamp();
    uint64_t& offset = offset_[transmitted ? 1 : 0];
    for (size_t at = 0; at < length; at += 16) {
        const size_t n = std::min<size_t>(16, length - at);
        char hex[16 * 3 + 1] = {};
        char printable[17] = {};
        for (size_t i = 0; i < 16; ++i) {
            if (i < n) {
                std::snprintf(hex + i * 3, 4, "%02x ", data[at + i]);
                const uint8_t c = data[at + i];
                printable[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            } else {
                std::memcpy(hex + i * 3, "   ", 3);
            }
        }
        std::fprintf(file_, "%s %s @%010llu %s|%s|\n", stamp.c_str(), transmitted ? "tx" : "rx",
                     static_cast<unsigned long long>(offset), hex, printable);
        offset += n;
    }
    std::fflush(file_);
}

void Capture::Event(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fprintf(file_, "%s -- %s\n", Stamp().c_str(), text.c_str());
    std::fflush(file_);
}

}  // namespace zelsim
