// The header step and the decoder adapter on any payload, against the header
// rules and the reference model: the same outcome, and on decoded the same
// bytes, with the output and the input bounded by guard pages and the
// workspace by sentinels (adapter_run). Data errors may leave the adapter one
// symbol behind the model; everything else must match exactly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "adapter_run.h"
#include "data_area.h"
#include "header.h"
#include "layout.h"
#include "lzma_model.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "fuzz_header_decode: %s\n", what.c_str());
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) finding(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The packer never makes a payload shorter than its header, and the
    // header step reads 13 bytes unchecked.
    if (size < payload_header_size) return -1;

    // Exactly sized, so that the sanitizer sees any read past the end.
    const std::vector<std::uint8_t> payload(data, data + size);
    data_area = {};
    const header_outcome got = boot::read_header(payload.data(), payload.data() + size);

    const std::uint32_t props = payload[0];
    const std::uint32_t kernel_size = payload[5] | payload[6] << 8 | payload[7] << 16 |
                                      std::uint32_t(payload[8]) << 24;
    const header_outcome want = props >= 225 ? header_outcome::bad_properties
                                : kernel_size == 0 || kernel_size > KERNEL_MAX_SIZE
                                    ? header_outcome::bad_kernel_size
                                    : header_outcome::read;
    expect(got == want, "header outcome");
    expect(data_area.payload_cursor == payload.data() + payload_header_size, "cursor after the header");
    expect(data_area.payload_remaining == size - payload_header_size, "count after the header");
    expect(data_area.kernel_size == kernel_size, "kernel_size");
    const unsigned lc = props % 9, lp = props / 9 % 5, pb = props / 45;
    if (got != header_outcome::read) {
        expect(data_area.lzma_props.lc == 0 && data_area.lzma_props.lp == 0 && data_area.lzma_props.pb == 0,
               "lzma_props written on a failure path");
        return 0;
    }
    expect(data_area.lzma_props.lc == lc && data_area.lzma_props.lp == lp && data_area.lzma_props.pb == pb,
           "lc, lp, pb");

    const std::span<const std::uint8_t> stream(payload.data() + payload_header_size, size - payload_header_size);
    const auto model = lzma_model::decode(lc, lp, pb, stream, kernel_size);
    const auto adapter = decoder_test::run_adapter(lc, lp, pb, stream, kernel_size, model.output.size() + 4096);
    if (const std::string why = decoder_test::disagreement(model, adapter); !why.empty())
        finding("adapter and model disagree: " + why);
    return 0;
}
