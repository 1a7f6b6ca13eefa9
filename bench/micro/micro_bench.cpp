// Micro-benchmarks (Google Benchmark) of the pieces every byte goes through: one bus access to
// a UART register, the 32-bit FIFO window against byte access, the card's status read as the
// installable handler makes it, and a Write/Read round trip through the whole stack on one
// loopback-plugged port.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/bus.h"
#include "platform/serial.h"
#include "sim/api/api.h"
#include "sim/bus/sim_bus.h"
#include "sim/devmgr/machine.h"
#include "sim/hw/card.h"
#include "sim/hw/uart.h"
#include "sim/hw/uart_regs.h"
#include "sim/registry/registry.h"

namespace {

using namespace sim::uart;

constexpr uint64_t kBusAddress = 0xE8000000ull;

// One 8-port card alone on the bus (no driver), its window statically translated; port 1 in
// internal loopback at a fast line, FIFOs on.
class CardOnBus {
  public:
    CardOnBus() {
        sim::CardConfig config;
        config.subsystemId = 0x0A42;
        config.busAddress = kBusAddress;
        card_ = sim::Card::Create(config);
        card_->Attach();
        uint32_t space = plat::kAddressSpaceMemory;
        plat::BusStaticTranslate(5, 0, kBusAddress, card_->WindowLength(), &space, &base_);
        sim::Uart& u = card_->UartOf(1);
        u.SetCharTimeScale(1e-6);
        Set(kRegLcr, kLcr8N1 | kLcrDlab);
        Set(kRegData, 1);
        Set(kRegIer, 0);
        Set(kRegLcr, kLcr8N1);
        Set(kRegFcr, kFcrEnable | kFcrRxReset | kFcrTxReset);
        Set(kRegMcr, kMcrLoop);
    }
    ~CardOnBus() { card_->Detach(); }
    void Set(uint32_t reg, uint8_t v) { plat::WriteRegisterByte(base_ + reg, v); }
    plat::VirtAddr Reg(uint32_t reg) const { return base_ + reg; }
    plat::VirtAddr Fifo() const { return base_ + kFifoWindowOffset; }
    plat::VirtAddr Status() const { return base_ + sim::kCardRegInterruptStatus; }

  private:
    std::shared_ptr<sim::Card> card_;
    plat::VirtAddr base_ = 0;
};

void BM_RegisterByteRead(benchmark::State& state) {
    CardOnBus card;
    for (auto _ : state) benchmark::DoNotOptimize(plat::ReadRegisterByte(card.Reg(kRegLsr)));
    state.SetLabel("LSR read through the bus");
}
BENCHMARK(BM_RegisterByteRead);

void BM_CardStatusRead(benchmark::State& state) {
    CardOnBus card;
    for (auto _ : state) benchmark::DoNotOptimize(plat::ReadRegisterByte(card.Status()));
    state.SetLabel("interrupt status of an 8-port card");
}
BENCHMARK(BM_CardStatusRead);

// 64 bytes out and back through the loopback, moved as words or as bytes; bytes/s counts each
// byte once per direction.
void BM_FifoRoundTrip(benchmark::State& state) {
    const bool words = state.range(0) != 0;
    CardOnBus card;
    uint32_t out[16], in[16];
    for (uint32_t i = 0; i < 16; ++i) out[i] = 0x03020100u + 0x04040404u * i;
    uint8_t* outBytes = reinterpret_cast<uint8_t*>(out);
    uint8_t* inBytes = reinterpret_cast<uint8_t*>(in);
    for (auto _ : state) {
        if (words) {
            plat::WriteRegisterWords(card.Fifo(), out, 16);
        } else {
            plat::WriteRegisterBytes(card.Fifo(), outBytes, 64);
        }
        // The line runs a million times faster than real time: the bytes are back at once.
        while (plat::ReadRegisterByte(card.Reg(kRxLevelOffset)) < 64) {
        }
        if (words) {
            plat::ReadRegisterWords(card.Fifo(), in, 16);
        } else {
            plat::ReadRegisterBytes(card.Fifo(), inBytes, 64);
        }
        benchmark::DoNotOptimize(in[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 2);
    state.SetLabel(words ? "32-bit FIFO window, 16 accesses a way" : "bytes, 64 accesses a way");
}
BENCHMARK(BM_FifoRoundTrip)->Arg(1)->Arg(0);

// The whole stack: Write then Read of one block on COM1 with a loopback plug.
void BM_LoopbackWriteRead(benchmark::State& state) {
    const auto block = static_cast<uint32_t>(state.range(0));
    sim::reg::ClearAll();
    sim::reg::ImportRegText(
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\PCI\\Template\\ZelKap]\n\"Dll\"=\"zelser.dll\"\n"
        "\"Prefix\"=\"KAP\"\n",
        "template");
    sim::MachineBuilder described;
    described.Card("Card1", u"ZelKap", 1, 0x0A40).Wire("Card1", 1, sim::WireKind::Loopback);
    std::string error;
    auto machine = sim::Machine::Boot(described.Description(), &error);
    if (!machine || !machine->Start()) {
        state.SkipWithError(("machine: " + error).c_str());
        return;
    }
    machine->UartOf("Card1", 1)->SetCharTimeScale(1e-3);
    api::Handle h =
        api::Open(machine->PortDeviceName("Card1", 1), plat::kAccessRead | plat::kAccessWrite, 0);
    plat::Dcb dcb{};
    api::GetCommState(h, &dcb);
    dcb.BaudRate = 921600;
    api::SetCommState(h, &dcb);
    plat::CommTimeouts t{0, 0, 1000, 0, 1000};
    api::SetCommTimeouts(h, &t);
    std::vector<uint8_t> out(block, 0x5A), in(block);
    for (auto _ : state) {
        uint32_t done = 0;
        api::Write(h, out.data(), block, &done);
        uint32_t got = 0;
        while (got < block) {
            uint32_t n = 0;
            if (!api::Read(h, in.data() + got, block - got, &n) || n == 0) break;
            got += n;
        }
        if (got != block) {
            state.SkipWithError("bytes missing");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
    state.SetLabel("Write then Read, loopback plug, character time / 1000");
    api::Close(h);
    machine.reset();
    sim::reg::ClearAll();
}
BENCHMARK(BM_LoopbackWriteRead)->Arg(16)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
