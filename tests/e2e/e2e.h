// What the end-to-end tests share: machines described in code (TestMachine) or as .reg text,
// booted through the machine builder with the real driver libraries, and a fixture that checks
// that nothing is left behind (devices, handles, mappings, interrupt handlers, libraries,
// memory blocks) once the machine is shut down.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel.h"
#include "platform/serial.h"
#include "sim/api/api.h"
#include "sim/bus/sim_bus.h"
#include "sim/devmgr/devmgr.h"
#include "sim/devmgr/leftovers.h"
#include "sim/devmgr/machine.h"
#include "sim/irq/sim_irq.h"
#include "sim/kernel/sim_kernel.h"
#include "sim/registry/registry.h"
#include "tests/common/wait_for.h"

namespace e2etest {

// Templates for the three families served by zelser (ZelKap, ZelKor, ZelKum), and the same
// families named to zelkor, which serves KOR only (KorOnlyKap, KorOnlyKor, KorOnlyKum).
inline std::string Templates() {
    std::string text;
    for (const char* family : {"Kap", "Kor", "Kum"}) {
        std::string prefix = family;
        for (char& c : prefix) c = static_cast<char>(std::toupper(c));
        for (auto [name, dll] : {std::pair{"Zel", "zelser.dll"}, {"KorOnly", "zelkor.dll"}}) {
            text += std::string("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\PCI\\Template\\") + name +
                    family + "]\n\"Dll\"=\"" + dll + "\"\n\"Prefix\"=\"" + prefix + "\"\n";
        }
    }
    return text;
}

inline std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// One card key. subsystemId 0x0A40: 2 ports, 0x0A41: 4, 0x0A42: 8.
inline std::string CardText(const std::string& name, const std::string& tmpl, uint32_t slot,
                            uint32_t subsystemId, uint32_t deviceId = 0x154,
                            const std::string& extra = "") {
    return "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\" + name + "]\n\"Template\"=\"" + tmpl +
           "\"\n\"Slot\"=dword:" + Hex(slot) + "\n\"VendorID\"=dword:00007a11\n" +
           "\"DeviceID\"=dword:" + Hex(deviceId) + "\n\"SubSystemID\"=dword:" + Hex(subsystemId) +
           "\n" + extra;
}

// Port n of a card on a null-modem cable to port m of another (or the same) card.
inline std::string NullModem(const std::string& card, uint32_t n, const std::string& peer,
                             uint32_t m) {
    return "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\" + card + "\\Port" + std::to_string(n) +
           "]\n\"Wire\"=\"null-modem\"\n\"Peer\"=\"" + peer + "\\\\Port" + std::to_string(m) +
           "\"\n";
}

inline std::string PortWire(const std::string& card, uint32_t n, const std::string& wire) {
    return "[HKEY_LOCAL_MACHINE\\Machine\\Cards\\" + card + "\\Port" + std::to_string(n) +
           "]\n\"Wire\"=\"" + wire + "\"\n";
}

inline std::u16string U(const std::string& text) {
    return sim::reg::FromUtf8(text);
}
inline std::string Utf8(const std::u16string& text) {
    return sim::reg::ToUtf8(text);
}

using zeltest::WaitFor;

// Every line runs in real time. The machine's time holds while the adapter's interrupt thread
// is behind (a FIFO about to overflow, a transmitter about to run dry), up to a lag limit; the
// tests allow a second, which a sanitizer build on a loaded two-core host stays well inside,
// so that what they check is the driver, not the host's scheduling.
constexpr uint32_t kTestLagLimitMs = 1000;
inline std::string PaceText() {
    return "[HKEY_LOCAL_MACHINE\\Machine]\n\"LagLimitMs\"=dword:" + Hex(kTestLagLimitMs) + "\n";
}

// A machine described in code, its lines on the tests' lag limit.
inline sim::MachineBuilder TestMachine() {
    sim::MachineBuilder builder;
    builder.LagLimitMs(kTestLagLimitMs);
    return builder;
}

// The machine described, after the templates, built but not started.
inline std::unique_ptr<sim::Machine> BuildMachine(const sim::MachineBuilder& described,
                                                  std::string* error) {
    const sim::reg::Status templates = sim::reg::ImportRegText(Templates(), "templates");
    EXPECT_TRUE(templates.ok) << templates.error;
    return sim::Machine::Boot(described.Description(), error);
}

class E2eTest : public ::testing::Test {
  protected:
    void SetUp() override { Clean(); }

    void TearDown() override {
        machine.reset();
        ExpectNothingLeft();
    }

    static void Clean() { sim::StartClean(); }

    static void ExpectNothingLeft() { EXPECT_THAT(sim::Leftovers(), ::testing::IsEmpty()); }

    // Boots a machine from text (after the templates) and starts it; the test fails when
    // either step fails.
    sim::Machine& Boot(const std::string& text, bool expectAllStart = true) {
        std::string error;
        machine = sim::Machine::Boot(Templates() + PaceText() + text, "machine.reg", &error);
        return Started(error, expectAllStart);
    }

    // The same for a machine described in code.
    sim::Machine& Boot(const sim::MachineBuilder& described, bool expectAllStart = true) {
        std::string error;
        machine = BuildMachine(described, &error);
        return Started(error, expectAllStart);
    }

    std::unique_ptr<sim::Machine> machine;

  private:
    sim::Machine& Started(const std::string& error, bool expectAllStart) {
        EXPECT_NE(machine, nullptr) << error;
        if (machine == nullptr) throw std::runtime_error(error);
        bool all = machine->Start();
        if (expectAllStart) {
            EXPECT_TRUE(all) << ::testing::PrintToString(machine->Problems());
        }
        return *machine;
    }
};

constexpr uint32_t kReadWrite = plat::kAccessRead | plat::kAccessWrite;

}  // namespace e2etest
