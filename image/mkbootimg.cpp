// mkbootimg: packs a raw kernel (or a ready LZMA-alone payload) and the
// loader into the boot image file, in the order payload, link, raw image,
// wrapper.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boot_image.h"
#include "layout.h"
#include "link.h"
#include "memory_map.h"
#include "payload.h"

namespace fs = std::filesystem;
using namespace brisolt;

namespace {

constexpr const char* usage_text = R"(usage: mkbootimg (--kernel FILE | --payload FILE) --output FILE [options]

Packs a kernel and the loader into a boot image: an ELF executable whose one
segment the firmware loads at 0x80001000 and enters at its first byte. The
loader moves itself to 0x82000000, decompresses the kernel to 0x80001000 and
jumps to it.

Input, one of:
  --kernel FILE     the kernel's raw memory image, linked for 0x80001000 and
                    entered at its first byte; 1 to 33,550,336 (0x01FFF000)
                    bytes. It is compressed here.
  --payload FILE    a ready LZMA-alone file with the kernel's real size in its
                    header (not the all-ones "size unknown" value), used as it
                    is after checking.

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
always give a byte-identical image. Outputs are written through temporary
files in their directories and renamed at the end; on any failure none is
left behind.

Exit status:
  0  the image was written
  1  the image could not be built: an input file missing, unreadable, empty,
     a directory or too large, a payload that fails its checks, a workspace
     beyond the RAM size, a failing link or cross tool, an output that
     cannot be written
  2  the command line is wrong: unknown option, missing value or input,
     a number out of range, compression options given with --payload
)";

// 1.5 GiB: the largest dictionary either LZMA encoder takes.
constexpr std::uint32_t dict_max = 0x60000000;

// A command-line mistake: exit status 2 rather than 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::optional<std::string> kernel, payload, output, raw, link_elf;
    PayloadSettings settings;
    bool settings_given = false;
    std::uint32_t ram_mib = 64;
    bool map = false;
    bool help = false;
};

std::uint64_t parse_number(std::string_view option, std::string_view text, std::uint64_t min,
                           std::uint64_t max) {
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
        throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not a number");
    if (ec == std::errc::result_out_of_range || v < min || v > max)
        throw UsageError(std::string(option) + ": " + std::string(text) + " is out of range (" +
                         std::to_string(min) + " to " + std::to_string(max) + ")");
    return v;
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
            return argv[++i];
        };
        auto setting = [&](std::uint64_t max) {
            o.settings_given = true;
            return static_cast<std::uint32_t>(parse_number(arg, value(), 0, max));
        };
        auto once = [&](std::optional<std::string>& slot) {
            if (slot) throw UsageError(std::string(arg) + " given twice");
            slot = value();
            if (slot->empty()) throw UsageError(std::string(arg) + " needs a file name, not ''");
        };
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
        else if (arg == "--ram") o.ram_mib = static_cast<std::uint32_t>(parse_number(arg, value(), 1, 512));
        else throw UsageError("unknown option '" + std::string(arg) + "'");
    }
    if (o.help) return o;
    if (o.kernel.has_value() == o.payload.has_value())
        throw UsageError("give exactly one of --kernel FILE and --payload FILE");
    if (!o.output) throw UsageError("--output FILE is missing");
    if (o.payload && o.settings_given)
        throw UsageError("--lc, --lp, --pb, --dict and --preset apply to --kernel only; a "
                         "--payload is used as it is");
    try {
        check_settings(o.settings);
    } catch (const std::exception& e) {
        throw UsageError(e.what());
    }

    // Two outputs on one path would silently leave only the last one, and an
    // output on the input's path would replace the user's kernel; paths are
    // resolved so that another spelling of the same file is caught too.
    auto resolved = [](const std::string& p) {
        std::error_code ec;
        fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
        return ec ? fs::absolute(p).lexically_normal() : r;
    };
    std::vector<fs::path> outs;
    for (const auto* p : {&o.output, &o.raw, &o.link_elf})
        if (*p) outs.push_back(resolved(**p));
    const std::string& input = o.kernel ? *o.kernel : *o.payload;
    const fs::path in = resolved(input);
    for (const auto& out : outs) {
        std::error_code ec;
        if (out == in || fs::equivalent(out, in, ec))
            throw UsageError("--output, --raw and --link-elf must not name the input file " + input);
    }
    std::sort(outs.begin(), outs.end());
    if (std::adjacent_find(outs.begin(), outs.end()) != outs.end())
        throw UsageError("--output, --raw and --link-elf must name different files");
    return o;
}

std::string errno_text(int err) { return std::strerror(err); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads a whole input file, refusing what cannot be an input with one
// message that names the file. `max_size` 0: no limit.
std::vector<std::uint8_t> read_input(const std::string& path, std::string_view what,
                                     std::uint64_t max_size) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found)
        throw std::runtime_error(path + ": no such " + std::string(what) + " file");
    if (ec) throw std::runtime_error(path + ": " + ec.message());
    if (st.type() == fs::file_type::directory)
        throw std::runtime_error(path + ": is a directory, not a " + std::string(what) + " file");
    if (st.type() != fs::file_type::regular)
        throw std::runtime_error(path + ": not a regular file");

    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) throw std::runtime_error(path + ": cannot open: " + errno_text(errno));
    const std::uint64_t size = fs::file_size(path);
    if (size == 0) throw std::runtime_error(path + ": the " + std::string(what) + " is empty");
    if (max_size && size > max_size)
        throw std::runtime_error(path + ": the " + std::string(what) + " is " +
                                 std::to_string(size) + " bytes, more than the " +
                                 std::to_string(max_size) +
                                 " that fit below the loader at 0x82000000");
    std::vector<std::uint8_t> data(size);
    if (std::fread(data.data(), 1, data.size(), f.get()) != data.size() || std::ferror(f.get()))
        throw std::runtime_error(path + ": cannot read: " + errno_text(errno));
    return data;
}

// An output written under a temporary name in its own directory and renamed
// into place by commit(); removed if the program ends before that.
class OutputFile {
public:
    explicit OutputFile(const std::string& target) : target_(target) {
        if (fs::is_directory(target_))
            throw std::runtime_error(target + ": is a directory, not an output file");
        fs::path dir = target_.parent_path();
        if (dir.empty()) dir = ".";
        std::string tmpl = (dir / ("." + target_.filename().string() + ".XXXXXX")).string();
        fd_ = mkstemp(tmpl.data());
        if (fd_ < 0)
            throw std::runtime_error(target + ": cannot create a file in " + dir.string() + ": " +
                                     errno_text(errno));
        temp_ = tmpl;
    }
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(temp_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const std::vector<std::uint8_t>& data) {
        const std::uint8_t* p = data.data();
        std::size_t left = data.size();
        while (left) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(target_.string() + ": cannot write: " + errno_text(errno));
            p += n;
            left -= std::size_t(n);
        }
    }

    // Everything that can fail short of the rename, so that all outputs are
    // finished before the first one is renamed into place.
    void finish() {
        // mkstemp's 0600 would make the image private; give it the usual mode.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd_, 0666 & ~mask) != 0 || ::close(std::exchange(fd_, -1)) != 0)
            throw std::runtime_error(target_.string() + ": cannot write: " + errno_text(errno));
    }

    void commit() {
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            throw std::runtime_error(target_.string() + ": cannot rename into place: " +
                                     errno_text(errno));
        committed_ = true;
    }

private:
    fs::path target_, temp_;
    int fd_ = -1;
    bool committed_ = false;
};

std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

int run(const Options& o) {
    // Opening the outputs first finds a missing directory before any work.
    OutputFile image(*o.output);
    std::optional<OutputFile> raw_out, elf_out;
    if (o.raw) raw_out.emplace(*o.raw);
    if (o.link_elf) elf_out.emplace(*o.link_elf);

    // Step 1: the payload.
    const std::string& input = o.kernel ? *o.kernel : *o.payload;
    std::vector<std::uint8_t> payload;
    PayloadInfo info{};
    if (o.kernel) {
        const auto kernel = read_input(*o.kernel, "kernel", payload_max_kernel_size);
        try {
            payload = encode_payload(kernel, o.settings);
            info = verify_payload(payload, kernel);
        } catch (const std::exception& e) {
            throw std::runtime_error(input + ": cannot compress: " + e.what());
        }
    } else {
        payload = read_input(*o.payload, "payload", payload_max_size);
        try {
            info = verify_payload(payload);
        } catch (const std::exception& e) {
            throw std::runtime_error(input + ": not a usable payload: " + e.what());
        }
    }

    // Step 2: the link, which places the workspace for this payload's size.
    LinkedImage linked;
    try {
        linked = link_loader(payload);
    } catch (const std::exception& e) {
        throw std::runtime_error(input + ": cannot link the loader around it: " + e.what());
    }

    // The start-up moves everything below the data area from the load
    // address up to the link address, word by word upward: the two spans
    // must not overlap.
    const std::uint64_t link_span = linked.layout.data_area - linked.layout.link_addr;
    if (link_span > payload_max_kernel_size)
        throw std::runtime_error(input + ": the image takes " + std::to_string(link_span) +
                                 " bytes up to its data area, more than the " +
                                 std::to_string(payload_max_kernel_size) +
                                 " from the load address to the link address; the start-up could "
                                 "not move it");

    const std::uint64_t ram = std::uint64_t(o.ram_mib) << 20;
    const std::uint64_t needed = ram_needed(linked.layout, info.lc, info.lp);
    if (needed > ram)
        throw std::runtime_error(input + ": with lc " + std::to_string(info.lc) + " and lp " +
                                 std::to_string(info.lp) +
                                 " the decoder workspace ends at physical " + hex(needed) +
                                 ", beyond the " + std::to_string(o.ram_mib) +
                                 " MiB of RAM (--ram); lower lc + lp or raise --ram");

    // Steps 3 and 4: the raw image and its wrapper.
    image.write(wrap_boot_image(linked.raw));
    if (raw_out) raw_out->write(linked.raw);
    if (elf_out) elf_out->write(linked.elf);
    image.finish();
    if (raw_out) raw_out->finish();
    if (elf_out) elf_out->finish();
    if (raw_out) raw_out->commit();
    if (elf_out) elf_out->commit();
    image.commit();

    if (o.map)
        std::cout << format_memory_map(memory_map(linked.layout, info.kernel_size, info.lc, info.lp),
                                       needed, ram);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_args(argc, argv);
        if (o.help) {
            std::cout << usage_text;
            return 0;
        }
        return run(o);
    } catch (const UsageError& e) {
        std::cerr << "mkbootimg: " << e.what() << " (see mkbootimg --help)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "mkbootimg: " << e.what() << "\n";
        return 1;
    }
}
