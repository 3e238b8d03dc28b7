// bootsim: boots a boot image file in the emulated board, as the firmware
// would, and reports how the run ended.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "files.h"
#include "layout.h"
#include "machine.h"
#include "process.h"

namespace {

// These values are the exit statuses listed in kHelp, so the two must change together. kExitFault
// also covers an exhausted budget and a failure of the emulator itself.
constexpr int kExitKernel = 0, kExitUsage = 2, kExitHalted = 3, kExitFault = 4;

// The defaults and ranges quoted in this text are not generated: they repeat the initial values in
// Options and the limits in parse, such as 128 MiB of RAM within 16 to 448.
const char kHelp[] = R"(usage: bootsim IMAGE [options]

Loads the boot image file IMAGE the way the board's firmware does (an ELF32
little-endian MIPS executable with exactly one loadable segment, every offset
and size checked against the file), places its segment at its address
(0x80001000) and enters it at the ELF entry point with a0..a3 set, on an
emulated MIPS32r2 core with RAM from physical 0 and the console UART at
0xBE000C00. RAM not written by the load holds a fill pattern.

It prints the console output as the UART sent it, then a summary: how the run
ended and the registers at that point.

Options:
  --a0 V, --a1 V, --a2 V, --a3 V
                      boot arguments (decimal or 0x hex; default 0)
  --at-link           place the segment at the link address 0x82000000 and
                      enter it there (the start-up then moves nothing)
  --lsr-busy N        line-status polls that show 0x20 without 0x40 after each
                      byte written to the transmit register (default 0)
  --ram MIB           RAM size in MiB, 16 to 448 (default 128)
  --max-insns N       instruction budget of the whole run (default 8000000000)
  --follow-kernel     after the kernel was entered, go on running it until it
                      halts (a branch to itself)
  --dump-kernel FILE  when the kernel was entered, write the kernel region to
                      FILE: kernel_size bytes from 0x80001000. The size is the
                      loader's own kernel_size word (the header's uncompressed
                      size, which the loader decoded by), read from its data
                      area at the hand-off. The data area is found by the
                      symbol data_area when IMAGE has it, else at the first
                      32-byte boundary at or above the image's end at the link
                      address (this project's link layout); it is used only if
                      its kernel_load_addr word is 0x80001000 and the size is
                      at most 0x01FFF000. --kernel-size N overrides the size.
                      A regular FILE is written under a temporary name and
                      renamed, so it appears whole or not at all; a device or
                      FIFO is written directly. FILE must not be IMAGE, under
                      any name or link (status 2).
  --kernel-size N     size for --dump-kernel instead of the data area's word
  --stats             also print the instructions executed and the run time
  --raw-console       print the console bytes unchanged (by default carriage
                      returns are dropped)
  --help, -h          this text

Endings:
  kernel entered  the PC reached 0x80001000 after code at or above the link
                  address 0x82000000 had run (the loader's jump to the kernel)
  halted          a branch to itself with a nop in its delay slot
  fault           unmapped access, a UART register other than THR (write) or
                  LSR (read), or a processor exception, named as MIPS names
                  it (breakpoint, reserved instruction, address error on a
                  load from ADDRESS, ...); shown with its PC
  budget          the instruction budget ran out

Exit status:
  0  the kernel was entered (with --follow-kernel: and then halted cleanly)
  2  bad usage, a bad image file, or a failed --dump-kernel
  3  the loader halted before entering the kernel
  4  a fault or an exhausted budget (loader or, with --follow-kernel, kernel),
     or the emulator itself failing
)";

using brisolt::host::parse_number;
using brisolt::host::UsageError;

// An unset dump_kernel means no dump is wanted. An unset kernel_size means the size is looked up
// in the loader's data area, which keeps it distinct from an explicit --kernel-size 0.
struct Options {
    std::string image;
    uint32_t a[4] = {};
    bool at_link = false;
    unsigned lsr_busy = 0;
    uint32_t ram_mib = 128;
    uint64_t max_insns = 8'000'000'000;
    bool follow_kernel = false;
    std::optional<std::string> dump_kernel;
    std::optional<uint32_t> kernel_size;
    bool stats = false;
    bool raw_console = false;
    bool help = false;
};

// Reads the arguments left to right, so a repeated option keeps its last value. Bad usage leaves
// as UsageError, which main turns into status 2.
Options parse(int argc, char** argv) {
    Options o;
    for (brisolt::host::ArgReader args(argc, argv); args.next();) {
        const std::string_view arg = args.arg();
        if (arg == "--help" || arg == "-h") o.help = true;
        else if (arg.size() == 4 && arg.substr(0, 3) == "--a" && arg[3] >= '0' && arg[3] <= '3')
            o.a[arg[3] - '0'] = uint32_t(parse_number(arg, args.value(), 0, 0xFFFFFFFF));
        else if (arg == "--at-link") o.at_link = true;
        else if (arg == "--lsr-busy") o.lsr_busy = unsigned(parse_number(arg, args.value(), 0, 1'000'000));
        else if (arg == "--ram") o.ram_mib = uint32_t(parse_number(arg, args.value(), 16, 448));
        else if (arg == "--max-insns") o.max_insns = parse_number(arg, args.value(), 0, UINT64_MAX / 2);
        else if (arg == "--follow-kernel") o.follow_kernel = true;
        else if (arg == "--dump-kernel") o.dump_kernel = args.file_name();
        else if (arg == "--kernel-size") o.kernel_size = uint32_t(parse_number(arg, args.value(), 0, KERNEL_MAX_SIZE));
        else if (arg == "--stats") o.stats = true;
        else if (arg == "--raw-console") o.raw_console = true;
        else if (arg.starts_with("-")) throw UsageError("unknown option " + std::string(arg));
        else if (o.image.empty()) o.image = arg;
        else throw UsageError("more than one image given");
    }
    // Help returns before the image checks, so --help works without an image. A malformed option
    // still throws, since the loop above has by then read every argument.
    if (o.help) return o;
    if (o.image.empty()) throw UsageError("no image given");
    // Under any of its names, the image would be lost to its own kernel.
    if (o.dump_kernel && brisolt::host::same_file(*o.dump_kernel, o.image))
        throw UsageError("--dump-kernel must not name the image " + o.image);
    return o;
}

// The result is "0x" and eight digits, 10 characters and a NUL, which fits the 16-byte buffer.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Each hex call yields a temporary string that lives until the end of the printf statement, so the
// c_str pointers stay valid for the whole call.
void print_registers(const emu::Registers& r) {
    using emu::Reg;
    std::printf("bootsim: pc %s  a0 %s  a1 %s  a2 %s  a3 %s\n", hex(r.pc).c_str(), hex(r[Reg::a0]).c_str(),
                hex(r[Reg::a1]).c_str(), hex(r[Reg::a2]).c_str(), hex(r[Reg::a3]).c_str());
    std::printf("bootsim: sp %s  ra %s  status %s\n", hex(r[Reg::sp]).c_str(), hex(r[Reg::ra]).c_str(),
                hex(r.status).c_str());
}

// Describes a run that did not reach its stop address; returns the exit status.
int describe_failure(const emu::RunResult& r, const char* who, uint64_t budget) {
    // Callers handle the stopped ending themselves: run tests the loader for it first, and the
    // followed kernel is resumed without stop addresses. That is why stopped can share the budget
    // case here.
    switch (r.ending) {
        case emu::Ending::halted:
            std::printf("bootsim: %s halted at %s\n", who, hex(r.pc).c_str());
            return kExitHalted;
        case emu::Ending::fault:
            std::printf("bootsim: %s fault at pc %s: %s\n", who, hex(r.pc).c_str(),
                        r.fault ? r.fault->reason.c_str() : "unknown");
            return kExitFault;
        case emu::Ending::budget:
        case emu::Ending::stopped:
            std::printf("bootsim: %s ran out of its budget of %llu instructions at %s\n", who,
                        static_cast<unsigned long long>(budget), hex(r.pc).c_str());
            return kExitFault;
    }
    // Reached only if the ending holds none of the listed values; it gives every path a return
    // value.
    return kExitFault;
}

// Finds the size in order of preference: the option, then the word in the data area named by the
// symbol, then the word in the area computed from the image size. It must run after the loader has
// reached the kernel, because the word is read from the emulated RAM as it stands at that moment.
uint32_t kernel_size_for_dump(const Options& o, const emu::Machine& m, const emu::BootImage& img) {
    if (o.kernel_size) return *o.kernel_size;
    uint32_t area = 0;
    // A data_area symbol below the link address is ignored. Otherwise the image end is rounded up
    // to the alignment: with 32-byte alignment and a file size of 0x1234, 0x82001234 + 31 is
    // 0x82001253, and clearing the low five bits gives 0x82001240.
    if (auto s = m.find_symbol("data_area"); s && *s >= emu::kLinkAddr) area = *s;
    else area = (emu::kLinkAddr + img.file_size + DATA_AREA_ALIGN - 1) & ~uint32_t(DATA_AREA_ALIGN - 1);
    const uint32_t size = m.read32(area + DATA_AREA_KERNEL_SIZE);
    // The load address word serves as a signature: if it does not match, the computed address did
    // not hit the data area and the size beside it means nothing.
    if (m.read32(area + DATA_AREA_KERNEL_LOAD_ADDR) != KERNEL_LOAD_ADDR || size > KERNEL_MAX_SIZE)
        throw std::runtime_error("--dump-kernel: no kernel_size found in the data area at " + hex(area) +
                                 "; give --kernel-size");
    return size;
}

// A regular file appears whole or not at all; a device or FIFO is written
// directly (host::OutputFile).
void dump_kernel(const std::string& file, const emu::Machine& m, uint32_t size) {
    // The region is copied out of RAM before the output is opened, so a size that runs past the
    // end of the emulated RAM throws before there is any output to deal with.
    const auto bytes = m.read(emu::kLoadAddr, size);
    brisolt::host::OutputFile out(file);
    std::fflush(stdout);  // the summary so far comes first should the dump go there too
    brisolt::host::write_outputs({{out, bytes}});
}

// Prints only what was added since the last call. The caller keeps `printed`, an index into the
// unfiltered console text, so dropped carriage returns still count and the next call starts at the
// right byte.
void print_console(const emu::Machine& m, bool raw, size_t& printed) {
    const std::string text = m.console_text();
    std::string out;
    for (size_t i = printed; i < text.size(); ++i)
        if (raw || text[i] != '\r') out.push_back(text[i]);
    printed = text.size();
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The summary starts on a line of its own.
    const size_t last = text.find_last_not_of('\r');
    // The UART code sends a carriage return after each line feed, so the search skips trailing
    // ones: for "done!\n\r" the last byte found is the line feed and no extra one is printed.
    if (printed > 0 && last != std::string::npos && text[last] != '\n') std::fputc('\n', stdout);
}

// Loads the image, runs the loader to its hand-off, then optionally dumps and follows the kernel
// on the same machine. Problems with the image return status 2 here, while errors thrown by the
// Machine constructor or the runs reach main and become status 4.
int run(const Options& o) {
    emu::Machine m(o.ram_mib);
    emu::BootImage img;
    try {
        img = m.load_boot_image(o.image, o.at_link);
    } catch (const emu::Error& e) {
        std::fprintf(stderr, "bootsim: %s\n", e.what());
        return kExitUsage;
    }
    m.set_lsr_busy(o.lsr_busy);
    const auto regs = emu::Machine::entry_registers(img.entry, o.a[0], o.a[1], o.a[2], o.a[3]);

    // The clock starts after loading, so the time shown by --stats leaves out reading the image
    // but includes console printing and the dump.
    const auto t0 = std::chrono::steady_clock::now();
    // The stop at the kernel's address counts only once a block at or above the link address has
    // run. The image is itself placed at that address by default, so without this condition the
    // loader's own first code could be taken for the kernel.
    const auto loader = m.run(regs, {.stop_at = {{emu::kLoadAddr, emu::kLinkAddr}}, .max_insns = o.max_insns});
    size_t printed = 0;
    print_console(m, o.raw_console, printed);
    int status = kExitKernel;
    std::optional<emu::RunResult> kernel;
    if (loader.ending != emu::Ending::stopped) {
        // The ending is not stopped here, so the loader halted, faulted or used up its budget. The
        // dump is then only reported as not written, because the kernel region would not hold a
        // finished kernel.
        status = describe_failure(loader, "loader", o.max_insns);
        print_registers(loader.regs);
        if (o.dump_kernel)
            std::fprintf(stderr, "bootsim: %s: not written: the kernel was not entered\n", o.dump_kernel->c_str());
    } else {
        std::printf("bootsim: kernel entered at %s\n", hex(loader.pc).c_str());
        print_registers(loader.regs);
        if (o.dump_kernel) {
            try {
                // The size is worked out before dump_kernel is entered, so a missing data area
                // fails without touching the output file. A failure sets the status but does not
                // end the run, and --follow-kernel still goes on.
                dump_kernel(*o.dump_kernel, m, kernel_size_for_dump(o, m, img));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "bootsim: %s\n", e.what());
                status = kExitUsage;
            }
        }
        if (o.follow_kernel) {
            // Loader and kernel share one budget: with 8000000000 allowed and 3000000000 used by
            // the loader, 5000000000 remain. The subtraction cannot wrap, since a run ends before
            // a block that would exceed its budget.
            kernel = m.resume({.stop_at = {}, .max_insns = o.max_insns - loader.insns});
            print_console(m, o.raw_console, printed);
            if (kernel->ending == emu::Ending::halted) {
                std::printf("bootsim: kernel halted at %s\n", hex(kernel->pc).c_str());
            } else {
                const int s = describe_failure(*kernel, "kernel", o.max_insns);
                print_registers(kernel->regs);
                // Status 2 from a failed dump is kept; a kernel failure only replaces the success
                // status.
                if (status == kExitKernel) status = s;
            }
        }
    }
    if (o.stats) {
        // The total comes from the machine's counter, which runs on across both runs, whereas the
        // loader and kernel figures are each run's own share.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("bootsim: instructions executed: %llu (loader %llu", static_cast<unsigned long long>(m.insns()),
                    static_cast<unsigned long long>(loader.insns));
        if (kernel) std::printf(", kernel %llu", static_cast<unsigned long long>(kernel->insns));
        std::printf("), console bytes %zu, %.3f s\n", m.console_text().size(), secs);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Called before parsing and running, so it is in place before any output file can be opened.
    brisolt::host::clean_up_on_interruption();
    try {
        const Options o = parse(argc, argv);
        if (o.help) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        return run(o);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "bootsim: %s\n(bootsim --help for usage)\n", e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bootsim: %s\n", e.what());
        return kExitFault;
    }
}
