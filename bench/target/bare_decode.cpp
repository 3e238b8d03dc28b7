// The bare decode: the LZMA SDK's one-call decoder on the payload, and
// nothing else, so that the benchmark can tell the decoder's own work from
// the loader's. Linked with the loader's link layout around the same
// payload, entered at the link address by the harness as a plain call
// (no start-up, no console, no write-back).
#include <stddef.h>
#include <stdint.h>

#include "data_area.h"
#include "layout.h"

#include "LzmaDec.h"

namespace {

constexpr unsigned header_size = 13;

// The SDK asks for its probability array once; it gets the workspace the
// loader would use, so both decode into the same memory.
void* workspace_alloc(void*, size_t) { return prob_workspace; }
void workspace_free(void*, void*) {}

}  // namespace

// Returns 0 when the whole kernel was produced, else the SDK's result + 1
// (or 100 + status when the result was OK but the output fell short).
extern "C" __attribute__((section(".text.entry"))) uint32_t startup() {
    const uint8_t* p = payload_start;
    const uint32_t size = uint32_t{p[5]} | uint32_t{p[6]} << 8 | uint32_t{p[7]} << 16 |
                          uint32_t{p[8]} << 24;
    SizeT out_len = size;
    SizeT in_len = static_cast<SizeT>(image_end - p) - header_size;
    ELzmaStatus status;
    ISzAlloc alloc{workspace_alloc, workspace_free};
    const SRes res = LzmaDecode(reinterpret_cast<Byte*>(KERNEL_LOAD_ADDR), &out_len, p + header_size,
                                &in_len, p, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &alloc);
    if (res != SZ_OK) return static_cast<uint32_t>(res) + 1;
    return out_len == size ? 0 : 100 + static_cast<uint32_t>(status);
}
