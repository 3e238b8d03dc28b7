// Real MIPS code (the cross tool chain's mipsel libraries) through the
// payload encoder and the adapter, checked against liblzma's own LZMA-alone
// decoder and the reference model.
#include <gtest/gtest.h>
#include <lzma.h>

#include <sstream>
#include <string>

#include "adapter_run.h"
#include "files.h"
#include "payload.h"

namespace {

// Configure-time list of mipsel binaries, '|'-separated; empty when the tool
// chain's libraries were not found.
std::vector<std::uint8_t> mips_code(std::size_t max_bytes) {
    // Whole files are appended until max_bytes is reached, so the last one can overshoot and is
    // cut below. With no sample listed the result is empty, which SetUp turns into a failure.
    std::vector<std::uint8_t> out;
    std::stringstream list(BRISOLT_MIPS_SAMPLES);
    for (std::string path; std::getline(list, path, '|') && out.size() < max_bytes;) {
        const auto bytes = brisolt::host::read_file(path);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (out.size() > max_bytes) out.resize(max_bytes);
    return out;
}

std::vector<std::uint8_t> liblzma_alone_decode(const std::vector<std::uint8_t>& payload) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) throw std::runtime_error("lzma_alone_decoder");
    // Output is capped at 64 MiB. A longer stream stops with the buffer full and a result other
    // than LZMA_STREAM_END, so it throws below.
    std::vector<std::uint8_t> out(64u << 20);
    s.next_in = payload.data();
    s.avail_in = payload.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    // Freed before the result is examined, so the throw cannot leak the decoder's memory.
    lzma_end(&s);
    if (r != LZMA_STREAM_END) throw std::runtime_error("liblzma: " + std::to_string(r));
    return out;
}

struct Decoded {
    decode_outcome outcome;
    std::vector<std::uint8_t> bytes;
};

Decoded adapter_decode(const std::vector<std::uint8_t>& payload) {
    auto info = brisolt::check_payload(payload);
    // A view into the payload, which must stay alive through the run.
    auto stream = std::span(payload).subspan(brisolt::payload_header_size);
    auto run = decoder_test::run_adapter(info.lc, info.lp, info.pb, stream, info.kernel_size,
                                         info.kernel_size);
    EXPECT_TRUE(run.contiguous && run.workspace_kept && run.workspace_set);
    return {run.outcome, std::move(run.output)};
}

// Encoded once per process, and only by the tests that use it; a fast preset
// keeps the suite quick (the decoder sees ordinary literals, matches and
// repeats either way).
class RealMipsCode : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running. LargestPropertiesDecode slices
        // the first 1 MiB and would read past the end of a shorter sample.
        ASSERT_GE(kernel().size(), 1u << 20) << "cannot read the samples " << BRISOLT_MIPS_SAMPLES;
    }
    static const std::vector<std::uint8_t>& kernel() {
        static const auto k = mips_code(3u << 20);
        return k;
    }
    static const std::vector<std::uint8_t>& payload() {
        static const auto p = brisolt::encode_payload(kernel(), {.preset = 1, .extreme = false, .nice_len = 0});
        return p;
    }
};

TEST_F(RealMipsCode, RoundTripsAndMatchesLiblzma) {
    auto info = brisolt::check_payload(payload());
    // LZMA packs its properties as (pb * 5 + lp) * 9 + lc. 0x6d is 109 = (2 * 5 + 2) * 9 + 1, so
    // lc 1, lp 2, pb 2.
    EXPECT_EQ(payload()[0], 0x6d);
    EXPECT_EQ(info.kernel_size, kernel().size());
    auto d = adapter_decode(payload());
    EXPECT_EQ(d.outcome, decode_outcome::decoded);
    EXPECT_TRUE(d.bytes == kernel());
    EXPECT_TRUE(liblzma_alone_decode(payload()) == d.bytes);
}

TEST_F(RealMipsCode, ReferenceModelAgrees) {
    auto stream = std::span(payload()).subspan(brisolt::payload_header_size);
    // The properties are written out here as lc 1, lp 2, pb 2 and must follow the encoder's
    // defaults, as the 0x6d above does.
    auto model = decoder_test::decode_both(1, 2, 2, stream, static_cast<std::uint32_t>(kernel().size()));
    EXPECT_EQ(model.stop, lzma_model::Stop::size_reached);
}

TEST_F(RealMipsCode, LastByteCutIsDataError) {
    auto cut = payload();
    // The header still promises the full size, so the missing byte must end in an error, not in a
    // short success.
    cut.pop_back();
    EXPECT_EQ(adapter_decode(cut).outcome, decode_outcome::data_error);
}

TEST_F(RealMipsCode, ChangedFirstStreamByteDecodesTheSame) {
    auto changed = payload();
    // The encoder's range coder starts its stream with a zero byte that carries no data; the
    // adapter must ignore its value.
    ASSERT_EQ(changed[brisolt::payload_header_size], 0);
    changed[brisolt::payload_header_size] = 0xA7;
    auto d = adapter_decode(changed);
    EXPECT_EQ(d.outcome, decode_outcome::decoded);
    EXPECT_TRUE(d.bytes == kernel());
}

TEST_F(RealMipsCode, LargestPropertiesDecode) {
    const std::vector<std::uint8_t> slice(kernel().begin(), kernel().begin() + (1u << 20));
    auto payload = brisolt::encode_payload(slice, {.lc = 8, .lp = 4, .pb = 4, .preset = 1, .extreme = false, .nice_len = 0});
    // The top of each range: (4 * 5 + 4) * 9 + 8 = 224. liblzma accepts lc + lp only up to 4, so
    // the output is compared with the slice alone.
    EXPECT_EQ(payload[0], 224);
    auto d = adapter_decode(payload);
    EXPECT_EQ(d.outcome, decode_outcome::decoded);
    EXPECT_TRUE(d.bytes == slice);
}

}  // namespace
