// The device manager (see devmgr.h).
#include "sim/devmgr/devmgr.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel.h"
#include "platform/stream.h"
#include "sim/kernel/sim_kernel.h"
#include "sim/kernel/wstr_util.h"
#include "sim/registry/registry.h"

#ifndef ZEL_DRIVER_DIR_DEFAULT
// Fallback driver directory, used by DriverDirectory only when SetDriverDirectory gave none and
// ZEL_DRIVER_DIR is unset or empty; a build can define it beforehand to replace "drivers".
#define ZEL_DRIVER_DIR_DEFAULT "drivers"
#endif

namespace sim {
namespace {

using plat::Handle;

// How often a close or a deactivation repeats its wake-up call while calls are still inside.
constexpr auto kRewakeInterval = std::chrono::milliseconds(50);
// Active-key numbers run 1..99 because ActiveKeyPath writes exactly two decimal digits; FileDevice
// hands out the lowest free one.
constexpr uint32_t kMaxActiveNumber = 99;
// The automatic index search tries 1..9 only, so index 0 is given only when a key's "Index" value
// asks for it; DeviceName writes a single digit.
constexpr uint32_t kMaxAutoIndex = 9;

std::string Utf8(std::u16string_view text) {
    return reg::ToUtf8(text);
}

// ---------------------------------------------------------------------------------------------
// Libraries.

struct Library {
    // One record per loaded path, shared by every device activated from that library; refs counts
    // those devices, and the record is destroyed when ReleaseLibrary drops refs to zero.
    std::string path;
    void* module = nullptr;
    plat::DllEntryFn entry = nullptr;
    size_t refs = 0;
};

// Driver entry points found by name in the library. Any of them may be null: Activate insists on
// init and deinit only, and every other caller checks for null before calling.
struct EntryTable {
    plat::StreamInitFn init = nullptr;
    plat::StreamDeinitFn deinit = nullptr;
    plat::StreamOpenFn open = nullptr;
    plat::StreamCloseFn close = nullptr;
    plat::StreamReadFn read = nullptr;
    plat::StreamWriteFn write = nullptr;
    plat::StreamSeekFn seek = nullptr;
    plat::StreamIoControlFn ioControl = nullptr;
    plat::StreamPowerFn powerUp = nullptr;
    plat::StreamPowerFn powerDown = nullptr;
    plat::StreamPreCloseFn preClose = nullptr;
    plat::StreamPreDeinitFn preDeinit = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Devices and open handles.

enum class DeviceState { Starting, Running, Stopping, Gone };
// A handle goes Open, then Closing while CloseFile runs PreClose and Close, then Dead; Deactivate
// moves any remaining handle straight to Dead after Deinit.
enum class FileState { Open, Closing, Dead };

class OpenFile;

// One activated driver instance. Activate puts it in the kernel handle table, and Manager::devices
// holds it while it is starting or running; each OpenFile also holds it, so a stale application
// handle still finds a Device (in state Gone) after deactivation.
class Device : public KernelObject {
  public:
    // For example, a device named "COM1:" from key "Drivers\Serial" describes itself as "device
    // COM1: (Drivers\Serial)"; a device without a prefix has no name and shows only the key.
    std::string Describe() const override {
        std::string text = "device";
        if (!name.empty()) text += " " + Utf8(name);
        return text + " (" + Utf8(keyPath) + ")";
    }

    // Bumps both this device's counter and the manager-wide total for the entry; relaxed order is
    // enough because the counters are only read as statistics.
    void Count(Entry entry);

    // Admits a call of an application (file non-null) or of the power manager. False when
    // the device is not running or the handle is closing or dead.
    bool Enter(OpenFile* file);
    // Must pair with every Enter that returned true, with the same file argument; the notify wakes
    // Deactivate and CloseFile, which wait on the counts.
    void Leave(OpenFile* file);

    // Fixed once the device is filed.
    Handle handle = 0;
    // The name stays empty for a prefixless device; activeKey is the "Drivers\Active\NN" path
    // written by WriteActiveKey.
    std::u16string name, keyPath, activeKey, prefix;
    // Stays kNoDeviceIndex when the device has no prefix.
    uint32_t index = kNoDeviceIndex;
    uint32_t activeNumber = 0;
    // Taken from Manager::nextSequence while filing, so a larger value means a later activation;
    // DeactivateAll and the child loop in Deactivate stop the largest first.
    uint64_t sequence = 0;
    std::atomic<Handle> parent = 0;  // cleared when the parent's Init fails
    // The reference taken by AcquireLibrary; released once, either on a failed activation or at
    // the end of Deactivate.
    Library* library = nullptr;
    EntryTable entries;
    void* context = nullptr;  // set when Init returns, before the device runs

    std::array<std::atomic<uint64_t>, kEntryCount> counts{};

    std::mutex mu;
    std::condition_variable cv;
    DeviceState state = DeviceState::Starting;  // guarded by mu (read under the manager
                                                // lock only for Starting/Running filtering)
    int inFlight = 0;                           // guarded by mu: calls inside the driver
    // Raw pointers; an entry leaves this list through CloseFile's forget or when Deactivate clears
    // the whole list after Deinit.
    std::vector<OpenFile*> files;               // guarded by mu: open application handles
};

// The record behind one application handle from DeviceOpen, pairing the driver's open context with
// its device.
class OpenFile : public KernelObject {
  public:
    explicit OpenFile(std::shared_ptr<Device> dev) : device(std::move(dev)) {}
    std::string Describe() const override { return "open handle on " + device->Describe(); }
    // A handle closed through the kernel rather than DeviceClose still closes the driver's.
    void OnClose() override;

    std::shared_ptr<Device> device;
    // The value the driver's Open returned; passed to Read, Write, Seek, IOControl, PreClose and
    // Close.
    void* context = nullptr;
    FileState state = FileState::Open;  // guarded by device->mu
    // Calls on this handle now inside the driver; CloseFile waits for it to reach 0 before calling
    // Close.
    int inFlight = 0;                   // guarded by device->mu
};

// Process-wide state. mu guards devices, directory, nextSequence and failures; libraryMu guards
// libraries and every Library's refs.
struct Manager {
    std::mutex mu;
    // Devices are filed before their Init runs so that their active number and index stay
    // reserved; readers filter on DeviceState.
    std::vector<std::shared_ptr<Device>> devices;  // starting and running
    std::map<std::string, std::unique_ptr<Library>> libraries;
    std::string directory;  // SetDriverDirectory
    uint64_t nextSequence = 1;
    // Filled by Fail on every thread; kept until ClearActivationFailures.
    std::vector<std::string> failures;

    std::mutex libraryMu;  // loading and unloading; never held while a device's Init runs
    std::array<std::atomic<uint64_t>, kEntryCount> totals{};
};

// Lazily created on first use and intentionally leaked.
Manager& M() {
    // Never destroyed: driver libraries may still be unloading while the process exits.
    static Manager* manager = new Manager;
    return *manager;
}

// Cleared at the start of each Activate on this thread, so a nested activation started from a
// driver's Init replaces the message of the outer one.
thread_local std::string tLastActivationError;
// Devices whose Init runs on this thread, innermost last.
thread_local std::vector<Handle> tInitStack;

void Device::Count(Entry entry) {
    counts[static_cast<size_t>(entry)].fetch_add(1, std::memory_order_relaxed);
    M().totals[static_cast<size_t>(entry)].fetch_add(1, std::memory_order_relaxed);
}

// The state checks and the increments happen under one lock, and Deactivate and CloseFile change
// the state under that same lock before waiting for the counts to drop, so no admitted call can
// slip past them.
bool Device::Enter(OpenFile* file) {
    std::lock_guard lock(mu);
    if (state != DeviceState::Running) return false;
    if (file != nullptr && file->state != FileState::Open) return false;
    ++inFlight;
    if (file != nullptr) ++file->inFlight;
    return true;
}

void Device::Leave(OpenFile* file) {
    std::lock_guard lock(mu);
    --inFlight;
    if (file != nullptr) --file->inFlight;
    cv.notify_all();
}

// Closes the driver's open record behind an application handle (once).
// False when another thread is already closing it.
bool CloseFile(OpenFile* file) {
    // Runs without a device lock held by the caller; dev.mu is taken here and released around
    // every driver call.
    Device& dev = *file->device;
    std::unique_lock lock(dev.mu);
    // A second close, or a close after Deinit marked the record Dead, succeeds without calling the
    // driver again.
    if (file->state == FileState::Dead) return true;
    if (file->state == FileState::Closing) return false;
    file->state = FileState::Closing;  // no new call on this handle from now on

    // Marks the record Dead, drops it from the device's list and wakes anything waiting on the
    // device.
    auto forget = [&] {
        file->state = FileState::Dead;
        std::erase(dev.files, file);
        dev.cv.notify_all();
    };
    // A device on its way out closes every record itself in Deinit.
    if (dev.state != DeviceState::Running) {
        forget();
        return true;
    }

    // Calls PreClose or Close as one more call inside the driver, without the device lock.
    auto call = [&](Entry entry, plat::StreamCloseFn fn) {
        // Counted as a call inside the driver so that a deactivation waits for this PreClose or
        // Close to return before Deinit; it bypasses Enter because the handle is already Closing.
        ++dev.inFlight;
        // The lock is released because calls blocked in the driver need dev.mu in Leave to finish;
        // keeping it would stop them from ever returning.
        lock.unlock();
        if (fn != nullptr) {
            dev.Count(entry);
            fn(file->context);
        }
        lock.lock();
        --dev.inFlight;
        dev.cv.notify_all();
    };
    // PreClose comes first so the driver can release calls still blocked on this handle.
    call(Entry::PreClose, dev.entries.preClose);
    // Waits up to 50 ms at a time and repeats PreClose after each time-out while the device is
    // running. For example, a Read that returns 120 ms in sees PreClose at about 0, 50 and 100 ms;
    // its Leave then wakes this loop.
    while (file->inFlight > 0 && file->state != FileState::Dead) {
        if (dev.cv.wait_for(lock, kRewakeInterval, [&] {
                return file->inFlight == 0 || file->state == FileState::Dead;
            })) {
            break;
        }
        if (dev.state == DeviceState::Running) call(Entry::PreClose, dev.entries.preClose);
    }
    if (file->state == FileState::Dead) return true;  // Deinit ran meanwhile
    // If the device started stopping during the wait, Close is skipped and the record is only
    // forgotten.
    if (dev.state == DeviceState::Running) call(Entry::Close, dev.entries.close);
    forget();
    return true;
}

// The result is ignored: when another thread is already closing the record, this returns without
// waiting for it.
void OpenFile::OnClose() {
    CloseFile(this);
}

// ---------------------------------------------------------------------------------------------
// Registry helpers.

std::u16string ActiveKeyPath(uint32_t number) {
    // number must be 0..99; for example 7 gives "Drivers\Active\07".
    std::u16string path = u"Drivers\\Active\\";
    path += static_cast<char16_t>(u'0' + number / 10);
    path += static_cast<char16_t>(u'0' + number % 10);
    return path;
}

// index must be 0..9; for example prefix "COM" and index 3 give "COM3:".
std::u16string DeviceName(std::u16string_view prefix, uint32_t index) {
    std::u16string name(prefix);
    name += static_cast<char16_t>(u'0' + index);
    name += u':';
    return name;
}

// Records the message both as this thread's last activation error and in the shared failure list;
// an empty key path gives a message starting with ": ".
void Fail(const std::u16string& keyPath, const std::string& why) {
    std::string text = Utf8(keyPath) + ": " + why;
    tLastActivationError = text;
    std::lock_guard lock(M().mu);
    M().failures.push_back(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Library loading, counted by devices.

Library* AcquireLibrary(const std::string& path, std::string* error) {
    // Under libraryMu: a path already loaded only gains a reference, without a second DllEntry
    // call. A new path is loaded with RTLD_NOW so unresolved symbols fail at load time; on any
    // failure *error says why and nothing is recorded.
    Manager& m = M();
    std::lock_guard lock(m.libraryMu);
    auto it = m.libraries.find(path);
    if (it != m.libraries.end()) {
        ++it->second->refs;
        return it->second.get();
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown reason");
        return nullptr;
    }
    auto library = std::make_unique<Library>();
    library->path = path;
    library->module = module;
    // DllEntry is optional; without it the library is used as soon as it loads.
    library->entry = reinterpret_cast<plat::DllEntryFn>(dlsym(module, "DllEntry"));
    if (library->entry != nullptr &&
        library->entry(module, plat::kDllProcessAttach, nullptr) == 0) {
        dlclose(module);
        *error = path + ": library entry point refused the attach";
        return nullptr;
    }
    // The first reference belongs to the caller that loaded it.
    library->refs = 1;
    Library* result = library.get();
    m.libraries.emplace(path, std::move(library));
    return result;
}

// On the last reference: process detach, dlclose, then erase, which destroys the Library, so the
// pointer is invalid afterwards. Exactly one call per successful AcquireLibrary.
void ReleaseLibrary(Library* library) {
    Manager& m = M();
    std::lock_guard lock(m.libraryMu);
    if (--library->refs > 0) return;
    if (library->entry != nullptr)
        library->entry(library->module, plat::kDllProcessDetach, nullptr);
    dlclose(library->module);
    m.libraries.erase(library->path);
}

template <typename Fn>
Fn Lookup(Library* library, const std::string& name) {
    // A missing symbol gives a null entry.
    return reinterpret_cast<Fn>(dlsym(library->module, name.c_str()));
}

// Looks up all twelve entries by name; prefix "COM_" looks up "COM_Init" and the rest, and an
// empty prefix looks up "Init" and the rest.
EntryTable ResolveEntries(Library* library, const std::string& prefix) {
    EntryTable t;
    t.init = Lookup<plat::StreamInitFn>(library, prefix + "Init");
    t.deinit = Lookup<plat::StreamDeinitFn>(library, prefix + "Deinit");
    t.open = Lookup<plat::StreamOpenFn>(library, prefix + "Open");
    t.close = Lookup<plat::StreamCloseFn>(library, prefix + "Close");
    t.read = Lookup<plat::StreamReadFn>(library, prefix + "Read");
    t.write = Lookup<plat::StreamWriteFn>(library, prefix + "Write");
    t.seek = Lookup<plat::StreamSeekFn>(library, prefix + "Seek");
    t.ioControl = Lookup<plat::StreamIoControlFn>(library, prefix + "IOControl");
    t.powerUp = Lookup<plat::StreamPowerFn>(library, prefix + "PowerUp");
    t.powerDown = Lookup<plat::StreamPowerFn>(library, prefix + "PowerDown");
    t.preClose = Lookup<plat::StreamPreCloseFn>(library, prefix + "PreClose");
    t.preDeinit = Lookup<plat::StreamPreDeinitFn>(library, prefix + "PreDeinit");
    return t;
}

// Returns any filed device, starting or running; each caller checks the state itself, through
// IsRunning, Enter or Deactivate.
std::shared_ptr<Device> FindRunning(Handle handle) {
    Manager& m = M();
    std::lock_guard lock(m.mu);
    for (auto& dev : m.devices) {
        if (dev->handle == handle) return dev;
    }
    return nullptr;
}

// Fields fixed at filing are read without a lock; the open-handle count is read under dev.mu, and
// each counter is loaded on its own, so the counts are not one consistent snapshot.
DeviceInfo InfoOf(Device& dev) {
    DeviceInfo info;
    info.handle = dev.handle;
    info.name = dev.name;
    info.keyPath = dev.keyPath;
    info.activeKey = dev.activeKey;
    info.prefix = dev.prefix;
    info.index = dev.index;
    info.library = dev.library->path;
    info.context = dev.context;
    info.parent = dev.parent;
    info.sequence = dev.sequence;
    {
        std::lock_guard lock(dev.mu);
        info.openHandles = dev.files.size();
    }
    for (size_t i = 0; i < kEntryCount; ++i) info.counts.calls[i] = dev.counts[i].load();
    return info;
}

bool IsRunning(Device& dev) {
    std::lock_guard lock(dev.mu);
    return dev.state == DeviceState::Running;
}

// Runs fn(open record) for an application handle inside the driver, or fails with error 6.
template <typename Fn>
bool WithFile(Handle open, Fn&& fn) {
    // The handle must name an OpenFile. A missing handle, a closing or dead handle and a
    // non-running device all fail alike with the invalid-handle error. fn runs while counted in
    // flight, so CloseFile and Deactivate wait for it.
    auto file = HandleLookupAs<OpenFile>(open);
    if (file == nullptr || !file->device->Enter(file.get())) {
        plat::SetLastErrorCode(plat::kErrorInvalidHandle);
        return false;
    }
    fn(*file->device, file->context);
    file->device->Leave(file.get());
    return true;
}

bool Deactivate(const std::shared_ptr<Device>& dev);

}  // namespace

// ---------------------------------------------------------------------------------------------

void SetDriverDirectory(const std::string& directory) {
    // Setting an empty string brings back the environment and default lookup of DriverDirectory.
    std::lock_guard lock(M().mu);
    M().directory = directory;
}

// Order: the directory from SetDriverDirectory, then a non-empty ZEL_DRIVER_DIR, then the build
// default.
std::string DriverDirectory() {
    {
        std::lock_guard lock(M().mu);
        if (!M().directory.empty()) return M().directory;
    }
    const char* env = std::getenv("ZEL_DRIVER_DIR");
    if (env != nullptr && env[0] != '\0') return env;
    return ZEL_DRIVER_DIR_DEFAULT;
}

// A trailing ".dll" in any case is dropped: "serial.DLL" with directory "drivers" gives
// "drivers/libserial.so". A value that is only ".dll" is not longer than the suffix, so it is kept
// and gives "drivers/lib.dll.so".
std::string DriverLibraryPath(std::u16string_view dllValue) {
    constexpr std::u16string_view kDll = u".dll";
    if (dllValue.size() > kDll.size() &&
        SameIgnoringCase(dllValue.substr(dllValue.size() - kDll.size()), kDll)) {
        dllValue.remove_suffix(kDll.size());
    }
    const std::string name = Utf8(dllValue);
    return DriverDirectory() + "/lib" + name + ".so";
}

const char* EntryName(Entry entry) {
    // The order must match the Entry enumeration; an out-of-range value gives "?".
    static constexpr const char* kNames[kEntryCount] = {
        "Init", "Deinit",    "Open",    "Close",     "Read",     "Write",
        "Seek", "IOControl", "PowerUp", "PowerDown", "PreClose", "PreDeinit"};
    size_t i = static_cast<size_t>(entry);
    return i < kEntryCount ? kNames[i] : "?";
}

// Copies the list under the manager lock, then checks each device under its own lock; starting and
// stopping devices are left out.
std::vector<DeviceInfo> ListDevices() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(M().mu);
        devices = M().devices;
    }
    std::vector<DeviceInfo> result;
    for (auto& dev : devices) {
        if (IsRunning(*dev)) result.push_back(InfoOf(*dev));
    }
    return result;
}

// Compares names without regard to case; unnamed devices never match.
std::optional<DeviceInfo> FindDevice(std::u16string_view name) {
    for (auto& info : ListDevices()) {
        if (!info.name.empty() && SameIgnoringCase(info.name, name)) return info;
    }
    return std::nullopt;
}

std::optional<DeviceInfo> DeviceOf(Handle device) {
    auto dev = FindRunning(device);
    if (dev == nullptr || !IsRunning(*dev)) return std::nullopt;
    return InfoOf(*dev);
}

EntryCounts TotalEntryCounts() {
    EntryCounts counts;
    for (size_t i = 0; i < kEntryCount; ++i) counts.calls[i] = M().totals[i].load();
    return counts;
}

std::string LastActivationError() {
    return tLastActivationError;
}

std::vector<std::string> ActivationFailures() {
    std::lock_guard lock(M().mu);
    return M().failures;
}

void ClearActivationFailures() {
    std::lock_guard lock(M().mu);
    M().failures.clear();
}

// A snapshot of each loaded path with its current reference count.
std::vector<LibraryInfo> LoadedLibraries() {
    std::lock_guard lock(M().libraryMu);
    std::vector<LibraryInfo> result;
    for (auto& [path, library] : M().libraries) result.push_back({path, library->refs});
    return result;
}

// Deactivate also stops the chosen device's children, but each pass adds only 1, so the result
// counts the top-level deactivations, not every device stopped. A device that another thread stops
// in between makes Deactivate return false; it is then no longer Running and is not chosen again.
size_t DeactivateAll() {
    size_t count = 0;
    for (;;) {
        // The newest running device; one still starting on another thread is left to it.
        std::shared_ptr<Device> newest;
        {
            std::lock_guard lock(M().mu);
            for (auto& dev : M().devices) {
                if (IsRunning(*dev) && (newest == nullptr || dev->sequence > newest->sequence))
                    newest = dev;
            }
        }
        if (newest == nullptr) break;
        count += Deactivate(newest) ? 1 : 0;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Activation.

namespace {

// What a device key asks for.
struct DeviceKey {
    std::u16string keyPath;
    std::u16string dll;
    std::u16string prefix;
    // From the "Index" value; when absent, FileDevice picks an index itself.
    std::optional<uint32_t> wantedIndex;
    bool naked = false;  // entry points without the prefix
};

// Reads and checks the key's values; on failure *error says why.
bool ReadDeviceKey(std::u16string keyPath, DeviceKey* key, std::string* error) {
    // Needs an existing key with a non-empty "Dll" string, a "Prefix" unless the flags ask for
    // entry points without one, and an "Index" of at most 9. On failure *key may already be partly
    // filled.
    if (!reg::KeyExists(keyPath)) {
        *error = "no such key";
        return false;
    }
    auto dll = reg::GetString(keyPath, u"Dll");
    if (!dll || dll->empty()) {
        *error = "no \"Dll\" value";
        return false;
    }
    key->dll = *dll;
    key->prefix = reg::GetString(keyPath, u"Prefix").value_or(u"");
    // Without "Flags", the device uses prefixed entry points.
    const uint32_t flags = reg::GetDword(keyPath, u"Flags").value_or(0);
    key->wantedIndex = reg::GetDword(keyPath, u"Index");
    key->naked = (flags & plat::kDeviceFlagNakedEntries) != 0;
    key->keyPath = std::move(keyPath);
    if (!key->naked && key->prefix.empty()) {
        *error = "prefixed entry points but no \"Prefix\" value";
        return false;
    }
    if (key->wantedIndex && *key->wantedIndex > 9) {
        *error = "\"Index\" " + std::to_string(*key->wantedIndex) + " is outside 0..9";
        return false;
    }
    return true;
}

// Gives the device its active-key number, index and name and files it as starting; on failure
// (no free number or index) *error says why and nothing is filed.
bool FileDevice(const std::shared_ptr<Device>& dev, const DeviceKey& key, std::string* error) {
    // All under the manager lock, so two concurrent activations cannot take the same number or
    // index. With a prefix, the wanted index must be free among devices of that prefix (compared
    // without case); otherwise the lowest free one in 1..9 is taken. For example, with COM1: and
    // COM2: filed and no "Index", the new device becomes COM3:.
    Manager& m = M();
    std::lock_guard lock(m.mu);
    // When 1..99 are all used, the loop ends with number at 100, which the check below rejects.
    uint32_t number = 1;
    for (; number <= kMaxActiveNumber; ++number) {
        bool used = std::any_of(m.devices.begin(), m.devices.end(),
                                [&](auto& d) { return d->activeNumber == number; });
        if (!used) break;
    }
    auto indexUsed = [&](uint32_t index) {
        return std::any_of(m.devices.begin(), m.devices.end(), [&](auto& d) {
            return d->index == index && SameIgnoringCase(d->prefix, key.prefix);
        });
    };
    uint32_t index = kNoDeviceIndex;
    if (!key.prefix.empty()) {
        if (key.wantedIndex) {
            if (!indexUsed(*key.wantedIndex)) index = *key.wantedIndex;
        } else {
            for (uint32_t i = 1; i <= kMaxAutoIndex && index == kNoDeviceIndex; ++i) {
                if (!indexUsed(i)) index = i;
            }
        }
    }
    // The index is checked before the number, so when both are unavailable the index message is
    // the one reported.
    if (!key.prefix.empty() && index == kNoDeviceIndex) {
        *error = key.wantedIndex ? "device index " + std::to_string(*key.wantedIndex) +
                                       " of prefix " + Utf8(key.prefix) + " is in use"
                                 : "no free device index for prefix " + Utf8(key.prefix);
        return false;
    }
    if (number > kMaxActiveNumber) {
        *error = "no free active key";
        return false;
    }
    dev->activeNumber = number;
    dev->index = index;
    dev->sequence = m.nextSequence++;
    dev->activeKey = ActiveKeyPath(number);
    if (!key.prefix.empty()) dev->name = DeviceName(key.prefix, index);
    m.devices.push_back(dev);
    return true;
}

void UnfileDevice(const std::shared_ptr<Device>& dev) {
    std::lock_guard lock(M().mu);
    std::erase(M().devices, dev);
}

// "Drivers\Active\NN": the key, name and handle, then the caller's extra entries.
void WriteActiveKey(const Device& dev, const plat::RegistryEntry* extra, uint32_t extraCount) {
    // Init receives this key's path, so it is written before Init runs. Entries with a null name
    // are skipped, and null data writes a value of length 0.
    reg::DeleteKeyTree(dev.activeKey);  // left over from an earlier run
    reg::SetString(dev.activeKey, u"Key", dev.keyPath);
    if (!dev.name.empty()) reg::SetString(dev.activeKey, u"Name", dev.name);
    reg::SetDword(dev.activeKey, u"Hnd", dev.handle);
    for (uint32_t i = 0; extra != nullptr && i < extraCount; ++i) {
        if (extra[i].name == nullptr) continue;
        auto* bytes = static_cast<const uint8_t*>(extra[i].data);
        reg::SetValue(dev.activeKey, extra[i].name, extra[i].type,
                      std::span<const uint8_t>(bytes, bytes != nullptr ? extra[i].length : 0));
    }
}

// Takes back a filed device whose Init failed.
void WithdrawDevice(const std::shared_ptr<Device>& dev) {
    // Undoes what Activate did after filing: the active key, the list entry and the handle. The
    // library reference stays for the caller to release.
    reg::DeleteKeyTree(dev->activeKey);
    UnfileDevice(dev);
    {
        // Devices this Init started stay (the driver owns that decision); they just have no
        // parent any more.
        std::lock_guard lock(M().mu);
        for (auto& d : M().devices) {
            if (d->parent == dev->handle) d->parent = 0;
        }
    }
    {
        std::lock_guard lock(dev->mu);
        // Gone makes Enter refuse any call that still holds the handle.
        dev->state = DeviceState::Gone;
    }
    HandleRemove(dev->handle);
}

// Steps in order: read the key, load the library, resolve entries, file the device, give it a
// handle, write its active key, run Init, mark it Running. Each failure undoes only the steps
// already done, records the reason with Fail and returns 0. No manager lock is held during Init,
// so a driver may activate other devices from it.
Handle Activate(const plat::WChar* keyPathText, const plat::RegistryEntry* extra,
                uint32_t extraCount, void* context) {
    tLastActivationError.clear();
    if (keyPathText == nullptr) {
        Fail(u"", "no key path");
        return 0;
    }
    DeviceKey key;
    std::string error;
    if (!ReadDeviceKey(keyPathText, &key, &error)) {
        Fail(keyPathText, error);
        return 0;
    }
    const std::u16string& keyPath = key.keyPath;

    std::string path = DriverLibraryPath(key.dll);
    Library* library = AcquireLibrary(path, &error);
    if (library == nullptr) {
        Fail(keyPath, error);
        return 0;
    }
    // For example prefix "COM" gives entry names starting with "COM_"; devices flagged for
    // unprefixed entries use none.
    std::string entryPrefix = key.naked ? "" : Utf8(key.prefix) + "_";
    EntryTable entries = ResolveEntries(library, entryPrefix);
    if (entries.init == nullptr || entries.deinit == nullptr) {
        ReleaseLibrary(library);
        Fail(keyPath, path + " has no " + entryPrefix + "Init or " + entryPrefix + "Deinit");
        return 0;
    }

    auto dev = std::make_shared<Device>();
    dev->keyPath = keyPath;
    dev->prefix = key.prefix;
    dev->library = library;
    dev->entries = entries;
    // The device whose Init is running on this thread, or the parent pushed by
    // ActivateChildDevice, becomes the parent; a top-level activation has none.
    dev->parent = tInitStack.empty() ? 0 : tInitStack.back();
    if (!FileDevice(dev, key, &error)) {
        ReleaseLibrary(library);
        Fail(keyPath, error);
        return 0;
    }
    dev->handle = HandleInsert(dev);
    if (dev->handle == 0) {
        UnfileDevice(dev);
        ReleaseLibrary(library);
        Fail(keyPath, "no handle for the device");
        return 0;
    }
    WriteActiveKey(*dev, extra, extraCount);

    // Pushed for the duration of Init so any activation the driver makes from inside Init records
    // this device as its parent.
    tInitStack.push_back(dev->handle);
    dev->Count(Entry::Init);
    void* deviceContext = dev->entries.init(dev->activeKey.c_str(), context);
    tInitStack.pop_back();

    // A null context from Init counts as failure.
    if (deviceContext == nullptr) {
        WithdrawDevice(dev);
        ReleaseLibrary(library);
        Fail(keyPath, entryPrefix + "Init returned 0");
        return 0;
    }
    {
        // The context and the Running state are set together under dev.mu, so Enter never admits a
        // call before the context is there.
        std::lock_guard lock(dev->mu);
        dev->context = deviceContext;
        dev->state = DeviceState::Running;
    }
    return dev->handle;
}

// Only the caller that moves Running to Stopping goes on; every other caller gets false. Then:
// children, PreDeinit until no call is in flight, Deinit, mark handles Dead, remove the active
// key, unfile, remove the handle, and last release the library, so the driver code stays loaded
// through Deinit.
bool Deactivate(const std::shared_ptr<Device>& dev) {
    {
        std::lock_guard lock(dev->mu);
        if (dev->state != DeviceState::Running) return false;
        dev->state = DeviceState::Stopping;  // no new opens or calls
    }
    // Children first, newest first.
    for (;;) {
        std::shared_ptr<Device> child;
        {
            std::lock_guard lock(M().mu);
            for (auto& d : M().devices) {
                if (d->parent == dev->handle && (child == nullptr || d->sequence > child->sequence))
                    child = d;
            }
        }
        // The loop stops at the first child that cannot be deactivated (one still starting, or
        // already stopping on another thread), whether or not older children remain.
        if (child == nullptr || !Deactivate(child)) break;
    }

    auto preDeinit = [&] {
        if (dev->entries.preDeinit == nullptr) return;
        dev->Count(Entry::PreDeinit);
        dev->entries.preDeinit(dev->context);
    };
    preDeinit();
    {
        std::unique_lock lock(dev->mu);
        // Same re-wake pattern as CloseFile: a call that leaves 70 ms in sees PreDeinit at about 0
        // and 50 ms.
        while (!dev->cv.wait_for(lock, kRewakeInterval, [&] { return dev->inFlight == 0; })) {
            lock.unlock();
            preDeinit();
            lock.lock();
        }
    }
    dev->Count(Entry::Deinit);
    // No call is in flight and Enter refuses new ones, so Deinit is the only driver call running
    // for this device.
    dev->entries.deinit(dev->context);
    {
        std::lock_guard lock(dev->mu);
        dev->state = DeviceState::Gone;
        // Later closes of these handles find them Dead and succeed without calling Close; the
        // OpenFile objects themselves live on with their kernel handles.
        for (OpenFile* file : dev->files) file->state = FileState::Dead;
        dev->files.clear();
        dev->cv.notify_all();
    }
    reg::DeleteKeyTree(dev->activeKey);
    {
        std::lock_guard lock(M().mu);
        std::erase(M().devices, dev);
    }
    HandleRemove(dev->handle);
    ReleaseLibrary(dev->library);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Application handles.

Handle DeviceOpen(std::u16string_view name, uint32_t access, uint32_t shareMode) {
    // Takes the last filed device whose name matches without regard to case. Enter(nullptr) counts
    // the open as a call in flight, so a deactivation waits for it to finish.
    std::shared_ptr<Device> dev;
    {
        std::lock_guard lock(M().mu);
        for (auto& d : M().devices) {
            if (!d->name.empty() && SameIgnoringCase(d->name, name)) dev = d;
        }
    }
    if (dev == nullptr || !dev->Enter(nullptr)) {
        plat::SetLastErrorCode(plat::kErrorFileNotFound);
        return 0;
    }
    if (dev->entries.open == nullptr) {
        dev->Leave(nullptr);
        plat::SetLastErrorCode(plat::kErrorOpenFailed);
        return 0;
    }
    // Cleared so that an error code set by the driver's Open can be told apart; if Open fails
    // without setting one, the open-failed error is used.
    plat::SetLastErrorCode(0);
    dev->Count(Entry::Open);
    void* context = dev->entries.open(dev->context, access, shareMode);
    if (context == nullptr) {
        dev->Leave(nullptr);
        if (plat::LastErrorCode() == 0) plat::SetLastErrorCode(plat::kErrorOpenFailed);
        return 0;
    }
    auto file = std::make_shared<OpenFile>(dev);
    file->context = context;
    {
        // Filed while this call still counts, so a deactivation sees the handle.
        std::lock_guard lock(dev->mu);
        dev->files.push_back(file.get());
    }
    dev->Leave(nullptr);
    // If no handle can be made, CloseFile still gives the driver its PreClose and Close for the
    // record just opened.
    Handle handle = HandleInsert(file);
    if (handle == 0) {
        CloseFile(file.get());
        plat::SetLastErrorCode(plat::kErrorNotEnoughMemory);
        return 0;
    }
    return handle;
}

namespace {

// Read and Write: the driver's count, or a failure for a refused call.
template <typename Call>
plat::Bool Transfer(Handle open, uint32_t* done, Call&& call) {
    // *done is 0 on every failure. A refused handle sets the invalid-handle error; a missing entry
    // or a driver result of kStreamCallFailed fails without setting an error code here.
    if (done != nullptr) *done = 0;
    uint32_t count = plat::kStreamCallFailed;
    if (!WithFile(open, [&](Device& dev, void* context) { count = call(dev, context); })) {
        return 0;
    }
    if (count == plat::kStreamCallFailed) return 0;
    if (done != nullptr) *done = count;
    return 1;
}

}  // namespace

// Reads through the open handle's driver entry; the result and *done follow Transfer.
plat::Bool DeviceRead(Handle open, void* buffer, uint32_t length, uint32_t* done) {
    return Transfer(open, done, [&](Device& dev, void* context) {
        if (dev.entries.read == nullptr) return plat::kStreamCallFailed;
        dev.Count(Entry::Read);
        return dev.entries.read(context, buffer, length);
    });
}

// Writes through the open handle's driver entry; the result and *done follow Transfer.
plat::Bool DeviceWrite(Handle open, const void* buffer, uint32_t length, uint32_t* done) {
    return Transfer(open, done, [&](Device& dev, void* context) {
        if (dev.entries.write == nullptr) return plat::kStreamCallFailed;
        dev.Count(Entry::Write);
        return dev.entries.write(context, buffer, length);
    });
}

// Returns kStreamCallFailed both for a refused handle, which also sets the invalid-handle error,
// and for a driver without Seek.
uint32_t DeviceSeek(Handle open, int32_t distance, uint32_t method) {
    uint32_t result = plat::kStreamCallFailed;
    WithFile(open, [&](Device& dev, void* context) {
        if (dev.entries.seek == nullptr) return;
        dev.Count(Entry::Seek);
        result = dev.entries.seek(context, distance, method);
    });
    return result;
}

// A driver without IOControl gives 0 with the invalid-parameter error; otherwise the driver's own
// result is returned and *actual is whatever the driver set.
plat::Bool DeviceIoControl(Handle open, uint32_t code, const void* in, uint32_t inLength, void* out,
                           uint32_t outLength, uint32_t* actual) {
    plat::Bool result = 0;
    if (!WithFile(open, [&](Device& dev, void* context) {
            if (dev.entries.ioControl == nullptr) {
                plat::SetLastErrorCode(plat::kErrorInvalidParameter);
                return;
            }
            dev.Count(Entry::IOControl);
            result = dev.entries.ioControl(context, code, in, inLength, out, outLength, actual);
        })) {
        return 0;
    }
    return result;
}

// When another thread is already closing the record, this fails with the invalid-handle error and
// leaves the handle in the table.
plat::Bool DeviceClose(Handle open) {
    auto file = HandleLookupAs<OpenFile>(open);
    if (file == nullptr || !CloseFile(file.get())) {
        plat::SetLastErrorCode(plat::kErrorInvalidHandle);
        return 0;
    }
    HandleRemove(open);
    return 1;
}

namespace {

// True whenever the device is running, even when the driver has no entry for this power call; the
// call counts as in flight so a deactivation waits for it.
bool PowerCall(Handle device, Entry entry) {
    auto dev = FindRunning(device);
    if (dev == nullptr || !dev->Enter(nullptr)) return false;
    plat::StreamPowerFn fn =
        entry == Entry::PowerUp ? dev->entries.powerUp : dev->entries.powerDown;
    if (fn != nullptr) {
        dev->Count(entry);
        fn(dev->context);
    }
    dev->Leave(nullptr);
    return true;
}

}  // namespace

// The key path is copied to get a null-terminated string. The pushed parent becomes the new
// device's parent, in place of any device whose Init is running on this thread.
Handle ActivateChildDevice(Handle parent, std::u16string_view keyPath, void* context) {
    const std::u16string path(keyPath);
    tInitStack.push_back(parent);
    const Handle device = Activate(path.c_str(), nullptr, 0, context);
    tInitStack.pop_back();
    return device;
}

bool DevicePowerDown(Handle device) {
    return PowerCall(device, Entry::PowerDown);
}
bool DevicePowerUp(Handle device) {
    return PowerCall(device, Entry::PowerUp);
}

}  // namespace sim

// ---------------------------------------------------------------------------------------------
// The platform services.

namespace plat {

// Returns 0 on failure; the reason is available from LastActivationError on the same thread.
Handle ActivateDevice(const WChar* keyPath, const RegistryEntry* entries, uint32_t entryCount,
                      void* context) {
    return sim::Activate(keyPath, entries, entryCount, context);
}

// Fails with the invalid-handle error for an unknown handle and also for a device that is still
// starting or already stopping.
Bool DeactivateDevice(Handle device) {
    auto dev = sim::FindRunning(device);
    if (dev == nullptr || !sim::Deactivate(dev)) {
        SetLastErrorCode(kErrorInvalidHandle);
        return 0;
    }
    return 1;
}

}  // namespace plat
