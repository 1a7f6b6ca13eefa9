// The registry of threads behind ThreadReports: one record per thread that has used the
// kernel, filed on first use and dropped when the thread's thread-local storage goes.

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "sim/kernel/internal.h"

namespace sim::kernel {

// The calling thread's record. RegisterCurrentThread sets it and Unregister's destructor clears
// it; only the owning thread writes it, so that thread reads it without a lock.
constinit ZEL_FAST_TLS thread_local ThreadRecord* tThreadRecord = nullptr;

namespace {

// Each record belongs to one thread. It is erased from this set under the mutex before it is
// deleted, so ThreadReports, which walks the set under the same mutex, never reaches a freed
// record.
struct Registry {
    std::mutex mutex;
    std::set<ThreadRecord*> records;  // guarded by mutex
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // never destroyed: threads may end past exit
    return *registry;
}

// Set when the thread's record has been dropped: nothing files it again while it ends.
constinit ZEL_FAST_TLS thread_local bool tRecordDropped = false;

// Its destructor runs when the thread ends, before its thread-local storage is released.
struct Unregister {
    // Only written, never read. RegisterCurrentThread's store odr-uses tUnregister, which makes
    // this thread construct it, so its destructor runs when the thread ends.
    bool armed = false;
    ~Unregister() {
        // The pointer is cleared and tRecordDropped set before the delete. A kernel call made
        // later in this thread's teardown then gets null from RegisterCurrentThread instead of
        // filing a record that nothing would ever delete.
        ThreadRecord* record = tThreadRecord;
        tThreadRecord = nullptr;
        tRecordDropped = true;
        if (record == nullptr) return;
        Registry& r = TheRegistry();
        {
            std::lock_guard lock(r.mutex);
            r.records.erase(record);
        }
        delete record;
    }
};
thread_local Unregister tUnregister;

// Falls back to the raw name when demangling fails (non-zero status, as for an unmangled C
// symbol). Freeing a null result is harmless.
std::string Demangled(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? text : name;
    std::free(text);
    return result;
}

}  // namespace

ThreadRecord* RegisterCurrentThread() {
    // Once the record has been dropped, callers get null and note nothing.
    if (tRecordDropped) return nullptr;
    auto* record = new ThreadRecord;
    record->tid = static_cast<long>(::syscall(SYS_gettid));
    record->label = "thread tid " + std::to_string(record->tid);
    tUnregister.armed = true;  // the first use arms its destructor
    tThreadRecord = record;
    Registry& r = TheRegistry();
    // The set orders records by address, so ThreadReports lists threads in that order rather than
    // in creation order.
    std::lock_guard lock(r.mutex);
    r.records.insert(record);
    return record;
}

// Marks the thread as blocked on object until the note is destroyed. ThreadReports calls Describe
// through this raw pointer under the record's mutex, so the object must outlive the note. With no
// record, nothing is noted.
WaitNote::WaitNote(const KernelObject* object) : record_(CurrentThreadRecord()) {
    if (record_ == nullptr) return;
    std::lock_guard lock(record_->mutex);
    record_->waitObject = object;
    record_->since = std::chrono::steady_clock::now();
}

WaitNote::~WaitNote() {
    if (record_ == nullptr) return;
    std::lock_guard lock(record_->mutex);
    record_->waitObject = nullptr;
}

// A section wait takes precedence over an object wait in ThreadReports. A null name is later shown
// by the record's address.
void NoteSectionWait(const char* name, const void* record) {
    ThreadRecord* r = CurrentThreadRecord();
    if (r == nullptr) return;
    std::lock_guard lock(r->mutex);
    r->waitingForSection = true;
    r->waitSectionName = name;
    r->waitSectionRecord = record;
    r->since = std::chrono::steady_clock::now();
}

void EndSectionWait() {
    // Reads the pointer directly: with no record there is no noted wait to clear.
    ThreadRecord* r = tThreadRecord;
    if (r == nullptr) return;
    std::lock_guard lock(r->mutex);
    r->waitingForSection = false;
}

// The label of a platform thread: its number and its start routine, by symbol when the module
// exports one and otherwise as module + offset (for addr2line); hidden symbols would otherwise
// borrow the name of the nearest exported one.
std::string PlatformThreadLabel(uint32_t id, const void* start) {
    std::string label = "thread " + std::to_string(id);
    Dl_info info{};
    // The address lies in no loaded module, so the label keeps the bare number.
    if (dladdr(start, &info) == 0) return label;
    // The name is used only when the symbol starts exactly at the routine. A nearer exported
    // symbol below it falls through to module plus offset.
    if (info.dli_sname != nullptr && info.dli_saddr == start)
        return label + " " + Demangled(info.dli_sname);
    if (info.dli_fname == nullptr) return label;
    std::string module = info.dli_fname;
    // With no slash, npos + 1 wraps to 0 and the whole path is kept.
    module = module.substr(module.find_last_of('/') + 1);
    char offset[32];
    // For a routine 0x1a40 bytes past the module's base, this gives "thread 3 mod.so+0x1a40".
    std::snprintf(offset, sizeof offset, "+0x%zx",
                  static_cast<size_t>(static_cast<const char*>(start) -
                                      static_cast<const char*>(info.dli_fbase)));
    return label + " " + module + offset;
}

}  // namespace sim::kernel

namespace sim {

namespace {
// An unnamed section is shown by its address, as "section at 0x...".
std::string SectionName(const char* name, const void* record) {
    if (name != nullptr) return name;
    char text[40];
    std::snprintf(text, sizeof text, "section at %p", record);
    return text;
}
}  // namespace

void SetThreadLabel(const std::string& label) {
    kernel::ThreadRecord* record = kernel::CurrentThreadRecord();
    if (record == nullptr) return;
    std::lock_guard lock(record->mutex);
    record->label = label;
}

std::vector<ThreadReport> ThreadReports() {
    kernel::Registry& r = kernel::TheRegistry();
    std::vector<ThreadReport> reports;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(r.mutex);
    for (kernel::ThreadRecord* record : r.records) {
        ThreadReport report;
        // The owning thread publishes held sections without the registry lock. The acquire load
        // pairs with its publication so that entries below count are visible. Only
        // kMaxPublishedLocks slots exist, so a larger count is cut there.
        int count = record->heldCount.load(std::memory_order_acquire);
        if (count > kernel::kMaxPublishedLocks) count = kernel::kMaxPublishedLocks;
        for (int i = 0; i < count; ++i) {
            report.held.push_back(
                SectionName(record->heldNames[i].load(std::memory_order_relaxed),
                            record->heldRecords[i].load(std::memory_order_relaxed)));
        }
        // Lock order here is registry mutex, then record mutex.
        std::lock_guard recordLock(record->mutex);
        report.label = record->label;
        report.tid = record->tid;
        if (record->waitingForSection) {
            report.blockedOn = "critical section \"" +
                               SectionName(record->waitSectionName, record->waitSectionRecord) +
                               "\"";
        } else if (record->waitObject != nullptr) {
            report.blockedOn = record->waitObject->Describe();
        }
        // since is the start of the latest noted wait, so blockedMs is only meaningful while
        // blocked.
        if (!report.blockedOn.empty()) {
            report.blockedMs = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - record->since).count());
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

std::string FormatThreadReports(const std::vector<ThreadReport>& reports) {
    std::string text;
    for (const ThreadReport& t : reports) {
        // Example line: "worker [tid 4242]: holds \"A\", \"B\"; blocked 15 ms on sleep".
        text += t.label + " [tid " + std::to_string(t.tid) + "]: ";
        if (t.held.empty()) {
            text += "holds nothing";
        } else {
            text += "holds";
            for (size_t i = 0; i < t.held.size(); ++i)
                text += (i == 0 ? " \"" : ", \"") + t.held[i] + "\"";
        }
        if (t.blockedOn.empty()) {
            text += "; running";
        } else {
            text += "; blocked " + std::to_string(t.blockedMs) + " ms on " + t.blockedOn;
        }
        text += "\n";
    }
    return text;
}

}  // namespace sim
