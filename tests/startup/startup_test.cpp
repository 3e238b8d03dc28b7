// The real start-up, entered as the firmware enters it, with a probe in
// place of boot_main that reads back the CP0 registers.
#include <gtest/gtest.h>

#include <array>

#include "elf_file.h"
#include "files.h"
#include "machine.h"
#include "snippet.h"

namespace {
using emu::Machine;
using emu::Reg;
using emu::Registers;

struct ProbeImage {
    std::vector<uint8_t> raw;
    uint32_t boot_main, probe_done, run_probe, image_end, data_area, data_area_end, stack_top;
};

const ProbeImage& probe_image() {
    static const ProbeImage l = [] {
        const emu::ElfFile f(STARTUP_PROBE_ELF);
        auto at = [&](const char* name) { return f.elf().symbol(name).value; };
        ProbeImage l{brisolt::host::read_file(STARTUP_PROBE_BIN),
                     at("boot_main"), at("startup_probe_done"), at("startup_run_probe"),
                     at("image_end"), at("data_area"), at("data_area_end"), at("stack_top")};
        if (at("startup") != emu::kLinkAddr || l.raw.size() != l.image_end - emu::kLinkAddr)
            throw std::runtime_error("probe image does not match its ELF");
        return l;
    }();
    return l;
}

// Stands in for the firmware: leaves non-zero values in the CP0 registers
// that the start-up must clear, then jumps to the image.
constexpr uint32_t kFirmware = 0x80000100;
constexpr uint32_t kCause = 0x00800300, kCount = 0x12345678, kCompare = 0x0badcafe;
constexpr uint32_t kWatchLo = 0x80000802, kWatchHi = 0x40000000;  // a read watch on an unused word
std::vector<uint32_t> firmware(uint32_t entry) {
    using namespace snippet;
    return seq({li(Reg::t0, kCause), {mtc0(Reg::t0, 13)}, li(Reg::t0, kCount), {mtc0(Reg::t0, 9)},
                li(Reg::t0, kCompare), {mtc0(Reg::t0, 11)}, li(Reg::t0, kWatchLo), {mtc0(Reg::t0, 18)},
                li(Reg::t0, kWatchHi), {mtc0(Reg::t0, 19), ehb(), j(entry), nop()}});
}

// Registers that the start-up may write; every other one must come through.
bool scratch(unsigned r) { return r == Reg::t0 || r == Reg::t1 || r == Reg::t2 || r == Reg::t3 || r == Reg::at || r == Reg::ra || r == Reg::sp; }

struct Boot {
    Registers entry;              // as the firmware left them
    std::vector<uint8_t> span_before;  // the load span (run address up to run + link span) before the run
    emu::RunResult at_boot_main, at_probe_done;
};

Boot boot(Machine& m, bool at_link, Registers regs) {
    const auto& l = probe_image();
    const uint32_t run = at_link ? emu::kLinkAddr : emu::kLoadAddr;
    const uint32_t span = l.data_area - emu::kLinkAddr;
    m.load_bytes(run, l.raw);
    snippet::place(m, kFirmware, firmware(run));
    for (uint32_t a = l.data_area; a < l.data_area_end; a += 4) m.write32(a, 0xDA7A0000 | a);  // junk
    m.watch_stores(emu::kKseg0, 0xC0000000);
    m.watch_cp0_ops(run, run + span);
    Boot b{regs, m.read(run, span), {}, {}};
    regs.pc = kFirmware;
    b.at_boot_main = m.run(regs, {.stop_at = {{l.boot_main}}, .max_insns = 10'000'000});
    if (b.at_boot_main.ending == emu::Ending::stopped)
        b.at_probe_done = m.resume({.stop_at = {{l.probe_done}}, .max_insns = 100});
    return b;
}

Registers patterned(uint32_t seed, uint32_t status) {
    Registers r;
    for (unsigned i = 1; i < 32; ++i) r.gpr[i] = seed == 0 ? 0 : seed * (i + 1) ^ (i << 24);
    r.hi = seed ^ 0x1111;
    r.lo = seed ^ 0x2222;
    r.status = status;
    return r;
}

struct EntryCase {
    const char* name;
    bool at_link;
    uint32_t seed;
};
class Startup : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Startup, ReachesBootMainWithTheContractHeld) {
    const auto& c = GetParam();
    const auto& l = probe_image();
    const uint32_t run = c.at_link ? emu::kLinkAddr : emu::kLoadAddr;
    Machine m;
    const auto b = boot(m, c.at_link, patterned(c.seed, 0x0040001F));
    const auto& r = b.at_boot_main;
    ASSERT_EQ(r.ending, emu::Ending::stopped) << emu::to_string(r.ending) << " at " << std::hex << r.pc;
    EXPECT_EQ(r.pc, l.boot_main);

    for (unsigned i = 1; i < 32; ++i) {
        if (!scratch(i)) {
            EXPECT_EQ(r.regs.gpr[i], b.entry.gpr[i]) << "register " << i;
        }
    }
    EXPECT_EQ(r.regs.hi, b.entry.hi);
    EXPECT_EQ(r.regs.lo, b.entry.lo);
    EXPECT_EQ(r.regs[Reg::sp], l.stack_top - 16);
    // The branch-and-link's return point, as it ran.
    EXPECT_EQ(r.regs[Reg::ra], run + (l.run_probe - emu::kLinkAddr));

    for (uint32_t a = l.data_area; a < l.data_area_end; a += 4) EXPECT_EQ(m.read32(a), 0u) << std::hex << a;
    // The link span holds the image and then what followed it in the load span.
    const uint32_t span = l.data_area - emu::kLinkAddr;
    EXPECT_EQ(m.read(emu::kLinkAddr, uint32_t(l.raw.size())), l.raw);
    EXPECT_EQ(m.read(emu::kLinkAddr, span), b.span_before);
    if (!c.at_link && span > l.raw.size()) {
        EXPECT_EQ(m.read32(l.data_area - 4), emu::fill_word((emu::kLoadAddr + span - 4) & emu::kSegMask));
    }

    // Stores: the word copy (load path only), ascending over the link span,
    // then the eight zero words of the data area, ascending; nothing else.
    const auto& st = m.stores();
    const size_t copies = c.at_link ? 0 : span / 4;
    ASSERT_EQ(st.size(), copies + 8);
    for (size_t i = 0; i < st.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(st[i].address, emu::kLoadAddr);
        EXPECT_EQ(st[i].width, 4u);
        if (i < copies) {
            EXPECT_EQ(st[i].address, emu::kLinkAddr + 4 * i);
        } else {
            EXPECT_EQ(st[i].address, l.data_area + 4 * (i - copies));
            EXPECT_EQ(st[i].value, 0u);
        }
    }

    // CP0 set-up in order, with the hazard barriers; on the load path then
    // 0x15, 0x10 per line of the link span after the copy, and one sync
    // before the zeroing.
    using Op = emu::Cp0Op;
    struct Want {
        Op::Kind kind;
        uint32_t op, value;
    };
    std::vector<Want> want = {{Op::mtc0, 18 * 8, 0},         {Op::mtc0, 19 * 8, 0}, {Op::mtc0, 13 * 8, 0},
                              {Op::mtc0, 12 * 8, 0x10400000}, {Op::ehb, 0, 0},       {Op::mtc0, 9 * 8, 0},
                              {Op::mtc0, 11 * 8, 0},          {Op::ehb, 0, 0}};
    const size_t lines = c.at_link ? 0 : span / 32;
    for (size_t i = 0; i < lines; ++i) {
        want.push_back({Op::cache, 0x15, emu::kLinkAddr + 32 * uint32_t(i)});
        want.push_back({Op::cache, 0x10, emu::kLinkAddr + 32 * uint32_t(i)});
    }
    if (!c.at_link) want.push_back({Op::sync, 0, 0});
    const auto& ops = m.cp0_ops();
    ASSERT_EQ(ops.size(), want.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops[i].kind, want[i].kind);
        EXPECT_EQ(ops[i].op, want[i].op);
        EXPECT_EQ(ops[i].address, want[i].value);
    }
    if (!c.at_link) {
        EXPECT_GT(ops[8].insn, st[copies - 1].insn);
        EXPECT_LT(ops.back().insn, st[copies].insn);
    }

    // The probe's view of CP0.
    const auto& p = b.at_probe_done;
    ASSERT_EQ(p.ending, emu::Ending::stopped);
    EXPECT_EQ(p.regs[Reg::t4], 0u) << "Cause";
    EXPECT_EQ(p.regs[Reg::t5], 0u) << "Count";
    EXPECT_EQ(p.regs[Reg::t6], 0u) << "Compare";
    EXPECT_EQ(p.regs[Reg::t7], 0u) << "WatchLo";
    EXPECT_EQ(p.regs[Reg::t8], 0u) << "WatchHi";
    EXPECT_EQ(p.regs[Reg::t9], 0x10400000u) << "Status";
}

INSTANTIATE_TEST_SUITE_P(Entries, Startup,
                         ::testing::Values(EntryCase{"LoadAddressZeroRegisters", false, 0},
                                           EntryCase{"LoadAddressPattern", false, 0x9E3779B9},
                                           EntryCase{"LoadAddressAllOnes", false, 0xFFFFFFFF},
                                           EntryCase{"LinkAddressPattern", true, 0x9E3779B9},
                                           EntryCase{"LinkAddressAllOnes", true, 0xFFFFFFFF}),
                         [](const auto& info) { return info.param.name; });

// The fixture must be able to fail: without the start-up the probe sees the
// firmware's CP0 values.
TEST(StartupFixture, FirmwareStubLeavesCp0NonZero) {
    const auto& l = probe_image();
    Machine m;
    m.load_bytes(emu::kLinkAddr, l.raw);
    snippet::place(m, kFirmware, firmware(l.boot_main));
    Registers r = patterned(1, 0x00400000);
    r.pc = kFirmware;
    const auto p = m.run(r, {.stop_at = {{l.probe_done}}});
    ASSERT_EQ(p.ending, emu::Ending::stopped);
    EXPECT_EQ(p.regs[Reg::t4], kCause);
    // Count and Compare read back as 0 in the emulator whatever was written:
    // their zeroing is checked through the start-up's MTC0 writes instead.
    EXPECT_NE(p.regs[Reg::t7], 0u);
    EXPECT_NE(p.regs[Reg::t8], 0u);
}

// The general register that a MIPS32r2 instruction writes, or 0 for none.
// Covers every instruction class, so a new instruction in the start-up is
// judged too.
unsigned written_register(uint32_t insn) {
    const uint32_t op = insn >> 26, rs = insn >> 21 & 31, rt = insn >> 16 & 31, rd = insn >> 11 & 31;
    const uint32_t funct = insn & 63;
    switch (op) {
    case 0x00:  // SPECIAL: jr, sync, mult/div, mthi/mtlo and the traps write none
        if (funct == 0x08 || funct == 0x0F || (funct >= 0x18 && funct <= 0x1B) || funct == 0x11 ||
            funct == 0x13 || (funct >= 0x30 && funct <= 0x36) || funct == 0x0C || funct == 0x0D)
            return 0;
        return rd;
    case 0x01: return rt >= 0x10 && rt <= 0x13 ? 31 : 0;  // the ...al branches
    case 0x03: return 31;                                     // jal
    case 0x10: return rs == 0x00 || rs == 0x0B ? rt : 0;      // mfc0, di/ei
    case 0x1C: return funct == 0x02 || funct == 0x20 || funct == 0x21 ? rd : 0;  // mul, clz, clo
    case 0x1F: return funct == 0x20 ? rd : funct == 0x00 || funct == 0x04 || funct == 0x3B ? rt : 0;
    default:
        if ((op >= 0x08 && op <= 0x0F) || (op >= 0x20 && op <= 0x26) || op == 0x30 || op == 0x38)
            return rt;  // immediates, loads, ll, sc
        return 0;       // branches, stores, cache, pref
    }
}

// What the emulator cannot show: a register written and then overwritten.
// Up to its closing jump the start-up may write only its scratch registers,
// and ra (the run-address probe) and sp (the stack) once each.
TEST(StartupCode, WritesScratchRegistersOnlyAndRaAndSpOnce) {
    const auto& raw = probe_image().raw;
    std::array<int, 32> writes{};
    size_t end = raw.size();
    for (size_t i = 0; i + 4 <= end; i += 4) {
        const uint32_t insn = uint32_t(raw[i]) | uint32_t(raw[i + 1]) << 8 | uint32_t(raw[i + 2]) << 16 |
                              uint32_t(raw[i + 3]) << 24;
        if ((insn >> 26) == 0 && (insn & 63) == 0x08 && end == raw.size()) end = i + 8;  // jr, then its slot
        if (const unsigned r = written_register(insn); r != 0) {
            ++writes[r];
            EXPECT_TRUE(scratch(r)) << "register " << r << " written at offset 0x" << std::hex << i;
        }
    }
    ASSERT_LT(end, raw.size()) << "no closing jr";
    EXPECT_EQ(writes[Reg::ra], 1) << "ra";
    EXPECT_EQ(writes[Reg::sp], 1) << "sp";
}

struct StatusCase {
    uint32_t in, out;
};
class StartupStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StartupStatus, SetsCu0ClearsTheLowFiveBitsKeepsTheRest) {
    const auto [in, out] = GetParam();
    for (bool at_link : {false, true}) {
        SCOPED_TRACE(at_link);
        Machine m;
        const auto b = boot(m, at_link, patterned(7, in));
        ASSERT_EQ(b.at_probe_done.ending, emu::Ending::stopped);
        EXPECT_EQ(b.at_boot_main.regs.status, out) << std::hex << in;
        EXPECT_EQ(b.at_probe_done.regs[Reg::t9], out);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, StartupStatus,
                         ::testing::Values(StatusCase{0x0040001F, 0x10400000},   // IE EXL ERL KSU set, CU0 clear
                                           StatusCase{0x0040FF1F, 0x1040FF00},   // interrupt mask kept
                                           StatusCase{0x0000FF07, 0x1000FF00},   // BEV clear kept clear
                                           StatusCase{0x1040FF00, 0x1040FF00},   // already in the final state
                                           StatusCase{0x10000000, 0x10000000}));

}  // namespace
