// The console's test image (tests/target/console.cmake) in a fresh emulated
// board, and a way to watch lp_Print's calls of its sink.
#ifndef BRISOLT_TESTS_CONSOLE_IMAGE_H
#define BRISOLT_TESTS_CONSOLE_IMAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"

namespace console_test {

inline constexpr const char* kImage = CONSOLE_IMAGE;
inline constexpr uint64_t kBudget = 20'000'000;

// RAM up to the loader's link address and its stack, plus scratch space.
inline std::unique_ptr<emu::Machine> load_image() {
    auto m = std::make_unique<emu::Machine>(48);
    m->load_elf(kImage);
    return m;
}

// One call of console_write as it was entered.
struct SinkCall {
    uint32_t context;
    uint32_t address;
    int32_t length;
    std::string bytes;  // the length bytes at address (none for length <= 0)
    uint64_t insn;      // the machine's instruction count at the entry
};

struct Traced {
    std::vector<SinkCall> calls;  // recorded only when asked for
    emu::RunResult end;
    uint32_t return_address;
    uint32_t entry_sp;  // the stack pointer the function was entered with
    bool returned() const { return end.ending == emu::Ending::stopped && end.pc == return_address; }
    uint32_t v0() const { return end.regs[emu::v0]; }
};

// Calls `function` with the o32 convention, optionally stopping at every
// entry of console_write to record its arguments. The four argument-register
// save slots hold garbage, as a real caller leaves them, so a variadic callee
// must spill a1..a3 there itself. The return lands on a nop before a halt
// loop, so a return is told from a halt by where the run stopped.
inline Traced call(emu::Machine& m, std::string_view function, const std::vector<uint32_t>& args,
                   bool trace_sink = false) {
    constexpr uint32_t stack_size = 64 * 1024;
    const uint32_t stack_top = (m.alloc(stack_size) + stack_size) & ~7u;
    const uint32_t stacked = args.size() > 4 ? uint32_t(args.size() - 4) : 0;
    const uint32_t sp = (stack_top - 16 - 4 * stacked) & ~7u;
    for (uint32_t i = 0; i < 4; ++i) m.write32(sp + 4 * i, 0xDEAD0000u + i);
    for (uint32_t i = 4; i < args.size(); ++i) m.write32(sp + 4 * i, args[i]);

    const uint32_t pad = m.alloc(12);
    m.load_bytes(pad, std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x10, 0, 0, 0, 0});  // nop; b .; nop
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : 0u; };
    emu::Registers r = emu::Machine::entry_registers(m.symbol(function), arg(0), arg(1), arg(2), arg(3));
    r[emu::sp] = sp;
    r[emu::ra] = pad;

    const uint32_t sink = m.symbol("console_write");
    emu::RunOptions options{.stop_at = {{pad}}, .max_insns = kBudget};
    if (trace_sink) options.stop_at.push_back({sink});
    Traced t{{}, m.run(r, options), pad, sp};
    while (trace_sink && t.end.ending == emu::Ending::stopped && t.end.pc == sink) {
        const auto& g = t.end.regs;
        SinkCall c{g[emu::a0], g[emu::a1], int32_t(g[emu::a2]), {}, m.insns()};
        if (c.length > 0 && c.length <= 4096) {  // a wild length fails on its own
            const auto bytes = m.read(c.address, uint32_t(c.length));
            c.bytes.assign(bytes.begin(), bytes.end());
        }
        t.calls.push_back(std::move(c));
        t.end = m.resume(options);
    }
    return t;
}

}  // namespace console_test

#endif
