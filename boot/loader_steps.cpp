// The header and decoding steps bound to the loader's own link layout: the
// payload between payload_start and image_end, the workspace at
// prob_workspace and the kernel at KERNEL_LOAD_ADDR.
#include "data_area.h"
#include "decode.h"
#include "header.h"
#include "layout.h"

extern "C" header_outcome read_payload_header() {
    data_area.kernel_load_addr = KERNEL_LOAD_ADDR;
    const boot::header_result header = boot::read_header(payload_start, image_end);
    data_area.payload_cursor = header.stream.cursor;
    data_area.payload_remaining = header.stream.remaining;
    data_area.kernel_size = header.kernel_size;
    // lzma_props stays all zero on the failure paths.
    if (header.outcome == header_outcome::read) {
        data_area.lzma_props.lc = header.lc;
        data_area.lzma_props.lp = header.lp;
        data_area.lzma_props.pb = header.pb;
    }
    return header.outcome;
}

extern "C" decode_outcome decode_kernel() {
    data_area.lzma_props.workspace = prob_workspace;
    // The workspace pointer is the step's first action; keep the compiler
    // from moving the reads below ahead of it.
    asm volatile("" ::: "memory");
    const boot::decode_request request{
        .lc = data_area.lzma_props.lc,
        .lp = data_area.lzma_props.lp,
        .pb = data_area.lzma_props.pb,
        .workspace = prob_workspace,
        .input = data_area.payload_cursor,
        .input_size = data_area.payload_remaining,
        .output = reinterpret_cast<uint8_t*>(KERNEL_LOAD_ADDR),
        .expected_size = data_area.kernel_size,
    };
    return boot::lzma_decode(request);
}
