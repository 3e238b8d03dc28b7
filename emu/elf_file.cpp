/*
 * Opens an ELF file on disk, lets the host library's reader check it, and then fetches segments
 * and symbols on request. Every access goes through as_emu_error, so callers deal with one error
 * type.
 */
#include "elf_file.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "machine.h"

namespace emu {

namespace {

// The host library's errors become the emulator's, which bootsim reports as
// a bad image rather than an emulator failure.
template <class F>
auto as_emu_error(F&& f) {
    // An Error passes through unchanged; other runtime errors are rethrown with the same text.
    try {
        return f();
    } catch (const Error&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
}

std::shared_ptr<const brisolt::host::InputFile> open_file(const std::filesystem::path& path) {
    brisolt::host::InputRules rules;
    rules.refuse_empty = true;
    return as_emu_error([&] { return std::make_shared<const brisolt::host::InputFile>(path, rules); });
}

brisolt::elf::Reader reader_of(std::shared_ptr<const brisolt::host::InputFile> file) {
    // The callback holds its own shared pointer, so the file stays open as long as the reader can
    // ask for bytes. The limit is tested before the buffer is allocated, so a huge count in a
    // header costs no memory.
    brisolt::elf::Source source{file->path().string(), file->size(), [file](uint64_t offset, uint64_t count) {
                                    if (count > max_table_size)
                                        throw Error(file->path().string() + ": a table of " + std::to_string(count) +
                                                    " bytes, more than the emulator reads");
                                    std::vector<uint8_t> bytes(count);
                                    as_emu_error([&] { file->read_at(offset, bytes); return 0; });
                                    return bytes;
                                }};
    return as_emu_error([&] { return brisolt::elf::Reader(std::move(source)); });
}

}  // namespace

// elf_ is built from file_, so file_ must stay declared first in the class.
ElfFile::ElfFile(const std::filesystem::path& path) : file_(open_file(path)), elf_(reader_of(file_)) {}

std::string ElfFile::name() const { return file_->path().string(); }

void ElfFile::read_segment(const brisolt::elf::Segment& segment, std::span<uint8_t> into) const {
    // The reader has checked every loadable segment's range against the file.
    if (into.size() < segment.filesz)
        throw Error(name() + ": no room for a segment of " + std::to_string(segment.filesz) + " bytes");
    as_emu_error([&] { file_->read_at(segment.offset, into.first(segment.filesz)); return 0; });
}

brisolt::elf::Symbols ElfFile::symbols() const {
    if (!elf_.has_section_table()) return {};
    return as_emu_error([&] { return elf_.symbols(); });
}

}  // namespace emu
