// The hand-off contract, item by item, as the probe kernel finds the machine
// at its first instruction: the probe kernel packed by mkbootimg, entered by
// a firmware stand-in that leaves patterns in every register the contract
// names, at the load address and at the link address.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <set>
#include <string>

#include "boot_fixture.h"
#include "machine.h"

namespace boot_test {
namespace {

using emu::Ending;
using emu::Reg;

constexpr uint32_t cu0 = 0x10000000;
constexpr uint32_t ie_exl_erl_ksu = 0x1F;

struct HandoffCase {
    const char* name;
    bool at_link;
    std::array<uint32_t, 4> args;  // a0..a3
    uint32_t status;               // at the image's entry
    uint32_t seed;                 // for s0..s7, fp, gp, k0, k1
};

void PrintTo(const HandoffCase& c, std::ostream* os) { *os << c.name; }

// The callee-saved and never-written registers, each with its own value.
constexpr std::array kept = {Reg::s0, Reg::s1, Reg::s2, Reg::s3, Reg::s4, Reg::s5, Reg::s6,
                             Reg::s7, Reg::fp, Reg::gp, Reg::k0, Reg::k1};

class Handoff : public ::testing::TestWithParam<HandoffCase> {};

TEST_P(Handoff, KernelFindsTheContractedState) {
    const HandoffCase& c = GetParam();
    const Image& img = probe_image_from_mkbootimg();
    emu::Machine m;
    const emu::BootImage loaded = m.load_boot_image(img.file, c.at_link);
    const uint32_t run_base = c.at_link ? emu::kLinkAddr : emu::kLoadAddr;
    place_firmware_stub(m, loaded.entry);
    // Every CP0 write of the loader, wherever its code runs.
    m.watch_cp0_ops(run_base, run_base + (img.code_end - emu::kLinkAddr));
    if (!c.at_link) m.watch_cp0_ops(emu::kLinkAddr, img.code_end);
    // boot_main's own argument save area, above the initial stack pointer.
    m.watch_stores(img.stack_top - 16, img.stack_top);

    emu::Registers start = emu::Machine::entry_registers(firmware_stub, c.args[0], c.args[1],
                                                         c.args[2], c.args[3]);
    for (size_t i = 0; i < kept.size(); ++i) start[kept[i]] = c.seed * uint32_t(i + 3) ^ 0x5A5A0000u;
    start.status = c.status;

    const emu::RunResult entered = m.run(start, {.stop_at = {kernel_entered}});
    ASSERT_EQ(entered.ending, Ending::stopped)
        << emu::to_string(entered.ending) << " at " << hex(entered.pc) << "\n" << m.console_text();
    const emu::Registers& r = entered.regs;

    EXPECT_EQ(r.pc, emu::kLoadAddr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[Reg(Reg::a0 + i)], c.args[i]) << "a" << i;
    for (Reg k : kept) EXPECT_EQ(r[k], start[k]) << "register " << unsigned(k);
    EXPECT_EQ(r[Reg::ra], run_base + (img.run_probe - emu::kLinkAddr))
        << "the start-up's run-address probe, where it ran";
    EXPECT_EQ(r[Reg::sp], img.stack_top - 16);
    EXPECT_EQ(r[Reg::t9], emu::kLoadAddr);
    for (const emu::Store& st : m.stores())
        ADD_FAILURE() << "store into boot_main's argument save area at " << hex(st.address) << " of "
                      << hex(st.value);
    EXPECT_EQ(r.status, (c.status | cu0) & ~ie_exl_erl_ksu) << hex(r.status);
    EXPECT_TRUE(m.read(emu::kLoadAddr, uint32_t(probe_kernel().size())) == probe_kernel());
    // The start message's last byte has left the UART before the jump.
    ASSERT_FALSE(m.uart_log().empty());
    const emu::UartAccess& last = m.uart_log().back();
    EXPECT_TRUE(!last.write && last.offset == emu::kUartLsr && (last.value & emu::kLsrTemt))
        << "last UART access: offset " << last.offset << (last.write ? " write " : " read ") << last.value;

    // Coprocessor 0 as the kernel reads it.
    const emu::RunResult probed = m.resume({.stop_at = {{probe_kernel_done()}}});
    ASSERT_EQ(probed.ending, Ending::stopped) << emu::to_string(probed.ending) << " at " << hex(probed.pc);
    EXPECT_EQ(probed.regs[Reg::t0], 0u) << "Cause";
    EXPECT_EQ(probed.regs[Reg::t3], 0u) << "WatchLo";
    EXPECT_EQ(probed.regs[Reg::t4], 0u) << "WatchHi";
    EXPECT_EQ(probed.regs[Reg::t5], r.status) << "Status as the kernel reads it";

    // The emulator reads Count and Compare back as 0 whatever was written,
    // so their part of the contract shows in the writes: the loader writes
    // each of these registers once, Count and Compare with 0, and nothing
    // after the start-up writes any of them again.
    std::set<uint32_t> seen;
    for (const emu::Cp0Op& op : m.cp0_ops()) {
        if (op.kind != emu::Cp0Op::mtc0) continue;
        const uint32_t reg = op.op / 8;
        EXPECT_TRUE(seen.insert(op.op).second) << "CP0 register " << reg << " written twice";
        EXPECT_LT(op.pc, run_base + (img.after_startup.begin - emu::kLinkAddr))
            << "CP0 register " << reg << " written at " << hex(op.pc) << ", after the start-up";
        if (reg == 12)
            EXPECT_EQ(op.address, r.status) << "Status";
        else
            EXPECT_EQ(op.address, 0u) << "CP0 register " << reg;
    }
    EXPECT_EQ(seen, (std::set<uint32_t>{9 * 8, 11 * 8, 12 * 8, 13 * 8, 18 * 8, 19 * 8}))
        << "Count, Compare, Status, Cause, WatchLo and WatchHi, select 0";
}

// Status at entry: IE, EXL, ERL and both KSU bits set, CU0 clear, with BEV
// and interrupt-mask bits that must survive; and one with BEV clear.
constexpr uint32_t status_bev = 0x0040A51F;
constexpr uint32_t status_no_bev = 0x0000FF1F;

constexpr std::array<uint32_t, 4> zeros{0, 0, 0, 0};
constexpr std::array<uint32_t, 4> ones{~0u, ~0u, ~0u, ~0u};
constexpr std::array<uint32_t, 4> firmware_like{0x00000001, 0x8FF00000, 0x00000000, 0x12345678};
constexpr std::array<uint32_t, 4> sign_bits{0x80000000, 0x7FFFFFFF, 0xDEADBEEF, 0x00FF00FF};

INSTANTIATE_TEST_SUITE_P(
    Entries, Handoff,
    ::testing::Values(HandoffCase{"load_zeros", false, zeros, status_bev, 0x1111},
                      HandoffCase{"load_ones", false, ones, status_no_bev, 0x2222},
                      HandoffCase{"load_firmware_like", false, firmware_like, status_bev, 0x3333},
                      HandoffCase{"load_sign_bits", false, sign_bits, status_no_bev, 0x4444},
                      HandoffCase{"link_zeros", true, zeros, status_no_bev, 0x5555},
                      HandoffCase{"link_ones", true, ones, status_bev, 0x6666},
                      HandoffCase{"link_firmware_like", true, firmware_like, status_no_bev, 0x7777},
                      HandoffCase{"link_sign_bits", true, sign_bits, status_bev, 0x8888}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test
