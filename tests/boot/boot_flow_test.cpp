// The boot flow end to end: whole boot images, packed like a user's, booted
// in the emulator from the firmware's entry to the kernel's first
// instruction or to the loader's halt.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot_fixture.h"
#include "lzma_symbols.h"
#include "machine.h"

namespace boot_test {
namespace {

using emu::Ending;

// lc 1, lp 2, pb 2: the packer's defaults.
constexpr unsigned lc = 1, lp = 2, pb = 2;
constexpr uint8_t default_props = (pb * 5 + lp) * 9 + lc;

const std::string opening =
    "\n\nBrisolt kernel loader for MIPS based SoC\n"
    "Boot loader for MT7621 boards: decompresses an LZMA kernel to 0x80001000 and starts it\n";
const std::string halted = "\nSystem halted!\n";

struct Boot {
    std::unique_ptr<emu::Machine> machine = std::make_unique<emu::Machine>();
    emu::RunResult result{};
};

// Firmware entry at the load address; `prepare` sees the loaded machine
// before it runs (observations, snapshots).
Boot boot(const Image& img, const std::function<void(emu::Machine&)>& prepare = {}) {
    Boot b;
    const emu::BootImage loaded = b.machine->load_boot_image(img.file);
    if (prepare) prepare(*b.machine);
    b.result = b.machine->run(emu::Machine::entry_registers(loaded.entry, 1, 2, 3, 4),
                              {.stop_at = {kernel_entered}});
    return b;
}

// --- payloads ---------------------------------------------------------------

const Image& good_image() { return packed_kernel("probe", probe_kernel()); }

// A stream that copies from before the kernel's first byte.
const Image& distance_too_far_image() {
    lzma_symbols::Encoder e(lc, lp, pb);
    for (char c : std::string("kernel")) e.literal(uint8_t(c));
    e.match(100, 4);
    return linked_payload("distance too far", lzma_alone(default_props, 64, e.finish()));
}

// The probe kernel's payload cut in the middle of its stream.
const Image& truncated_image() {
    auto p = probe_payload();
    p.resize(brisolt::payload_header_size + (p.size() - brisolt::payload_header_size) / 2);
    return linked_payload("truncated", p);
}

// --- console and failure paths ----------------------------------------------

enum class Path { enters, bad_header, data_error };

struct ConsoleCase {
    const char* name;
    std::function<const Image&()> image;
    std::string text;  // as printed, before the line-feed translation
    Path path;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class Console : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(Console, ShowsExactlyTheseBytesThenEntersOrHalts) {
    const ConsoleCase& c = GetParam();
    const Image& img = c.image();
    const Boot b = boot(img, [&](emu::Machine& m) {
        m.watch_cp0_ops(emu::kLinkAddr, img.code_end);
        m.watch_stores(emu::kLoadAddr, kernel_region_end);
        m.watch_stores(emu::kKseg1 + (emu::kLoadAddr & emu::kSegMask),
                       emu::kKseg1 + (kernel_region_end & emu::kSegMask));
    });
    emu::Machine& m = *b.machine;

    EXPECT_EQ(m.console_text(), on_the_wire(opening + c.text));

    if (c.path == Path::enters) {
        EXPECT_EQ(b.result.ending, Ending::stopped) << emu::to_string(b.result.ending);
        EXPECT_EQ(b.result.pc, emu::kLoadAddr);
        return;
    }
    // Halted for good in the loader's code past the start-up, having never
    // reached the kernel.
    ASSERT_EQ(b.result.ending, Ending::halted) << emu::to_string(b.result.ending) << " at "
                                               << hex(b.result.pc);
    EXPECT_GE(b.result.pc, img.after_startup.begin) << hex(b.result.pc);
    EXPECT_LT(b.result.pc, img.after_startup.end) << hex(b.result.pc);
    EXPECT_EQ(m.read32(b.result.pc), emu::kHaltInsn);
    // No write-back: the only CACHE operations of the run are the start-up's
    // at the load address, which is not watched.
    for (const emu::Cp0Op& op : m.cp0_ops())
        EXPECT_NE(op.kind, emu::Cp0Op::cache) << "CACHE " << op.op << " on " << hex(op.address)
                                                << " from " << hex(op.pc);
    if (c.path == Path::bad_header) {
        EXPECT_TRUE(m.stores().empty())
            << m.stores().size() << " stores into the kernel region, the first at "
            << hex(m.stores().front().address) << " of " << hex(m.stores().front().value);
    }
}

// The probe kernel's payload with one header field changed.
ConsoleCase crafted(const char* name, std::vector<uint8_t> (*payload)(), std::string text, Path path) {
    return {name, [name, payload]() -> const Image& { return linked_payload(name, payload()); },
            std::move(text), path};
}

const std::string bad_props_text = "Incorrect LZMA stream properties!\n" + halted;
const std::string bad_size_text = "Incorrect kernel size!\n" + halted;
const std::string data_error_text = "Decompressing kernel... failed, data error!\n" + halted;

INSTANTIATE_TEST_SUITE_P(
    Payloads, Console,
    ::testing::Values(
        ConsoleCase{"good", good_image,
                    "Decompressing kernel... done!\nStarting kernel at 80001000...\n\n", Path::enters},
        crafted("props_225", [] { return with_properties(probe_payload(), 225); }, bad_props_text,
                Path::bad_header),
        crafted("props_255", [] { return with_properties(probe_payload(), 255); }, bad_props_text,
                Path::bad_header),
        ConsoleCase{"distance_too_far", distance_too_far_image, data_error_text, Path::data_error},
        ConsoleCase{"truncated_stream", truncated_image, data_error_text, Path::data_error},
        crafted("size_0", [] { return with_size_field(probe_payload(), 0); }, bad_size_text,
                Path::bad_header),
        crafted("size_1FFF001", [] { return with_size_field(probe_payload(), 0x01FFF001); },
                bad_size_text, Path::bad_header),
        crafted("size_all_ones", [] { return with_size_field(probe_payload(), ~uint64_t{0}); },
                bad_size_text, Path::bad_header)),
    [](const auto& info) { return std::string(info.param.name); });

// --- the kernel region and the write-back -------------------------------------

// Every line from the load address through the one holding the kernel's last
// byte, each once, data line first; nothing else.
void expect_write_back(const std::vector<emu::Cp0Op>& ops, uint32_t kernel_size) {
    std::vector<std::pair<uint32_t, uint32_t>> want;  // (op, address)
    const uint32_t last = (emu::kLoadAddr + kernel_size - 1) & ~31u;
    for (uint32_t line = emu::kLoadAddr; line <= last; line += 32) {
        want.emplace_back(0x15, line);
        want.emplace_back(0x10, line);
    }
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const emu::Cp0Op& op : ops) {
        EXPECT_EQ(op.kind, emu::Cp0Op::cache) << "kind " << op.kind << " at " << hex(op.pc)
                                                << " (a sync after the loop?)";
        if (op.kind == emu::Cp0Op::cache) got.emplace_back(op.op, op.address);
    }
    ASSERT_FALSE(got.empty()) << "no write-back at all";
    EXPECT_EQ(got.front().second, emu::kLoadAddr) << "first line";
    EXPECT_EQ(got.back().second, last) << "last line, want " << hex(last);
    EXPECT_EQ(got.size(), want.size());
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g != got.end() || w != want.end()) {
        ADD_FAILURE() << "write-back differs at operation " << (g - got.begin()) << ": got "
                      << (g != got.end() ? std::to_string(g->first) + " on " + hex(g->second) : "nothing")
                      << ", want "
                      << (w != want.end() ? std::to_string(w->first) + " on " + hex(w->second) : "nothing");
    }
    for (const auto& [op, address] : got) {
        if (address >= emu::kLinkAddr) {
            ADD_FAILURE() << "CACHE " << op << " on " << hex(address) << ", in the loader";
            break;
        }
    }
}

struct RegionCase {
    const char* name;
    std::function<const Image&()> image;
    std::function<const std::vector<uint8_t>&()> decoded;  // what the decoder writes
    uint32_t kernel_size;                                  // the header's; 0: decoded's size
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

// Zeros with a few marked bytes: fast to pack and to decode at any size, and
// a lost first, middle or last byte shows.
const std::vector<uint8_t>& marked_kernel(uint32_t size) {
    static std::map<uint32_t, std::vector<uint8_t>> kernels;
    auto& k = kernels[size];
    if (k.empty()) {
        k.assign(size, 0);
        for (uint32_t i = 0; i < std::min<uint32_t>(size, 256); ++i) k[i] = uint8_t(i * 131 + 7);
        k[size / 2] ^= 0x5A;
        k[size - 1] = 0xC3;
    }
    return k;
}

const Image& marked_image(uint32_t size) {
    brisolt::PayloadSettings fast;  // the loader ignores the dictionary; this keeps the test quick
    fast.dict_size = 1 << 20;
    fast.preset = 1;
    fast.extreme = false;
    fast.nice_len = 0;
    return packed_kernel("marked " + std::to_string(size), marked_kernel(size), fast);
}

// An end marker after 40 bytes of a 4096-byte kernel.
const std::vector<uint8_t>& early_end_bytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b;
        for (int i = 0; i < 40; ++i) b.push_back(uint8_t(0x30 + i));
        return b;
    }();
    return bytes;
}
const Image& early_end_image() {
    lzma_symbols::Encoder e(lc, lp, pb);
    for (uint8_t byte : early_end_bytes()) e.literal(byte);
    e.end_marker();
    return linked_payload("early end marker", lzma_alone(default_props, 4096, e.finish()));
}

class KernelRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(KernelRegion, HoldsTheKernelAndIsWrittenBackLineByLine) {
    const RegionCase& c = GetParam();
    const Image& img = c.image();
    const std::vector<uint8_t>& decoded = c.decoded();
    std::vector<uint8_t> before;
    const Boot b = boot(img, [&](emu::Machine& m) {
        before = m.read(emu::kKseg0, kernel_region_end - emu::kKseg0);
        // Everything the loader runs after the start-up (whose own loop, at
        // the load address, writes the moved loader back), wherever the
        // write-back was compiled to.
        m.watch_cp0_ops(img.after_startup.begin, img.after_startup.end);
    });
    emu::Machine& m = *b.machine;
    ASSERT_EQ(b.result.ending, Ending::stopped)
        << emu::to_string(b.result.ending) << " at " << hex(b.result.pc) << "\n" << m.console_text();
    ASSERT_EQ(b.result.pc, emu::kLoadAddr);

    // The kernel, and around it what lay there before the boot: below the
    // load address and from the last decoded byte up to the loader.
    const uint32_t end = emu::kLoadAddr + uint32_t(decoded.size());
    EXPECT_TRUE(m.read(emu::kLoadAddr, uint32_t(decoded.size())) == decoded) << "kernel bytes differ";
    EXPECT_TRUE(m.read(emu::kKseg0, emu::kLoadAddr - emu::kKseg0) ==
                std::vector<uint8_t>(before.begin(), before.begin() + (emu::kLoadAddr - emu::kKseg0)))
        << "memory below the load address changed";
    EXPECT_TRUE(m.read(end, kernel_region_end - end) ==
                std::vector<uint8_t>(before.begin() + (end - emu::kKseg0), before.end()))
        << "memory after the kernel's last byte changed";

    expect_write_back(m.cp0_ops(), c.kernel_size ? c.kernel_size : uint32_t(decoded.size()));
}

RegionCase marked(const char* name, uint32_t size) {
    return {name, [size]() -> const Image& { return marked_image(size); },
            [size]() -> const std::vector<uint8_t>& { return marked_kernel(size); }, size};
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, KernelRegion,
    ::testing::Values(marked("size_1", 1), marked("size_32", 32), marked("size_33", 33),
                      marked("size_1FFF000_the_largest", KERNEL_MAX_SIZE),
                      RegionCase{"probe", good_image, probe_kernel, 0},
                      RegionCase{"end_marker_after_40_of_4096", early_end_image, early_end_bytes, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test
