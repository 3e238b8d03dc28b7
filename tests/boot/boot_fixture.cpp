/*
 * Builds boot images for tests and keeps them for the life of the program. A kernel is encoded,
 * linked with the loader, wrapped and written to a scratch file, and describe() then takes the
 * addresses a test needs from the link ELF. The cache is keyed by name alone and shared by the
 * image builders, so a name must stand for one payload: a second call with other bytes returns the
 * first image.
 */
#include "boot_fixture.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "boot_image.h"
#include "elf.h"
#include "elf_file.h"
#include "files.h"
#include "link.h"
#include "process.h"
#include "snippet.h"

namespace boot_test {
namespace fs = std::filesystem;

namespace {

using brisolt::host::read_file;
using brisolt::host::write_file;

// A function-local static, so the directory is created on first use and removed at normal program
// exit.
const fs::path& scratch() {
    static brisolt::host::TempDir dir("brisolt-boot-tests");
    return dir.path();
}

std::unique_ptr<Image> describe(fs::path file, const std::vector<uint8_t>& link_elf) {
    auto img = std::make_unique<Image>();
    img->file = std::move(file);
    const brisolt::elf::Reader elf(link_elf, "link ELF");
    const brisolt::elf::Section& text = elf.section(".text");
    img->code_end = text.addr + text.size;
    img->stack_top = elf.symbol("stack_top").value;
    img->run_probe = elf.symbol("startup_run_probe").value;
    const brisolt::elf::Symbol& symbol = elf.symbol("startup");
    const CodeRange startup{symbol.value, symbol.value + symbol.size};
    // A size of 0 (no .size directive) would silently put the start-up's own
    // cache loop into the watched code.
    if (startup.begin != text.addr || startup.end <= startup.begin || startup.end >= img->code_end)
        throw std::runtime_error("link ELF: startup is not a sized symbol at the start of .text");
    // With .text at 0x1000 of size 0x800 and a startup of size 0x200, this range is 0x1200 up to
    // but not including 0x1800.
    img->after_startup = {startup.end, img->code_end};
    return img;
}

std::map<std::string, std::unique_ptr<Image>>& cache() {
    static std::map<std::string, std::unique_ptr<Image>> images;
    return images;
}

}  // namespace

const std::vector<uint8_t>& probe_kernel() {
    static const std::vector<uint8_t> bytes = read_file(BRISOLT_PROBE_KERNEL_BIN);
    return bytes;
}

uint32_t probe_kernel_done() {
    static const uint32_t at = emu::ElfFile(BRISOLT_PROBE_KERNEL_ELF).elf().symbol("probe_kernel_done").value;
    return at;
}

const std::vector<uint8_t>& probe_payload() {
    static const std::vector<uint8_t> bytes = brisolt::encode_payload(probe_kernel());
    return bytes;
}

const Image& linked_payload(const std::string& name, std::span<const uint8_t> payload) {
    auto& slot = cache()[name];
    if (!slot) {
        const brisolt::LinkedImage linked = brisolt::link_loader(payload);
        const fs::path file = scratch() / (name + ".img");
        write_file(file, brisolt::wrap_boot_image(linked.raw));
        slot = describe(file, linked.elf);
    }
    return *slot;
}

const Image& packed_kernel(const std::string& name, std::span<const uint8_t> kernel,
                           const brisolt::PayloadSettings& settings) {
    // Looks the name up before encoding, so a repeated request skips the compression as well as
    // the link.
    if (auto it = cache().find(name); it != cache().end()) return *it->second;
    return linked_payload(name, brisolt::encode_payload(kernel, settings));
}

const Image& probe_image_from_mkbootimg() {
    auto& slot = cache()["mkbootimg probe"];
    if (!slot) {
        const fs::path file = scratch() / "probe.img", elf = scratch() / "probe.elf";
        // run_tool throws if the program fails, so the ELF is read only after a successful run.
        brisolt::host::run_tool({BRISOLT_MKBOOTIMG, "--kernel", BRISOLT_PROBE_KERNEL_BIN, "--output",
                           file.string(), "--link-elf", elf.string()},
                          scratch());
        slot = describe(file, read_file(elf));
    }
    return *slot;
}

// Takes the payload by value, so the caller's copy keeps its byte; at() throws on an empty
// payload.
std::vector<uint8_t> with_properties(std::vector<uint8_t> payload, uint8_t props) {
    payload.at(0) = props;
    return payload;
}

std::string hex(uint32_t v) {
    char buf[11];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void place_firmware_stub(emu::Machine& m, uint32_t image_entry) {
    using namespace snippet;
    // $t0 carries each value in turn to Cause (13), WatchLo (18), WatchHi (19) and Compare (11).
    // The ehb makes the coprocessor writes take effect before the jump, and the nop fills the
    // jump's delay slot.
    place(m, firmware_stub,
          seq({li(Reg::t0, stub_cause), {mtc0(Reg::t0, 13)},
               li(Reg::t0, stub_watch_lo), {mtc0(Reg::t0, 18)},
               li(Reg::t0, stub_watch_hi), {mtc0(Reg::t0, 19)},
               li(Reg::t0, 0x00012345), {mtc0(Reg::t0, 11)},
               {ehb()},
               li(Reg::t0, image_entry), {jr(Reg::t0), nop()}}));
}

}  // namespace boot_test
