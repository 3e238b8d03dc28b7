#include "boot_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "boot_image.h"
#include "elf_file.h"
#include "elf_reader.h"
#include "link.h"
#include "process.h"
#include "snippet.h"

namespace boot_test {
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::span<const uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

const fs::path& scratch() {
    static brisolt::TempDir dir("brisolt-boot-tests");
    return dir.path();
}

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    if (at + 4 > b.size()) throw std::runtime_error("link ELF: field beyond the file");
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t le16(std::span<const uint8_t> b, size_t at) {
    if (at + 2 > b.size()) throw std::runtime_error("link ELF: field beyond the file");
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The packer's ELF reader gives symbol values only; the end of the start-up
// needs the size of its symbol too.
CodeRange symbol_range(std::span<const uint8_t> elf, const std::string& wanted) {
    const uint32_t shoff = le32(elf, 0x20);
    const uint16_t shentsize = le16(elf, 0x2E), shnum = le16(elf, 0x30);
    for (uint16_t i = 0; i < shnum; ++i) {
        const size_t sh = shoff + size_t{i} * shentsize;
        if (le32(elf, sh + 4) != 2) continue;  // SHT_SYMTAB
        const uint32_t off = le32(elf, sh + 16), size = le32(elf, sh + 20);
        const size_t strtab = shoff + size_t{le32(elf, sh + 24)} * shentsize;
        const uint32_t str_off = le32(elf, strtab + 16);
        for (uint32_t s = off; s + 16 <= off + size; s += 16) {
            const char* name = reinterpret_cast<const char*>(elf.data()) + str_off + le32(elf, s);
            if (wanted == name) return {le32(elf, s + 4), le32(elf, s + 4) + le32(elf, s + 8)};
        }
    }
    throw std::runtime_error("link ELF: no symbol " + wanted);
}

std::unique_ptr<Image> describe(fs::path file, const std::vector<uint8_t>& link_elf) {
    auto img = std::make_unique<Image>();
    img->file = std::move(file);
    const brisolt::ElfContents elf = brisolt::read_elf(link_elf);
    const brisolt::ElfSection* text = elf.section(".text");
    if (!text) throw std::runtime_error("link ELF: no .text");
    img->code_end = text->addr + text->size;
    img->stack_top = elf.symbol("stack_top");
    const CodeRange startup = symbol_range(link_elf, "startup");
    // A size of 0 (no .size directive) would silently put the start-up's own
    // cache loop into the watched code.
    if (startup.begin != text->addr || startup.end <= startup.begin || startup.end >= img->code_end)
        throw std::runtime_error("link ELF: startup is not a sized symbol at the start of .text");
    img->after_startup = {startup.end, img->code_end};
    return img;
}

std::map<std::string, std::unique_ptr<Image>>& cache() {
    static std::map<std::string, std::unique_ptr<Image>> images;
    return images;
}

}  // namespace

const std::vector<uint8_t>& probe_kernel() {
    static const std::vector<uint8_t> bytes = read_file(BRISOLT_PROBE_KERNEL_BIN);
    return bytes;
}

uint32_t probe_kernel_done() {
    static const uint32_t at = [] {
        const auto f = emu::elf::read(BRISOLT_PROBE_KERNEL_ELF);
        const auto it = f.symbols.find("probe_kernel_done");
        if (it == f.symbols.end()) throw std::runtime_error("probe kernel: no probe_kernel_done");
        return it->second;
    }();
    return at;
}

const std::vector<uint8_t>& probe_payload() {
    static const std::vector<uint8_t> bytes = brisolt::encode_payload(probe_kernel());
    return bytes;
}

const Image& linked_payload(const std::string& name, std::span<const uint8_t> payload) {
    auto& slot = cache()[name];
    if (!slot) {
        const brisolt::LinkedImage linked = brisolt::link_loader(payload);
        const fs::path file = scratch() / (name + ".img");
        write_file(file, brisolt::wrap_boot_image(linked.raw));
        slot = describe(file, linked.elf);
    }
    return *slot;
}

const Image& packed_kernel(const std::string& name, std::span<const uint8_t> kernel,
                           const brisolt::PayloadSettings& settings) {
    if (auto it = cache().find(name); it != cache().end()) return *it->second;
    return linked_payload(name, brisolt::encode_payload(kernel, settings));
}

const Image& probe_image_from_mkbootimg() {
    auto& slot = cache()["mkbootimg probe"];
    if (!slot) {
        const fs::path file = scratch() / "probe.img", elf = scratch() / "probe.elf";
        brisolt::run_tool({BRISOLT_MKBOOTIMG, "--kernel", BRISOLT_PROBE_KERNEL_BIN, "--output",
                           file.string(), "--link-elf", elf.string()},
                          scratch());
        slot = describe(file, read_file(elf));
    }
    return *slot;
}

std::vector<uint8_t> with_properties(std::vector<uint8_t> payload, uint8_t props) {
    payload.at(0) = props;
    return payload;
}

std::vector<uint8_t> with_size_field(std::vector<uint8_t> payload, uint64_t size) {
    for (int i = 0; i < 8; ++i) payload.at(5 + i) = uint8_t(size >> (8 * i));
    return payload;
}

std::vector<uint8_t> lzma_alone(uint8_t props, uint64_t size, std::span<const uint8_t> stream) {
    std::vector<uint8_t> p{props, 0x00, 0x00, 0x20, 0x00};  // dictionary 2 MiB, unused
    for (int i = 0; i < 8; ++i) p.push_back(uint8_t(size >> (8 * i)));
    p.insert(p.end(), stream.begin(), stream.end());
    return p;
}

std::string on_the_wire(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += '\r';
    }
    return out;
}

std::string hex(uint32_t v) {
    char buf[11];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void place_firmware_stub(emu::Machine& m, uint32_t image_entry) {
    using namespace snippet;
    place(m, firmware_stub,
          seq({li(Reg::t0, stub_cause), {mtc0(Reg::t0, 13)},
               li(Reg::t0, stub_watch_lo), {mtc0(Reg::t0, 18)},
               li(Reg::t0, stub_watch_hi), {mtc0(Reg::t0, 19)},
               li(Reg::t0, 0x00012345), {mtc0(Reg::t0, 11)},
               {ehb()},
               li(Reg::t0, image_entry), {jr(Reg::t0), nop()}}));
}

}  // namespace boot_test
