#include "link.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "elf.h"
#include "files.h"
#include "layout.h"
#include "process.h"

namespace brisolt {
namespace fs = std::filesystem;

LinkTools LinkTools::built_in() {
    return {BRISOLT_OBJCOPY_PATH, BRISOLT_LD_PATH, BRISOLT_LINKER_SCRIPT_PATH,
            {BRISOLT_LOADER_LIB_PATH}};
}

namespace {

using host::read_file;
using host::write_file;
using host::run_tool;
using host::TempDir;

std::string hex(std::uint32_t v) {
    char buf[11];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("the link gave a wrong layout: " + what);
}

ImageLayout layout_of(const elf::Reader& elf) {
    const elf::Section* text = elf.find_section(".text");
    require(text != nullptr, "no .text section");
    ImageLayout l{};
    l.link_addr = elf.symbol("startup").value;
    l.code_end = text->addr + text->size;
    l.payload_start = elf.symbol("payload_start").value;
    l.image_end = elf.symbol("image_end").value;
    l.data_area = elf.symbol("data_area").value;
    l.data_area_end = elf.symbol("data_area_end").value;
    l.stack_bottom = elf.symbol("stack_bottom").value;
    l.stack_top = elf.symbol("stack_top").value;
    l.prob_workspace = elf.symbol("prob_workspace").value;
    require(l.link_addr == LOADER_LINK_ADDR && text->addr == l.link_addr,
            "startup at " + hex(l.link_addr) + ", code at " + hex(text->addr));
    require(l.link_addr <= l.code_end && l.code_end <= l.payload_start &&
                l.payload_start <= l.image_end && l.image_end <= l.data_area,
            "code, strings, payload and data area out of order");
    return l;
}

}  // namespace

LinkedImage link_loader(std::span<const std::uint8_t> payload, const LinkTools& tools) {
    TempDir dir("brisolt-link");
    // The tools run inside the scratch directory with relative names, so that
    // nothing of its random path reaches the output (objcopy names the
    // payload's symbols after its input file).
    write_file(dir.path() / "payload.lzma", payload);
    run_tool({tools.objcopy, "-I", "binary", "-O", "elf32-tradlittlemips", "-B", "mips",
              "--rename-section", ".data=.payload,alloc,load,readonly,data,contents",
              "payload.lzma", "payload.o"},
             dir.path());
    // The layout and the inputs by absolute name, as the tools run in the scratch directory.
    std::vector<std::string> ld{tools.ld, "-EL", "-T", fs::absolute(tools.linker_script).string(),
                                "--gc-sections", "--orphan-handling=error", "-u", "startup",
                                "-o", "loader.elf", "payload.o"};
    for (const auto& input : tools.inputs) ld.push_back(fs::absolute(input).string());
    run_tool(ld, dir.path());
    run_tool({tools.objcopy, "-O", "binary", "loader.elf", "loader.bin"}, dir.path());

    LinkedImage out;
    out.elf = read_file(dir.path() / "loader.elf");
    out.raw = read_file(dir.path() / "loader.bin");
    out.layout = layout_of(elf::Reader(out.elf, "loader.elf"));

    // objcopy's flat image runs from the lowest loaded byte to the highest;
    // it must be exactly the image, ending in exactly this payload.
    const ImageLayout& l = out.layout;
    require(l.image_end - l.link_addr == out.raw.size(),
            "raw image of " + std::to_string(out.raw.size()) + " bytes for an image from " +
                hex(l.link_addr) + " to " + hex(l.image_end));
    require(l.image_end - l.payload_start == payload.size() &&
                std::equal(payload.begin(), payload.end(),
                           out.raw.end() - std::ptrdiff_t(payload.size())),
            "the payload is not the image's last bytes");
    return out;
}

}  // namespace brisolt
