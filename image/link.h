// The link driver: links the loader around a payload with the cross tools
// and extracts the raw image, loader.bin.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brisolt {

// What the link needs besides the payload. built_in() gives the tools and
// the loader build that this program was configured with; its inputs are
// the loader library alone.
struct LinkTools {
    std::string objcopy, ld;
    std::string linker_script;
    // Objects and libraries linked after the payload, in this order. A test
    // image puts its fixtures ahead of the loader library, or in place of
    // parts of the loader.
    std::vector<std::string> inputs;
    static LinkTools built_in();
};

// Link addresses the link chose for this payload. Each region runs up to,
// not including, the next one's start.
struct ImageLayout {
    std::uint32_t link_addr;       // startup, the image's first byte
    std::uint32_t code_end;        // the read-only strings follow
    std::uint32_t payload_start;
    std::uint32_t image_end;       // one past the payload's last byte
    std::uint32_t data_area, data_area_end;
    std::uint32_t stack_bottom, stack_top;
    std::uint32_t prob_workspace;  // grows upward with lc + lp
};

struct LinkedImage {
    std::vector<std::uint8_t> raw;  // link address through the payload's last byte
    std::vector<std::uint8_t> elf;  // the unstripped link output, at the link address
    ImageLayout layout;
};

// Links in a private scratch directory that is removed again. Throws
// std::runtime_error with the failing tool's own message.
LinkedImage link_loader(std::span<const std::uint8_t> payload,
                        const LinkTools& tools = LinkTools::built_in());

}  // namespace brisolt
