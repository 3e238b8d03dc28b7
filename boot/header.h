// The payload header step: reads the 13-byte header in front of the LZMA
// stream through payload_next_byte and leaves the data area ready for the
// decoder (lzma_props' lc/lp/pb, kernel_size, payload_cursor and
// payload_remaining at the stream).
#ifndef BRISOLT_BOOT_HEADER_H
#define BRISOLT_BOOT_HEADER_H

#include <stdint.h>

enum class header_outcome : uint32_t {
    read = 0,             // lc, lp and pb are in lzma_props
    bad_properties = 1,   // properties byte 225 or more
    bad_kernel_size = 2,  // kernel_size 0 or above KERNEL_MAX_SIZE (the all-ones size among them)
};

// Properties bytes of 225 and more name no (lc, lp, pb) with pb < 5.
inline constexpr uint32_t lzma_props_limit = 9 * 5 * 5;
inline constexpr uint32_t payload_header_size = 13;

// Next payload byte, zero-extended; moves payload_cursor up and
// payload_remaining down by one. Checks nothing: the caller must not call it
// with payload_remaining 0.
extern "C" uint32_t payload_next_byte();

// The whole header step on the loader's own payload (link symbols
// payload_start .. image_end): sets kernel_load_addr, the read position, reads
// the header and tests it.
extern "C" header_outcome read_payload_header();

namespace boot {

// The header step for a payload from `first` up to `end`; what
// read_payload_header does after setting kernel_load_addr. Host tests call it
// with payloads of their own.
header_outcome read_header(const uint8_t* first, const uint8_t* end);

}  // namespace boot

#endif
