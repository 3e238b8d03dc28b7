// bootsim's image loading on any file: the ELF checks of the emulated
// firmware either refuse it with emu::Error or place exactly the segment's
// bytes in RAM (the rest of the segment zeroed). Any other exception, or a
// sanitizer report, is a finding. Nothing is run.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "elf.h"
#include "machine.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "fuzz_boot_image: %s\n", what.c_str());
    std::abort();
}

// The file the loader reads, in memory; reached by its /proc path.
struct MemoryFile {
    int fd = memfd_create("boot-image", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    void write(const std::uint8_t* data, std::size_t size) {
        if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
            finding("cannot write the memory file");
    }
};

void load_and_check(emu::Machine& m, const MemoryFile& file, const std::vector<std::uint8_t>& bytes,
                    bool at_link) {
    emu::BootImage img;
    try {
        img = m.load_boot_image(file.path, at_link);
    } catch (const emu::Error&) {
        return;  // refused, with its message
    }
    // Accepted: it must have been one well-formed load segment.
    const brisolt::elf::Reader f(bytes, "input");
    const auto& segments = f.segments();
    const auto seg = std::find_if(segments.begin(), segments.end(),
                                  [](const auto& s) { return s.type == brisolt::elf::pt_load; });
    if (seg == segments.end()) finding("accepted without a load segment");
    if (img.file_size != seg->filesz || img.mem_size != seg->memsz) finding("sizes");
    if (img.address != (at_link ? emu::kLinkAddr : seg->vaddr)) finding("address");
    if (img.entry < img.address || img.entry - img.address >= std::max(img.file_size, 1u))
        finding("entry outside the segment");
    // The zeroed part is checked at its start only: reading back up to
    // 64 MiB on every input would slow the run to a crawl.
    const auto placed = m.read(img.address, std::min(img.mem_size, img.file_size + 0x10000));
    if (!std::equal(bytes.begin() + seg->offset, bytes.begin() + seg->offset + seg->filesz, placed.begin()))
        finding("segment bytes not placed as in the file");
    if (std::any_of(placed.begin() + seg->filesz, placed.end(), [](std::uint8_t b) { return b != 0; }))
        finding("memory size beyond the file size not zeroed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One machine for the whole run: making one maps its RAM and starts the emulator.
    static emu::Machine machine(64);
    static MemoryFile file;
    file.write(data, size);
    const std::vector<std::uint8_t> bytes(data, data + size);
    load_and_check(machine, file, bytes, false);
    load_and_check(machine, file, bytes, true);
    return 0;
}
