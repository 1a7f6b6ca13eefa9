// The driver's register names (src/hw/uart16550.h) and the UART model's (sim/hw/uart_regs.h)
// are two copies on the two sides of the bus. Every name they share must mean the same value,
// or the driver and the model would disagree about the hardware while both pass their tests.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "hw/uart16550.h"
#include "sim/hw/uart_regs.h"

namespace {

struct SharedName {
    const char* name;
    uint32_t driver;
    uint32_t model;
};

// One macro argument for both sides: a name missing from either header does not compile.
#define ZEL_SHARED(name)                  \
    SharedName {                          \
#name, zel::name, sim::uart::name \
    }

constexpr SharedName kShared[] = {
    ZEL_SHARED(kRegData),
    ZEL_SHARED(kRegIer),
    ZEL_SHARED(kRegIir),
    ZEL_SHARED(kRegFcr),
    ZEL_SHARED(kRegLcr),
    ZEL_SHARED(kRegMcr),
    ZEL_SHARED(kRegLsr),
    ZEL_SHARED(kRegMsr),
    ZEL_SHARED(kRegScr),
    ZEL_SHARED(kRegisterCount),
    ZEL_SHARED(kTxLevelOffset),
    ZEL_SHARED(kRxLevelOffset),
    ZEL_SHARED(kFifoWindowOffset),
    ZEL_SHARED(kFifoWindowLength),
    ZEL_SHARED(kFifoDepth),
    ZEL_SHARED(kIerReceivedData),
    ZEL_SHARED(kIerTransmitEmpty),
    ZEL_SHARED(kIerLineStatus),
    ZEL_SHARED(kIerModemStatus),
    ZEL_SHARED(kIirNonePending),
    ZEL_SHARED(kIirIdMask),
    ZEL_SHARED(kIirModemStatus),
    ZEL_SHARED(kIirTransmitEmpty),
    ZEL_SHARED(kIirReceivedData),
    ZEL_SHARED(kIirLineStatus),
    ZEL_SHARED(kIirCharTimeout),
    ZEL_SHARED(kIirFifosOn),
    ZEL_SHARED(kFcrEnable),
    ZEL_SHARED(kFcrRxReset),
    ZEL_SHARED(kFcrTxReset),
    ZEL_SHARED(kFcrDmaMode),
    ZEL_SHARED(kFcrTriggerMask),
    ZEL_SHARED(kFcrTrigger1),
    ZEL_SHARED(kFcrTrigger4),
    ZEL_SHARED(kFcrTrigger8),
    ZEL_SHARED(kFcrTrigger14),
    ZEL_SHARED(kLcrWordLengthMask),
    ZEL_SHARED(kLcrStopBits),
    ZEL_SHARED(kLcrParityEnable),
    ZEL_SHARED(kLcrEvenParity),
    ZEL_SHARED(kLcrStickParity),
    ZEL_SHARED(kLcrParityMask),
    ZEL_SHARED(kLcrParityOdd),
    ZEL_SHARED(kLcrParityEven),
    ZEL_SHARED(kLcrParityMark),
    ZEL_SHARED(kLcrParitySpace),
    ZEL_SHARED(kLcrBreak),
    ZEL_SHARED(kLcrDlab),
    ZEL_SHARED(kMcrDtr),
    ZEL_SHARED(kMcrRts),
    ZEL_SHARED(kMcrOut1),
    ZEL_SHARED(kMcrOut2),
    ZEL_SHARED(kMcrLoop),
    ZEL_SHARED(kLsrDataReady),
    ZEL_SHARED(kLsrOverrun),
    ZEL_SHARED(kLsrParityError),
    ZEL_SHARED(kLsrFramingError),
    ZEL_SHARED(kLsrBreak),
    ZEL_SHARED(kLsrThrEmpty),
    ZEL_SHARED(kLsrTxEmpty),
    ZEL_SHARED(kLsrFifoError),
    ZEL_SHARED(kLsrCharErrors),
    ZEL_SHARED(kLsrLineErrors),
    ZEL_SHARED(kMsrDeltaCts),
    ZEL_SHARED(kMsrDeltaDsr),
    ZEL_SHARED(kMsrTrailingRi),
    ZEL_SHARED(kMsrDeltaDcd),
    ZEL_SHARED(kMsrDeltaMask),
    ZEL_SHARED(kMsrCts),
    ZEL_SHARED(kMsrDsr),
    ZEL_SHARED(kMsrRi),
    ZEL_SHARED(kMsrDcd),
};

#undef ZEL_SHARED

// The constant names a header defines ("constexpr <type> kName =").
std::set<std::string> DefinedNames(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    static const std::regex kDefinition(R"(constexpr\s+\w+\s+(k\w+)\s*=)");
    std::set<std::string> names;
    for (std::sregex_iterator it(s.begin(), s.end(), kDefinition), end; it != end; ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

TEST(RegisterNamesTest, EveryNameBothSidesShareHasOneValue) {
    for (const SharedName& n : kShared) EXPECT_EQ(n.driver, n.model) << n.name;
}

// A name that both headers define but the table leaves out would escape the comparison.
TEST(RegisterNamesTest, TheTableListsEveryNameBothHeadersDefine) {
    const std::set<std::string> driver = DefinedNames(ZEL_SOURCE_DIR "/src/hw/uart16550.h");
    const std::set<std::string> model = DefinedNames(ZEL_SOURCE_DIR "/sim/hw/uart_regs.h");
    ASSERT_GT(driver.size(), 60u) << "the driver's header was not read";
    ASSERT_GT(model.size(), 60u) << "the model's header was not read";
    std::set<std::string> listed;
    for (const SharedName& n : kShared) listed.insert(n.name);
    for (const std::string& name : driver) {
        if (model.count(name) != 0) {
            EXPECT_EQ(listed.count(name), 1u) << name << " is not compared";
        }
    }
}

}  // namespace
