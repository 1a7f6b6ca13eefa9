// A machine's .reg text read into its description: what a good file gives, and every fault
// reported with the file, the line of the value or key at fault, and the reason.
#include "sim/devmgr/machine_description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/devmgr/leftovers.h"

namespace {

namespace reg = sim::reg;

class MachineDescriptionTest : public ::testing::Test {
  protected:
    // The registry is cleared both before and after each test, so card keys from one test never
    // reach another.
    void SetUp() override { sim::StartClean(); }
    void TearDown() override { sim::StartClean(); }

    // Imports the text and describes the machine; the error (or "") comes back.
    static std::string Describe(const std::string& text, sim::MachineDescription* machine) {
        // The file name given here is the one each fault message starts with.
        reg::ParseResult parsed = reg::ParseRegText(text, "m.reg");
        // The parse itself must succeed, because the faults under test belong to the description,
        // not to the text.
        EXPECT_TRUE(parsed.ok) << parsed.error;
        // DescribeMachine reads the registry. So the operations are applied first, and only then
        // moved into SourceLines, which maps keys and values back to their lines.
        reg::ApplyOps(parsed.ops);
        std::string error;
        const sim::SourceLines lines("m.reg", std::move(parsed.ops));
        const bool described = sim::DescribeMachine(lines, machine, &error);
        // The result and the error always agree: true exactly when no error was written.
        EXPECT_EQ(described, error.empty());
        return error;
    }
};

TEST_F(MachineDescriptionTest, AGoodFileGivesCardsInSlotOrderWithEveryPort) {
    // B is written before A but has the lower slot, so it comes first. The key "port1" and the
    // peer "b\\Port2" check that card and port names match regardless of case.
    const std::string text =
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\B]\n"
        "\"Template\"=\"ZelKor\"\n"
        "\"Slot\"=dword:00000001\n"
        "\"SubSystemID\"=dword:00000a40\n"
        "\"SysIntr\"=dword:00000000\n"
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A]\n"
        "\"Template\"=\"ZelKap\"\n"
        "\"Slot\"=dword:00000002\n"
        "\"VendorID\"=dword:00007a11\n"
        "\"DeviceID\"=dword:00000153\n"
        "\"SubSystemID\"=dword:00000a41\n"
        "\"ClockRate\"=dword:001c2000\n"
        "\"Eeprom\"=hex:34,12,78,56\n"
        "\"Irq\"=dword:00000007\n"
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A\\port1]\n"
        "\"Wire\"=\"Null-Modem\"\n"
        "\"Peer\"=\"b\\\\Port2\"\n"
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A\\Port2]\n"
        "\"Wire\"=\"loopback\"\n"
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A\\Port3]\n"
        "\"Expose\"=dword:00000001\n"
        "\"Frame\"=\"7E1\"\n"
        "\"Serve\"=\"raw:7001\"\n"
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A\\Port4]\n"
        "\"Endpoint\"=\"tcp:0\"\n"
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\B\\Port1]\n"
        "\"Wire\"=\"external\"\n"
        "[HKEY_LOCAL_MACHINE\\Machine]\n"
        "\"LineTimePercent\"=dword:00000190\n"
        "\"LagLimitMs\"=dword:00000000\n";
    sim::MachineDescription m;
    ASSERT_EQ(Describe(text, &m), "");
    ASSERT_EQ(m.cards.size(), 2u);
    // dword 0x190 is 400.
    EXPECT_EQ(m.lineTimePercent, 400u);
    EXPECT_EQ(m.lagLimitMs, 0u);

    const sim::CardDescription& b = m.cards[0];
    EXPECT_EQ(b.name, "B");
    EXPECT_EQ(b.slot, 1u);
    EXPECT_EQ(b.templateName, u"ZelKor");
    EXPECT_EQ(b.sysIntr, 0u);
    EXPECT_EQ(b.config.irq, 0u);  // the builder assigns one
    // No ClockRate value means the default clock.
    EXPECT_EQ(b.config.clockRate, sim::kCardDefaultClock);
    EXPECT_FALSE(b.config.eeprom.has_value());
    ASSERT_EQ(b.ports.size(), 2u);
    EXPECT_EQ(b.ports[0].wire, sim::WireKind::External);
    // The cable declared on A's end only reaches B's as well.
    EXPECT_EQ(b.ports[1].wire, sim::WireKind::NullModem);
    EXPECT_EQ(b.ports[1].peerCard, "A");
    EXPECT_EQ(b.ports[1].peerPort, 1u);

    const sim::CardDescription& a = m.cards[1];
    EXPECT_EQ(a.name, "A");
    EXPECT_EQ(a.config.name, "A");
    EXPECT_EQ(a.config.vendorId, 0x7a11);
    EXPECT_EQ(a.config.deviceId, 0x153);
    EXPECT_EQ(a.config.subsystemId, 0xa41);
    // 0x1c2000 is 1843200 Hz.
    EXPECT_EQ(a.config.clockRate, 1843200u);
    ASSERT_TRUE(a.config.eeprom.has_value());
    // The hex bytes are paired low byte first, so 34,12 becomes 0x1234 and 78,56 becomes 0x5678.
    // All later words are 0.
    EXPECT_EQ((*a.config.eeprom)[0], 0x1234);
    EXPECT_EQ((*a.config.eeprom)[1], 0x5678);
    EXPECT_EQ((*a.config.eeprom)[2], 0);
    EXPECT_EQ(a.config.irq, 7u);
    // An absent SysIntr gives no value, while B's explicit 0 is kept as 0.
    EXPECT_FALSE(a.sysIntr.has_value());
    ASSERT_EQ(a.ports.size(), 4u);
    for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(a.ports[n - 1].number, n);
    EXPECT_EQ(a.ports[0].wire, sim::WireKind::NullModem);
    EXPECT_EQ(a.ports[0].peerCard, "b");  // as written; names match in any case
    EXPECT_EQ(a.ports[0].peerPort, 2u);
    EXPECT_EQ(a.ports[1].wire, sim::WireKind::Loopback);
    EXPECT_TRUE(a.ports[2].expose);
    EXPECT_EQ(a.ports[2].frame, "7E1");
    EXPECT_EQ(a.ports[2].serve, "raw:7001");
    EXPECT_FALSE(a.ports[2].endpoint.has_value());
    // A port with no Wire gets None. A port that sets an Endpoint has no serve value and is not
    // exposed.
    EXPECT_EQ(a.ports[3].wire, sim::WireKind::None);
    EXPECT_EQ(a.ports[3].endpoint, "tcp:0");
    EXPECT_FALSE(a.ports[3].expose);
}

TEST_F(MachineDescriptionTest, EachFaultNamesItsLine) {
    // Lines 1-3: card A, 4 ports.
    const std::string card =
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A]\n"  // 1
        "\"Template\"=\"T\"\n"                       // 2
        "\"SubSystemID\"=dword:00000a41\n";          // 3
    auto port = [](int n, const std::string& values) {
        return "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A\\Port" + std::to_string(n) + "]\n" + values;
    };
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {card + port(3, "\"Expose\"=dword:1\n\"Wire\"=\"bogus\"\n"),
         "m.reg:6: A: Port3 has an unknown \"Wire\""},
        {card + "\"Eeprom\"=hex:01\n",
         "m.reg:4: A: \"Eeprom\" must be binary, at most 64 whole words"},
        {card + port(5, ""), "m.reg:4: A: the card has no Port5"},
        {card + port(3, "\"Wire\"=\"null-modem\"\n"),
         "m.reg:4: A: Port3 needs a \"Peer\" like \"Card2\\\\Port1\""},
        {card + port(3, "\"Wire\"=\"null-modem\"\n\"Peer\"=\"A\\\\Port3\"\n"),
         "m.reg:6: A: Port3: its \"Peer\" is the port itself; a port that receives what it "
         "sends has \"Wire\"=\"loopback\""},
        {card + port(1, "\"Wire\"=\"null-modem\"\n\"Peer\"=\"B\\\\Port1\"\n"),
         "m.reg:4: A: Port1: no peer B\\Port1"},
        {card + port(1, "\"Wire\"=\"null-modem\"\n\"Peer\"=\"A\\\\Port2\"\n") +
             port(2, "\"Wire\"=\"loopback\"\n"),
         "m.reg:4: A: Port1: its peer is wired elsewhere"},
        {card + "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\B]\n\"SubSystemID\"=dword:00000a40\n",
         "m.reg:4: B: slot 0 is taken by A"},
        {card + "\"Slot\"=\"1\"\n", "m.reg:4: A: \"Slot\" must be a dword (dword:...)"},
        {card + "\"ClockRate\"=dword:00000064\n",
         "m.reg:4: A: \"ClockRate\" 100 Hz is no UART clock (153600 to 100000000 Hz)"},
        {card + port(2, "\"Wire\"=dword:1\n"),
         "m.reg:5: A: Port2: \"Wire\" must be a string (\"...\")"},
        {card + port(2, "\"Frame\"=dword:1\n"),
         "m.reg:5: A: Port2: \"Frame\" must be a string (\"...\")"},
        {card + port(2, "\"Expose\"=\"yes\"\n"),
         "m.reg:5: A\\Port2: \"Expose\" must be a dword: \"Expose\"=dword:00000001 bridges the "
         "port, dword:00000000 does not"},
        {card + "[HKEY_LOCAL_MACHINE\\Machine]\n\"LineTimePercent\"=dword:0\n",
         "m.reg:5: Machine: \"LineTimePercent\" must be 1 to 100000"},
        {card + "[HKEY_LOCAL_MACHINE\\Machine]\n\"LagLimitMs\"=dword:00002711\n",
         "m.reg:5: Machine: \"LagLimitMs\" must be at most 10000"},
        {card + "[HKEY_LOCAL_MACHINE\\Machine]\n\"LagLimitMs\"=\"20\"\n",
         "m.reg:5: Machine: \"LagLimitMs\" must be a dword (dword:...)"},
        // The value the text set last is the one at fault.
        {card + port(2, "\"Wire\"=\"bogus\"\n") + port(2, "\"Wire\"=\"worse\"\n"),
         "m.reg:7: A: Port2 has an unknown \"Wire\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case writes card A again, so the registry is cleared before each one.
        sim::StartClean();
        sim::MachineDescription m;
        EXPECT_EQ(Describe(c.text, &m), c.error);
    }
}

TEST_F(MachineDescriptionTest, PlacesComeFromTheTextThatWroteTheKeys) {
    const std::string text =
        "Windows Registry Editor Version 5.00\n"            // 1
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A]\n"         // 2
        "\"Template\"=\"T\"\n"                              // 3
        "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\A\\Port3]\n"  // 4
        "\"Wire\"=\"loopback\"\n";                          // 5
    auto parsed = reg::ParseRegText(text, "m.reg");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // The operations are copied, not moved, because they are applied to the registry further down.
    const sim::SourceLines lines("m.reg", parsed.ops);
    const std::u16string cardKey = sim::CardKeyPath("A");
    // Value names and card names match regardless of case.
    EXPECT_EQ(lines.At(sim::PortKeyPath("A", 3), u"wire", cardKey), "m.reg:5: ");
    EXPECT_EQ(lines.At(sim::PortKeyPath("a", 3), u"Peer", cardKey), "m.reg:4: ");  // its key
    // Port1 is not in the text, so the fallback card key's line is used.
    EXPECT_EQ(lines.At(sim::PortKeyPath("A", 1), u"Wire", cardKey), "m.reg:2: ");  // its card
    EXPECT_EQ(lines.At(cardKey, u"Template"), "m.reg:3: ");
    // A place the text never names gives the file name only.
    EXPECT_EQ(lines.At(sim::CardKeyPath("B")), "m.reg: ");       // a card the text does not name
    EXPECT_EQ(sim::SourceLines().At(cardKey, u"Template"), "");  // no text

    // Without a text, messages name the card and value only.
    reg::ApplyOps(parsed.ops);
    // The value is changed after the import, so the fault is not in the text at all.
    reg::SetString(sim::PortKeyPath("A", 3), u"Wire", u"bogus");
    sim::MachineDescription m;
    std::string error;
    EXPECT_FALSE(sim::DescribeMachine(sim::SourceLines(), &m, &error));
    // Without source lines, the message has no file or line prefix.
    EXPECT_EQ(error, "A: Port3 has an unknown \"Wire\"");
}

// A machine described in code is written as the keys a file would hold and reads back the same.
TEST_F(MachineDescriptionTest, ABuiltDescriptionReadsBackFromItsKeys) {
    sim::MachineBuilder built;
    // Two is declared first but has slot 2, so reading back by slot puts One first.
    built.Card("Two", u"ZelKor", 2, 0x0A40)
        .Card("One", u"ZelKap", 1, 0x0A41, 0x153)
        .NullModem("One", 1, "Two", 2)
        .Wire("One", 2, sim::WireKind::Loopback)
        .Wire("Two", 1, sim::WireKind::External)
        .LagLimitMs(1000)
        .LineTimePercent(250);
    // Port returns the builder's port description itself, so fields set on it end up in what is
    // written.
    built.Port("One", 4).expose = true;
    built.Port("One", 4).frame = "7E1";
    built.Port("One", 3).endpoint = "pty";
    built.Port("Two", 1).serve = "7001";
    sim::WriteMachineKeys(built.Description());
    EXPECT_EQ(reg::GetString(sim::PortKeyPath("One", 1), u"Peer"), u"Two\\Port2");
    // A VendorID is written even though it was not given for One.
    EXPECT_EQ(reg::GetDword(sim::CardKeyPath("One"), u"VendorID"), 0x7A11u);
    EXPECT_FALSE(reg::KeyExists(sim::PortKeyPath("Two", 2)));  // the cable is One's

    sim::MachineDescription read;
    std::string error;
    ASSERT_TRUE(sim::DescribeMachine(sim::SourceLines(), &read, &error)) << error;
    EXPECT_EQ(read.lagLimitMs, 1000u);
    EXPECT_EQ(read.lineTimePercent, 250u);
    ASSERT_EQ(read.cards.size(), 2u);
    EXPECT_EQ(read.cards[0].name, "One");  // slot order
    for (const sim::CardDescription& card : read.cards) {
        SCOPED_TRACE(card.name);
        // The built description keeps declaration order, with Two at 0. The read one is in slot
        // order.
        const sim::CardDescription& was = built.Description().cards[card.name == "One" ? 1 : 0];
        EXPECT_EQ(card.templateName, was.templateName);
        EXPECT_EQ(card.slot, was.slot);
        EXPECT_EQ(card.config.vendorId, was.config.vendorId);
        EXPECT_EQ(card.config.deviceId, was.config.deviceId);
        EXPECT_EQ(card.config.subsystemId, was.config.subsystemId);
        ASSERT_EQ(card.ports.size(), was.ports.size());
        for (size_t i = 0; i < card.ports.size(); ++i) {
            const sim::PortDescription &p = card.ports[i], &q = was.ports[i];
            // The cable written on one end is read on both.
            if (card.name == "Two" && p.number == 2) {
                EXPECT_EQ(p.wire, sim::WireKind::NullModem);
                EXPECT_EQ(p.peerCard, "One");
                EXPECT_EQ(p.peerPort, 1u);
                continue;
            }
            EXPECT_EQ(p.number, q.number);
            EXPECT_EQ(p.wire, q.wire) << p.number;
            EXPECT_EQ(p.peerCard, q.peerCard);
            EXPECT_EQ(p.peerPort, q.peerPort);
            EXPECT_EQ(p.expose, q.expose);
            EXPECT_EQ(p.frame, q.frame);
            EXPECT_EQ(p.endpoint, q.endpoint);
            EXPECT_EQ(p.serve, q.serve);
        }
    }
}

TEST_F(MachineDescriptionTest, PortKeyNamesInAnyCase) {
    // Any letter case is accepted, and numbers can have more than one digit.
    EXPECT_EQ(sim::PortNumberOf(u"Port1"), 1u);
    EXPECT_EQ(sim::PortNumberOf(u"pORT12"), 12u);
    // 0 means the name is not a port key: a missing or zero number, a non-digit, a longer prefix,
    // a shorter prefix, or trailing text.
    for (const char16_t* name : {u"Port", u"Port0", u"Portx", u"PortProp2", u"Por1", u"Port1a"})
        EXPECT_EQ(sim::PortNumberOf(name), 0u) << reg::ToUtf8(name);
    EXPECT_EQ(sim::CardKeyPath("C1"), u"Machine\\Cards\\C1");
    EXPECT_EQ(sim::PortKeyPath("C1", 2), u"Machine\\Cards\\C1\\Port2");
}

}  // namespace
