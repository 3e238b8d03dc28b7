// The payload header step: reads the 13-byte header in front of the LZMA
// stream one byte at a time and tests it. The loader runs it on its own
// payload through read_payload_header, which keeps the result in the data
// area for the decoder; the packer runs the same boot::read_header on a
// payload it is given.
#ifndef BRISOLT_BOOT_HEADER_H
#define BRISOLT_BOOT_HEADER_H

#include <stdint.h>

#include "layout.h"

enum class header_outcome : uint32_t {
    read = 0,             // lc, lp and pb are valid
    bad_properties = 1,   // properties byte LZMA_PROPS_LIMIT or more
    bad_kernel_size = 2,  // kernel_size 0 or above KERNEL_MAX_SIZE (the all-ones size among them)
};

// A read position inside a payload: the next byte and the count of bytes
// from it up to the payload's end.
struct payload_position {
    const uint8_t* cursor;
    uint32_t remaining;
};

// Next payload byte, zero-extended; moves the position up by one. Checks
// nothing: the caller must not call it with `remaining` 0.
extern "C" inline uint32_t payload_next_byte(payload_position* position) {
    position->remaining -= 1;
    uint32_t byte = *position->cursor;
    position->cursor += 1;
    return byte;
}

// The header step on the loader's own payload (link symbols payload_start ..
// image_end): sets kernel_load_addr, runs boot::read_header and keeps its
// result in the data area (payload_cursor and payload_remaining at the
// stream, kernel_size, and lc, lp and pb when the header is read).
extern "C" header_outcome read_payload_header();

namespace boot {

struct header_result {
    header_outcome outcome;
    uint32_t lc, lp, pb;       // 0 unless the outcome is read
    uint32_t properties;       // the properties byte
    uint32_t dict_size;        // the dictionary field; the loader ignores it
    uint32_t kernel_size;      // bits 0..31 of the uncompressed size
    uint32_t size_high;        // bits 32..63, which the loader drops
    payload_position stream;   // right behind the header
};

namespace detail {

// Four header bytes, least significant first.
inline uint32_t next_le32(payload_position& position) {
    uint32_t value = 0;
    for (unsigned shift = 0; shift < 32; shift += 8) value |= payload_next_byte(&position) << shift;
    return value;
}

}  // namespace detail

// The header step for the payload from `first` up to `end`, which must hold
// at least PAYLOAD_HEADER_SIZE bytes: reads the header through
// payload_next_byte, tests the properties byte, then the size, and splits the
// properties. Writes nothing but its result. Inline, so that the loader keeps
// only the fields it stores.
inline header_result read_header(const uint8_t* first, const uint8_t* end) {
    payload_position position{first, static_cast<uint32_t>(end - first)};
    header_result r{};
    r.properties = payload_next_byte(&position);
    r.dict_size = detail::next_le32(position);
    r.kernel_size = detail::next_le32(position);
    r.size_high = detail::next_le32(position);
    r.stream = position;

    uint32_t p = r.properties;
    if (p >= LZMA_PROPS_LIMIT) {
        r.outcome = header_outcome::bad_properties;
        return r;
    }
    // A size of 0 has nothing to boot; a larger one would decode over the
    // running loader. The all-ones size field is refused through its low
    // half; a real kernel never needs the high one. Tested before the split
    // so that lc, lp and pb stay 0 on every failure path.
    if (r.kernel_size == 0 || r.kernel_size > KERNEL_MAX_SIZE) {
        r.outcome = header_outcome::bad_kernel_size;
        return r;
    }

    uint32_t pb = 0;
    while (p >= 45) { p -= 45; ++pb; }
    uint32_t lp = 0;
    while (p >= 9) { p -= 9; ++lp; }
    r.lc = p;
    r.lp = lp;
    r.pb = pb;
    r.outcome = header_outcome::read;
    return r;
}

}  // namespace boot

#endif
