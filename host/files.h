// Files of the host tools: reading an input whole, telling two names of one
// file apart, and outputs that behave as in cp and objcopy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace brisolt::host {

// What a caller expects of an input, for read_file's refusals.
struct InputRules {
    std::string_view name;        // "kernel": "no such kernel file", "the kernel is empty"
    bool refuse_empty = false;
    std::uint64_t max_size = 0;   // 0: no limit; checked before anything is read
    std::string_view max_reason;  // follows "more than the N" in the refusal
};

// A regular file opened for reading, with the refusals below made before
// anything is read, and read in pieces where asked: a large file need not
// be read whole to look at its header.
class InputFile {
public:
    // Throws std::runtime_error "PATH: reason" for a file that is missing, a
    // directory or another non-regular file, unreadable, or outside the rules.
    explicit InputFile(const std::filesystem::path& path, const InputRules& rules = {});
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }

    // Exactly `into.size()` bytes from `offset`; throws "PATH: cannot read: reason".
    void read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Reads a whole regular file, with InputFile's refusals.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path,
                                    const InputRules& rules = {});

// Creates or truncates `path` and writes `data`: for scratch files, whose
// half-written state nobody sees. Throws std::runtime_error naming the file.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// Whether two paths name one file: the same inode when both exist (through
// symbolic or hard links), else the same absolute path once the existing
// part of each is resolved.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

class OutputFile;
struct OutputBytes {
    OutputFile& file;
    std::span<const std::uint8_t> bytes;
};

// An output the way cp and objcopy treat one. A regular file, or a name
// that does not exist yet, is written to a temporary beside it and renamed
// over it when everything is written, so it appears whole or not at all; a
// symbolic link is followed, and the file it names is replaced while the
// link stays. A device, a FIFO or standard output (/dev/stdout, /dev/fd/1,
// /proc/self/fd/1) is opened as it is and written directly, never removed
// or replaced. Opening happens in the constructor, so a missing folder is
// found before any work (and a FIFO waits there for its reader). A
// temporary that was not renamed is removed by the destructor, and by the
// clean-up on interruption (process.h).
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool direct() const { return temp_.empty(); }

private:
    friend void write_outputs(const std::vector<OutputBytes>& outputs);
    void write(std::span<const std::uint8_t> data);
    void close();

    std::filesystem::path path_;    // as given, for messages
    std::filesystem::path target_;  // what the rename replaces: path_ after its links
    std::filesystem::path temp_;    // empty for a direct output
    int fd_ = -1;
    bool renamed_ = false;
};

// Writes each output its bytes so that a failure changes none of the
// regular files: their temporaries are written and closed first, the direct
// outputs written next, and the renames, in the order given, come last.
// Throws std::runtime_error "PATH: cannot write: reason" and the like.
void write_outputs(const std::vector<OutputBytes>& outputs);

}  // namespace brisolt::host
