// The registry services the driver calls: keys, values, enumeration, handles, failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "registry_fixture.h"
#include "sim/kernel/sim_kernel.h"
#include "sim/registry/registry.h"

namespace zeltest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace reg = sim::reg;
using plat::KeyHandle;
using plat::kLocalMachineRoot;

// An open key that closes itself and checks that the close succeeded.
class Key {
  public:
    // Handle 0 means nothing to close; a test can pass a non-zero value to show that a failed call
    // wrote 0 back.
    explicit Key(KeyHandle h = 0) : handle(h) {}
    // Copying is deleted so that two Key objects never close the same handle.
    Key(const Key&) = delete;
    // Runs at the end of each inner block in the tests, so a failed close is reported at that
    // point, and the fixture's TearDown then finds no key handle left open.
    ~Key() {
        if (handle != 0) {
            EXPECT_EQ(plat::RegCloseKey(handle), plat::kSuccess);
        }
    }
    // The helpers write into this field through &key->handle, so each open or create result lands
    // here.
    KeyHandle handle;
};

// Always creates relative to the local machine root, with zero or null for the options these tests
// do not use; disposition stays null unless a test wants to know whether the key was new or
// already there.
uint32_t Create(const char16_t* path, Key* key, uint32_t* disposition = nullptr) {
    return plat::RegCreateKey(kLocalMachineRoot, path, 0, nullptr, 0, 0, nullptr, &key->handle,
                              disposition);
}

// parent can be the root or a handle from an earlier open, so paths can be relative to an open
// key.
uint32_t Open(KeyHandle parent, const char16_t* path, Key* key) {
    return plat::RegOpenKey(parent, path, 0, 0, &key->handle);
}

// Passes the vector's bytes and size; an empty vector gives a size of 0.
uint32_t SetBytes(KeyHandle key, const char16_t* name, uint32_t type,
                  const std::vector<uint8_t>& data) {
    return plat::RegSetValue(key, name, 0, type, data.data(), static_cast<uint32_t>(data.size()));
}

using RegistryApiTest = RegistryTest;

TEST_F(RegistryApiTest, CreateReportsCreatedThenOpenedAndMakesIntermediateKeys) {
    uint32_t disposition = 0;
    {
        // Each Key lives in its own block so its handle is closed before the next step.
        Key k;
        ASSERT_EQ(Create(u"Drivers\\ZELSer\\Port1", &k, &disposition), plat::kSuccess);
        EXPECT_NE(k.handle, 0u);
        EXPECT_EQ(disposition, plat::kRegCreatedNewKey);
    }
    // The handle is closed by now, so these checks read the registry through the path helpers
    // rather than a handle.
    EXPECT_TRUE(reg::KeyExists(u"Drivers"));
    EXPECT_TRUE(reg::KeyExists(u"Drivers\\ZELSer"));
    {
        Key k;
        // The same path in other case names the same key, because matching ignores case, so it is
        // reported as opened.
        ASSERT_EQ(Create(u"DRIVERS\\zelser\\PORT1", &k, &disposition), plat::kSuccess);
        EXPECT_EQ(disposition, plat::kRegOpenedExistingKey);
    }
    {
        // The last key is new although the ones above it exist.
        Key k;
        ASSERT_EQ(Create(u"Drivers\\ZELSer\\Port2", &k, &disposition), plat::kSuccess);
        EXPECT_EQ(disposition, plat::kRegCreatedNewKey);
    }
    // Names keep the case they were created with.
    EXPECT_THAT(reg::SubKeys(u"drivers\\zelser"), ElementsAre(u"Port1", u"Port2"));
}

TEST_F(RegistryApiTest, OpenFindsOnlyExistingKeysWhateverTheCase) {
    reg::CreateKey(u"Drivers\\Active\\03");
    Key parent;
    // A mixed-case path still finds the key; the child below is then opened relative to this
    // handle.
    ASSERT_EQ(Open(kLocalMachineRoot, u"drivers\\ACTIVE", &parent), plat::kSuccess);
    {
        Key child;
        EXPECT_EQ(Open(parent.handle, u"03", &child), plat::kSuccess);
        // PathOfKey gives the spelling from creation, not the spelling used to open.
        EXPECT_EQ(reg::PathOfKey(child.handle), u"Drivers\\Active\\03");
    }
    // Seeded with a non-zero value so the check after the failed open proves that 0 was written;
    // the destructor then skips the close.
    Key missing(0x1234);
    EXPECT_EQ(Open(parent.handle, u"04", &missing), plat::kErrorFileNotFound);
    EXPECT_EQ(missing.handle, 0u) << "a failed open leaves no handle";
    EXPECT_FALSE(reg::KeyExists(u"Drivers\\Active\\04")) << "open never creates";
}

TEST_F(RegistryApiTest, BadHandlesAndArgumentsAreRefused) {
    uint32_t length = 0;
    KeyHandle result;
    EXPECT_EQ(plat::RegOpenKey(0x7777, u"x", 0, 0, &result), plat::kErrorInvalidHandle);
    EXPECT_EQ(plat::RegOpenKey(kLocalMachineRoot, u"x", 0, 0, nullptr),
              plat::kErrorInvalidParameter);
    EXPECT_EQ(plat::RegQueryValue(0x7777, u"v", nullptr, nullptr, nullptr, &length),
              plat::kErrorInvalidHandle);
    EXPECT_EQ(plat::RegSetValue(0, u"v", 0, plat::kRegBinary, nullptr, 0),
              plat::kErrorInvalidHandle);
    // With the valid root handle, a non-zero length and no data is a parameter error.
    EXPECT_EQ(plat::RegSetValue(kLocalMachineRoot, u"v", 0, plat::kRegBinary, nullptr, 4),
              plat::kErrorInvalidParameter);
    EXPECT_EQ(plat::RegCloseKey(0), plat::kErrorInvalidHandle);
    EXPECT_EQ(plat::RegCloseKey(0x7777), plat::kErrorInvalidHandle);
    // The root still has no values, so none of the refused set calls stored anything.
    EXPECT_THAT(reg::Values(u""), IsEmpty());
}

TEST_F(RegistryApiTest, NamesPastTheLimitsAreRefused) {
    Key k;
    // One character over the key name limit; the create must fail and leave the Key at 0, so the
    // same Key can take the accepted create below.
    std::u16string longKey(reg::kMaxKeyNameLength + 1, u'k');
    EXPECT_EQ(Create(longKey.c_str(), &k), plat::kErrorInvalidParameter);
    EXPECT_EQ(k.handle, 0u);
    std::u16string okKey(reg::kMaxKeyNameLength, u'k');
    ASSERT_EQ(Create(okKey.c_str(), &k), plat::kSuccess);
    std::u16string longName(reg::kMaxValueNameLength + 1, u'n');
    EXPECT_EQ(SetBytes(k.handle, longName.c_str(), plat::kRegBinary, {1}),
              plat::kErrorInvalidParameter);
    // pop_back brings the value name to exactly kMaxValueNameLength, which is accepted, so the
    // limit is inclusive.
    longName.pop_back();
    EXPECT_EQ(SetBytes(k.handle, longName.c_str(), plat::kRegBinary, {1}), plat::kSuccess);
}

TEST_F(RegistryApiTest, QueryReportsSizeAndRefusesShortBuffers) {
    Key k;
    ASSERT_EQ(Create(u"Dev", &k), plat::kSuccess);
    const std::vector<uint8_t> value = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(SetBytes(k.handle, u"Data", plat::kRegBinary, value), plat::kSuccess);

    // Null buffer: the size, result 0. Type may be null.
    uint32_t length = 0;
    uint32_t type = 0;
    EXPECT_EQ(plat::RegQueryValue(k.handle, u"Data", nullptr, &type, nullptr, &length),
              plat::kSuccess);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(type, plat::kRegBinary);

    // One byte short: fails, reports the size, copies nothing.
    uint8_t buffer[8];
    // Marks every byte so bytes the call did not write can be told from copied ones.
    std::memset(buffer, 0xEE, sizeof buffer);
    length = 5;
    EXPECT_EQ(plat::RegQueryValue(k.handle, u"Data", nullptr, nullptr, buffer, &length),
              plat::kErrorMoreData);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(buffer[0], 0xEE);

    // Large enough: copied, the length becomes the value's.
    length = sizeof buffer;
    EXPECT_EQ(plat::RegQueryValue(k.handle, u"Data", nullptr, &type, buffer, &length),
              plat::kSuccess);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), value);
    // Byte 6 keeps the marker, so the copy wrote exactly the value's 6 bytes into the 8-byte
    // buffer.
    EXPECT_EQ(buffer[6], 0xEE);

    EXPECT_EQ(plat::RegQueryValue(k.handle, u"Missing", nullptr, nullptr, nullptr, &length),
              plat::kErrorFileNotFound);
    // A data buffer without a length pointer gives no capacity, so the call is refused as a
    // parameter error.
    EXPECT_EQ(plat::RegQueryValue(k.handle, u"Data", nullptr, nullptr, buffer, nullptr),
              plat::kErrorInvalidParameter);
}

TEST_F(RegistryApiTest, ValueNamesCompareWithoutCaseAndKeepTheirPlace) {
    Key k;
    ASSERT_EQ(Create(u"Dev", &k), plat::kSuccess);
    ASSERT_EQ(SetBytes(k.handle, u"First", plat::kRegBinary, {1}), plat::kSuccess);
    ASSERT_EQ(SetBytes(k.handle, u"Priority256", plat::kRegBinary, {2}), plat::kSuccess);
    ASSERT_EQ(SetBytes(k.handle, u"Last", plat::kRegBinary, {3}), plat::kSuccess);
    // Replacing under another case keeps one value, its place and its name.
    ASSERT_EQ(SetBytes(k.handle, u"PRIORITY256", plat::kRegDword, {9, 0, 0, 0}), plat::kSuccess);
    // Read back through a lowercase key path; index 1 is the middle of First, Priority256, Last.
    std::vector<reg::Value> values = reg::Values(u"dev");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1], (reg::Value{u"Priority256", plat::kRegDword, {9, 0, 0, 0}}));
    // GetDword reads the little-endian bytes {9, 0, 0, 0} as 9, with both the key and value names
    // given in other case.
    EXPECT_EQ(reg::GetDword(u"DEV", u"priority256"), 9u);
}

TEST_F(RegistryApiTest, DefaultValueHasTheEmptyName) {
    Key k;
    ASSERT_EQ(Create(u"Dev", &k), plat::kSuccess);
    // A null value name sets the default value; the query below reaches it with the empty name and
    // Values lists it under "".
    ASSERT_EQ(SetBytes(k.handle, nullptr, plat::kRegBinary, {7}), plat::kSuccess);
    uint8_t byte = 0;
    uint32_t length = 1;
    EXPECT_EQ(plat::RegQueryValue(k.handle, u"", nullptr, nullptr, &byte, &length), plat::kSuccess);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(reg::Values(u"Dev").at(0).name, u"");
}

TEST_F(RegistryApiTest, EnumerationFollowsCreationOrderAndEndsWith259) {
    Key k;
    ASSERT_EQ(Create(u"Dev", &k), plat::kSuccess);
    // The names are neither sorted nor of one case, so the order checked below can only come from
    // creation order.
    const char16_t* names[] = {u"Zeta", u"alpha", u"Mid"};
    for (uint8_t i = 0; i < 3; ++i) {
        // Value i holds i + 1 bytes, each equal to i: Zeta gets {0}, alpha {1, 1}, Mid {2, 2, 2},
        // so each data length identifies its value.
        ASSERT_EQ(SetBytes(k.handle, names[i], plat::kRegBinary, std::vector<uint8_t>(i + 1, i)),
                  plat::kSuccess);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        char16_t name[16];
        // nameLength goes in as the capacity in characters and comes back as the name's length
        // without the terminator, e.g. 4 for Zeta.
        uint32_t nameLength = 16, type = 0, dataLength = 0;
        ASSERT_EQ(plat::RegEnumValue(k.handle, i, name, &nameLength, nullptr, &type, nullptr,
                                     &dataLength),
                  plat::kSuccess);
        EXPECT_EQ(std::u16string(name), names[i]);
        EXPECT_EQ(nameLength, std::u16string(names[i]).size());
        EXPECT_EQ(dataLength, i + 1) << "a null data buffer is a size query";
        EXPECT_EQ(type, plat::kRegBinary);
    }
    char16_t name[16];
    uint32_t nameLength = 16;
    EXPECT_EQ(
        plat::RegEnumValue(k.handle, 3, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
        plat::kErrorNoMoreItems);
    // An index at the top of the range still reports no more items, not a parameter error.
    EXPECT_EQ(plat::RegEnumValue(k.handle, 0xFFFFFFFF, name, &nameLength, nullptr, nullptr, nullptr,
                                 nullptr),
              plat::kErrorNoMoreItems);
}

TEST_F(RegistryApiTest, EnumerationBufferLimits) {
    Key k;
    ASSERT_EQ(Create(u"Dev", &k), plat::kSuccess);
    ASSERT_EQ(SetBytes(k.handle, u"Name5", plat::kRegBinary, {1, 2, 3, 4}), plat::kSuccess);
    // Each case gives the name and data capacities and the expected result for the single value
    // Name5, whose name has 5 characters and whose data has 4 bytes.
    struct Case {
        const char* what;
        uint32_t nameCapacity;
        bool withData;
        uint32_t dataCapacity;
        uint32_t result;
    };
    const Case cases[] = {
        {"name and terminator fit exactly", 6, true, 4, plat::kSuccess},
        {"no room for the terminator", 5, true, 4, plat::kErrorMoreData},
        {"no name buffer at all", 0, true, 4, plat::kErrorMoreData},
        {"data one byte short", 6, true, 3, plat::kErrorMoreData},
        {"both short", 2, true, 0, plat::kErrorMoreData},
        {"size query", 6, false, 0, plat::kSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char16_t name[8];
        // Fills name with # and data with zeros so any write into a buffer that was too small
        // would show.
        std::fill(std::begin(name), std::end(name), u'#');
        uint8_t data[8] = {};
        // Both lengths are in-out: capacity in, actual size out, the name in characters without
        // the terminator and the data in bytes.
        uint32_t nameLength = c.nameCapacity, dataLength = c.dataCapacity;
        EXPECT_EQ(plat::RegEnumValue(k.handle, 0, name, &nameLength, nullptr, nullptr,
                                     c.withData ? data : nullptr, &dataLength),
                  c.result);
        // Sizes are reported whether or not the buffers were large enough.
        EXPECT_EQ(nameLength, 5u);
        EXPECT_EQ(dataLength, 4u);
        // Capacities below 6 cover the zero-capacity case, where the array is still passed, and
        // the both-short case of 2; the first character must still be #.
        if (c.nameCapacity < 6) {
            EXPECT_EQ(name[0], u'#') << "nothing written into a short name buffer";
        } else {
            EXPECT_EQ(std::u16string(name), u"Name5");
        }
        // Data is written only when the whole call succeeds: in the data-one-byte-short case the
        // name is written, as checked above, yet data stays zeroed.
        if (c.result == plat::kSuccess && c.withData) {
            EXPECT_THAT(std::vector<uint8_t>(data, data + 4), ElementsAre(1, 2, 3, 4));
        } else {
            EXPECT_EQ(data[0], 0) << "nothing written into a short data buffer";
        }
    }
    uint32_t nameLength = 8;
    // A null name buffer, unlike a zero capacity, is a parameter error.
    EXPECT_EQ(
        plat::RegEnumValue(k.handle, 0, nullptr, &nameLength, nullptr, nullptr, nullptr, nullptr),
        plat::kErrorInvalidParameter);
}

TEST_F(RegistryApiTest, OpenKeysAreLiveHandlesUntilClosed) {
    reg::CreateKey(u"Drivers\\ZELSer");
    KeyHandle h = 0;
    // A raw handle rather than Key, so the test can close it itself and use it again after the
    // close.
    ASSERT_EQ(plat::RegOpenKey(kLocalMachineRoot, u"drivers\\zelser", 0, 0, &h), plat::kSuccess);
    // The handle's description keeps the key's created spelling, not the lowercase path used to
    // open it.
    EXPECT_THAT(OpenKeyHandles(), ElementsAre("registry key HKLM\\Drivers\\ZELSer"));
    EXPECT_EQ(plat::RegCloseKey(h), plat::kSuccess);
    EXPECT_THAT(OpenKeyHandles(), IsEmpty());
    EXPECT_EQ(plat::RegCloseKey(h), plat::kErrorInvalidHandle) << "closed twice";
    uint32_t length;
    EXPECT_EQ(plat::RegQueryValue(h, u"x", nullptr, nullptr, nullptr, &length),
              plat::kErrorInvalidHandle);
}

TEST_F(RegistryApiTest, TheRootIsAlwaysValidAndNeverClosed) {
    // Closing the root succeeds every time and leaves it usable, as the set right after shows.
    EXPECT_EQ(plat::RegCloseKey(kLocalMachineRoot), plat::kSuccess);
    EXPECT_EQ(plat::RegCloseKey(kLocalMachineRoot), plat::kSuccess);
    EXPECT_EQ(SetBytes(kLocalMachineRoot, u"OnRoot", plat::kRegBinary, {1}), plat::kSuccess);
    // The root is not listed among live key handles, so the fixture's leak check never counts it.
    EXPECT_THAT(OpenKeyHandles(), IsEmpty());
    // An empty sub key opens a new, closable handle to the same key.
    Key same;
    ASSERT_EQ(Open(kLocalMachineRoot, u"", &same), plat::kSuccess);
    // The returned handle differs from the root, and Key's destructor must close it for the
    // fixture's leak check to pass.
    EXPECT_NE(same.handle, kLocalMachineRoot);
    EXPECT_EQ(reg::PathOfKey(same.handle), u"");
}

TEST_F(RegistryApiTest, HandlesToADeletedKeyFailButStillClose) {
    Key k;
    ASSERT_EQ(Create(u"Gone\\Child", &k), plat::kSuccess);
    // Deletes through a lowercase path while k still holds Gone\Child open.
    ASSERT_TRUE(reg::DeleteKeyTree(u"gone"));
    EXPECT_FALSE(reg::KeyExists(u"Gone"));
    // The stale handle reports reg::kErrorKeyDeleted rather than an invalid handle, and Key's
    // destructor still closes it successfully.
    EXPECT_EQ(SetBytes(k.handle, u"v", plat::kRegBinary, {1}), reg::kErrorKeyDeleted);
    Key sub;
    EXPECT_EQ(Create(u"x", &sub), plat::kSuccess);  // the root is unaffected
    KeyHandle grandChild = 0;
    // Creating a child through the stale handle is refused, so the deleted branch does not
    // reappear.
    EXPECT_EQ(plat::RegCreateKey(k.handle, u"x", 0, nullptr, 0, 0, nullptr, &grandChild, nullptr),
              reg::kErrorKeyDeleted);
    EXPECT_FALSE(reg::KeyExists(u"Gone")) << "nothing revived under a deleted key";
    // A handle whose key is gone has no path.
    EXPECT_EQ(reg::PathOfKey(k.handle), std::nullopt);
}

// Each registry call, made to fail once by failure injection, reports 8 and changes nothing.
TEST_F(RegistryApiTest, InjectedFailureOfEachCall) {
    // dev is the one key handle each case below expects to be live.
    reg::SetBinary(u"Dev", u"V", std::vector<uint8_t>{5});
    Key dev;
    ASSERT_EQ(Open(kLocalMachineRoot, u"Dev", &dev), plat::kSuccess);
    const KeyHandle h = dev.handle;
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
    };
    // The out parameter shared by the open and create cases, so the loop can check and close
    // whatever they return.
    KeyHandle opened = 0;
    const Case cases[] = {
        {"open", [&] { return plat::RegOpenKey(kLocalMachineRoot, u"Dev", 0, 0, &opened); }},
        {"create",
         [&] {
             return plat::RegCreateKey(kLocalMachineRoot, u"New", 0, nullptr, 0, 0, nullptr,
                                       &opened, nullptr);
         }},
        {"query",
         [&] {
             uint32_t length = 0;
             return plat::RegQueryValue(h, u"V", nullptr, nullptr, nullptr, &length);
         }},
        {"set", [&] { return SetBytes(h, u"V", plat::kRegBinary, {6}); }},
        {"enum",
         [&] {
             char16_t name[4];
             uint32_t nameLength = 4;
             return plat::RegEnumValue(h, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Snapshots the whole registry as text so the failed call can be shown to have changed
        // nothing.
        const std::string before = reg::ExportRegText().text;
        // Arms the first following registry call to fail, so c.call() fails once and the retry
        // after the checks succeeds.
        sim::FailNth(sim::FailKind::Registry, 1);
        // A sentinel: after the failure the out parameter must be either the sentinel or 0, never
        // a real handle.
        opened = 0xDEAD;
        EXPECT_EQ(c.call(), plat::kErrorNotEnoughMemory);
        EXPECT_TRUE(opened == 0 || opened == 0xDEAD);
        EXPECT_EQ(reg::ExportRegText().text, before);
        EXPECT_THAT(OpenKeyHandles(), ElementsAre("registry key HKLM\\Dev"));
        // Only that one call failed.
        EXPECT_EQ(c.call(), plat::kSuccess);
        // Only the open and create cases return a handle; it is closed here so the next case's
        // live-handle check still sees only Dev.
        if (opened != 0 && opened != 0xDEAD) {
            EXPECT_EQ(plat::RegCloseKey(opened), plat::kSuccess);
        }
        opened = 0;
    }
    // Closing is not a counted registry call.
    KeyHandle extra = 0;
    ASSERT_EQ(plat::RegOpenKey(kLocalMachineRoot, u"Dev", 0, 0, &extra), plat::kSuccess);
    // Read after the open, so any change across the close below could come only from RegCloseKey.
    const uint64_t calls = sim::CallCount(sim::FailKind::Registry);
    EXPECT_EQ(plat::RegCloseKey(extra), plat::kSuccess);
    EXPECT_EQ(sim::CallCount(sim::FailKind::Registry), calls);
}

TEST_F(RegistryApiTest, FailedHandleCreationLeavesNoHandle) {
    reg::CreateKey(u"Dev");
    // Arms handle creation to fail rather than the registry call; the open must report an error,
    // leave h at 0 and register no handle.
    sim::FailNth(sim::FailKind::Handle, 1);
    KeyHandle h = 0;
    EXPECT_NE(plat::RegOpenKey(kLocalMachineRoot, u"Dev", 0, 0, &h), plat::kSuccess);
    EXPECT_EQ(h, 0u);
    EXPECT_THAT(OpenKeyHandles(), IsEmpty());
}

TEST_F(RegistryApiTest, PathHelpersRoundTripTheirTypes) {
    ASSERT_TRUE(reg::SetString(u"A\\B", u"Text", u"h\u00e9llo"));
    ASSERT_TRUE(reg::SetDword(u"A\\B", u"Num", 0xA1B2C3D4));
    ASSERT_TRUE(reg::SetMultiString(u"A\\B", u"List", {u"one", u"two"}));
    EXPECT_EQ(reg::GetString(u"a\\b", u"text"), u"h\u00e9llo");
    EXPECT_EQ(reg::GetValue(u"A\\B", u"Text")->data.size(), 12u) << "terminator counted";
    EXPECT_EQ(reg::GetDword(u"A\\B", u"Num"), 0xA1B2C3D4u);
    // Stored little-endian, with the lowest byte D4 first.
    EXPECT_EQ(reg::GetValue(u"A\\B", u"Num")->data, (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(reg::GetMultiString(u"A\\B", u"List"), (std::vector<std::u16string>{u"one", u"two"}));
    // "one" and "two" each take 4 units with their terminators, plus one final terminator: 9
    // units, 18 bytes.
    EXPECT_EQ(reg::GetValue(u"A\\B", u"List")->data.size(), 18u);
    // Wrong type or shape reads as nothing.
    EXPECT_EQ(reg::GetDword(u"A\\B", u"Text"), std::nullopt);
    EXPECT_EQ(reg::GetString(u"A\\B", u"Num"), std::nullopt);
    EXPECT_EQ(reg::GetDword(u"A\\B", u"Missing"), std::nullopt);
    // Deletion ignores case; the second delete returns false because the value is already gone.
    EXPECT_TRUE(reg::DeleteValue(u"A\\B", u"NUM"));
    EXPECT_FALSE(reg::DeleteValue(u"A\\B", u"NUM"));
    EXPECT_FALSE(reg::DeleteKeyTree(u"")) << "the root is cleared, not deleted";
    // The fixture uses ClearAll between tests; afterwards the root has no sub keys.
    reg::ClearAll();
    EXPECT_THAT(reg::SubKeys(u""), IsEmpty());
}

TEST_F(RegistryApiTest, SubKeysAreSortedWithoutCase) {
    for (const char16_t* name : {u"b", u"C", u"a", u"D10", u"d2"}) {
        reg::CreateKey(std::u16string(u"K\\") + name);
    }
    // Sorting ignores case and compares character by character, so D10 comes before d2 because 1
    // precedes 2, and C falls between b and D10.
    EXPECT_THAT(reg::SubKeys(u"K"), ElementsAre(u"a", u"b", u"C", u"D10", u"d2"));
}

// Concurrent writers, readers and enumerators on shared keys: every write lands once and
// enumeration never sees a torn value.
TEST_F(RegistryApiTest, ConcurrentUseIsSafe) {
    constexpr int kThreads = 4;
    constexpr int kValues = 300;
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread creates or opens Shared itself, so all four race to create the same key.
        threads.emplace_back([t, &bad] {
            KeyHandle k = 0;
            if (plat::RegCreateKey(kLocalMachineRoot, u"Shared", 0, nullptr, 0, 0, nullptr, &k,
                                   nullptr) != 0) {
                bad = true;
                return;
            }
            for (int i = 0; i < kValues; ++i) {
                // The names never overlap across threads: thread t writes the numbers t * 300 to t
                // * 300 + 299.
                std::u16string name = u"v" + reg::FromUtf8(std::to_string(t * kValues + i));
                const uint32_t n = static_cast<uint32_t>(t * kValues + i);
                // Writes the four bytes of n in host order as a DWORD.
                if (plat::RegSetValue(k, name.c_str(), 0, plat::kRegDword,
                                      reinterpret_cast<const uint8_t*>(&n), 4) != 0) {
                    bad = true;
                }
                char16_t got[32];
                uint32_t gotLength = 32, data = 0, dataLength = 4;
                // Index i exists once this thread has written its i + 1 values; the call must
                // return a whole 4-byte value whichever thread set that entry.
                uint32_t r =
                    plat::RegEnumValue(k, static_cast<uint32_t>(i), got, &gotLength, nullptr,
                                       nullptr, reinterpret_cast<uint8_t*>(&data), &dataLength);
                if (r != 0 || dataLength != 4) bad = true;
            }
            plat::RegCloseKey(k);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(bad);
    // 4 threads times 300 distinct names give exactly 1200 values, so no write was lost or
    // doubled.
    EXPECT_EQ(reg::Values(u"Shared").size(), size_t{kThreads * kValues});
}

}  // namespace
}  // namespace zeltest
