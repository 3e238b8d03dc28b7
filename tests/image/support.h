// Helpers shared by the packaging tests: files, little-endian fields, and
// running a program with its output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"

namespace brisolt::test {
namespace fs = std::filesystem;

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) { return host::read_file(p); }

inline void write_bytes(const fs::path& p, std::span<const std::uint8_t> data) {
    host::write_file(p, data);
}

inline std::uint64_t le(std::span<const std::uint8_t> b, std::size_t off, unsigned size) {
    if (off + size > b.size()) throw std::out_of_range("field beyond the file");
    std::uint64_t v = 0;
    for (unsigned i = size; i-- > 0;) v = v << 8 | b[off + i];
    return v;
}

using RunResult = host::ProgramResult;
using host::run_program;

}  // namespace brisolt::test
