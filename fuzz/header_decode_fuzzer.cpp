// The header step and the decoder adapter on any payload, against the header
// rules and the reference model: the same outcome and the same bytes written,
// data errors included, with the output and the input bounded by guard pages
// and the workspace by sentinels (adapter_run).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "adapter_run.h"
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
    if (size < PAYLOAD_HEADER_SIZE) return -1;

    // Exactly sized, so that the sanitizer sees any read past the end.
    const std::vector<std::uint8_t> payload(data, data + size);
    const boot::header_result got = boot::read_header(payload.data(), payload.data() + size);

    auto le32 = [&](std::size_t at) {
        return payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 | std::uint32_t(payload[at + 3]) << 24;
    };
    const std::uint32_t props = payload[0];
    const std::uint32_t kernel_size = le32(5);
    const header_outcome want = props >= LZMA_PROPS_LIMIT ? header_outcome::bad_properties
                                : kernel_size == 0 || kernel_size > KERNEL_MAX_SIZE
                                    ? header_outcome::bad_kernel_size
                                    : header_outcome::read;
    expect(got.outcome == want, "header outcome");
    expect(got.stream.cursor == payload.data() + PAYLOAD_HEADER_SIZE, "cursor after the header");
    expect(got.stream.remaining == size - PAYLOAD_HEADER_SIZE, "count after the header");
    expect(got.properties == props && got.dict_size == le32(1) && got.kernel_size == kernel_size &&
               got.size_high == le32(9),
           "header fields");
    const unsigned lc = props % 9, lp = props / 9 % 5, pb = props / 45;
    if (got.outcome != header_outcome::read) {
        expect(got.lc == 0 && got.lp == 0 && got.pb == 0, "lc, lp, pb set on a failure path");
        return 0;
    }
    expect(got.lc == lc && got.lp == lp && got.pb == pb, "lc, lp, pb");

    const std::span<const std::uint8_t> stream(got.stream.cursor, got.stream.remaining);
    const auto model = lzma_model::decode(lc, lp, pb, stream, kernel_size);
    const auto adapter = decoder_test::run_adapter(lc, lp, pb, stream, kernel_size, model.output.size() + 4096);
    if (const std::string why = decoder_test::disagreement(model, adapter); !why.empty())
        finding("adapter and model disagree: " + why);
    return 0;
}
