#include "header.h"

#include "data_area.h"
#include "layout.h"

extern "C" uint32_t payload_next_byte() {
    data_area.payload_remaining -= 1;
    uint32_t byte = *data_area.payload_cursor;
    data_area.payload_cursor += 1;
    return byte;
}

namespace boot {

header_outcome read_header(const uint8_t* first, const uint8_t* end) {
    data_area.payload_cursor = first;
    data_area.payload_remaining = static_cast<uint32_t>(end - first);

    uint8_t props_block[5];
    for (auto& b : props_block) b = static_cast<uint8_t>(payload_next_byte());

    uint32_t size = 0;
    for (unsigned shift = 0; shift < 32; shift += 8) size |= payload_next_byte() << shift;
    data_area.kernel_size = size;

    // The high half of the 64-bit size: a real kernel never needs it, and an
    // all-ones size field is refused below through its low half.
    for (int i = 0; i < 4; ++i) payload_next_byte();

    uint32_t p = props_block[0];
    if (p >= lzma_props_limit) return header_outcome::bad_properties;

    // A size of 0 has nothing to boot; a larger one would decode over the
    // running loader. Tested before the split so that lzma_props stays zero
    // on every failure path.
    if (size == 0 || size > KERNEL_MAX_SIZE) return header_outcome::bad_kernel_size;

    uint32_t pb = 0;
    while (p >= 45) { p -= 45; ++pb; }
    uint32_t lp = 0;
    while (p >= 9) { p -= 9; ++lp; }
    data_area.lzma_props.lc = p;
    data_area.lzma_props.lp = lp;
    data_area.lzma_props.pb = pb;
    return header_outcome::read;
}

}  // namespace boot
