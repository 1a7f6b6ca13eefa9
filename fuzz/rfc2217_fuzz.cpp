// What a network client sends to a COM port zelsim serves (Telnet negotiation, COM port
// commands, data, broken sequences), taken by the server's protocol on the machine's loopback
// port while its comm events are served, as zelsim does for a client: no crash, no hang, no
// leaked handle; data bytes never outnumber the input, and the port is left in a state the
// next client can use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "fuzz/fuzz_machine.h"
#include "platform/serial.h"
#include "sim/api/api.h"
#include "sim/kernel/sim_kernel.h"
#include "tools/zelsim/rfc2217.h"

namespace {

constexpr const char* kTarget = "rfc2217_fuzz";
// Short time-outs: the fuzzer's flow settings may hold the loopback's output for good.
constexpr plat::CommTimeouts kTimeouts{1, 0, 5, 0, 5};

void Expect(bool holds, const std::string& what) {
    if (!holds) zelfuzz::Fault(kTarget, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zelfuzz::FuzzMachine& m = zelfuzz::Machine();
    static const size_t handlesAtRest = sim::LiveHandleCount();
    static plat::Dcb initial = [] {
        plat::Dcb dcb{};
        plat::Handle h = api::Open(m.loopbackPort, plat::kAccessRead | plat::kAccessWrite, 0);
        Expect(h != 0 && api::GetCommState(h, &dcb), "the loopback port does not open");
        api::Close(h);
        return dcb;
    }();

    plat::Handle h = api::Open(m.loopbackPort, plat::kAccessRead | plat::kAccessWrite, 0);
    Expect(h != 0, "the loopback port does not open");
    // Each input starts from the port's first settings, whatever the one before left.
    Expect(api::SetCommState(h, &initial) && api::SetCommTimeouts(h, &kTimeouts),
           "the port refuses its own first settings");

    uint64_t fromClient = 0;
    {
        zelsim::ComPortProtocol protocol(
            h, false, "fuzz", [](const char*, size_t) { return true; },
            [&](const uint8_t* bytes, size_t length) {
                fromClient += length;
                uint32_t done = 0;
                api::Write(h, bytes, static_cast<uint32_t>(length), &done);
            });
        std::atomic<bool> eventsDone{false};
        std::thread events([&] {
            protocol.ServeEvents();
            eventsDone = true;
        });
        protocol.Start();
        // The first byte cuts the rest into pieces, as TCP may.
        const size_t piece = size == 0 ? 1 : data[0] % 64 + 1;
        for (size_t at = size == 0 ? 0 : 1; at < size; at += piece)
            protocol.Receive(data + at, std::min(piece, size - at));
        // The port's bytes go the other way, escaped.
        protocol.SendData(data, std::min<size_t>(size, 32));
        while (!eventsDone) {
            protocol.Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        events.join();
    }
    Expect(fromClient <= size, "more data bytes than the client sent");
    // What the server does when a client leaves.
    api::ClearCommBreak(h);
    api::PurgeComm(
        h, plat::PURGE_TXABORT | plat::PURGE_TXCLEAR | plat::PURGE_RXABORT | plat::PURGE_RXCLEAR);
    Expect(api::Close(h) != 0, "the port does not close");
    zelfuzz::ExpectHandleCount(kTarget, handlesAtRest);
    return 0;
}
