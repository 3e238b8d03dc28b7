#include "elf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "machine.h"

namespace emu {

struct ElfFile::Descriptor {
    Descriptor(int fd, std::string name, uint64_t size) : fd(fd), name(std::move(name)), size(size) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd); }

    const int fd;
    const std::string name;
    const uint64_t size;
};

namespace {

using Descriptor = ElfFile::Descriptor;

// The type is checked before the file is opened: opening a FIFO would wait
// for a writer.
std::shared_ptr<const Descriptor> open_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw Error(name + ": no such file");
        throw Error(name + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw Error(name + ": is a directory");
    if (!S_ISREG(st.st_mode)) throw Error(name + ": not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(name + ": cannot open: " + std::strerror(errno));
    auto file = std::make_shared<const Descriptor>(fd, name, uint64_t(st.st_size));
    if (file->size == 0) throw Error(name + ": empty file");
    return file;
}

// The emulator's one way of reading a file: `into.size()` bytes from `offset`.
void read_at(const Descriptor& file, uint64_t offset, std::span<uint8_t> into) {
    while (!into.empty()) {
        const ssize_t n = ::pread(file.fd, into.data(), into.size(), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(file.name + ": read error: " + std::strerror(errno));
        if (n == 0) throw Error(file.name + ": read error: the file ended early");
        into = into.subspan(size_t(n));
        offset += uint64_t(n);
    }
}

template <class F>
auto as_emu_error(F&& f) {
    try {
        return f();
    } catch (const brisolt::elf::Error& e) {
        throw Error(e.what());
    }
}

brisolt::elf::Reader reader_of(std::shared_ptr<const Descriptor> file) {
    brisolt::elf::Source source{file->name, file->size, [file](uint64_t offset, uint64_t count) {
                                    if (count > max_table_size)
                                        throw Error(file->name + ": a table of " + std::to_string(count) +
                                                    " bytes, more than the emulator reads");
                                    std::vector<uint8_t> bytes(count);
                                    read_at(*file, offset, bytes);
                                    return bytes;
                                }};
    return as_emu_error([&] { return brisolt::elf::Reader(std::move(source)); });
}

}  // namespace

ElfFile::ElfFile(const std::filesystem::path& path) : file_(open_file(path)), elf_(reader_of(file_)) {}

const std::string& ElfFile::name() const { return file_->name; }

void ElfFile::read_segment(const brisolt::elf::Segment& segment, std::span<uint8_t> into) const {
    // The reader has checked every loadable segment's range against the file.
    if (into.size() < segment.filesz)
        throw Error(name() + ": no room for a segment of " + std::to_string(segment.filesz) + " bytes");
    read_at(*file_, segment.offset, into.first(segment.filesz));
}

brisolt::elf::Symbols ElfFile::symbols() const {
    if (!elf_.has_section_table()) return {};
    return as_emu_error([&] { return elf_.symbols(); });
}

}  // namespace emu
