// ELF files on disk as the emulator reads them: opened with the checks made
// before anything is read, then read only where asked (the headers, the
// segments, the symbol table), so that a large file is never read whole.
#ifndef BRISOLT_EMU_ELF_FILE_H
#define BRISOLT_EMU_ELF_FILE_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "elf.h"
#include "files.h"

namespace emu {

// The largest table (headers, symbols, names) read from a file in one piece.
// Segments go straight into RAM instead, bounded by its size.
inline constexpr uint64_t max_table_size = 64u << 20;

class ElfFile {
public:
    // Opens a regular, non-empty file and reads and checks its ELF header and
    // program headers (brisolt::elf::Reader). Throws emu::Error "FILE: problem".
    explicit ElfFile(const std::filesystem::path& path);

    std::string name() const;
    const brisolt::elf::Reader& elf() const { return elf_; }

    // The segment's bytes from the file, into `into` (its filesz bytes).
    void read_segment(const brisolt::elf::Segment& segment, std::span<uint8_t> into) const;

    // The symbols of an unstripped file. A header that points at no usable
    // section table gives none, since the firmware never reads that table;
    // a symbol table that does not fit in the file is an error.
    brisolt::elf::Symbols symbols() const;

private:
    std::shared_ptr<const brisolt::host::InputFile> file_;
    brisolt::elf::Reader elf_;
};

}  // namespace emu

#endif
