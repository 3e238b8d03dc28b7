// Reading ELF32 little-endian MIPS executables, the one kind of ELF file the
// packer links and the emulator loads: the headers a loader goes by, the
// section table, and the symbols with their sizes.
//
// A file is read in pieces through a Source, header first, so that a large
// file costs only the pieces asked for: the constructor reads the ELF header
// and the program headers, sections() the section headers and their names,
// symbols() the section headers and the symbol and string tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "elf32.h"

namespace brisolt::elf {

// A file that is not what the reader takes, or a table that does not fit in
// it. The message is "NAME: problem".
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a file's bytes come from. `read` returns `count` bytes from `offset`;
// the reader asks only for ranges inside `size`, one structure or table at a
// time, and lets whatever `read` throws pass.
struct Source {
    std::string name;  // for messages
    std::uint64_t size = 0;
    std::function<std::vector<std::uint8_t>(std::uint64_t offset, std::uint64_t count)> read;
};

// A file already in memory; the bytes must outlive every Reader made of it.
Source memory_source(std::span<const std::uint8_t> bytes, std::string name);

struct Segment {
    std::uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

struct Section {
    std::string name;  // empty when the file has no section name table
    std::uint32_t type, flags, addr, offset, size, link, info, entsize;
};

struct Symbol {
    std::uint32_t value, size;
    std::uint8_t binding, type;
    std::uint16_t section;  // its index, or shn_abs

    bool operator==(const Symbol&) const = default;
};

// Symbols by name, under one rule for every user: only named definitions
// count (undefined entries, and those that name a source file or a section,
// are left out). Of several with one name, a global, weak or unique one wins
// over local ones, which are common (a static of the same name in several
// objects); otherwise the first in the table wins.
using Symbols = std::map<std::string, Symbol, std::less<>>;

class Reader {
public:
    // Reads the ELF header and the program header table and checks what a
    // loader relies on: the identification (magic, ELF32, little-endian,
    // version), MIPS, an executable, the program header size, the table and
    // every loadable segment's file range inside the file, and a memory size
    // of at least the file size. Throws Error.
    explicit Reader(Source source);
    Reader(std::span<const std::uint8_t> bytes, std::string name);

    const std::string& name() const { return source_.name; }
    const Ehdr& header() const { return header_; }
    std::uint32_t entry() const { return std::uint32_t(header_.entry.value()); }
    const std::vector<Segment>& segments() const { return segments_; }

    // `count` bytes from `offset`; throws Error unless they lie inside the file.
    std::vector<std::uint8_t> bytes(std::uint64_t offset, std::uint64_t count) const;

    // Whether the header points at a section table with entries of the ELF32
    // size that lies inside the file. A stripped file may have none.
    bool has_section_table() const;

    // The section table with names. Throws Error when it, its name table or a
    // name lies outside the file; empty when the header gives no sections.
    const std::vector<Section>& sections() const;
    const Section* find_section(std::string_view name) const;
    const Section& section(std::string_view name) const;  // throws Error naming it

    // Every symbol table of the file, under the rule above; empty when the
    // header gives no sections. Throws Error when a table, its string table
    // or a name lies outside the file. Section names are not read.
    const Symbols& symbols() const;
    const Symbol* find_symbol(std::string_view name) const;
    const Symbol& symbol(std::string_view name) const;  // throws Error naming it

private:
    [[noreturn]] void fail(const std::string& problem) const;
    const std::vector<Shdr>& section_headers() const;
    std::vector<std::uint8_t> table(const Shdr& sh, const char* what) const;

    Source source_;
    Ehdr header_;
    std::vector<Segment> segments_;
    // Read on first use.
    mutable std::optional<std::vector<Shdr>> headers_;
    mutable std::optional<std::vector<Section>> sections_;
    mutable std::optional<Symbols> symbols_;
};

}  // namespace brisolt::elf
