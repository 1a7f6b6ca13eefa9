// The registry: a tree of keys under the local-machine root, the platform's registry services
// over it, and the path-based helpers of sim/registry/registry.h.

#include "sim/registry/registry.h"

#include <cstring>

#include "platform/kernel.h"
#include "sim/kernel/sim_kernel.h"
#include "sim/kernel/wstr_util.h"
#include "sim/registry/store.h"

namespace sim::reg {
namespace detail {

namespace {

// An open key as the handle table holds it. The path is fixed at open time so that leak
// reports can describe the key without taking the registry lock.
class KeyObject final : public KernelObject {
  public:
    // Holding the Node by shared_ptr keeps a deleted key's node alive for as long as its handle is
    // open; each service checks the node's deleted flag under the lock.
    KeyObject(std::shared_ptr<Node> node, std::u16string path)
        : node_(std::move(node)), path_(std::move(path)) {}
    std::string Describe() const override {
        // The root key has an empty path and is described as plain HKLM.
        return path_.empty() ? "registry key HKLM" : "registry key HKLM\\" + ToUtf8(path_);
    }
    const std::shared_ptr<Node>& node() const { return node_; }

  private:
    std::shared_ptr<Node> node_;
    std::u16string path_;
};

// Splits a path at backslashes, skipping empty components.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
    // Empty components are skipped: "a\\b\" gives "a" and "b". An empty path gives no parts, which
    // FindLocked and CreateLocked treat as the starting key itself.
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Counts parent links up to the root, so the root is depth 0. This lets CreateLocked apply the
// depth limit from the real root even when it starts at an opened sub key.
size_t DepthOf(const Node& node) {
    size_t depth = 0;
    for (const Node* n = &node; n->parent != nullptr; n = n->parent) ++depth;
    return depth;
}

// Detaches a whole subtree. Each node is flagged deleted, unlinked from its parent and stripped of
// values and children. Nodes still held by open handles survive in this state; the rest are freed
// as their last reference is dropped.
void MarkDeletedLocked(Node& node) {
    // Iterative, so that no tree depth can exhaust the stack.
    std::vector<std::shared_ptr<Node>> pending;
    node.deleted = true;
    node.parent = nullptr;
    node.ClearValues();
    for (auto& [folded, child] : node.children) pending.push_back(std::move(child));
    node.children.clear();
    while (!pending.empty()) {
        std::shared_ptr<Node> n = std::move(pending.back());
        pending.pop_back();
        n->deleted = true;
        n->parent = nullptr;
        n->ClearValues();
        for (auto& [folded, child] : n->children) pending.push_back(std::move(child));
        n->children.clear();
    }
}

}  // namespace

// A function-local static, so it is constructed on first use with thread-safe initialisation. It
// is a plain std::mutex, so no code holding it may call a path helper that locks it again.
std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

const std::shared_ptr<Node>& Root() {
    // The root has no parent and no name. DeleteKeyTree, ApplyOps and ClearAll never remove it.
    static const std::shared_ptr<Node> root = std::make_shared<Node>();
    return root;
}

std::u16string Fold(std::u16string_view name) {
    std::u16string folded(name);
    // Folded names key both the children maps and valueIndex, so "ZELSer" and "zelser" name the
    // same key or value.
    for (char16_t& c : folded) c = FoldAscii(c);
    return folded;
}

// Walks from any node and expects the caller to hold the mutex; an empty path returns from itself.
std::shared_ptr<Node> FindLocked(const std::shared_ptr<Node>& from, std::u16string_view path) {
    std::shared_ptr<Node> node = from;
    for (std::u16string_view part : SplitPath(path)) {
        auto it = node->children.find(Fold(part));
        if (it == node->children.end()) return nullptr;
        node = it->second;
    }
    return node;
}

std::shared_ptr<Node> CreateLocked(const std::shared_ptr<Node>& from, std::u16string_view path,
                                   bool* created) {
    std::vector<std::u16string_view> parts = SplitPath(path);
    // Every component is checked before anything is created, so an over-long name leaves the tree
    // unchanged. The depth limit is checked during the walk instead, so keys created before it is
    // reached remain.
    for (std::u16string_view part : parts) {
        if (part.size() > kMaxKeyNameLength) return nullptr;
    }
    *created = false;
    std::shared_ptr<Node> node = from;
    size_t depth = DepthOf(*from);
    for (std::u16string_view part : parts) {
        std::u16string folded = Fold(part);
        auto it = node->children.find(folded);
        if (it != node->children.end()) {
            node = it->second;
            *created = false;
        } else {
            // Starting from a key at depth d, a new component is made only while the depth is
            // below kMaxKeyDepth, so no key ends up deeper than kMaxKeyDepth.
            if (depth >= kMaxKeyDepth) return nullptr;
            auto child = std::make_shared<Node>();
            // The name keeps its original case for paths, enumeration and export; only the map key
            // is folded.
            child->name = std::u16string(part);
            // A raw back pointer: the parent owns the child through the map, so the two never form
            // a reference cycle.
            child->parent = node.get();
            node->children.emplace(std::move(folded), child);
            node = std::move(child);
            *created = true;
        }
        ++depth;
    }
    return node;
}

// Collects the nodes from this one up to the root (excluding the root), then joins their stored
// names in root-to-leaf order. The root gives "".
std::u16string PathOfLocked(const Node& node) {
    std::vector<const Node*> chain;
    for (const Node* n = &node; n->parent != nullptr; n = n->parent) chain.push_back(n);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += u'\\';
        path += (*it)->name;
    }
    return path;
}

Value* FindValueLocked(Node& node, std::u16string_view name) {
    auto it = node.valueIndex.find(Fold(name));
    // The returned pointer addresses an element of values and stays valid only until that vector
    // next changes.
    return it == node.valueIndex.end() ? nullptr : &node.values[it->second];
}

void SetValueLocked(Node& node, std::u16string_view name, uint32_t type, const uint8_t* data,
                    size_t length) {
    // A new name is indexed at the current end and appended, so values stays in first-set order;
    // that order drives RegEnumValue and export. Setting an existing name keeps its position and
    // the case it was first stored with.
    auto [it, added] = node.valueIndex.try_emplace(Fold(name), node.values.size());
    if (added) node.values.push_back(Value{std::u16string(name), 0, {}});
    Value& v = node.values[it->second];
    v.type = type;
    v.data.assign(data, data + length);
}

bool DeleteValueLocked(Node& node, std::u16string_view name) {
    auto it = node.valueIndex.find(Fold(name));
    if (it == node.valueIndex.end()) return false;
    const size_t at = it->second;
    node.valueIndex.erase(it);
    node.values.erase(node.values.begin() + static_cast<std::ptrdiff_t>(at));
    // Erasing shifts later values down, so their indices drop by one: deleting B from [A, B, C]
    // moves C's index from 2 to 1.
    for (auto& [folded, index] : node.valueIndex) {
        if (index > at) --index;
    }
    return true;
}

void DeleteTreeLocked(const std::shared_ptr<Node>& node) {
    // The caller's reference may be the parent's own entry, which the erase destroys.
    std::shared_ptr<Node> keep = node;
    // The child is removed from its parent by folded name before the subtree is marked; the root
    // has no parent and is only marked.
    if (keep->parent != nullptr) keep->parent->children.erase(Fold(keep->name));
    MarkDeletedLocked(*keep);
}

std::shared_ptr<Node> NodeOfHandle(plat::KeyHandle key) {
    // The predefined root handle needs no table entry. Any other value is looked up as a
    // KeyObject, and unknown handles or handles of other object kinds give null. No registry lock
    // is needed here.
    if (key == plat::kLocalMachineRoot) return Root();
    auto object = HandleLookupAs<KeyObject>(key);
    return object ? object->node() : nullptr;
}

plat::KeyHandle InsertKeyHandle(std::shared_ptr<Node> node, std::u16string path) {
    // Returns 0 when the handle table cannot take the object; OpenOrCreate reports that as out of
    // memory.
    return HandleInsert(std::make_shared<KeyObject>(std::move(node), std::move(path)));
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Path helpers.

bool KeyExists(std::u16string_view path) {
    // Each path helper takes the registry lock itself and works on paths relative to the root.
    std::lock_guard lock(RegistryMutex());
    return FindLocked(Root(), path) != nullptr;
}

bool CreateKey(std::u16string_view path) {
    std::lock_guard lock(RegistryMutex());
    bool created = false;
    return CreateLocked(Root(), path, &created) != nullptr;
}

bool DeleteKeyTree(std::u16string_view path) {
    std::lock_guard lock(RegistryMutex());
    std::shared_ptr<Node> node = FindLocked(Root(), path);
    // An empty path finds the root, which is never deleted, so the call fails.
    if (!node || node == Root()) return false;
    DeleteTreeLocked(node);
    return true;
}

std::vector<std::u16string> SubKeys(std::u16string_view path) {
    std::lock_guard lock(RegistryMutex());
    std::vector<std::u16string> names;
    if (std::shared_ptr<Node> node = FindLocked(Root(), path)) {
        // Original-case names, in the folded-name order of the children map.
        for (const auto& [folded, child] : node->children) names.push_back(child->name);
    }
    return names;
}

std::vector<Value> Values(std::u16string_view path) {
    std::lock_guard lock(RegistryMutex());
    std::shared_ptr<Node> node = FindLocked(Root(), path);
    // Returns a copy, so no reference into the tree outlives the lock.
    return node ? node->values : std::vector<Value>{};
}

std::optional<Value> GetValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard lock(RegistryMutex());
    std::shared_ptr<Node> node = FindLocked(Root(), path);
    if (!node) return std::nullopt;
    Value* v = FindValueLocked(*node, name);
    if (v == nullptr) return std::nullopt;
    return *v;
}

bool SetValue(std::u16string_view path, std::u16string_view name, uint32_t type,
              std::span<const uint8_t> data) {
    // Over-long value names are refused before locking. Paths CreateLocked refuses also give
    // false, with no value written.
    if (name.size() > kMaxValueNameLength) return false;
    std::lock_guard lock(RegistryMutex());
    bool created = false;
    std::shared_ptr<Node> node = CreateLocked(Root(), path, &created);
    if (!node) return false;
    SetValueLocked(*node, name, type, data.data(), data.size());
    return true;
}

bool DeleteValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard lock(RegistryMutex());
    std::shared_ptr<Node> node = FindLocked(Root(), path);
    return node && DeleteValueLocked(*node, name);
}

void ClearAll() {
    std::lock_guard lock(RegistryMutex());
    const std::shared_ptr<Node>& root = Root();
    while (!root->children.empty()) DeleteTreeLocked(root->children.begin()->second);
    root->ClearValues();
}

bool SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text) {
    return SetValue(path, name, plat::kRegString, StringBytes(text));
}

bool SetDword(std::u16string_view path, std::u16string_view name, uint32_t number) {
    // Little-endian, so 10 is stored as 0a 00 00 00, the layout GetDword reads back.
    const uint8_t bytes[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                              static_cast<uint8_t>(number >> 16),
                              static_cast<uint8_t>(number >> 24)};
    return SetValue(path, name, plat::kRegDword, bytes);
}

bool SetBinary(std::u16string_view path, std::u16string_view name, std::span<const uint8_t> bytes) {
    return SetValue(path, name, plat::kRegBinary, bytes);
}

bool SetMultiString(std::u16string_view path, std::u16string_view name,
                    const std::vector<std::u16string>& strings) {
    return SetValue(path, name, plat::kRegMultiString, MultiStringBytes(strings));
}

namespace {

// Type 2 is also read as text by GetString, but it has no setter here.
constexpr uint32_t kRegExpandString = 2;

std::u16string CharsOf(const std::vector<uint8_t>& data) {
    // Pairs of bytes are read as little-endian code units; an odd trailing byte is ignored.
    std::u16string chars(data.size() / 2, u'\0');
    for (size_t i = 0; i < chars.size(); ++i) {
        chars[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return chars;
}

}  // namespace

std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name) {
    std::optional<Value> v = GetValue(path, name);
    if (!v || (v->type != plat::kRegString && v->type != kRegExpandString)) return std::nullopt;
    std::u16string chars = CharsOf(v->data);
    // Stops at the first NUL, or takes all the data when there is none.
    return chars.substr(0, chars.find(u'\0'));
}

std::optional<uint32_t> GetDword(std::u16string_view path, std::u16string_view name) {
    std::optional<Value> v = GetValue(path, name);
    if (!v || v->type != plat::kRegDword || v->data.size() != 4) return std::nullopt;
    return static_cast<uint32_t>(v->data[0]) | (static_cast<uint32_t>(v->data[1]) << 8) |
           (static_cast<uint32_t>(v->data[2]) << 16) | (static_cast<uint32_t>(v->data[3]) << 24);
}

std::optional<std::vector<std::u16string>> GetMultiString(std::u16string_view path,
                                                          std::u16string_view name) {
    std::optional<Value> v = GetValue(path, name);
    if (!v || v->type != plat::kRegMultiString) return std::nullopt;
    std::vector<std::u16string> strings;
    std::u16string chars = CharsOf(v->data);
    size_t start = 0;
    // Stops at the first empty string: the code units "a\0b\0\0" give {"a", "b"}. A list missing
    // its final terminator still yields its last string.
    while (start < chars.size()) {
        size_t end = chars.find(u'\0', start);
        if (end == std::u16string::npos) end = chars.size();
        if (end == start) break;  // the empty string that ends the list
        strings.push_back(chars.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

std::optional<std::u16string> PathOfKey(plat::KeyHandle key) {
    // The handle is resolved outside the lock and the deleted flag is checked inside it; a deleted
    // key has no path.
    std::shared_ptr<Node> node = NodeOfHandle(key);
    if (!node) return std::nullopt;
    std::lock_guard lock(RegistryMutex());
    if (node->deleted) return std::nullopt;
    return PathOfLocked(*node);
}

// ---------------------------------------------------------------------------------------------
// Encodings.

std::vector<uint8_t> StringBytes(std::u16string_view text) {
    // UTF-16LE plus a two-byte terminator: u"AB" gives 41 00 42 00 00 00.
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2 + 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Each string carries its own terminator and one more pair ends the list; an empty list gives just
// 00 00. An empty string inside the list would read back as the end of the list.
std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& strings) {
    std::vector<uint8_t> bytes;
    for (const std::u16string& s : strings) {
        std::vector<uint8_t> one = StringBytes(s);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

namespace {

// Decodes one UTF-8 sequence at text[*pos]; false (leaving *pos) when it is malformed.
bool DecodeOne(std::string_view text, size_t* pos, char32_t* out) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    size_t i = *pos;
    uint8_t lead = byte(i);
    size_t extra;
    char32_t cp;
    // The lead byte sets how many continuation bytes follow and which of its low bits start the
    // code point.
    if (lead < 0x80) {
        *out = lead;
        *pos = i + 1;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        return false;
    }
    // The last continuation byte would sit at i + extra, which must lie inside the text.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Overlong forms are rejected by the minimum for each length: C0 80 decodes to 0, below 0x80,
    // and fails. Values past U+10FFFF and surrogates are refused too.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    *out = cp;
    *pos = i + extra + 1;
    return true;
}

void AppendUtf16(char32_t cp, std::u16string* out) {
    if (cp < 0x10000) {
        out->push_back(static_cast<char16_t>(cp));
    } else {
        // Above the BMP, a code point is split into a surrogate pair: U+1F600 leaves 0xF600,
        // giving D83D followed by DE00.
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

bool DecodeUtf8(std::string_view utf8, std::u16string* out) {
    out->clear();
    size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp;
        // Stops at the first malformed sequence and returns false, leaving the output partly
        // filled.
        if (!DecodeOne(utf8, &pos, &cp)) return false;
        AppendUtf16(cp, out);
    }
    return true;
}

}  // namespace sim::reg

// ---------------------------------------------------------------------------------------------
// The platform's registry services.

namespace plat {

using sim::reg::detail::CreateLocked;
using sim::reg::detail::FindLocked;
using sim::reg::detail::FindValueLocked;
using sim::reg::detail::InsertKeyHandle;
using sim::reg::detail::Node;
using sim::reg::detail::NodeOfHandle;
using sim::reg::detail::PathOfLocked;
using sim::reg::detail::RegistryMutex;

namespace {

std::u16string_view ViewOf(const WChar* s) {
    // A null sub key therefore opens the parent itself, and a null value name addresses the
    // unnamed value.
    return s ? std::u16string_view(s) : u"";
}

// Opens (create false) or creates-or-opens a sub key and files it under a new handle.
uint32_t OpenOrCreate(KeyHandle parent, const WChar* subKey, bool create, KeyHandle* result,
                      uint32_t* disposition) {
    if (result == nullptr) return kErrorInvalidParameter;
    *result = 0;
    // The parent is resolved before locking. Its deleted flag is then checked under the lock,
    // since a key can be deleted while a handle to it stays open.
    std::shared_ptr<Node> from = NodeOfHandle(parent);
    if (!from) return kErrorInvalidHandle;
    std::shared_ptr<Node> node;
    std::u16string path;
    bool created = false;
    {
        std::lock_guard lock(RegistryMutex());
        if (from->deleted) return sim::reg::kErrorKeyDeleted;
        if (create) {
            node = CreateLocked(from, ViewOf(subKey), &created);
            // CreateLocked refuses over-long names or too-deep paths, which is reported as an
            // invalid parameter.
            if (!node) return kErrorInvalidParameter;
        } else {
            node = FindLocked(from, ViewOf(subKey));
            if (!node) return kErrorFileNotFound;
        }
        path = PathOfLocked(*node);
    }
    // The path is computed under the registry lock, but the handle is inserted after it is
    // released; the shared_ptr keeps the node alive in between.
    KeyHandle handle = InsertKeyHandle(std::move(node), std::move(path));
    if (handle == 0) return kErrorNotEnoughMemory;
    *result = handle;
    if (disposition != nullptr) {
        *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
    }
    return kSuccess;
}

// Lengths in bytes of a name or data copied out, as the callers' 32-bit fields carry them.
uint32_t Size32(size_t n) {
    // Truncates to 32 bits without a check.
    return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t RegOpenKey(KeyHandle parent, const WChar* subKey, uint32_t /*options*/,
                    uint32_t /*access*/, KeyHandle* result) {
    // An injected failure clears *result the same way the real failure paths do.
    if (sim::ShouldFail(sim::FailKind::Registry)) {
        if (result != nullptr) *result = 0;
        return kErrorNotEnoughMemory;
    }
    return OpenOrCreate(parent, subKey, false, result, nullptr);
}

uint32_t RegCreateKey(KeyHandle parent, const WChar* subKey, uint32_t /*reserved*/,
                      const WChar* /*cls*/, uint32_t /*options*/, uint32_t /*access*/,
                      const void* /*security*/, KeyHandle* result, uint32_t* disposition) {
    if (sim::ShouldFail(sim::FailKind::Registry)) {
        if (result != nullptr) *result = 0;
        return kErrorNotEnoughMemory;
    }
    return OpenOrCreate(parent, subKey, true, result, disposition);
}

uint32_t RegQueryValue(KeyHandle key, const WChar* name, uint32_t* /*reserved*/, uint32_t* type,
                       uint8_t* data, uint32_t* length) {
    if (sim::ShouldFail(sim::FailKind::Registry)) return kErrorNotEnoughMemory;
    // With length null, only existence and type are reported. With data null, *length receives the
    // size needed. A 6-byte value and a 4-byte buffer give *length 6 and kErrorMoreData, with
    // nothing copied.
    if (data != nullptr && length == nullptr) return kErrorInvalidParameter;
    std::shared_ptr<Node> node = NodeOfHandle(key);
    if (!node) return kErrorInvalidHandle;
    std::lock_guard lock(RegistryMutex());
    if (node->deleted) return sim::reg::kErrorKeyDeleted;
    const sim::reg::Value* v = FindValueLocked(*node, ViewOf(name));
    if (v == nullptr) return kErrorFileNotFound;
    if (type != nullptr) *type = v->type;
    if (length == nullptr) return kSuccess;
    const uint32_t size = Size32(v->data.size());
    if (data != nullptr && *length < size) {
        *length = size;
        return kErrorMoreData;
    }
    if (data != nullptr && size > 0) std::memcpy(data, v->data.data(), size);
    *length = size;
    return kSuccess;
}

uint32_t RegSetValue(KeyHandle key, const WChar* name, uint32_t /*reserved*/, uint32_t type,
                     const uint8_t* data, uint32_t length) {
    if (sim::ShouldFail(sim::FailKind::Registry)) return kErrorNotEnoughMemory;
    // Null data is accepted when the length is 0 and stores an empty value.
    if (data == nullptr && length > 0) return kErrorInvalidParameter;
    std::u16string_view valueName = ViewOf(name);
    // The name limit is checked before the handle, so an over-long name fails even on a bad
    // handle.
    if (valueName.size() > sim::reg::kMaxValueNameLength) return kErrorInvalidParameter;
    std::shared_ptr<Node> node = NodeOfHandle(key);
    if (!node) return kErrorInvalidHandle;
    std::lock_guard lock(RegistryMutex());
    if (node->deleted) return sim::reg::kErrorKeyDeleted;
    sim::reg::detail::SetValueLocked(*node, valueName, type, data, length);
    return kSuccess;
}

uint32_t RegEnumValue(KeyHandle key, uint32_t index, WChar* name, uint32_t* nameLength,
                      uint32_t* /*reserved*/, uint32_t* type, uint8_t* data, uint32_t* dataLength) {
    if (sim::ShouldFail(sim::FailKind::Registry)) return kErrorNotEnoughMemory;
    if (name == nullptr || nameLength == nullptr) return kErrorInvalidParameter;
    if (data != nullptr && dataLength == nullptr) return kErrorInvalidParameter;
    std::shared_ptr<Node> node = NodeOfHandle(key);
    if (!node) return kErrorInvalidHandle;
    std::lock_guard lock(RegistryMutex());
    if (node->deleted) return sim::reg::kErrorKeyDeleted;
    // Indices follow the insertion order of values; deleting a value shifts the indices of those
    // after it.
    if (index >= node->values.size()) return kErrorNoMoreItems;
    const sim::reg::Value& v = node->values[index];
    const uint32_t size = Size32(v.data.size());
    // The buffer must also hold the terminator: the name "Port" needs *nameLength of at least 5.
    const bool nameShort = v.name.size() + 1 > *nameLength;
    const bool dataShort = data != nullptr && *dataLength < size;
    if (type != nullptr) *type = v.type;
    if (dataLength != nullptr) *dataLength = size;
    // On a short buffer both lengths report what is needed (the name without its terminator,
    // as on success) and nothing is copied into the short buffer.
    *nameLength = Size32(v.name.size());
    if (nameShort) return kErrorMoreData;
    std::memcpy(name, v.name.data(), v.name.size() * sizeof(WChar));
    name[v.name.size()] = u'\0';
    // When only the data buffer is short, the name has already been copied and terminated.
    if (dataShort) return kErrorMoreData;
    if (data != nullptr && size > 0) std::memcpy(data, v.data.data(), size);
    return kSuccess;
}

uint32_t RegCloseKey(KeyHandle key) {
    if (key == kLocalMachineRoot) return kSuccess;                 // predefined: never closed
    if (NodeOfHandle(key) == nullptr) return kErrorInvalidHandle;  // not a key handle
    // Removing the handle drops only the table's reference; the key stays in the tree unless it
    // was deleted.
    return sim::HandleRemove(key) ? kSuccess : kErrorInvalidHandle;
}

}  // namespace plat
