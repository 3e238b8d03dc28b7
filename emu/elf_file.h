// A small reader of ELF32 little-endian MIPS files: the headers the firmware
// loads by, and the symbol table of an unstripped link.
#ifndef BRISOLT_EMU_ELF_FILE_H
#define BRISOLT_EMU_ELF_FILE_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace emu::elf {

inline constexpr uint32_t pt_load = 1;
inline constexpr uint16_t et_exec = 2;
inline constexpr uint16_t em_mips = 8;

struct Segment {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

struct File {
    std::vector<uint8_t> bytes;
    uint16_t type = 0, machine = 0;
    uint32_t entry = 0;
    std::vector<Segment> segments;                          // every program header
    std::map<std::string, uint32_t, std::less<>> symbols;   // .symtab, empty if stripped
};

// Reads and checks a file; throws emu::Error naming the file and the problem.
// Checks the identification, machine and type, and that the header tables
// and every segment's file range lie inside the file. The number of load
// segments is the caller's business.
// Files above max_file_size are refused unread: the emulated RAM is smaller.
inline constexpr uint64_t max_file_size = 512u << 20;
File read(const std::filesystem::path& path);
File parse(std::vector<uint8_t> bytes, const std::string& name);

}  // namespace emu::elf

#endif
