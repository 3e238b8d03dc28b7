// boot_bench: boot time and image size of the loader on one kernel, in
// emulated instructions (exact and repeatable, unlike time on the host).
//
//   boot_bench KERNEL [--json FILE] [--name NAME] [--build FLAGS=DIR ...] [--jobs N]
//              [--settings SETTING,...] [--pack-only]
//
// In one run it
//  - packs KERNEL with the packer's defaults and boots the image, counting
//    the instructions of each phase of the boot;
//  - runs the bare decode (the LZMA SDK decoder alone, same flags) on the
//    same payload: whole boot / bare decode is the loader's own overhead;
//  - packs KERNEL with each encoder setting of a table and boots each, for
//    payload size, pack time and decoding instructions per byte;
//  - repeats the boot and the bare decode with every loader build given by
//    --build (a MIPS build dir configured with other BRISOLT_LOADER_OPT), for
//    the instruction figures and code size of each set of flags.
//
// A SETTING is preset[e]:dict_kib:nice_len:depth:lc:lp:pb; an empty field
// keeps the packer's default, dict_kib 0 means "as large as the kernel".
// Pack times are the packing thread's CPU time, so they hold for one core
// even though settings are packed in parallel. --pack-only measures payload
// sizes and pack times alone, without the emulator.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <semaphore>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "boot_image.h"
#include "elf.h"
#include "files.h"
#include "link.h"
#include "machine.h"
#include "payload.h"
#include "process.h"

namespace fs = std::filesystem;
using brisolt::PayloadSettings;
using brisolt::host::read_file;
using brisolt::host::write_file;

namespace {

// --- inputs -----------------------------------------------------------------

PayloadSettings parse_setting(const std::string& setting) {
    // Starts from the packer's defaults, so an empty field leaves its member alone. "9e:2048"
    // gives preset 9, extreme, and a dictionary of 2048 * 1024 = 2097152 bytes, while "::::3:0:2"
    // changes lc, lp and pb and nothing else.
    PayloadSettings s;
    std::vector<std::string> f;
    std::stringstream in(setting);
    for (std::string x; std::getline(in, x, ':');) f.push_back(x);
    if (f.size() > 7) throw std::runtime_error("setting '" + setting + "': more than 7 fields");
    // Short settings are padded with empty fields, so the tests below can index f[0] to f[6]
    // without looking at the count.
    f.resize(7);
    auto num = [&](const std::string& x) {
        std::size_t end = 0;
        // std::stoul stops at the first character that is no digit and throws when there is no
        // number at all. Comparing `end` with the length also refuses trailing text: "12x" stops
        // at 2 of 3 characters.
        const unsigned long v = std::stoul(x, &end);
        if (end != x.size()) throw std::runtime_error("setting '" + setting + "': bad number '" + x + "'");
        return static_cast<unsigned>(v);
    };
    if (!f[0].empty()) {
        // Naming a preset decides `extreme` as well: "9" clears it whatever the default is, and
        // "9e" sets it. The suffix is cut off before the number is parsed.
        s.extreme = f[0].back() == 'e';
        s.preset = num(s.extreme ? f[0].substr(0, f[0].size() - 1) : f[0]);
    }
    // The field is in KiB and the member in bytes. A 0 stays 0, which describe() prints as
    // "kernel".
    if (!f[1].empty()) s.dict_size = num(f[1]) * 1024u;
    if (!f[2].empty()) s.nice_len = num(f[2]);
    if (!f[3].empty()) s.depth = num(f[3]);
    if (!f[4].empty()) s.lc = num(f[4]);
    if (!f[5].empty()) s.lp = num(f[5]);
    if (!f[6].empty()) s.pb = num(f[6]);
    // Checked after all fields are merged with the defaults, since the members are judged as one
    // set. main parses every setting before it starts a task, so an exception here ends the run
    // before any packing.
    brisolt::check_settings(s);
    return s;
}

// Builds the label used in the tables, the log and the JSON. Zero stands for "not fixed" in
// dict_size and nice_len, so these print as "kernel" and "preset", and a depth of 0 is left out.
// Preset 9e with a 2048 KiB dictionary gives "... dict 2048K 9e nice preset".
std::string describe(const PayloadSettings& s) {
    // Appended piece by piece: GCC 12 warns falsely on "text" + std::string.
    std::string d = "lc";
    d += std::to_string(s.lc);
    d += " lp";
    d += std::to_string(s.lp);
    d += " pb";
    d += std::to_string(s.pb);
    d += " dict ";
    d += s.dict_size ? std::to_string(s.dict_size / 1024) + "K" : std::string("kernel");
    d += ' ';
    d += std::to_string(s.preset);
    if (s.extreme) d += 'e';
    d += " nice ";
    d += s.nice_len ? std::to_string(s.nice_len) : std::string("preset");
    if (s.depth) {
        d += " depth ";
        d += std::to_string(s.depth);
    }
    return d;
}

// lc/lp/pb suited to MIPS code (4-byte instructions: lp 2, pb 2), the
// generic 3/0/2, dictionary sizes up to the kernel's, presets and match
// finder effort. The first row is the packer's defaults.
const std::vector<std::string> default_settings = {
    "",          "9e:2048",   "9e:8192",   "9e:0:64",   "9e:0:128",  "9e:0:273",
    "9e:0:192:1000", "9:0:0", "6:8192:0", "1:0:0",
    "::::0:2:2", "::::2:2:2", "::::3:0:2", "::::0:0:0", "::::3:2:2"};

// A MIPS build of the loader: its library and link layout, and the bare
// decode built with the same flags.
struct Build {
    std::string flags;
    // Root of the MIPS build tree. The libraries and the linker script are found at fixed places
    // below it.
    fs::path dir;

    // Takes the built-in link tools and replaces the inputs and the linker script. The loader and
    // the bare decode both come through here and so share one link layout, which keeps their
    // instruction counts and code sizes comparable.
    brisolt::LinkTools tools(const fs::path& lib) const {
        brisolt::LinkTools t = brisolt::LinkTools::built_in();
        t.inputs = {lib.string()};
        t.linker_script = (dir / "image" / "loader.ld").string();
        return t;
    }
    brisolt::LinkTools loader() const { return tools(dir / "libloader.a"); }
    brisolt::LinkTools bare() const { return tools(dir / "bench" / "target" / "libbare_decode.a"); }
};

// --- measuring ------------------------------------------------------------------

struct Phases {
    // Instruction counts, one for each phase that boot() tells apart. boot() charges each stretch
    // of the run to exactly one of them, so total() is the whole boot.
    std::uint64_t startup = 0, header = 0, decode = 0, writeback = 0, console = 0, handoff = 0;
    std::uint64_t total() const { return startup + header + decode + writeback + console + handoff; }
};

// Both sizes are in bytes, counted from the link address.
struct CodeSize {
    std::uint32_t text;     // code
    std::uint32_t loader;   // code and strings: the image without its payload
};

// Both figures are differences from the link address. With link_addr 0x1000, code_end 0x1C00 and
// payload_start 0x1D00, text is 3072 and loader is 3328, so 256 bytes lie between the code and the
// payload.
CodeSize code_size(const brisolt::LinkedImage& img) {
    const auto& l = img.layout;
    return {l.code_end - l.link_addr, l.payload_start - l.link_addr};
}

// Guards every figure: a run that left a wrong kernel in the emulated memory throws, so its counts
// are not reported. `what` names the run in the message.
void check_kernel(const emu::Machine& m, std::span<const std::uint8_t> kernel, const char* what) {
    const auto out = m.read(emu::kLoadAddr, static_cast<std::uint32_t>(kernel.size()));
    if (!std::equal(out.begin(), out.end(), kernel.begin()))
        throw std::runtime_error(std::string(what) + ": the decoded kernel differs from the input");
}

// Boots the image as the firmware does and charges every instruction to a
// phase. Stops at symbol addresses and at return addresses read at a
// function's entry, never in a delay slot:
//   start-up   entry -> boot_main
//   header     boot_main -> decode_kernel (banner, notice, header, "Decompressing")
//   decode     decode_kernel -> its return
//   console    console_print calls after decoding ("done!", the start message)
//   write-back the rest of boot_flow after decoding (the cache loop)
//   hand-off   boot_flow's return -> the kernel's first instruction
Phases boot(const brisolt::LinkedImage& img, std::span<const std::uint8_t> kernel) {
    brisolt::host::TempDir dir("brisolt-bench");
    const fs::path file = dir.path() / "boot.img";
    // The emulator gets the raw image in its boot wrapper, while the symbols below are read from
    // the ELF of the same link. The addresses therefore match the code that runs.
    write_file(file, brisolt::wrap_boot_image(img.raw));

    const brisolt::elf::Reader elf(img.elf, "loader.elf");
    const std::uint32_t boot_main = elf.symbol("boot_main").value;
    const std::uint32_t decode_kernel = elf.symbol("decode_kernel").value;
    const std::uint32_t console_print = elf.symbol("console_print").value;
    // Unlike the three symbols above, boot_flow may be missing. Then flow_return stays 0, the
    // hand-off phase is never entered, and its instructions count as write-back.
    const auto* flow = elf.find_symbol("boot_flow");
    const std::uint32_t boot_flow = flow ? flow->value : 0;

    emu::Machine m;
    const emu::BootImage bi = m.load_boot_image(file);
    // The enumerators index the table in charge(), so the two orders must stay the same.
    enum Phase { startup, header, decode, writeback, console, handoff } phase = startup;
    Phases counts;
    // Adds to whichever phase is current at the time of the call, so the loop must charge a
    // stretch before it changes `phase`.
    auto charge = [&](std::uint64_t n) {
        std::uint64_t* slot[] = {&counts.startup, &counts.header,  &counts.decode,
                                 &counts.writeback, &counts.console, &counts.handoff};
        *slot[phase] += n;
    };

    // Stops that are known before the run. The return addresses are added to them once they have
    // been read from ra.
    std::vector<emu::StopAt> fixed = {{boot_main}, {decode_kernel}, {console_print},
                                      {emu::kLoadAddr, emu::kLinkAddr}};
    if (boot_flow) fixed.push_back({boot_flow});
    // 0 means "not read yet", and such an address is left out of the stop list.
    std::uint32_t decode_return = 0, console_return = 0, flow_return = 0;
    Phase before_console = startup;

    emu::RunResult r = m.run(emu::Machine::entry_registers(bi.entry), {.stop_at = fixed});
    for (;;) {
        // The instructions just executed belong to the phase that was in force while they ran, so
        // they are charged before this stop can move the phase on.
        charge(r.insns);
        // Any ending other than a requested stop means that the boot failed or got stuck. The
        // console text goes into the message because the loader reports its own errors there.
        if (r.ending != emu::Ending::stopped)
            throw std::runtime_error(std::string("boot ended in ") + emu::to_string(r.ending) +
                                     " at pc " + std::to_string(r.pc) +
                                     (r.fault ? " (" + r.fault->reason + ")" : "") +
                                     "; console: " + m.console_text());
        const std::uint32_t pc = r.pc;
        // The kernel is decoded to kLoadAddr, so arriving there after boot_main is its first
        // instruction and ends the boot. A stop at that address during start-up is not the end,
        // hence the test of the phase.
        if (pc == emu::kLoadAddr && phase != startup) break;
        if (pc == boot_main && phase == startup) phase = header;
        else if (pc == boot_flow && !flow_return) flow_return = r.regs[emu::ra];
        else if (pc == decode_kernel) decode_return = r.regs[emu::ra], phase = decode;
        else if (pc == decode_return && phase == decode) phase = writeback;
        else if (pc == console_print && phase == writeback) {
            before_console = phase;
            // Read anew at each call, because the prints after decoding come from different places
            // and return to different addresses.
            console_return = r.regs[emu::ra];
            phase = console;
        } else if (pc == console_return && phase == console) phase = before_console;
        else if (pc == flow_return && phase == writeback) phase = handoff;

        // Rebuilt for every resume, since the stop just handled may have supplied a return address
        // or replaced the console's.
        std::vector<emu::StopAt> stops = fixed;
        for (std::uint32_t a : {decode_return, console_return, flow_return})
            if (a) stops.push_back({a});
        r = m.resume({.stop_at = stops});
    }
    // Without a stop at decode_kernel its work would have been charged to another phase, so a
    // count of 0 makes the split meaningless.
    if (counts.decode == 0) throw std::runtime_error("the boot never reached decode_kernel");
    check_kernel(m, kernel, "boot");
    return counts;
}

// The bare decode, loaded at its link address and called there.
std::uint64_t bare_decode(const brisolt::LinkedImage& img, std::span<const std::uint8_t> kernel) {
    brisolt::host::TempDir dir("brisolt-bench");
    const fs::path file = dir.path() / "bare.elf";
    // The ELF is loaded directly, with no boot wrapper, because the run starts as a call of the
    // symbol "startup" and not as a boot.
    write_file(file, img.elf);
    emu::Machine m;
    m.load_elf(file);
    emu::CallOptions options;
    // A limit of 8 billion instructions, so that a decoder that loops forever ends the call
    // instead of hanging the benchmark.
    options.max_insns = 8'000'000'000;
    const emu::CallResult c = m.call("startup", {}, options);
    // startup() returns 0 for a complete kernel, the SDK's result plus 1 for a decoder error, or
    // 100 plus the status when the output fell short. The number in the message can be read back
    // that way.
    if (const std::uint32_t v = c.v0(); v != 0)
        throw std::runtime_error("bare decode failed with code " + std::to_string(v));
    check_kernel(m, kernel, "bare decode");
    return c.run.insns;
}

// The clock belongs to the calling thread, so both readings of an interval must be taken on the
// same thread. Time spent waiting or preempted does not count. 2 s and 500000000 ns give 2.5.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// --- results ---------------------------------------------------------------------

struct SettingRow {
    // The setting as it was given, kept for the JSON. The tables show describe(settings) instead.
    std::string spec;
    PayloadSettings settings;
    std::size_t payload_size = 0;
    double pack_seconds = 0;
    // Stays all zero with --pack-only, when nothing is booted.
    Phases phases;
};

struct BuildRow {
    Build build;
    CodeSize loader_size{}, bare_size{};
    // For the first build this is copied from the first settings row at the end of main, because
    // both describe the same boot.
    Phases phases;
    std::uint64_t bare = 0;
};

// main fills the two vectors completely before it starts the tasks. Each task then writes its own
// row through a reference, so the vectors must not grow while tasks run. The print functions take
// front() of both and need them non-empty.
struct Report {
    std::string kernel_name;
    std::size_t kernel_size = 0;
    std::vector<SettingRow> settings;  // [0]: the packer's defaults
    std::vector<BuildRow> builds;      // [0]: the default build
    double seconds = 0;
};

// Also serves as a plain ratio of sizes: a payload of 250000 bytes for a kernel of 1000000 gives
// 0.25. `bytes` must not be 0, which holds for the kernel size because main refuses an empty
// kernel.
double per_byte(std::uint64_t n, std::size_t bytes) {
    return static_cast<double>(n) / static_cast<double>(bytes);
}

void print_settings(const Report& rep, bool booted) {
    const std::size_t k = rep.kernel_size;
    std::printf("  %-44s %10s %7s %8s", "setting", "payload", "ratio", "pack s");
    // Without boots the format is just "\n", and printf ignores the two surplus arguments.
    std::printf(booted ? " %10s %10s\n" : "\n", "decode/B", "boot/B");
    for (const auto& s : rep.settings) {
        std::printf("  %-44s %10zu %6.2f%% %8.1f", describe(s.settings).c_str(), s.payload_size,
                    100.0 * per_byte(s.payload_size, k), s.pack_seconds);
        if (booted)
            std::printf(" %10.3f %10.3f", per_byte(s.phases.decode, k), per_byte(s.phases.total(), k));
        std::printf("\n");
    }
}

void print(const Report& rep) {
    const std::size_t k = rep.kernel_size;
    const SettingRow& def = rep.settings.front();
    const BuildRow& base = rep.builds.front();
    std::printf("kernel %s: %zu bytes\n\n", rep.kernel_name.c_str(), k);

    std::printf("Boot with the packer's defaults (%s), loader %s:\n", describe(def.settings).c_str(),
                base.build.flags.c_str());
    std::printf("  payload %zu bytes, %.2f%% of the kernel, packed in %.1f s\n", def.payload_size,
                100.0 * per_byte(def.payload_size, k), def.pack_seconds);
    // These phases are there because main copies them in before it calls print().
    const Phases& p = base.phases;
    std::printf("  %-14s %14s %10s\n", "phase", "instructions", "per byte");
    const std::pair<const char*, std::uint64_t> rows[] = {
        {"start-up", p.startup}, {"header+banner", p.header}, {"decompression", p.decode},
        {"write-back", p.writeback}, {"console", p.console}, {"hand-off", p.handoff},
        {"whole boot", p.total()}};
    // The cast makes the argument fit %llu on platforms where uint64_t is unsigned long.
    for (const auto& [name, n] : rows) std::printf("  %-14s %14llu %10.4f\n", name, (unsigned long long)n, per_byte(n, k));
    std::printf("  bare decode    %14llu %10.4f\n", (unsigned long long)base.bare, per_byte(base.bare, k));
    std::printf("  whole boot / bare decode: %.5f\n\n",
                static_cast<double>(p.total()) / static_cast<double>(base.bare));

    std::printf("Encoder settings (loader %s):\n", base.build.flags.c_str());
    print_settings(rep, true);

    std::printf("\nLoader flags (payload of the packer's defaults):\n");
    std::printf("  %-22s %8s %8s %8s %10s %10s %10s %8s\n", "flags", "code", "+strings", "bare",
                "decode/B", "boot/B", "bare/B", "ratio");
    for (const auto& b : rep.builds)
        std::printf("  %-22s %8u %8u %8u %10.3f %10.3f %10.3f %8.5f\n", b.build.flags.c_str(),
                    b.loader_size.text, b.loader_size.loader, b.bare_size.text,
                    per_byte(b.phases.decode, k), per_byte(b.phases.total(), k), per_byte(b.bare, k),
                    static_cast<double>(b.phases.total()) / static_cast<double>(b.bare));
    std::printf("\n(code and bare: .text bytes; +strings: the image without its payload)\n");
    std::printf("run took %.0f s\n", rep.seconds);
}

// Quotes the text and puts a backslash before each quote or backslash, so that build flags such as
// -DX="a" stay one JSON string.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string json_phases(const Phases& p) {
    std::ostringstream o;
    o << "{\"startup\": " << p.startup << ", \"header_banner\": " << p.header
      << ", \"decompression\": " << p.decode << ", \"write_back\": " << p.writeback
      << ", \"console\": " << p.console << ", \"hand_off\": " << p.handoff
      << ", \"whole_boot\": " << p.total() << "}";
    return o.str();
}

void write_json(const Report& rep, const fs::path& path) {
    const std::size_t k = rep.kernel_size;
    std::ostringstream o;
    // With std::fixed this means six digits after the point for every floating-point value, so
    // 1.25 is written as 1.250000. Integers are not affected.
    o.precision(6);
    o << std::fixed;
    o << "{\n  \"kernel\": {\"name\": " << json_string(rep.kernel_name) << ", \"size\": " << k << "},\n";
    const BuildRow& base = rep.builds.front();
    const SettingRow& def = rep.settings.front();
    o << "  \"default\": {\"loader_flags\": " << json_string(base.build.flags)
      << ", \"settings\": " << json_string(describe(def.settings))
      << ", \"payload_size\": " << def.payload_size << ", \"pack_seconds\": " << def.pack_seconds
      << ",\n    \"phases\": " << json_phases(base.phases) << ",\n    \"bare_decode\": " << base.bare
      << ", \"boot_per_byte\": " << per_byte(base.phases.total(), k)
      << ", \"decode_per_byte\": " << per_byte(base.phases.decode, k)
      << ", \"boot_over_bare\": " << static_cast<double>(base.phases.total()) / static_cast<double>(base.bare)
      << "},\n  \"settings\": [\n";
    // The separator after each object depends on the index, because JSON allows no comma after the
    // last element. Ratios here are fractions, 0.25 where the printed table shows 25.00%.
    for (std::size_t i = 0; i < rep.settings.size(); ++i) {
        const auto& s = rep.settings[i];
        o << "    {\"spec\": " << json_string(s.spec) << ", \"lc\": " << s.settings.lc
          << ", \"lp\": " << s.settings.lp << ", \"pb\": " << s.settings.pb
          << ", \"dict_size\": " << s.settings.dict_size << ", \"preset\": " << s.settings.preset
          << ", \"extreme\": " << (s.settings.extreme ? "true" : "false")
          << ", \"nice_len\": " << s.settings.nice_len << ", \"depth\": " << s.settings.depth
          << ", \"payload_size\": " << s.payload_size
          << ", \"ratio\": " << per_byte(s.payload_size, k) << ", \"pack_seconds\": " << s.pack_seconds
          << ", \"decode_per_byte\": " << per_byte(s.phases.decode, k)
          << ", \"boot_per_byte\": " << per_byte(s.phases.total(), k)
          << ", \"phases\": " << json_phases(s.phases) << "}" << (i + 1 < rep.settings.size() ? "," : "")
          << "\n";
    }
    o << "  ],\n  \"loader_builds\": [\n";
    for (std::size_t i = 0; i < rep.builds.size(); ++i) {
        const auto& b = rep.builds[i];
        o << "    {\"flags\": " << json_string(b.build.flags) << ", \"code_bytes\": " << b.loader_size.text
          << ", \"image_without_payload\": " << b.loader_size.loader
          << ", \"bare_code_bytes\": " << b.bare_size.text << ", \"bare_decode\": " << b.bare
          << ", \"decode_per_byte\": " << per_byte(b.phases.decode, k)
          << ", \"boot_per_byte\": " << per_byte(b.phases.total(), k)
          << ", \"bare_per_byte\": " << per_byte(b.bare, k) << ", \"boot_over_bare\": "
          << static_cast<double>(b.phases.total()) / static_cast<double>(b.bare)
          << ", \"phases\": " << json_phases(b.phases) << "}" << (i + 1 < rep.builds.size() ? "," : "")
          << "\n";
    }
    o << "  ],\n  \"run_seconds\": " << rep.seconds << "\n}\n";
    // Kept in a named string because the span below points into it and must not outlive it.
    const std::string text = o.str();
    write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// --- the run ---------------------------------------------------------------------

struct Args {
    fs::path kernel;
    fs::path json = BRISOLT_BENCH_JSON;
    std::string name;  // shown for the kernel; default: its file name
    // The default build comes first and --build appends after it, so front() is the default build
    // throughout.
    std::vector<Build> builds{{BRISOLT_BENCH_LOADER_OPT, BRISOLT_BENCH_TARGET_DIR}};
    std::vector<std::string> settings = default_settings;
    // hardware_concurrency() may return 0 when the count is unknown. At least one slot is needed,
    // or every task would wait forever.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    bool pack_only = false;
};

constexpr const char* usage =
    "usage: boot_bench KERNEL [--json FILE] [--name NAME] [--build FLAGS=DIR ...] [--jobs N]\n"
    "                  [--settings S,...] [--pack-only]\n"
    "  KERNEL        the raw kernel image\n"
    "  --json FILE   where the figures go as JSON (default: in the build dir)\n"
    "  --name NAME   the kernel's name in the report (default: its file name)\n"
    "  --build F=D   also measure the MIPS loader build in D, built with flags F\n"
    "  --jobs N      measurements run at once (default: one per core)\n"
    "  --settings    encoder settings, comma-separated, each\n"
    "                preset[e]:dict_kib:nice_len:depth:lc:lp:pb (empty fields: defaults);\n"
    "                the packer's defaults are always measured first\n"
    "  --pack-only   payload sizes and pack times only, no emulation\n";

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the value, so the main loop does not see it as an argument of its own.
        // An option at the end of the line throws.
        auto value = [&] {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return std::string(argv[++i]);
        };
        if (arg == "--json") a.json = value();
        else if (arg == "--name") a.name = value();
        else if (arg == "--pack-only") a.pack_only = true;
        else if (arg == "--jobs") a.jobs = std::max(1, std::stoi(value()));
        else if (arg == "--build") {
            const std::string v = value();
            // Split at the last '=', since flags often contain one themselves: "-march=mips32=out"
            // gives the flags "-march=mips32" and the directory "out". The directory therefore
            // cannot contain a '='.
            const auto eq = v.rfind('=');
            if (eq == std::string::npos) throw std::runtime_error("--build wants FLAGS=DIR");
            a.builds.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (arg == "--settings") {
            // Replaces the built-in table but keeps the empty setting in front, because row 0 must
            // be the packer's defaults. Empty pieces are skipped below: "9e:8192,,6" yields "",
            // "9e:8192" and "6".
            a.settings = {""};
            std::stringstream in(value());
            for (std::string s; std::getline(in, s, ',');)
                if (!s.empty()) a.settings.push_back(s);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (!arg.empty() && arg[0] == '-') throw std::runtime_error("unknown option " + arg);
        else if (a.kernel.empty()) a.kernel = arg;
        else throw std::runtime_error("more than one kernel given");
    }
    if (a.kernel.empty()) throw std::runtime_error("no kernel given");
    return a;
}

}  // namespace

// Exit codes: 0 for a finished run or --help, 2 for a bad command line, which also prints the
// usage, and 1 for every other exception, caught by the handler after the body.
int main(int argc, char** argv) try {
    const auto t0 = std::chrono::steady_clock::now();
    Args args;
    try {
        args = parse_args(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boot_bench: %s\n%s", e.what(), usage);
        return 2;
    }
    const std::vector<std::uint8_t> kernel = read_file(args.kernel);
    if (kernel.empty()) throw std::runtime_error(args.kernel.string() + ": empty");

    Report rep;
    rep.kernel_name = args.name.empty() ? args.kernel.filename().string() : args.name;
    rep.kernel_size = kernel.size();
    for (const auto& s : args.settings) {
        SettingRow row;
        row.spec = s;
        row.settings = parse_setting(s);
        rep.settings.push_back(row);
    }
    // Builds with the default build's flags add nothing.
    for (const auto& b : args.builds)
        if (rep.builds.empty() || b.flags != rep.builds.front().build.flags) {
            BuildRow row;
            row.build = b;
            rep.builds.push_back(row);
        }

    // Every measurement is independent: one task each, at most `jobs` of
    // them packing or emulating at once.
    std::counting_semaphore<> slots(args.jobs);
    // Holds one semaphore slot for a scope and gives it back on every way out. An exception in a
    // measurement thus cannot leave the other tasks short of a slot.
    struct Slot {
        std::counting_semaphore<>& s;
        explicit Slot(std::counting_semaphore<>& sem) : s(sem) { s.acquire(); }
        ~Slot() { s.release(); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
    };
    // Writes the line with a single call, so that messages from parallel tasks do not mix within a
    // line. Progress goes to stderr and leaves stdout to the report.
    auto log = [](const std::string& line) { std::fprintf(stderr, "  %s\n", line.c_str()); };

    // The builds' measurements wait for the default payload, holding no slot.
    std::vector<std::uint8_t> default_payload;
    // Carries no value. It publishes default_payload: the write before set_value() is visible to
    // every task that returns from get(). The future is shared because several builds wait on it.
    std::promise<void> default_packed;
    std::shared_future<void> default_ready = default_packed.get_future().share();

    // Declared after everything the tasks refer to. The futures of std::async wait in their
    // destructors, so when an exception leaves this scope the tasks finish before those objects
    // are destroyed.
    std::vector<std::future<void>> tasks;
    for (std::size_t i = 0; i < rep.settings.size(); ++i) {
        // `i` is captured by value because the loop changes it while the tasks run. The rest is
        // shared by reference.
        tasks.push_back(std::async(std::launch::async, [&, i] {
            SettingRow& row = rep.settings[i];
            std::vector<std::uint8_t> payload;
            {
                Slot slot(slots);
                try {
                    const double c0 = thread_cpu_seconds();
                    payload = brisolt::encode_payload(kernel, row.settings);
                    row.pack_seconds = thread_cpu_seconds() - c0;
                } catch (...) {
                    // Passes the failure on to the waiting builds, which would otherwise block
                    // forever. The rethrow still reports it through this task's own future.
                    if (i == 0) default_packed.set_exception(std::current_exception());
                    throw;
                }
            }
            row.payload_size = payload.size();
            if (i == 0) {
                // Copied, not moved, because this task goes on to link the same payload. The
                // assignment has to come before set_value(), which lets the builds read it.
                default_payload = payload;
                default_packed.set_value();
            }
            log("packed " + describe(row.settings) + ": " + std::to_string(payload.size()) + " bytes");
            if (args.pack_only) return;
            // Linking runs without a slot. The slot for packing was given back above and a new one
            // is taken for the boot, so other tasks can run in between.
            const auto image = brisolt::link_loader(payload, rep.builds.front().build.loader());
            Slot slot(slots);
            row.phases = boot(image, kernel);
            log("booted " + describe(row.settings));
        }));
    }
    for (std::size_t i = 0; i < (args.pack_only ? 0 : rep.builds.size()); ++i) {
        tasks.push_back(std::async(std::launch::async, [&, i] {
            // Waits for the default payload and rethrows its exception if packing failed, so no
            // build is measured on an empty payload.
            default_ready.get();
            BuildRow& b = rep.builds[i];
            const auto image = brisolt::link_loader(default_payload, b.build.loader());
            const auto bare = brisolt::link_loader(default_payload, b.build.bare());
            b.loader_size = code_size(image);
            b.bare_size = code_size(bare);
            {
                Slot slot(slots);
                b.bare = bare_decode(bare, kernel);
            }
            log("bare decode " + b.build.flags);
            // That boot would use the same payload and the same loader, and would repeat the same
            // count.
            if (i == 0) return;  // its boot is the first settings row's
            Slot slot(slots);
            b.phases = boot(image, kernel);
            log("booted loader " + b.build.flags);
        }));
    }
    std::exception_ptr failure;
    // Every task is waited for even after a failure, and the first failure in task order is kept.
    // A failed default pack is thus reported from its own task and not from the builds that
    // inherited it.
    for (auto& t : tasks) try {
            t.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    if (failure) std::rethrow_exception(failure);
    rep.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Leaves before the report and the JSON, since both are made of boot figures that were not
    // measured.
    if (args.pack_only) {
        print_settings(rep, false);
        return 0;
    }
    // Runs after all tasks have been joined, so the first settings row is complete and no task
    // still writes to the first build.
    rep.builds.front().phases = rep.settings.front().phases;

    // Printed before the JSON is written, so the figures are already shown if writing the file
    // fails.
    print(rep);
    write_json(rep, args.json);
    std::printf("figures written to %s\n", args.json.string().c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "boot_bench: %s\n", e.what());
    return 1;
}
