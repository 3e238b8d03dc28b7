// Helpers shared by the packaging tests: files, little-endian fields, and
// running a program with its output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.h"
#include "files.h"
#include "process.h"

namespace brisolt::test {
namespace fs = std::filesystem;

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) { return host::read_file(p); }

inline void write_bytes(const fs::path& p, std::span<const std::uint8_t> data) {
    host::write_file(p, data);
}

using RunResult = host::ProgramResult;
using host::run_program;

}  // namespace brisolt::test
