// Reads the sections and symbols of the linked loader, to learn the layout
// that the link chose for this payload.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisolt {

struct ElfSection {
    std::string name;
    std::uint32_t type, flags, addr, offset, size;
};

struct ElfContents {
    std::vector<ElfSection> sections;
    std::map<std::string, std::uint32_t> symbols;  // name -> value

    const ElfSection* section(const std::string& name) const;
    // Throws std::runtime_error naming the symbol when it is absent.
    std::uint32_t symbol(const std::string& name) const;
};

// Parses an ELF32 little-endian MIPS file. Throws std::runtime_error when it
// is not one or a table lies outside the file.
ElfContents read_elf(std::span<const std::uint8_t> file);

}  // namespace brisolt
