/*
 * Wraps a raw binary in a 32-bit little-endian MIPS ELF executable held in memory. wrap_boot_image
 * first computes the file offsets from the raw size, then fills the headers, symbols and section
 * table from them, and finally appends the parts in that same order. The name tables are constants
 * whose offsets are checked at compile time. The offsets computed up front and the order of the
 * appends must agree, because the headers are written before the data they point to.
 */
#include "boot_image.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "elf32.h"
#include "layout.h"

namespace brisolt {
namespace {

// Both tables are fixed, so every name offset below is a constant; the
// static_asserts keep them in step with the strings.
constexpr std::string_view shstrtab{"\0.symtab\0.strtab\0.shstrtab\0.text\0", 33};
// Each offset is the previous one plus that name's length and its NUL: 1 + 8 = 9, 9 + 8 = 17, 17 +
// 10 = 27. The table's explicit length of 33 is needed because a string_view built from the bare
// literal would stop at the leading NUL.
constexpr std::uint32_t sh_name_symtab = 1, sh_name_strtab = 9, sh_name_shstrtab = 17,
                        sh_name_text = 27;
static_assert(shstrtab.substr(sh_name_symtab, 8) == std::string_view(".symtab\0", 8));
static_assert(shstrtab.substr(sh_name_strtab, 8) == std::string_view(".strtab\0", 8));
static_assert(shstrtab.substr(sh_name_shstrtab, 10) == std::string_view(".shstrtab\0", 10));
static_assert(shstrtab.substr(sh_name_text, 6) == std::string_view(".text\0", 6));

// The _binary_loader_bin_* names are those objcopy would give a file named
// loader.bin; the firmware ignores them, people and tools read them.
constexpr std::string_view strtab{
    "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81};
constexpr std::uint32_t st_name_startup = 1, st_name_size = 9, st_name_start = 33,
                        st_name_end = 58;
static_assert(strtab.substr(st_name_startup, 8) == std::string_view("startup\0", 8));
static_assert(strtab.substr(st_name_size, 24) == std::string_view("_binary_loader_bin_size\0", 24));
static_assert(strtab.substr(st_name_start, 25) ==
              std::string_view("_binary_loader_bin_start\0", 25));
static_assert(strtab.substr(st_name_end, 23) == std::string_view("_binary_loader_bin_end\0", 23));

// These values are indices into shdrs, used by the symbols, by the symbol table's link and by
// shstrndx, so the order here must match that array.
enum : std::uint16_t { sec_null, sec_text, sec_symtab, sec_strtab, sec_shstrtab, sec_count };
// ELF wants local symbols before the others and the index of the first non-local one in the symbol
// table's info field. Here the null and section symbols are local, hence 2.
constexpr std::uint32_t sym_count = 6, first_global_sym = 2;
constexpr std::uint32_t segment_align = 0x1000;
// ELF requires a loadable segment's file offset and address to be equal modulo its alignment.
static_assert(boot_image_text_offset % segment_align == KERNEL_LOAD_ADDR % segment_align);

template <typename T>
void append(std::vector<std::uint8_t>& out, const T& t) {
    auto b = elf::bytes_of(t);
    out.insert(out.end(), b.begin(), b.end());
}

// Overload resolution prefers this non-template for a string_view; the template would append the
// view object's own bytes instead of its text.
void append(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}

// resize also shrinks, so size must not be less than what out already holds.
void pad_to(std::vector<std::uint8_t>& out, std::size_t size) { out.resize(size, 0); }

}  // namespace

std::vector<std::uint8_t> wrap_boot_image(std::span<const std::uint8_t> raw) {
    // Tested before the size is narrowed to 32 bits and used in the offset sums below.
    if (raw.size() > boot_image_max_raw_size)
        throw std::length_error("raw image of " + std::to_string(raw.size()) +
                                " bytes is too large for a 32-bit boot image");
    const auto size = static_cast<std::uint32_t>(raw.size());
    const std::uint32_t load = KERNEL_LOAD_ADDR;
    // Rounds up to a multiple of 4. If the text ends at 4101, symtab_off is 4104, strtab_off 4200,
    // shstrtab_off 4281 and shoff 4316.
    const std::uint32_t symtab_off = (boot_image_text_offset + size + 3) & ~3u;
    const std::uint32_t strtab_off = symtab_off + sym_count * sizeof(elf::Sym);
    const std::uint32_t shstrtab_off = strtab_off + strtab.size();
    // Two zero bytes keep the section header table 4-byte aligned.
    const std::uint32_t shoff = shstrtab_off + shstrtab.size() + 2;
    // 96 + 81 + 33 + 2 = 212, a multiple of 4, so shoff is as aligned as symtab_off. A changed
    // name or symbol count may need different padding.
    static_assert((sym_count * sizeof(elf::Sym) + strtab.size() + shstrtab.size() + 2) % 4 == 0);

    elf::Ehdr eh;
    // The nine remaining identification bytes become zero.
    eh.ident = {elf::magic[0], elf::magic[1], elf::magic[2], elf::magic[3], elf::elfclass32, elf::elfdata2lsb,
                elf::ev_current};
    eh.type = elf::et_exec;
    eh.machine = elf::em_mips;
    eh.version = elf::ev_current;
    // Execution starts at the first byte of the raw image, so its entry code must be there.
    eh.entry = load;
    eh.phoff = sizeof(elf::Ehdr);
    eh.shoff = shoff;
    eh.flags = 0;  // the code needs MIPS32r2, but no loader reads the flags
    eh.ehsize = sizeof(elf::Ehdr);
    eh.phentsize = sizeof(elf::Phdr);
    eh.phnum = 1;
    eh.shentsize = sizeof(elf::Shdr);
    eh.shnum = sec_count;
    eh.shstrndx = sec_shstrtab;

    elf::Phdr ph;
    ph.type = elf::pt_load;
    ph.offset = boot_image_text_offset;
    ph.vaddr = load;
    ph.paddr = load;  // firmware that loads by the physical field lands in the same place
    ph.filesz = size;
    ph.memsz = size;  // the loader zeroes its own data area, outside the segment
    ph.flags = elf::pf_r | elf::pf_x;
    ph.align = segment_align;

    // The symbol's size and other fields stay zero from their initialisers.
    auto sym = [](std::uint32_t name, std::uint32_t value, std::uint8_t info, std::uint16_t shndx) {
        elf::Sym s;
        s.name = name;
        s.value = value;
        s.info = info;
        s.shndx = shndx;
        return s;
    };
    // Locals come first, as first_global_sym states. The size symbol is absolute because its value
    // is a byte count, not an address; the end symbol is one past the last byte, so it equals the
    // start symbol for an empty image.
    const elf::Sym syms[sym_count] = {
        sym(0, 0, 0, elf::shn_undef),
        sym(0, load, elf::st_info(elf::stb_local, elf::stt_section), sec_text),
        sym(st_name_startup, load, elf::st_info(elf::stb_global, elf::stt_notype), sec_text),
        sym(st_name_size, size, elf::st_info(elf::stb_global, elf::stt_notype), elf::shn_abs),
        sym(st_name_start, load, elf::st_info(elf::stb_global, elf::stt_notype), sec_text),
        sym(st_name_end, load + size, elf::st_info(elf::stb_global, elf::stt_notype), sec_text),
    };

    // The parameters share one type, so swapped arguments would still compile; follow the order of
    // the Shdr fields.
    auto sec = [](std::uint32_t name, std::uint32_t type, std::uint32_t flags, std::uint32_t addr,
                  std::uint32_t offset, std::uint32_t sz, std::uint32_t link, std::uint32_t info,
                  std::uint32_t align, std::uint32_t entsize) {
        elf::Shdr s;
        s.name = name;
        s.type = type;
        s.flags = flags;
        s.addr = addr;
        s.offset = offset;
        s.size = sz;
        s.link = link;
        s.info = info;
        s.addralign = align;
        s.entsize = entsize;
        return s;
    };
    // The .text entry describes the same bytes as the program segment. The symbol table's link
    // names the section that holds its strings.
    const elf::Shdr shdrs[sec_count] = {
        sec(0, elf::sht_null, 0, 0, 0, 0, 0, 0, 0, 0),
        sec(sh_name_text, elf::sht_progbits, elf::shf_alloc | elf::shf_execinstr, load,
            boot_image_text_offset, size, 0, 0, 1, 0),
        sec(sh_name_symtab, elf::sht_symtab, 0, 0, symtab_off, sym_count * sizeof(elf::Sym),
            sec_strtab, first_global_sym, 4, sizeof(elf::Sym)),
        sec(sh_name_strtab, elf::sht_strtab, 0, 0, strtab_off, strtab.size(), 0, 0, 1, 0),
        sec(sh_name_shstrtab, elf::sht_strtab, 0, 0, shstrtab_off, shstrtab.size(), 0, 0, 1, 0),
    };

    std::vector<std::uint8_t> out;
    out.reserve(shoff + sizeof shdrs);
    append(out, eh);
    append(out, ph);
    // The text offset must be at least 84, the 52 + 32 bytes of headers already written, or this
    // would cut them off.
    pad_to(out, boot_image_text_offset);
    out.insert(out.end(), raw.begin(), raw.end());
    // Adds zero to three bytes, which belong to neither the segment nor .text.
    pad_to(out, symtab_off);
    for (const auto& s : syms) append(out, s);
    append(out, strtab);
    append(out, shstrtab);
    // Adds the two zero bytes counted in shoff.
    pad_to(out, shoff);
    for (const auto& s : shdrs) append(out, s);
    return out;
}

}  // namespace brisolt
