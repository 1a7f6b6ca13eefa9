// Sequences of RegistryValueList operations on two lists bound to two registry keys, with the
// registry changed under them and platform failures injected. Every list stays consistent
// (count = held slots, names unique ignoring case, every held value complete); as long as no
// failure has been injected each result and each list's content follow a plain model of a
// list of uniquely named values; and once the lists are gone nothing allocated through the
// platform or any handle is left.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "sim/kernel/sim_kernel.h"
#include "sim/registry/registry.h"
#include "support/registry.h"

namespace {

using zel::RegistryValue;
using zel::RegistryValueList;

// Writes the message to standard error and aborts, so the fuzzer records the input as a crash
// together with the reason.
[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "value_list_fuzz: %s\n", what.c_str());
    std::abort();
}

// Takes a plain C string so that most checks cost no string building; checks that need a formatted
// message call Fault directly.
void Expect(bool holds, const char* what) {
    if (!holds) Fault(what);
}

// Both keys lie under "Fuzz", which LLVMFuzzerTestOneInput deletes before and after each input, so
// every input starts with neither key present; ListState::key holds an index into this array.
constexpr const char16_t* kKeyPaths[] = {u"Fuzz\\ListA", u"Fuzz\\ListB"};
// Names that collide ignoring case, the default value's empty name, and a long one.
const std::u16string kNames[] = {
    u"Alpha",     u"ALPHA",    u"alpha",
    u"Beta",      u"Gamma",    u"",
    u"PortProp1", u"NumPorts", std::u16string(300, u'n'),
};
// MakeValue picks a value's type from this array by index, so each entry is equally likely.
constexpr uint32_t kTypes[] = {
    plat::kRegString, plat::kRegBinary, plat::kRegDword, plat::kRegMultiString, 0, 0x7FFFFFFF};

// The model's record of one value; Equal compares the name exactly, while lookups through FindIn
// ignore case.
struct Held {
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

// What a list holds, in no particular order; names unique ignoring case.
using Model = std::vector<Held>;

// Case-insensitive through plat::WStrICmp, so "Alpha", "ALPHA" and "alpha" all count as one name,
// both in the model and in the list's own uniqueness rule.
bool SameName(const std::u16string& a, const std::u16string& b) {
    return plat::WStrICmp(a.c_str(), b.c_str()) == 0;
}

// Returns a pointer into the vector, which a later push_back or erase on the same model
// invalidates; names are unique ignoring case, so there is at most one match.
Held* FindIn(Model& model, const std::u16string& name) {
    for (Held& h : model) {
        if (SameName(h.name, name)) return &h;
    }
    return nullptr;
}

// An injected failure hits one call only: the second attempt gets the object.
std::unique_ptr<RegistryValueList> NewList() {
    // The second allocation covers an armed one-shot failure; a second null means a real shortage,
    // which ends the run.
    std::unique_ptr<RegistryValueList> list(new (std::nothrow) RegistryValueList());
    if (list == nullptr) list.reset(new (std::nothrow) RegistryValueList());
    if (list == nullptr) Fault("no memory for a list");
    return list;
}

// One list plus what the test knows about it; Step updates the model alongside each call so
// CheckConsistent can compare the two.
struct ListState {
    std::unique_ptr<RegistryValueList> list = NewList();
    Model model;
    bool modelKnown = true;   // false once a failure may have changed the list unseen
    int key = -1;             // index into kKeyPaths of the bound key, -1 for none
    bool keyDeleted = false;  // the bound key was deleted under the open handle
};

// A null data pointer becomes an empty byte vector, so it compares equal to a model entry with no
// bytes.
Held HeldOf(const RegistryValue& v) {
    const uint8_t* d = v.Data();
    return Held{std::u16string(v.GetName()), v.GetType(),
                d != nullptr ? std::vector<uint8_t>(d, d + v.GetLength()) : std::vector<uint8_t>{}};
}

bool Equal(const Held& a, const Held& b) {
    return a.name == b.name && a.type == b.type && a.data == b.data;
}

// The structural checks run on every call; the comparison with the model runs only while
// modelKnown holds.
void CheckConsistent(const ListState& s) {
    const RegistryValueList& list = *s.list;
    uint32_t held = 0;
    for (uint32_t i = 0; i < list.Capacity(); ++i) {
        const RegistryValue* v = list.Slot(i);
        if (v == nullptr) continue;
        ++held;
        Expect(v->IsComplete(), "an incomplete value is held");
        // The stored name length counts the terminating null: "Beta" has 4 characters, so its
        // length must be 5.
        Expect(v->GetNameLength() == plat::WStrLen(v->GetName()) + 1, "name length is off");
        for (uint32_t j = 0; j < i; ++j) {
            const RegistryValue* w = list.Slot(j);
            if (w != nullptr)
                Expect(plat::WStrICmp(w->GetName(), v->GetName()) != 0,
                       "two held values share a name");
        }
    }
    Expect(held == list.Count(), "count differs from the held slots");
    // Asking for the slot at index Capacity must give null, so out-of-range indexes are expected
    // to be refused.
    Expect(list.Slot(list.Capacity()) == nullptr, "a slot past the capacity");
    if (!s.modelKnown) return;
    Expect(held == s.model.size(), "count differs from the model");
    // A copy, because FindIn takes a non-const model and s is const here.
    Model model = s.model;
    for (uint32_t i = 0; i < list.Capacity(); ++i) {
        const RegistryValue* v = list.Slot(i);
        if (v == nullptr) continue;
        const Held* m = FindIn(model, std::u16string(v->GetName()));
        Expect(m != nullptr && Equal(*m, HeldOf(*v)), "a held value differs from the model");
    }
}

// Adds to the model as Add would; the expected result.
bool ModelAdd(Model& model, const Held& value) {
    // Refuses a name already held (ignoring case) and a 256th value, the limit this model expects
    // the list to enforce.
    if (FindIn(model, value.name) != nullptr || model.size() >= 255) return false;
    model.push_back(value);
    return true;
}

// Removes the first match only, which suffices since names are unique; an absent name leaves the
// model as it was.
void ModelRemove(Model& model, const std::u16string& name) {
    for (size_t i = 0; i < model.size(); ++i) {
        if (SameName(model[i].name, name)) {
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// Drives one input's operations on two lists; once injected_ is set it stays set for the rest of
// the run and relaxes the result checks.
class Sequence {
  public:
    explicit Sequence(FuzzedDataProvider& in) : in_(in) {}

    void Run() {
        // Stops after 64 steps or when the input runs out; both lists are checked after every
        // step, not only the one just used.
        for (int step = 0; step < 64 && in_.remaining_bytes() > 0; ++step) {
            Step();
            for (const ListState& s : lists_) CheckConsistent(s);
        }
    }

  private:
    ListState& PickList() { return lists_[in_.ConsumeBool() ? 1 : 0]; }

    // Bytes 0 to 199 pick a fixed name by remainder, so 13 gives 13 % 9 = 4, "Gamma"; 200 to 249
    // build a name from up to 12 input chars with zero bytes dropped and each byte widened to
    // char16_t; 250 to 255 give a null name.
    std::optional<std::u16string> PickName() {
        const uint8_t pick = in_.ConsumeIntegral<uint8_t>();
        if (pick < 200) return kNames[pick % std::size(kNames)];
        if (pick < 250) {
            std::u16string name;
            for (char c : in_.ConsumeRandomLengthString(12)) {
                if (c != 0) name.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
            }
            return name;
        }
        return std::nullopt;  // a null name
    }

    // A value made from the input: sometimes without a name or without its bytes.
    RegistryValue* MakeValue(std::optional<Held>* made) {
        const std::optional<std::u16string> name = PickName();
        const uint32_t type = kTypes[in_.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
        std::vector<uint8_t> data = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange(0, 40));
        // Only a value that has bytes can be given a null data pointer, in about one case of 16.
        const bool nullData = !data.empty() && in_.ConsumeIntegralInRange(0, 15) == 0;
        RegistryValue* v = nullptr;
        // Retries once, for the same reason as NewList.
        for (int attempt = 0; attempt < 2 && v == nullptr; ++attempt) {
            v = new (std::nothrow)
                RegistryValue(name ? name->c_str() : nullptr, type,
                              nullData ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
        }
        Expect(v != nullptr, "no memory for a value");
        // Only a named value with real bytes is expected to be complete; made stays empty
        // otherwise.
        if (name && !nullData) *made = Held{*name, type, data};
        // Without injection, completeness must match the expectation exactly; after injection only
        // the value's own report counts.
        if (!injected_) Expect(v->IsComplete() == made->has_value(), "IsComplete is wrong");
        // An injected failure may have left the value without its name or bytes.
        if (!v->IsComplete()) made->reset();
        return v;
    }

    // known gates the checks on results, while s.modelKnown gates whether the model is kept up to
    // date at all.
    void Step() {
        ListState& s = PickList();
        RegistryValueList& list = *s.list;
        const bool known = s.modelKnown && !injected_;
        switch (in_.ConsumeIntegralInRange(0, 12)) {
            case 0: {  // Add
                std::optional<Held> held;
                RegistryValue* v = MakeValue(&held);
                const bool added = list.Add(v);
                // A refused value stays with the caller and is deleted here; an added one belongs
                // to the list from then on.
                if (!added) delete v;
                if (!held) {
                    Expect(!added, "an incomplete value was added");
                } else if (s.modelKnown) {
                    const bool expected = ModelAdd(s.model, *held);
                    if (known) Expect(added == expected, "Add gave another result than expected");
                    // ModelAdd has already changed the model, so after a mismatch (possible only
                    // once a failure is injected) the model can no longer be trusted.
                    if (added != expected) s.modelKnown = false;
                }
                break;
            }
            case 1: {  // AddCopy
                std::optional<Held> held;
                std::unique_ptr<RegistryValue> v(MakeValue(&held));
                // The original is freed by the unique_ptr whether or not a copy was added.
                const bool added = list.AddCopy(*v);
                if (!held) {
                    Expect(!added, "a copy of an incomplete value was added");
                } else if (s.modelKnown) {
                    const bool expected = ModelAdd(s.model, *held);
                    if (known) Expect(added == expected, "AddCopy gave another result");
                    if (added != expected) s.modelKnown = false;
                }
                break;
            }
            case 2: {  // RemoveValue
                const std::optional<std::u16string> name = PickName();
                // The result is checked whenever the model is known, even after injection; a null
                // name must never remove anything.
                const bool removed = list.RemoveValue(name ? name->c_str() : nullptr);
                if (s.modelKnown) {
                    const bool expected = name && FindIn(s.model, *name) != nullptr;
                    Expect(removed == expected, "RemoveValue gave another result");
                    if (name) ModelRemove(s.model, *name);
                }
                break;
            }
            case 3:  // Clear
                // Clear must succeed even with failures armed, and it makes the model exact again
                // because both end up empty.
                Expect(list.Clear() == 1, "Clear failed");
                s.model.clear();
                s.modelKnown = true;
                break;
            case 4: {  // FindCopy
                const std::optional<std::u16string> name = PickName();
                RegistryValue* copy = nullptr;
                const bool found =
                    list.FindCopy(name ? name->c_str() : nullptr,
                                  in_.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &copy);
                if (found) {
                    Expect(name && copy != nullptr && copy->IsComplete(), "FindCopy gave no copy");
                    if (s.modelKnown) {
                        const Held* m = FindIn(s.model, *name);
                        Expect(m != nullptr && Equal(*m, HeldOf(*copy)), "FindCopy copy differs");
                    }
                    CheckGetData(*copy);
                    delete copy;
                } else if (known && copy != nullptr) {
                    Fault("FindCopy failed but set a copy");
                }
                break;
            }
            case 5: {  // Merge
                // One time in four the list merges with itself; otherwise PickList may still
                // return the same list.
                ListState& other = in_.ConsumeIntegralInRange(0, 3) == 0 ? s : PickList();
                const bool replace = in_.ConsumeBool();
                const bool merged = list.Merge(*other.list, replace);
                // Only a list whose slots could not be allocated refuses to merge.
                Expect(merged == 1 || (list.Capacity() == 0 || other.list->Capacity() == 0),
                       "Merge failed");
                // A self-merge leaves the content unchanged, so the model is left as it is.
                if (!merged || &other == &s) break;
                if (!other.modelKnown) {
                    s.modelKnown = false;
                    break;
                }
                if (!s.modelKnown) break;
                // Other's values in its slot order, as Merge takes them.
                for (uint32_t i = 0; i < other.list->Capacity(); ++i) {
                    const RegistryValue* v = other.list->Slot(i);
                    if (v == nullptr) continue;
                    const Held incoming = HeldOf(*v);
                    // With replace, an incoming "ALPHA" displaces a held "Alpha"; without it,
                    // ModelAdd keeps the held value and drops the incoming one.
                    if (replace) ModelRemove(s.model, incoming.name);
                    ModelAdd(s.model, incoming);
                }
                // A merge under injected failures may have stopped part way, so its outcome is not
                // trusted.
                if (injected_) s.modelKnown = false;
                break;
            }
            case 6: {  // OpenKey
                // Pick 2 passes a null path, which must fail.
                const uint8_t pick = in_.ConsumeIntegralInRange(0, 2);
                const bool opened =
                    list.OpenKey(plat::kLocalMachineRoot, pick < 2 ? kKeyPaths[pick] : nullptr);
                if (known) Expect(opened == (pick < 2), "OpenKey gave another result");
                // A failed OpenKey leaves the state unbound, and the ReadAll and WriteAll checks
                // then expect refusal.
                s.key = opened ? pick : -1;
                s.keyDeleted = false;
                break;
            }
            case 7: {  // ReadAll
                const bool read = list.ReadAll();
                if (s.key < 0) {
                    Expect(!read, "ReadAll without a key succeeded");
                    break;
                }
                if (!read) {
                    // A refused ReadAll keeps what it did read; only the count rule holds.
                    s.modelKnown = false;
                    if (known && !s.keyDeleted) Fault("ReadAll of a live key failed");
                    break;
                }
                Expect(!known || !s.keyDeleted, "ReadAll of a deleted key succeeded");
                s.model.clear();
                // After a successful read, the model is rebuilt from the registry itself, so the
                // list must mirror the key's values exactly.
                for (const sim::reg::Value& v : sim::reg::Values(kKeyPaths[s.key]))
                    s.model.push_back(Held{v.name, v.type, v.data});
                s.modelKnown = !injected_;
                break;
            }
            case 8: {  // WriteAll
                const bool written = list.WriteAll();
                if (s.key < 0) {
                    Expect(!written, "WriteAll without a key succeeded");
                    break;
                }
                if (!known) break;
                // Nothing to write succeeds even on a deleted key.
                Expect(written == (!s.keyDeleted || s.model.empty()),
                       "WriteAll gave another result");
                if (s.keyDeleted) break;
                // Only the model's values are looked up; values that the key holds beyond them are
                // not checked.
                for (const Held& h : s.model) {
                    const std::optional<sim::reg::Value> v =
                        sim::reg::GetValue(kKeyPaths[s.key], h.name);
                    Expect(v && v->type == h.type && v->data == h.data,
                           "WriteAll wrote another value");
                }
                break;
            }
            case 9: {  // the registry changes under the lists
                // The key is chosen independently of which list, if any, is bound to it.
                const int path = in_.ConsumeBool() ? 1 : 0;
                switch (in_.ConsumeIntegralInRange(0, 3)) {
                    case 0:
                    case 1: {
                        const std::optional<std::u16string> name = PickName();
                        const std::vector<uint8_t> data =
                            in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange(0, 16));
                        // A key holds few values: ReadAll's capacity is not what is tested here.
                        if (name && sim::reg::Values(kKeyPaths[path]).size() < 32) {
                            // Values set this way are always stored as binary, whatever the name.
                            sim::reg::SetValue(kKeyPaths[path], *name, plat::kRegBinary, data);
                        }
                        break;
                    }
                    case 2: {
                        const std::optional<std::u16string> name = PickName();
                        if (name) sim::reg::DeleteValue(kKeyPaths[path], *name);
                        break;
                    }
                    case 3:
                        // Every list bound to that path is marked, while its open handle stays
                        // with the list.
                        if (sim::reg::DeleteKeyTree(kKeyPaths[path])) {
                            for (ListState& l : lists_) {
                                if (l.key == path) l.keyDeleted = true;
                            }
                        }
                        break;
                }
                break;
            }
            case 10: {  // a platform failure from now on
                static constexpr sim::FailKind kKinds[] = {
                    sim::FailKind::Allocation, sim::FailKind::Handle, sim::FailKind::Registry};
                // Arms a failure on one of the next 1 to 8 calls of the chosen kind; injected_
                // then stays true until the run ends.
                sim::FailNth(kKinds[in_.ConsumeIntegralInRange(0, 2)],
                             in_.ConsumeIntegralInRange(1, 8));
                injected_ = true;
                break;
            }
            case 11: {  // every held value's data through GetData
                for (uint32_t i = 0; i < list.Capacity(); ++i) {
                    if (const RegistryValue* v = list.Slot(i)) CheckGetData(*v);
                }
                break;
            }
            case 12:  // a fresh list in place of the old one
                // Replacing the pointer destroys the old list, which must release its key handle
                // and allocations for the final counts to balance.
                s.list = NewList();
                s.model.clear();
                s.modelKnown = true;
                s.key = -1;
                s.keyDeleted = false;
                break;
        }
    }

    // GetData's size query, a short buffer and an exact one.
    void CheckGetData(const RegistryValue& v) {
        const uint32_t length = v.GetLength();
        uint32_t size = 0;
        // A null size pointer must fail whatever the value holds.
        Expect(v.GetData(nullptr, nullptr) == 0, "GetData without a size succeeded");
        if (length == 0) {
            Expect(v.GetData(nullptr, &size) == 0, "GetData of an empty value succeeded");
            return;
        }
        Expect(v.GetData(nullptr, &size) == 1 && size == length, "size query is wrong");
        std::vector<uint8_t> buffer(length);
        size = length - 1;
        Expect(v.GetData(buffer.data(), &size) == 0 && size == length, "short buffer accepted");
        size = length;
        Expect(v.GetData(buffer.data(), &size) == 1 && size == length, "exact buffer refused");
        Expect(std::equal(buffer.begin(), buffer.end(), v.Data()), "GetData copied other bytes");
    }

    // The provider outlives the Sequence, which only reads from it.
    FuzzedDataProvider& in_;
    // Both lists are made through NewList when the Sequence is built, each with an empty known
    // model and no key.
    ListState lists_[2];
    bool injected_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A failure armed by the previous input must not hit this one's setup or its baseline counts.
    sim::DisarmAllFailures();
    sim::reg::DeleteKeyTree(u"Fuzz");
    // The baselines are taken after the cleanup, so any deleted keys are already reflected in
    // them.
    const sim::AllocationStats before = sim::LiveAllocations();
    const size_t handlesBefore = sim::LiveHandles().size();
    {
        FuzzedDataProvider in(data, size);
        Sequence(in).Run();
    }
    // Disarmed before measuring, so the counting calls and the final key deletion cannot fail.
    sim::DisarmAllFailures();
    const sim::AllocationStats after = sim::LiveAllocations();
    // Blocks and bytes must both return to the baseline; the message reports only the difference
    // in blocks.
    if (after.blocks != before.blocks || after.bytes != before.bytes) {
        Fault("platform allocations left: " + std::to_string(after.blocks - before.blocks));
    }
    if (sim::LiveHandles().size() != handlesBefore) Fault("handles left");
    // Removes the keys this input created or changed, leaving the registry as it was found.
    sim::reg::DeleteKeyTree(u"Fuzz");
    return 0;
}
