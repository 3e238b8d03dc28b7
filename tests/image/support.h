// Helpers shared by the packaging tests: files, little-endian fields, and
// running a program with its output captured.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"

namespace brisolt::test {
namespace fs = std::filesystem;

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const fs::path& p) {
    auto b = read_bytes(p);
    return {b.begin(), b.end()};
}

inline void write_bytes(const fs::path& p, std::span<const std::uint8_t> data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

inline std::uint64_t le(std::span<const std::uint8_t> b, std::size_t off, unsigned size) {
    if (off + size > b.size()) throw std::out_of_range("field beyond the file");
    std::uint64_t v = 0;
    for (unsigned i = size; i-- > 0;) v = v << 8 | b[off + i];
    return v;
}

struct RunResult {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs `argv` (argv[0] a full path) with stdout and stderr captured.
inline RunResult run_program(const std::vector<std::string>& argv) {
    TempDir scratch("brisolt-test-run");
    const fs::path out = scratch.path() / "out", err = scratch.path() / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv.at(0).c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc) throw std::runtime_error("cannot run " + argv[0]);
    int status;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(out),
            read_text(err)};
}

}  // namespace brisolt::test
