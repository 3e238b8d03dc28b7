// The harness itself, on small hand-assembled programs: what the board
// model shows, how runs end, and the function call.
#include <gtest/gtest.h>

#include <functional>

#include "layout.h"
#include "machine.h"
#include "snippet.h"

namespace {
using namespace snippet;
using emu::Ending;
using emu::Machine;
using emu::Reg;

constexpr uint32_t kCode = 0x80002000;
constexpr uint32_t kRamWord = 0x80300000;  // a RAM word that no snippet uses otherwise

// Waits for TEMT, writes a0 to THR, waits for TEMT again, returns.
const std::vector<uint32_t> kPutChar = seq({
    li(Reg::t0, emu::kUartBase),
    {lw(Reg::t1, 0x14, Reg::t0), andi(Reg::t1, Reg::t1, 0x40), beq(Reg::t1, Reg::zero, -3), nop(),
     sw(Reg::a0, 0, Reg::t0),
     lw(Reg::t1, 0x14, Reg::t0), andi(Reg::t1, Reg::t1, 0x40), beq(Reg::t1, Reg::zero, -3), nop(),
     jr(Reg::ra), nop()},
});

// The board model keeps its own segments and UART address; they must be the
// ones the loader is built for, or every boot would test another board.
TEST(Board, SegmentsAndUartAreTheLoadersLayout) {
    EXPECT_EQ(emu::kKseg0, uint32_t{KSEG0_BASE});
    EXPECT_EQ(emu::kKseg1, uint32_t{KSEG1_BASE});
    EXPECT_EQ(emu::kUartPhys, uint32_t{UART_PHYS_BASE});
    EXPECT_EQ(emu::kUartBase, uint32_t{UART_BASE});
}

struct BusyCase {
    unsigned initial_busy;
    unsigned busy;
};
class UartBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(UartBusy, PollsShowThreWithoutTemtThenBoth) {
    const auto [initial, busy] = GetParam();
    Machine m(16);
    place(m, kCode, kPutChar);
    m.set_lsr_initial_busy(initial);
    m.set_lsr_busy(busy);
    // The second byte also shows that a sign-extended word goes out whole.
    const uint32_t bytes[] = {0x41, 0xFFFFFFE9};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        m.clear_uart();
        ASSERT_TRUE(m.call(kCode, {bytes[k]}).returned());

        // Expected accesses, with instruction indices from the routine's shape
        // (2 for li, 4 per poll, the store 4 after the last poll of the first wait).
        std::vector<emu::UartAccess> want;
        uint64_t insn = 2;
        for (unsigned i = 0; i < (k == 0 ? initial : 0); ++i, insn += 4) want.push_back({0x14, 4, false, 0x20, insn});
        want.push_back({0x14, 4, false, 0x60, insn});
        insn += 4;
        want.push_back({0x00, 4, true, bytes[k], insn});
        insn += 1;
        for (unsigned i = 0; i < busy; ++i, insn += 4) want.push_back({0x14, 4, false, 0x20, insn});
        want.push_back({0x14, 4, false, 0x60, insn});

        const auto& log = m.uart_log();
        ASSERT_EQ(log.size(), want.size());
        const uint64_t base = log[0].insn - 2;
        for (size_t i = 0; i < log.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(log[i].offset, want[i].offset);
            EXPECT_EQ(log[i].width, 4u);
            EXPECT_EQ(log[i].write, want[i].write);
            EXPECT_EQ(log[i].value, want[i].value);
            EXPECT_EQ(log[i].insn - base, want[i].insn);
        }
        EXPECT_EQ(m.console_text(), std::string(1, char(bytes[k])));
    }
}

INSTANTIATE_TEST_SUITE_P(Polls, UartBusy,
                         ::testing::Values(BusyCase{0, 0}, BusyCase{0, 1}, BusyCase{0, 3}, BusyCase{2, 1}));

struct FaultCase {
    const char* name;
    std::vector<uint32_t> code;  // t4 = kRamWord and t3 = 0x1234 are set up in front
    unsigned fault_index;        // instruction of `code` that faults
    uint32_t address;            // 0: do not check
    const char* reason;
    uint32_t pc = 0;             // 0: the faulting instruction's own address
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheRunAtTheAccessingInstruction) {
    const auto& c = GetParam();
    Machine m(16);
    m.write32(kRamWord, 0);
    // The store after the fault must not happen: the run ends at the fault.
    const auto code = seq({li(Reg::t4, kRamWord), li(Reg::t3, 0x1234), c.code,
                           {sw(Reg::t3, 0, Reg::t4), b(-1), nop()}});
    place(m, kCode, code);
    const auto r = m.run(Machine::entry_registers(kCode), {});
    ASSERT_EQ(r.ending, Ending::fault);
    ASSERT_TRUE(r.fault);
    EXPECT_EQ(r.pc, c.pc ? c.pc : kCode + 4 * (4 + c.fault_index));
    EXPECT_EQ(r.fault->pc, r.pc);
    if (c.address) {
        EXPECT_EQ(r.fault->address, c.address);
    }
    EXPECT_NE(r.fault->reason.find(c.reason), std::string::npos) << r.fault->reason;
    EXPECT_EQ(m.read32(kRamWord), 0u);
}

const uint32_t kUnmapped = 0xB0000000;  // physical 0x10000000: beyond RAM, no device
INSTANTIATE_TEST_SUITE_P(
    Accesses, Faults,
    ::testing::Values(
        FaultCase{"UnmappedRead", seq({li(Reg::t0, kUnmapped), {lw(Reg::t1, 8, Reg::t0)}}), 2, kUnmapped + 8,
                  "read of unmapped"},
        FaultCase{"UnmappedWrite", seq({li(Reg::t0, kUnmapped), {nop(), sw(Reg::t1, 0, Reg::t0)}}), 3, kUnmapped,
                  "write to unmapped"},
        FaultCase{"UnmappedFetch", seq({li(Reg::t0, kUnmapped), {jr(Reg::t0), nop()}}), 0, kUnmapped,
                  "fetch from unmapped", kUnmapped},
        FaultCase{"UartScratchRead", seq({li(Reg::t0, emu::kUartBase), {lw(Reg::t1, 0x1C, Reg::t0)}}), 2,
                  emu::kUartPhys + 0x1C, "UART register +0x0000001c"},
        FaultCase{"UartLineControlWrite", seq({li(Reg::t0, emu::kUartBase), {sw(Reg::t3, 0x0C, Reg::t0)}}), 2,
                  emu::kUartPhys + 0x0C, "UART register +0x0000000c"},
        FaultCase{"UartReceiveBufferRead", seq({li(Reg::t0, emu::kUartBase), {nop(), lw(Reg::t1, 0, Reg::t0)}}),
                  3, emu::kUartPhys, "(not LSR)"},
        FaultCase{"UartLineStatusWrite", seq({li(Reg::t0, emu::kUartBase), {sw(Reg::t3, 0x14, Reg::t0)}}), 2,
                  emu::kUartPhys + 0x14, "(not THR)"},
        FaultCase{"Break", {nop(), brk()}, 1, 0, "exception"}),
    [](const auto& info) { return info.param.name; });

// The UART page is mapped whole, so an access next to a UART register that
// would silently succeed on a plain mapping must still be a fault.
TEST(Faults, FaultWinsOverLaterAccessesInTheSameBlock) {
    Machine m(16);
    place(m, kCode, seq({li(Reg::t0, emu::kUartBase),
                         {sw(Reg::t0, 0x08, Reg::t0), sw(Reg::t0, 0, Reg::t0), b(-1), nop()}}));
    const auto r = m.run(Machine::entry_registers(kCode), {});
    ASSERT_EQ(r.ending, Ending::fault);
    EXPECT_EQ(r.pc, kCode + 8);
    EXPECT_EQ(m.console_text(), "");
    EXPECT_TRUE(m.uart_log().empty());
}

struct HaltCase {
    const char* name;
    std::vector<uint32_t> tail;  // placed after three addius
    Ending ending;
    unsigned halt_index;  // of the loop's branch within `tail`
};
class Halts : public ::testing::TestWithParam<HaltCase> {};

TEST_P(Halts, OnlyABranchToItselfWithANopSlotIsAHalt) {
    const auto& c = GetParam();
    Machine m(16);
    const auto code = seq({{addiu(Reg::t0, Reg::zero, 1), addiu(Reg::t0, Reg::t0, 1), addiu(Reg::t0, Reg::t0, 1)},
                           c.tail});
    place(m, kCode, code);
    const auto r = m.run(Machine::entry_registers(kCode), {.stop_at = {}, .max_insns = 10'000});
    EXPECT_EQ(r.ending, c.ending);
    if (c.ending == Ending::halted) {
        EXPECT_EQ(r.pc, kCode + 12 + 4 * c.halt_index);
        EXPECT_EQ(r.insns, 3 + c.halt_index + 2);  // the loop ran once before it was seen
        EXPECT_EQ(r.regs[Reg::t0], 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, Halts,
    ::testing::Values(HaltCase{"BranchToSelf", {b(-1), nop()}, Ending::halted, 0},
                      HaltCase{"AfterMoreCode", {nop(), nop(), b(-1), nop()}, Ending::halted, 2},
                      HaltCase{"JumpToSelf", {j(kCode + 12), nop()}, Ending::halted, 0},
                      HaltCase{"BusyDelaySlot", {b(-1), addiu(Reg::t1, Reg::t1, 1)}, Ending::budget, 0},
                      HaltCase{"TwoInstructionLoop", {addiu(Reg::t1, Reg::t1, 1), b(-2), nop()}, Ending::budget, 0}),
    [](const auto& info) { return info.param.name; });

// A stop right after a SYNC, then a resume: the code must go on from the
// stop, not from the block's first address.
TEST(Runs, ResumeAfterAStopBehindASyncRunsNothingTwice) {
    Machine m(16);
    place(m, kCode, {addiu(Reg::t0, Reg::t0, 1), sync_barrier(), addiu(Reg::t0, Reg::t0, 1), addiu(Reg::t0, Reg::t0, 1),
                     b(-1), nop()});
    const auto first = m.run(Machine::entry_registers(kCode), {.stop_at = {{kCode + 12}}});
    ASSERT_EQ(first.ending, Ending::stopped);
    EXPECT_EQ(first.pc, kCode + 12);
    EXPECT_EQ(first.insns, 3u);
    EXPECT_EQ(first.regs[Reg::t0], 2u);
    const auto rest = m.resume({});
    ASSERT_EQ(rest.ending, Ending::halted);
    EXPECT_EQ(rest.regs[Reg::t0], 3u);
    EXPECT_EQ(m.insns(), 3u + 1 + 2);
}

// Stops and new code take effect in code that already ran (and was translated).
TEST(Runs, LaterRunsSeeNewStopsAndNewCode) {
    Machine m(16);
    place(m, kCode, {addiu(Reg::t0, Reg::t0, 1), addiu(Reg::t0, Reg::t0, 1), addiu(Reg::t0, Reg::t0, 1), b(-1),
                     nop()});
    ASSERT_EQ(m.run(Machine::entry_registers(kCode), {}).ending, Ending::halted);
    const auto stopped = m.run(Machine::entry_registers(kCode), {.stop_at = {{kCode + 8}}});
    EXPECT_EQ(stopped.ending, Ending::stopped);
    EXPECT_EQ(stopped.regs[Reg::t0], 2u);
    place(m, kCode + 4, {addiu(Reg::t0, Reg::t0, 0x10)});
    const auto changed = m.run(Machine::entry_registers(kCode), {});
    EXPECT_EQ(changed.ending, Ending::halted);
    EXPECT_EQ(changed.regs[Reg::t0], 0x12u);
}

// Code replaced through the plain memory writes, not only through
// load_bytes, runs as written once the old code has been translated.
TEST(Runs, HostWritesReplaceCodeThatAlreadyRan) {
    const uint32_t addiu_16 = addiu(Reg::t0, Reg::t0, 0x10);
    const struct {
        const char* name;
        std::function<void(Machine&)> replace;
        uint32_t t0;
    } cases[] = {
        {"write32", [&](Machine& m) { m.write32(kCode, addiu_16); }, 0x10},
        {"write",
         [&](Machine& m) { m.write(kCode, {reinterpret_cast<const uint8_t*>(&addiu_16), 4}); }, 0x10},
        {"fill", [](Machine& m) { m.fill(kCode, 4, 0); }, 0},  // a nop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(16);
        place(m, kCode, {addiu(Reg::t0, Reg::t0, 1), b(-1), nop()});
        ASSERT_EQ(m.run(Machine::entry_registers(kCode), {}).regs[Reg::t0], 1u);
        c.replace(m);
        const auto r = m.run(Machine::entry_registers(kCode), {});
        EXPECT_EQ(r.ending, Ending::halted);
        EXPECT_EQ(r.regs[Reg::t0], c.t0);
    }
}

// A stop armed by code at the link address: the kernel entry seen by bootsim.
TEST(Runs, ArmedStopWaitsForCodeAtOrAboveItsThreshold) {
    for (uint32_t armed : {0u, emu::kLinkAddr}) {
        SCOPED_TRACE(armed);
        Machine m(64);
        place(m, 0x80000F00, {j(emu::kLoadAddr), nop()});
        place(m, emu::kLoadAddr, {j(emu::kLinkAddr), nop()});
        place(m, emu::kLinkAddr, {j(emu::kLoadAddr), nop()});
        const auto r = m.run(Machine::entry_registers(0x80000F00), {.stop_at = {{emu::kLoadAddr, armed}}});
        ASSERT_EQ(r.ending, Ending::stopped);
        EXPECT_EQ(r.pc, emu::kLoadAddr);
        EXPECT_EQ(r.insns, armed ? 6u : 2u);
    }
}

TEST(Runs, BudgetEndsAnEndlessLoop) {
    Machine m(16);
    place(m, kCode, {addiu(Reg::t0, Reg::t0, 1), b(-2), nop()});
    const auto r = m.run(Machine::entry_registers(kCode), {.stop_at = {}, .max_insns = 3000});
    EXPECT_EQ(r.ending, Ending::budget);
    EXPECT_LE(r.insns, 3000u);
    EXPECT_GE(r.insns, 2990u);
}

TEST(Observations, StoresInRangeAndCp0OpsWithTheirAddresses) {
    Machine m(16);
    const uint32_t watched = 0x80100000;
    m.watch_stores(watched, watched + 0x100);
    m.watch_cp0_ops(kCode + 8, kCode + 40);
    place(m, kCode, seq({li(Reg::t0, watched + 0x40),
                         {cache(0x15, -32, Reg::t0), sw(Reg::t0, -4, Reg::t0), sb(Reg::t0, 0x100, Reg::t0),
                          sw(Reg::t0, 0xC0, Reg::t0), cache(0x10, 0x20, Reg::t0), sync_barrier(), ehb(), b(-1), nop()}}));
    const auto r = m.run(Machine::entry_registers(kCode), {});
    ASSERT_EQ(r.ending, Ending::halted);

    // Only the first store lies in the range: the byte goes to +0x140, the
    // last word to +0x100, the range's (exclusive) end.
    ASSERT_EQ(m.stores().size(), 1u);
    EXPECT_EQ(m.stores()[0].address, watched + 0x3C);
    EXPECT_EQ(m.stores()[0].width, 4u);
    EXPECT_EQ(m.stores()[0].value, watched + 0x40);
    EXPECT_EQ(m.stores()[0].insn, 3u);
    EXPECT_EQ(m.read32(watched + 0x3C), watched + 0x40);

    const auto& ops = m.cp0_ops();
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].kind, emu::Cp0Op::cache);
    EXPECT_EQ(ops[0].op, 0x15u);
    EXPECT_EQ(ops[0].address, watched + 0x20);
    EXPECT_EQ(ops[0].insn, 2u);
    EXPECT_EQ(ops[1].op, 0x10u);
    EXPECT_EQ(ops[1].address, watched + 0x60);
    EXPECT_EQ(ops[2].kind, emu::Cp0Op::sync);
    EXPECT_EQ(ops[3].kind, emu::Cp0Op::ehb);
    EXPECT_EQ(ops[3].pc, kCode + 32);
}

TEST(Call, PassesArgumentsBeyondFourOnTheStack) {
    Machine m(16);
    // v0 = a0 | a1 << 4 | a2 << 8 | a3 << 12 | arg5 << 16 | arg6 << 20
    place(m, kCode, {lw(Reg::t0, 16, Reg::sp), lw(Reg::t1, 20, Reg::sp), sll(Reg::a1, Reg::a1, 4),
                     sll(Reg::a2, Reg::a2, 8), sll(Reg::a3, Reg::a3, 12), sll(Reg::t0, Reg::t0, 16),
                     sll(Reg::t1, Reg::t1, 20), addu(Reg::v0, Reg::a0, Reg::a1), addu(Reg::v0, Reg::v0, Reg::a2),
                     addu(Reg::v0, Reg::v0, Reg::a3), addu(Reg::v0, Reg::v0, Reg::t0), jr(Reg::ra),
                     addu(Reg::v0, Reg::v0, Reg::t1)});
    EXPECT_EQ(m.call(kCode, {1, 2, 3, 4, 5, 6}).v0(), 0x654321u);
    const uint32_t args[] = {6, 5, 4, 3, 2, 1};
    const auto r = m.call(kCode, std::span<const uint32_t>(args));
    EXPECT_EQ(r.v0(), 0x123456u);
    EXPECT_EQ(r.run.regs[Reg::sp] % 8, 0u);
    EXPECT_EQ(r.run.pc, m.return_pad());
}

TEST(Call, AFunctionThatHaltsDoesNotReturn) {
    Machine m(16);
    place(m, kCode, {b(-1), nop()});
    const auto r = m.call(kCode, {1});
    EXPECT_FALSE(r.returned());
    EXPECT_EQ(r.run.ending, Ending::halted);
    EXPECT_THROW(r.v0(), emu::Error);
}

TEST(Memory, OutsideRamOrTheSegmentsIsAnError) {
    Machine m(16);
    EXPECT_THROW(m.read32(0x81000000), emu::Error);   // just past 16 MiB
    EXPECT_THROW(m.write32(0x00001000, 0), emu::Error);  // not a segment address
    EXPECT_EQ(m.read32(0x80FFFFFC), emu::fill_word(0xFFFFFC));
    m.write32(0xA0001000, 0x12345678);  // uncached and cached reach the same RAM
    EXPECT_EQ(m.read32(0x80001000), 0x12345678u);
    EXPECT_THROW(m.symbol("startup"), emu::Error);
}

}  // namespace
