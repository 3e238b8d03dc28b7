// Runs the decoder adapter (boot/decode.h) on a test stream with its output
// in a guarded mapping and its workspace between sentinels, and compares it
// with the reference model.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "decode.h"
#include "lzma_model.h"

namespace decoder_test {

struct AdapterRun {
    decode_outcome outcome;
    std::uint32_t produced;            // the adapter's own count
    std::vector<std::uint8_t> output;  // the bytes written, from the region's first on
    bool contiguous = true;            // no byte left unwritten below the last one written
    bool workspace_kept = true;        // nothing written past the workspace's entries
    bool workspace_set = true;         // every entry was set (none holds the fill)
    boot::stream_end end;              // the packer's end check
};

// Runs the adapter twice, over regions filled with 0x00 and with 0xff, and
// takes as written every byte that lost its fill in either run: memory is
// what matters. The first run is the loader's lzma_decode, the second the
// packer's lzma_decode_checking_end, which must decode the same. `watch`: how many bytes of
// the region are filled and examined (the region is expected_size bytes,
// followed by an inaccessible page, so an overrun faults).
AdapterRun run_adapter(unsigned lc, unsigned lp, unsigned pb, std::span<const std::uint8_t> input,
                       std::uint32_t expected_size, std::size_t watch);

// Empty when the adapter agrees with the model: the same outcome and the same
// bytes written on every path, nothing else written, and when decoded the
// same count reported; otherwise names the first difference.
std::string disagreement(const lzma_model::Result& model, const AdapterRun& adapter);

// Model and adapter on the same stream; returns the model's result after
// checking agreement (a gtest failure names the difference).
lzma_model::Result decode_both(unsigned lc, unsigned lp, unsigned pb,
                               std::span<const std::uint8_t> input, std::uint32_t expected_size);

}  // namespace decoder_test
