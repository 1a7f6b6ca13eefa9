// "zelsim demo": data from COM1 to COM2 through the whole stack, checked on arrival.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/tools/zelsim/harness.h"

namespace zelsimtest {
namespace {

using ::testing::HasSubstr;

// The default machine at real character time, whose time may hold up to a second while the
// driver's threads are behind: a busy host (sanitizers, parallel tests) then stalls the demo
// without losing a byte (the demo checks every byte).
class PatientMachine {
  public:
    PatientMachine() {
        WriteFile(file_, ReadFile(MachinesDir() + "/default.reg") +
                             "\n[HKEY_LOCAL_MACHINE\\Machine]\n\"LagLimitMs\"=dword:000003e8\n");
    }
    const std::string& File() const { return file_; }

  private:
    TempDir tmp_;
    std::string file_ = tmp_ / "patient.reg";
};

int RunDemo(const std::vector<std::string>& args, Child* z) {
    static PatientMachine machine;
    std::vector<std::string> all{"demo", "--quiet", "--machine", machine.File()};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_TRUE(z->StartZelsim(all));
    return z->Wait(60s);
}

// Every hand-shake delivers the data intact; a file is sent as it is.
TEST(DemoTest, DataArrivesIntactWithEachHandShake) {
    TempDir tmp;
    WriteFile(tmp / "file", RandomBytes(1500, 3));
    struct Case {
        std::vector<std::string> args;
        const char* expect;
    };
    const Case cases[] = {
        {{"--baud", "38400", "--bytes", "2048"}, "2048 bytes arrived intact"},
        {{"--baud", "38400", "--flow", "rtscts", "--bytes", "2048"}, "2048 bytes arrived intact"},
        {{"--baud", "19200", "--flow", "xonxoff", "--frame", "7E1", "--bytes", "1024"},
         "1024 bytes arrived intact"},
        {{"--baud", "38400", "--file", tmp / "file"}, "1500 bytes arrived intact"},
        // COM3's loopback plug: one port sends to itself.
        {{"--from", "COM3", "--to", "COM3", "--baud", "38400", "--bytes", "2048"},
         "2048 bytes arrived intact"},
    };
    for (const Case& c : cases) {
        Child z;
        EXPECT_EQ(RunDemo(c.args, &z), 0) << z.Stdout() << z.Stderr();
        EXPECT_THAT(z.Stdout(), HasSubstr(c.expect));
        EXPECT_EQ(z.Stderr(), "");
    }
}

// A receiver at another speed gets garbage: the demo says where the data first differs and
// which line errors the receiver saw, and fails.
TEST(DemoTest, DifferencesFailTheDemo) {
    Child z;
    EXPECT_EQ(RunDemo({"--baud", "38400", "--rx-baud", "9600", "--bytes", "1024"}, &z), 1);
    EXPECT_THAT(z.Stdout(), HasSubstr("DIFFERENT: "));
    EXPECT_THAT(z.Stdout(), HasSubstr("the first difference is at byte 0"));
    EXPECT_THAT(z.Stdout(), HasSubstr("COM2: reported line errors: "));
    EXPECT_THAT(z.Stdout(), HasSubstr("framing"));
}

// What cannot be sent as asked is refused before anything starts.
TEST(DemoTest, RefusesWhatItCannotSend) {
    TempDir tmp;
    WriteFile(tmp / "flow",
              "a\x11"
              "b");
    struct Case {
        std::vector<std::string> args;
        const char* expect;
    };
    const Case cases[] = {
        {{"--flow", "xonxoff", "--file", tmp / "flow"}, "XON or XOFF"},
        {{"--baud", "1500000"}, "the ports refuse 1500000 baud 8N1: error 87 (invalid parameter)"},
        {{"--to", "COM9"}, "cannot open COM9: no such port (error 2)"},
        {{"--from", "COM9"}, "cannot open COM9: no such port (error 2)"},
        {{"--to", "COM3"},
         "COM1: and COM3: are not connected: COM1: is cabled to COM2:, COM3: has a loopback "
         "plug"},
        {{"--from", "COM2", "--to", "COM2"},
         "COM2: cannot send to itself: it is cabled to COM1:, not a loopback plug"},
        {{"--flow", "sometimes"}, "--flow takes none, rtscts or xonxoff"},
    };
    for (const Case& c : cases) {
        Child z;
        EXPECT_EQ(RunDemo(c.args, &z), 2) << c.expect;
        EXPECT_THAT(z.Stderr(), HasSubstr(c.expect));
    }
}

}  // namespace
}  // namespace zelsimtest
