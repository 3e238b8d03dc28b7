/*
 * Turns the bytes of an ELF32 little-endian MIPS file into a list of sections and a map from
 * symbol name to value. read_elf checks the file header, copies the section headers in file order,
 * names them, and then walks the symbol tables. The order matters, because string tables are
 * looked up by index in the list built first. File data is fetched through read_at and string_at,
 * which check their bounds and throw.
 */
#include "elf_reader.h"

#include <cstring>
#include <stdexcept>

#include "elf32.h"

namespace brisolt {
namespace {

template <typename T>
T read_at(std::span<const std::uint8_t> file, std::uint64_t off) {
    // Comparing against what remains after off avoids the sum off + sizeof(T), which could wrap
    // for a huge offset.
    if (off > file.size() || file.size() - off < sizeof(T))
        throw std::runtime_error("ELF structure at offset " + std::to_string(off) +
                                 " lies outside the file");
    T t;
    // Copied out because a file offset need not be aligned for T.
    std::memcpy(&t, file.data() + off, sizeof(T));
    return t;
}

std::string string_at(std::span<const std::uint8_t> file, const ElfSection& strtab,
                      std::uint32_t off) {
    // Widened to 64 bits so that an offset and size near 4 GiB cannot wrap around and pass.
    if (off >= strtab.size || std::uint64_t(strtab.offset) + strtab.size > file.size())
        throw std::runtime_error("ELF string offset " + std::to_string(off) + " out of range");
    const char* p = reinterpret_cast<const char*>(file.data() + strtab.offset + off);
    // The length stops at the table's end if no terminator comes first: with size 10 and off 7, at
    // most 3 bytes are taken.
    return std::string(p, strnlen(p, strtab.size - off));
}

}  // namespace

const ElfSection* ElfContents::section(const std::string& name) const {
    // The first of several sections with one name wins. The pointer leads into the sections
    // vector, so it lasts only as long as that vector is unchanged.
    for (const auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

std::uint32_t ElfContents::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) throw std::runtime_error("the linked loader has no symbol " + name);
    return it->second;
}

ElfContents read_elf(std::span<const std::uint8_t> file) {
    const auto eh = read_at<elf::Ehdr>(file, 0);
    if (std::memcmp(eh.ident.data(), "\x7f" "ELF", 4) != 0 || eh.ident[4] != elf::elfclass32 ||
        eh.ident[5] != elf::elfdata2lsb || eh.machine.value() != elf::em_mips)
        throw std::runtime_error("not an ELF32 little-endian MIPS file");
    if (eh.shentsize.value() != sizeof(elf::Shdr))
        throw std::runtime_error("unexpected ELF section header size");

    ElfContents out;
    std::vector<elf::Shdr> raw;
    for (unsigned i = 0; i < eh.shnum.value(); ++i) {
        raw.push_back(read_at<elf::Shdr>(file, eh.shoff.value() + i * sizeof(elf::Shdr)));
        const auto& s = raw.back();
        out.sections.push_back({"", std::uint32_t(s.type.value()), std::uint32_t(s.flags.value()),
                                std::uint32_t(s.addr.value()), std::uint32_t(s.offset.value()),
                                std::uint32_t(s.size.value())});
    }
    // An index past the list, as in a file without sections, leaves the names empty and is no
    // error.
    if (eh.shstrndx.value() < out.sections.size()) {
        const ElfSection names = out.sections[eh.shstrndx.value()];
        for (std::size_t i = 0; i < raw.size(); ++i)
            out.sections[i].name = string_at(file, names, std::uint32_t(raw[i].name.value()));
    }

    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].type.value() != elf::sht_symtab) continue;
        const std::size_t link = raw[i].link.value();
        if (link >= out.sections.size()) throw std::runtime_error("ELF symbol table without strings");
        const ElfSection& tab = out.sections[i];
        // A partial entry at the end is ignored: with 16-byte entries, a size of 40 gives entries
        // at 0 and 16.
        for (std::uint32_t off = 0; off + sizeof(elf::Sym) <= tab.size; off += sizeof(elf::Sym)) {
            const auto sym = read_at<elf::Sym>(file, std::uint64_t(tab.offset) + off);
            if (sym.name.value() == 0) continue;
            // A later symbol of the same name replaces the earlier value.
            out.symbols[string_at(file, out.sections[link], std::uint32_t(sym.name.value()))] =
                std::uint32_t(sym.value.value());
        }
    }
    return out;
}

}  // namespace brisolt
