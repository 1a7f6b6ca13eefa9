// Registry text files: parsing, importing, exporting, and refusing malformed files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "registry_fixture.h"
#include "sim/registry/registry.h"

namespace zeltest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace reg = sim::reg;

// The whole tree as the path helpers see it, independent of export.
using Tree = std::map<std::u16string, std::vector<reg::Value>>;
// The walk uses an explicit stack that starts at the root path "" and joins subkey names with a
// backslash. Because the map is keyed by full path, walk order does not matter when two snapshots
// are compared.
Tree Snapshot() {
    Tree tree;
    std::vector<std::u16string> pending{u""};
    while (!pending.empty()) {
        std::u16string path = pending.back();
        pending.pop_back();
        tree[path] = reg::Values(path);
        for (const std::u16string& sub : reg::SubKeys(path)) {
            pending.push_back(path.empty() ? sub : path + u"\\" + sub);
        }
    }
    return tree;
}

// Each int keeps only its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Each UTF-16 unit becomes two bytes, low byte first, with no terminating NUL: "abc" gives 61 00
// 62 00 63 00, the bytes the export shows for Unterminated.
std::vector<uint8_t> Utf16Raw(std::u16string_view s) {
    std::vector<uint8_t> v;
    for (char16_t c : s) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(static_cast<uint8_t>(c >> 8));
    }
    return v;
}

using RegFileTest = RegistryTest;

TEST_F(RegFileTest, ExportThenImportRebuildsTheSameTree) {
    std::vector<uint8_t> longBinary(200);
    for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char16_t* name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    // Types 1, 3, 4 and 7 are the string, binary, dword and multi-string types the imports below
    // produce. The cases add string data that is not a clean terminated string, short dwords,
    // empty data, unusual types and awkward names, including "@" as an ordinary name beside the
    // unnamed default "".
    const Case cases[] = {
        {u"Plain", 1, reg::StringBytes(u"COM")},
        {u"Escapes", 1, reg::StringBytes(u"a\"b\\c\\\\\"")},
        {u"Empty", 1, reg::StringBytes(u"")},
        {u"Unicode", 1, reg::StringBytes(u"\u00e9\u4e2d\U0001F600")},
        {u"Spaces", 1, reg::StringBytes(u"  padded \t ")},
        {u"Unterminated", 1, Utf16Raw(u"abc")},
        {u"EmbeddedNul", 1, Utf16Raw(std::u16string(u"a\0b\0", 4))},
        {u"LineBreak", 1, reg::StringBytes(u"one\r\ntwo")},
        {u"LoneSurrogate", 1, reg::StringBytes(u"\xD800x")},
        {u"OddLength", 1, Bytes({0x41, 0x00, 0x42})},
        {u"NoData", 1, {}},
        {u"Dword", 4, Bytes({0x0a, 0, 0, 0})},
        {u"DwordHigh", 4, Bytes({0xff, 0xee, 0xdd, 0xcc})},
        {u"ShortDword", 4, Bytes({1, 2, 3})},
        {u"Binary", 3, Bytes({0, 1, 0xfe, 0xff})},
        {u"LongBinary", 3, longBinary},
        {u"EmptyBinary", 3, {}},
        {u"Multi", 7, reg::MultiStringBytes({u"one", u"two", u"three"})},
        {u"Expand", 2, reg::StringBytes(u"%PATH%")},
        {u"TypeZero", 0, Bytes({9})},
        {u"BigType", 0xffff0010u, Bytes({1, 2})},
        {u"Quote\"And\\Slash", 3, Bytes({1})},
        {u"", 1, reg::StringBytes(u"default")},
        {u"@", 1, reg::StringBytes(u"not the default")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(reg::SetValue(u"Machine\\Values", c.name, c.type, c.data));
    }
    reg::SetDword(u"Machine\\Sub\\Deep\\Deeper", u"X", 1);
    reg::CreateKey(u"Machine\\EmptyKey");
    // A ']' inside a key name, and spaces in key and value names, must survive the bracketed
    // section form.
    reg::CreateKey(u"Machine\\bracket]name");
    reg::SetString(u"Machine\\Mixed Case Key", u"Name With Spaces", u"v");
    // A value directly on the root key "" is exported too.
    reg::SetBinary(u"", u"RootValue", Bytes({4, 2}));

    const Tree before = Snapshot();
    reg::ExportResult first = reg::ExportRegText();
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_THAT(first.text, StartsWith("Windows Registry Editor Version 5.00\n"));
    // In the file text, each backslash and each quote inside the string is preceded by a
    // backslash.
    EXPECT_THAT(first.text, HasSubstr("\"Escapes\"=\"a\\\"b\\\\c\\\\\\\\\\\"\"\n"));
    EXPECT_THAT(first.text, HasSubstr("\"Dword\"=dword:0000000a\n"));
    // String data without a terminator is written as hex(1) bytes instead of quoted text.
    EXPECT_THAT(first.text, HasSubstr("\"Unterminated\"=hex(1):61,00,62,00,63,00\n"));
    EXPECT_THAT(first.text, HasSubstr("@=\"default\"\n"));
    EXPECT_THAT(first.text, HasSubstr("\"BigType\"=hex(ffff0010):01,02\n"));
    EXPECT_THAT(first.text, HasSubstr(",\\\n  ")) << "long data continues on later lines";
    // end - start is each line's length without its newline; no line may pass 80 characters.
    for (size_t start = 0, end; (end = first.text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        EXPECT_LE(end - start, 80u) << first.text.substr(start, end - start);
    }

    // The tree is emptied and rebuilt from the text alone. Equal snapshots and a byte-identical
    // second export show that nothing was lost or reordered.
    reg::ClearAll();
    reg::Status imported = reg::ImportRegText(first.text, "export.reg");
    ASSERT_TRUE(imported.ok) << imported.error;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(reg::ExportRegText().text, first.text);
}

TEST_F(RegFileTest, ExportOfASubTreeNamesFullPathsAndLeavesTheRestOut) {
    reg::SetDword(u"Drivers\\ZELSer\\Port1", u"Index", 1);
    reg::SetDword(u"Other", u"X", 1);
    // The path is given in lower case, yet the export uses the stored spelling ZELSer. The parent
    // key gets its own empty section before its child, and Other is left out.
    reg::ExportResult out = reg::ExportRegText(u"drivers\\zelser");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.text,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\ZELSer]\n\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\ZELSer\\Port1]\n"
              "\"Index\"=dword:00000001\n\n");
    // A sub-tree that does not exist is refused.
    EXPECT_FALSE(reg::ExportRegText(u"Missing").ok);
}

TEST_F(RegFileTest, ExportRefusesNamesATextFileCannotHold) {
    // A value name containing a newline has no text form, so the export fails and the error names
    // key K.
    reg::SetDword(u"K", u"line\nbreak", 1);
    reg::ExportResult out = reg::ExportRegText();
    EXPECT_FALSE(out.ok);
    EXPECT_THAT(out.error, HasSubstr("K"));
}

// The text covers CRLF line ends, ';' comments, '@' for the default value, and spaces around '='.
// It also has dwords shorter than eight digits, escaped quotes and backslashes, and hex lines
// continued with a trailing backslash. Typed and upper-case hex, '=-' removing a value, and
// '[-...]' removing a key with its subkeys complete it.
TEST_F(RegFileTest, ImportsTheUsualFormat) {
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; the card's template\r\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\ZELSer]\r\n"
        "@=\"default\"\r\n"
        "\"Dll\"=\"zelser.dll\"\r\n"
        "  \"Priority256\" = dword:9f\r\n"
        "\"Path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\r\n"
        "\"Bytes\"=hex:01,02,\\\r\n"
        "  03,04,\\\r\n"
        "  05\r\n"
        "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"Empty\"=hex:\r\n"
        "\"Upper\"=HEX(B):01,02,03,04,05,06,07,08\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\Old]\r\n"
        "\"Keep\"=dword:00000001\r\n"
        "\"Drop\"=dword:00000002\r\n"
        "\"Drop\"=-\r\n"
        "[HKEY_LOCAL_MACHINE\\Doomed\\Child]\r\n"
        "[-HKEY_LOCAL_MACHINE\\Doomed]\r\n";
    reg::Status status = reg::ImportRegText(text, "machines/card.reg");
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(reg::GetString(u"Drivers\\ZELSer", u""), u"default");
    EXPECT_EQ(reg::GetString(u"Drivers\\ZELSer", u"Dll"), u"zelser.dll");
    // dword:9f gives 0x9f, which is 159.
    EXPECT_EQ(reg::GetDword(u"Drivers\\ZELSer", u"Priority256"), 159u);
    // The file holds C:\\dir\\\"q\", and each backslash pair or backslash-quote unescapes to one
    // character, giving C:\dir\"q".
    EXPECT_EQ(reg::GetString(u"Drivers\\ZELSer", u"Path"), u"C:\\dir\\\"q\"");
    EXPECT_EQ(reg::GetValue(u"Drivers\\ZELSer", u"Bytes"),
              (reg::Value{u"Bytes", 3, Bytes({1, 2, 3, 4, 5})}));
    EXPECT_EQ(reg::GetMultiString(u"Drivers\\ZELSer", u"List"),
              (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(reg::GetValue(u"Drivers\\ZELSer", u"Empty"), (reg::Value{u"Empty", 3, {}}));
    EXPECT_EQ(reg::GetValue(u"Drivers\\ZELSer", u"Upper")->type, 0xbu);
    // Drop was set and then removed by "=-", so only Keep remains.
    EXPECT_THAT(reg::Values(u"Drivers\\Old"),
                ElementsAre(reg::Value{u"Keep", 4, Bytes({1, 0, 0, 0})}));
    // Doomed\Child was created before [-...Doomed] deleted Doomed along with everything under it.
    EXPECT_FALSE(reg::KeyExists(u"Doomed"));
    // Old is listed before ZELSer, although ZELSer was created first.
    EXPECT_THAT(reg::SubKeys(u"Drivers"), ElementsAre(u"Old", u"ZELSer"));
}

TEST_F(RegFileTest, AcceptsTheOlderHeaderAndByteOrderMarks) {
    const std::string body = "[HKEY_LOCAL_MACHINE\\K]\n\"S\"=\"\xc3\xa9\"\n";
    // The older REGEDIT4 header and a UTF-8 byte-order mark with no header are both accepted;
    // \xc3\xa9 is é in UTF-8.
    for (const std::string& header : {std::string("REGEDIT4\n"), std::string("\xEF\xBB\xBF")}) {
        reg::ClearAll();
        ASSERT_TRUE(reg::ImportRegText(header + body, "x.reg").ok);
        EXPECT_EQ(reg::GetString(u"K", u"S"), u"\u00e9");
    }
    // UTF-16LE with its byte-order mark, as some editors save it.
    reg::ClearAll();
    std::u16string wide = u"\uFEFFWindows Registry Editor Version 5.00\r\n" + reg::FromUtf8(body);
    std::vector<uint8_t> bytes = Utf16Raw(wide);
    // ParseRegText takes the raw bytes and returns operations; ApplyOps is what changes the
    // registry.
    reg::ParseResult parsed = reg::ParseRegText(bytes, "wide.reg");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    reg::ApplyOps(parsed.ops);
    EXPECT_EQ(reg::GetString(u"K", u"S"), u"\u00e9");
}

TEST_F(RegFileTest, ParsingAloneTouchesNothing) {
    reg::ParseResult parsed = reg::ParseRegText(
        "[HKEY_LOCAL_MACHINE\\A]\n\"V\"=dword:1\n\"W\"=-\n[-HKEY_LOCAL_MACHINE\\B]\n", "ops.reg");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_THAT(reg::SubKeys(u""), IsEmpty());
    using K = reg::OpKind;
    ASSERT_EQ(parsed.ops.size(), 4u);
    // Each op holds kind, key path, value name, type, data and the line it came from. dword:1
    // becomes four little-endian bytes with type 4.
    EXPECT_EQ(parsed.ops[0], (reg::Op{K::CreateKey, u"A", u"", 0, {}, 1}));
    EXPECT_EQ(parsed.ops[1], (reg::Op{K::SetValue, u"A", u"V", 4, Bytes({1, 0, 0, 0}), 2}));
    EXPECT_EQ(parsed.ops[2], (reg::Op{K::DeleteValue, u"A", u"W", 0, {}, 3}));
    EXPECT_EQ(parsed.ops[3], (reg::Op{K::DeleteKey, u"B", u"", 0, {}, 4}));
}

// One refused input: its label, its full text, the line the error must name, and a piece of the
// expected message.
struct Broken {
    const char* what;
    std::string text;
    int line;
    const char* message;
};

// Printing only the label keeps the long inputs out of the test output.
void PrintTo(const Broken& b, std::ostream* os) {
    *os << b.what;
}

class MalformedFileTest : public RegistryTest, public ::testing::WithParamInterface<Broken> {};

// A good prefix before the fault shows that nothing of a refused file is applied.
const std::string kGood = "[HKEY_LOCAL_MACHINE\\New]\n\"Applied\"=dword:1\n";

const Broken kBroken[] = {
    {"no equals", kGood + "\"Name\" \"x\"\n", 3, "expected '=' after value name"},
    {"unterminated name", kGood + "\"Name=x\n", 3, "unterminated value name"},
    {"unterminated string", kGood + "\"Name\"=\"x\n", 3, "unterminated string"},
    {"unknown escape", kGood + "\"Name\"=\"a\\nb\"\n", 3, "unknown escape '\\n'"},
    {"text after string", kGood + "\"Name\"=\"a\" b\n", 3, "unexpected text"},
    {"value before section", "\"Name\"=dword:1\n", 1, "before any '[key]'"},
    {"value after key deletion", "[-HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:1\n", 2, "deleted key"},
    {"unknown root", kGood + "[HKEY_CURRENT_USER\\X]\n", 3, "unknown root key"},
    {"missing bracket", kGood + "[HKEY_LOCAL_MACHINE\\X\n", 3, "expected ']'"},
    {"empty key name", kGood + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 3, "empty key name"},
    {"delete the root", kGood + "[-HKEY_LOCAL_MACHINE]\n", 3, "root key"},
    {"long key name", kGood + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 3,
     "longer than 255"},
    {"dword too long", kGood + "\"N\"=dword:123456789\n", 3, "1 to 8 hex digits"},
    {"dword not hex", kGood + "\"N\"=dword:12g4\n", 3, "1 to 8 hex digits"},
    {"dword empty", kGood + "\"N\"=dword:\n", 3, "1 to 8 hex digits"},
    {"bad byte", kGood + "\"N\"=hex:01,zz\n", 3, "expected a hex byte, found 'zz'"},
    {"three digit byte", kGood + "\"N\"=hex:100\n", 3, "expected a hex byte"},
    {"double comma", kGood + "\"N\"=hex:01,,02\n", 3, "expected a hex byte"},
    {"trailing comma", kGood + "\"N\"=hex:01,02,\n", 3, "expected a hex byte"},
    {"bad continuation", kGood + "\"N\"=hex:01,\\\n  02,\\\n  0x\n", 5, "found '0x'"},
    {"continuation at end", kGood + "\"N\"=hex:01,\\", 3, "end of file"},
    {"bad hex type", kGood + "\"N\"=hex(q):01\n", 3, "hex(type)"},
    {"unclosed hex type", kGood + "\"N\"=hex(7:01\n", 3, "hex(type)"},
    {"hex without colon", kGood + "\"N\"=hex 01\n", 3, "expected ':'"},
    {"unknown data", kGood + "\"N\"=word:1\n", 3, "expected a string"},
    {"stray text", kGood + "\n\nHello\n", 5, "expected a '[key]' line"},
    {"header not first", kGood + "REGEDIT4\n", 3, "expected a '[key]' line"},
    {"invalid UTF-8", kGood + "\"N\"=\"\xC3\x28\"\n", 3, "not valid UTF-8"},
    {"overlong UTF-8", kGood + "\"N\"=\"\xC0\xAF\"\n", 3, "not valid UTF-8"},
    {"long value name",
     kGood + "\"" + std::string(reg::kMaxValueNameLength + 1, 'n') + "\"=dword:1\n", 3,
     "value name longer"},
};

TEST_P(MalformedFileTest, IsRefusedWithItsLineAndChangesNothing) {
    const Broken& b = GetParam();
    // A value exists before the import, and the export text taken here is the reference.
    reg::SetDword(u"Existing", u"Kept", 7);
    const std::string before = reg::ExportRegText().text;
    reg::Status status = reg::ImportRegText(b.text, "machines/x.reg");
    EXPECT_FALSE(status.ok);
    // Errors take the form "file:line: message".
    EXPECT_THAT(status.error, StartsWith("machines/x.reg:" + std::to_string(b.line) + ": "));
    EXPECT_THAT(status.error, HasSubstr(b.message));
    // An unchanged export and no New key show that the two good lines before the fault were not
    // applied.
    EXPECT_EQ(reg::ExportRegText().text, before);
    EXPECT_FALSE(reg::KeyExists(u"New"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, MalformedFileTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) {
                             std::string name;
                             for (char c : std::string(info.param.what)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST_F(RegFileTest, FilesOnDisk) {
    const std::string file = ::testing::TempDir() + "registry_file_test.reg";
    reg::SetString(u"Drivers\\ZELSer", u"Dll", u"zelser.dll");
    reg::Status written = reg::ExportRegFile(u"Drivers", file);
    ASSERT_TRUE(written.ok) << written.error;
    reg::ClearAll();
    reg::Status read = reg::ImportRegFile(file);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(reg::GetString(u"Drivers\\ZELSer", u"Dll"), u"zelser.dll");
    std::remove(file.c_str());

    reg::Status missing = reg::ImportRegFile(file);
    EXPECT_FALSE(missing.ok);
    // A file that cannot be opened is reported with its name but no line number.
    EXPECT_THAT(missing.error, StartsWith(file + ": "));

    std::ofstream(file) << "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:zz\n";
    reg::Status bad = reg::ImportRegFile(file);
    // The bad dword is on the file's second line.
    EXPECT_THAT(bad.error, StartsWith(file + ":2: "));
    std::remove(file.c_str());
}

// Random damage to a valid file: the parser either accepts it or names a line within the
// file; it never crashes or reads out of bounds (run under the address sanitizer in CI).
TEST_F(RegFileTest, DamagedInputIsHandled) {
    reg::SetString(u"A\\B", u"S", u"text \"quoted\" \\");
    reg::SetBinary(u"A\\B", u"Bin", std::vector<uint8_t>(90, 0x5a));
    reg::SetMultiString(u"A\\C", u"M", {u"x", u"y"});
    reg::SetDword(u"A", u"D", 3);
    const std::string good = reg::ExportRegText().text;
    // This is the line count of the undamaged text. Each edit inserts at most one character, so
    // lines + 8 bounds any line the parser can name.
    const size_t lines = static_cast<size_t>(std::count(good.begin(), good.end(), '\n')) + 1;
    // A fixed seed makes every run apply the same damage.
    std::mt19937 rng(1234);
    const char alphabet[] =
        "[]\\\"@=,:-;()\n\r hexdword0123456789abcdefgHKEY_LOCAL_MACHINE\xC3\x80";
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t pos = rng() % (text.size() + 1);
            switch (rng() % 3) {
                case 0:
                    // sizeof alphabet - 1 leaves out the string's terminating NUL.
                    text.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                    break;
                case 1:
                    // Up to eight characters are removed, and erase stops at the end of the text.
                    if (pos < text.size()) text.erase(pos, 1 + rng() % 8);
                    break;
                default:
                    if (pos < text.size()) text[pos] = alphabet[rng() % (sizeof alphabet - 1)];
                    break;
            }
        }
        reg::ParseResult parsed = reg::ParseRegText(text, "f.reg");
        if (parsed.ok) {
            ++accepted;
            continue;
        }
        ASSERT_THAT(parsed.error, StartsWith("f.reg:"));
        // "f.reg:" is six characters, so the number starts at index 6, and stoul stops at the
        // colon after it.
        size_t line = std::stoul(parsed.error.substr(6));
        ASSERT_GE(line, 1u);
        ASSERT_LE(line, lines + 8) << parsed.error;
    }
    // Only the tree built above exists, because ParseRegText applied none of the 3000 inputs.
    EXPECT_THAT(reg::SubKeys(u""), ElementsAre(u"A")) << "parsing applied nothing";
    // Some damaged inputs must parse and some must fail, so both paths ran.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 3000);
}

// A key with many values is filled in linear time: 200 000 values under one key took over a
// minute while every value was looked up among all before it. The bound is generous (a
// sanitizer build on a loaded machine); the figure is in the benchmarks' reach, not here.
TEST_F(RegFileTest, ManyValuesUnderOneKeyImportInLinearTime) {
    constexpr int kValues = 200'000;
    std::string text = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Many]\n";
    char line[64];
    for (int i = 0; i < kValues; ++i) {
        std::snprintf(line, sizeof line, "\"V%d\"=dword:%08x\n", i, i);
        text += line;
    }
    // "v17" updates V17 because value names compare without case, and V5 is deleted, leaving
    // kValues - 1 values.
    text += "\"v17\"=dword:00000011\n\"V5\"=-\n";  // an update (names fold) and a deletion
    const auto start = std::chrono::steady_clock::now();
    reg::Status imported = reg::ImportRegText(text, "many.reg");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(imported.ok) << imported.error;
    EXPECT_LT(took, std::chrono::seconds(10));
    std::vector<reg::Value> values = reg::Values(u"Many");
    // 200 000 values were created and one deleted, so 199 999 remain.
    ASSERT_EQ(values.size(), static_cast<size_t>(kValues - 1));
    EXPECT_EQ(values[4].name, u"V4");
    // V5 is gone, so index 5 now holds V6 rather than a gap.
    EXPECT_EQ(values[5].name, u"V6");  // creation order kept past the deletion
    EXPECT_EQ(reg::GetDword(u"Many", u"V17"), 0x11u);
    EXPECT_EQ(reg::GetDword(u"Many", u"V199999"), 199999u);
    EXPECT_FALSE(reg::GetValue(u"Many", u"V5"));
    // After a deletion every later value is still found where it is.
    EXPECT_TRUE(reg::SetValue(u"Many", u"v6", plat::kRegDword, std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(reg::Values(u"Many")[5].data, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(reg::Values(u"Many").size(), static_cast<size_t>(kValues - 1));
}

}  // namespace
}  // namespace zeltest
