// Kernel decompression: a thin adapter over the LZMA SDK decoder that makes
// the loader's acceptance rules hold (see decode.cpp for where they differ
// from the SDK's own).
#ifndef BRISOLT_BOOT_DECODE_H
#define BRISOLT_BOOT_DECODE_H

#include <stdint.h>

enum class decode_outcome : uint32_t {
    decoded = 0,
    data_error = 1,
};

// Decodes the payload's stream (payload_cursor, payload_remaining) with the
// properties in lzma_props into the kernel region at KERNEL_LOAD_ADDR, at most
// kernel_size bytes, with the model at prob_workspace. Stores the workspace
// pointer in lzma_props and writes nothing else of the data area.
extern "C" decode_outcome decode_kernel();

namespace boot {

struct decode_request {
    uint32_t lc, lp, pb;         // already split and in range
    uint32_t* workspace;         // workspace_entries(lc + lp) entries
    const uint8_t* input;        // the raw stream, after the header
    uint32_t input_size;
    uint8_t* output;             // written from its first byte on; also the dictionary
    uint32_t expected_size;      // kernel_size: decoding stops there or at an end marker
};

struct decode_result {
    decode_outcome outcome;
    // When decoded: the bytes produced, the expected size or fewer after an
    // end marker. Not kept on a data error: the SDK drops its count when it
    // fails inside its loop. The loader uses only the outcome.
    uint32_t produced;
};

// The adapter's core, free of link symbols so that host tests and the packer
// run it on buffers of their own. The count, when asked for, goes through
// `produced` (decode_result's meaning): the loader asks only for the
// outcome, which comes back in a register.
decode_outcome lzma_decode(const decode_request& request, uint32_t* produced = nullptr);

// What the stream holds after the expected size, which the loader never
// reads: the packer refuses a header that states less than its stream.
enum class stream_end : uint32_t {
    at_size,         // the range coder is finished there: code 0, no match bytes left over
    marker_at_size,  // an end marker follows directly and finishes it
    beyond_size,     // anything else: more symbols, the rest of a match, an unfinished coder
};

struct checked_decode {
    decode_result result;
    stream_end end;  // when decoded to the full expected size; else beyond_size
};

// lzma_decode, then the LZMA SDK's own end check at the expected size
// (finish mode "end"). Host only: the loader stops at the size.
checked_decode lzma_decode_checking_end(const decode_request& request);

}  // namespace boot

#endif
