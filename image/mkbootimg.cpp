// mkbootimg: packs a raw kernel (or a ready LZMA-alone payload) and the
// loader into the boot image file, in the order payload, link, raw image,
// wrapper.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "boot_image.h"
#include "command_line.h"
#include "elf32.h"
#include "files.h"
#include "layout.h"
#include "link.h"
#include "memory_map.h"
#include "payload.h"
#include "process.h"

using namespace brisolt;

namespace {

// The addresses, ranges and defaults here are written out by hand. They repeat values from
// layout.h, the limits passed in parse_args and the defaults in Options, so a change to one of
// those has to be repeated in this text.
constexpr const char* usage_text = R"(usage: mkbootimg (--kernel FILE | --payload FILE) --output FILE [options]

Packs a kernel and the loader into a boot image: an ELF executable whose one
segment the firmware loads at 0x80001000 and enters at its first byte. The
loader moves itself to 0x82000000, decompresses the kernel to 0x80001000 and
jumps to it.

Input, one of:
  --kernel FILE     the kernel's raw memory image, linked for 0x80001000 and
                    entered at its first byte; 1 to 33,550,336 (0x01FFF000)
                    bytes. It is compressed here. An ELF file (vmlinux) is
                    refused: make the raw image with objcopy -O binary.
  --payload FILE    a ready LZMA-alone file with the kernel's real size in its
                    header (not the all-ones "size unknown" value), used as it
                    is after checking. Its stream must decode to exactly that
                    size and end there (finished, or an end marker next): one
                    that holds more is refused, as the loader would start a
                    kernel cut short.

Output:
  --output FILE     the boot image file (also -o FILE).
  --raw FILE        also write the raw image (loader.bin: the loader's code,
                    strings and payload, as linked from 0x82000000).
  --link-elf FILE   also write the unstripped linked loader, at its link
                    address, for debugging and emulation.
  --map             print the memory map of the result to stdout: each region
                    with its link addresses and size, and the RAM it needs.

Compression (with --kernel only):
  --lc N            literal context bits, 0 to 8 (default 1)
  --lp N            literal position bits, 0 to 4 (default 2); lc + lp <= 12
  --pb N            position bits, 0 to 4 (default 2)
  --dict BYTES      dictionary size, 4096 to 1.5 GiB; 0, the default, makes it
                    as large as the kernel (the loader ignores the field)
  --preset N        encoder preset 0 to 9, always in its extreme variant
                    (default 9)

Board:
  --ram MIB         RAM size in MiB from physical address 0, 1 to 512
                    (default 64). The decoder's workspace, above the loader's
                    stack, must end within it; it grows with lc + lp.

  --help, -h        print this text.

Numbers are decimal or hexadecimal with 0x. The same inputs and options
always give a byte-identical image.

Outputs behave as in cp and objcopy. A regular file, or a name that does
not exist yet, is written to a temporary file beside it and renamed over it
at the end, so on any failure no output or temporary is left behind and an
existing file keeps its content; through a symbolic link, the file it names
is replaced and the link stays. A device, a FIFO or standard output
(/dev/stdout) is written directly and never replaced. No output may be the
input file, under any name or link. SIGINT, SIGTERM and SIGHUP stop the
running cross tool and remove every temporary and the link's scratch
folder in TMPDIR before they end the program.

Exit status:
  0  the image was written
  1  the image could not be built: an input file missing, unreadable, empty,
     a directory or too large, a kernel that is an ELF file, a payload that
     fails its checks, a workspace beyond the RAM size, a failing link or
     cross tool, an output that cannot be written
  2  the command line is wrong: unknown option, missing value or input,
     a number out of range, compression options given with --payload, an
     output that is the input or another output
)";

// 1.5 GiB: the largest dictionary either LZMA encoder takes.
constexpr std::uint32_t dict_max = 0x60000000;

using host::parse_number;
using host::UsageError;

// The parsed command line. Once parse_args returns without help set, exactly one of kernel and
// payload holds a name and output holds one too; run dereferences them without testing again.
struct Options {
    std::optional<std::string> kernel, payload, output, raw, link_elf;
    PayloadSettings settings;
    // Records that a compression option appeared, whatever its value. Comparing settings with the
    // defaults would not do: --payload with --lc 1 must be refused even though 1 is the default.
    bool settings_given = false;
    std::uint32_t ram_mib = 64;
    bool map = false;
    bool help = false;
};

// Works in two passes: the loop takes each option by itself, then the checks below judge the
// combination. Problems found here are thrown as UsageError, which main turns into exit status 2.
Options parse_args(int argc, char** argv) {
    Options o;
    for (host::ArgReader args(argc, argv); args.next();) {
        const std::string_view arg = args.arg();
        // Reads a compression option's number, from 0 to max. The cast loses nothing, as the
        // largest max passed is dict_max, which fits in 32 bits.
        auto setting = [&](std::uint64_t max) {
            o.settings_given = true;
            return static_cast<std::uint32_t>(parse_number(arg, args.value(), 0, max));
        };
        // Refuses a repeated file option, where the number options simply let the last one win:
        // --lc 1 --lc 3 leaves 3. As --output and -o share a slot, giving both counts as a repeat.
        auto once = [&](std::optional<std::string>& slot) {
            if (slot) throw UsageError(std::string(arg) + " given twice");
            slot = args.file_name();
        };
        // Help does not end the loop, so a wrong option after --help is still reported as an
        // error.
        if (arg == "--help" || arg == "-h") o.help = true;
        else if (arg == "--kernel") once(o.kernel);
        else if (arg == "--payload") once(o.payload);
        else if (arg == "--output" || arg == "-o") once(o.output);
        else if (arg == "--raw") once(o.raw);
        else if (arg == "--link-elf") once(o.link_elf);
        else if (arg == "--map") o.map = true;
        else if (arg == "--lc") o.settings.lc = setting(8);
        else if (arg == "--lp") o.settings.lp = setting(4);
        else if (arg == "--pb") o.settings.pb = setting(4);
        else if (arg == "--dict") o.settings.dict_size = setting(dict_max);
        else if (arg == "--preset") o.settings.preset = setting(9);
        else if (arg == "--ram") o.ram_mib = static_cast<std::uint32_t>(parse_number(arg, args.value(), 1, 512));
        else if (!arg.starts_with("-"))
            throw UsageError("unexpected argument '" + std::string(arg) +
                             "': files are named by option (--kernel FILE, --output FILE, ...)");
        else throw UsageError("unknown option '" + std::string(arg) + "'");
    }
    // Returns ahead of the checks for required options so that --help works alone. The file names
    // may be unset in this case, so the caller must test help before it calls run.
    if (o.help) return o;
    // Equal means both were given or neither was, so one comparison catches the two mistakes.
    if (o.kernel.has_value() == o.payload.has_value())
        throw UsageError("give exactly one of --kernel FILE and --payload FILE");
    if (!o.output) throw UsageError("--output FILE is missing");
    if (o.payload && o.settings_given)
        throw UsageError("--lc, --lp, --pb, --dict and --preset apply to --kernel only; a "
                         "--payload is used as it is");
    // The loop bounded each number by itself; --dict 100, for one, gets through there although it
    // is under the documented minimum of 4096. This call gets all the settings together. Its
    // exception is rethrown as UsageError because a plain one would end in exit status 1 instead
    // of 2.
    try {
        check_settings(o.settings);
    } catch (const std::exception& e) {
        throw UsageError(e.what());
    }

    // Two outputs on one file would silently leave only the last one, and
    // an output on the input would replace the user's kernel; another
    // spelling or a link to the same file is caught too.
    std::vector<std::string> outs;
    // Options that were not given are skipped, so outs holds one to three names, with --output
    // first.
    for (const auto* p : {&o.output, &o.raw, &o.link_elf})
        if (*p) outs.push_back(**p);
    // One of the two is certain to be set, by the check above.
    const std::string& input = o.kernel ? *o.kernel : *o.payload;
    // Each output is compared with the input and then with the outputs before it, so the third is
    // checked against the first and second and no pair is tested twice.
    for (std::size_t i = 0; i < outs.size(); ++i) {
        if (host::same_file(outs[i], input))
            throw UsageError("--output, --raw and --link-elf must not name the input file " + input);
        for (std::size_t j = 0; j < i; ++j)
            if (host::same_file(outs[i], outs[j]))
                throw UsageError("--output, --raw and --link-elf must name different files");
    }
    return o;
}

// Reads a whole input file, refusing what cannot be an input with one
// message that names the file.
std::vector<std::uint8_t> read_input(const std::string& path, std::string_view what,
                                     std::uint64_t max_size) {
    return host::read_file(path, {.name = what,
                                  .refuse_empty = true,
                                  .max_size = max_size,
                                  .max_reason = "that fit below the loader at 0x82000000"});
}

// Pads to eight digits and grows for larger values. The longest result, 0x with 16 digits and the
// terminator, takes 19 of the 24 bytes.
std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

// Builds the image from options that parse_args has checked. Failures leave as exceptions whose
// text begins with the input's name where a step here adds it, and main maps them to status 1. The
// bytes are handed to the outputs in one call near the end, after the size and RAM checks have
// passed.
int run(const Options& o) {
    // Opening the outputs first finds a missing directory before any work.
    host::OutputFile image(*o.output);
    // Filled only for the options given; the write step below tests them to decide what to add.
    std::optional<host::OutputFile> raw_out, elf_out;
    if (o.raw) raw_out.emplace(*o.raw);
    if (o.link_elf) elf_out.emplace(*o.link_elf);

    // Step 1: the payload.
    const std::string& input = o.kernel ? *o.kernel : *o.payload;
    std::vector<std::uint8_t> payload;
    // Filled by verify_payload in both branches. Later steps take lc, lp and the kernel size from
    // here and not from o.settings, which still holds the defaults when a ready payload is used.
    PayloadInfo info{};
    if (o.kernel) {
        const auto kernel = read_input(*o.kernel, "kernel", payload_max_kernel_size);
        // The board would jump into the ELF header: a raw kernel linked at
        // 0x80001000 begins with its first instruction, never with the magic.
        if (kernel.size() >= elf::magic.size() && std::equal(elf::magic.begin(), elf::magic.end(), kernel.begin()))
            throw std::runtime_error(input + ": an ELF file, not a raw kernel image; make the raw image "
                                             "with objcopy -O binary (mipsel-linux-gnu-objcopy -O binary "
                                             "vmlinux vmlinux.bin)");
        try {
            payload = encode_payload(kernel, o.settings);
            // The new payload is checked against the kernel it was made from, so a bad encoding
            // stops here and not on the board. The same call supplies info.
            info = verify_payload(payload, kernel);
        } catch (const std::exception& e) {
            throw std::runtime_error(input + ": cannot compress: " + e.what());
        }
    } else {
        payload = read_input(*o.payload, "payload", payload_max_size);
        try {
            // There is no kernel to compare with in this branch, so the payload is checked on its
            // own.
            info = verify_payload(payload);
        } catch (const std::exception& e) {
            throw std::runtime_error(input + ": not a usable payload: " + e.what());
        }
    }

    // Step 2: the link, which places the workspace for this payload's size.
    LinkedImage linked;
    try {
        // Called without tools, so it uses LinkTools::built_in(). It has to come before the two
        // checks below, as the data area and workspace addresses are known only from its layout.
        linked = link_loader(payload);
    } catch (const std::exception& e) {
        throw std::runtime_error(input + ": cannot link the loader around it: " + e.what());
    }

    // The start-up moves everything below the data area from the load
    // address up to the link address, word by word upward: the two spans
    // must not overlap.
    const std::uint64_t link_span = linked.layout.data_area - linked.layout.link_addr;
    // Equality is allowed: 0x01FFF000 bytes from the load address 0x80001000 end exactly at
    // 0x82000000, where the link address begins, so the spans touch without overlapping.
    if (link_span > payload_max_kernel_size)
        throw std::runtime_error(input + ": the image takes " + std::to_string(link_span) +
                                 " bytes up to its data area, more than the " +
                                 std::to_string(payload_max_kernel_size) +
                                 " from the load address to the link address; the start-up could "
                                 "not move it");

    // Widened before the shift from MiB to bytes; the default 64 gives 0x04000000.
    const std::uint64_t ram = std::uint64_t(o.ram_mib) << 20;
    const std::uint64_t needed = ram_needed(linked.layout, info.lc, info.lp);
    // needed is one past the workspace's last byte, so a value equal to ram still fits: with 64
    // MiB, an end at 0x04000000 is accepted and one byte more is not.
    if (needed > ram)
        throw std::runtime_error(input + ": with lc " + std::to_string(info.lc) + " and lp " +
                                 std::to_string(info.lp) +
                                 " the decoder workspace ends at physical " + hex(needed) +
                                 ", beyond the " + std::to_string(o.ram_mib) +
                                 " MiB of RAM (--ram); lower lc + lp or raise --ram");

    // Steps 3 and 4: the raw image and its wrapper. The image is renamed
    // into place last.
    const std::vector<std::uint8_t> wrapped = wrap_boot_image(linked.raw);
    // The optional files come first to keep the image at the end of the list.
    std::vector<host::OutputBytes> outputs;
    if (raw_out) outputs.push_back({*raw_out, linked.raw});
    if (elf_out) outputs.push_back({*elf_out, linked.elf});
    outputs.push_back({image, wrapped});
    host::write_outputs(outputs);

    // Printed after the outputs are written, so a run that fails on the way shows no map. It
    // reuses needed and ram from the check above, so the closing line shows the figures that were
    // compared.
    if (o.map)
        std::cout << format_memory_map(memory_map(linked.layout, info.kernel_size, info.lc, info.lp),
                                       needed, ram);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to run before run creates the output files and the link's scratch directory, or an early
    // signal could leave them behind.
    host::clean_up_on_interruption();
    try {
        const Options o = parse_args(argc, argv);
        // Requested help goes to stdout with status 0, while errors go to stderr.
        if (o.help) {
            std::cout << usage_text;
            return 0;
        }
        return run(o);
    } catch (const UsageError& e) {
        // Wrong usage has its own handler, ahead of the general one, to give status 2 and point to
        // the help text.
        std::cerr << "mkbootimg: " << e.what() << " (see mkbootimg --help)\n";
        return 2;
    } catch (const std::exception& e) {
        // Build failures end here with status 1, and so do other standard exceptions such as the
        // length_error from wrap_boot_image.
        std::cerr << "mkbootimg: " << e.what() << "\n";
        return 1;
    }
}
