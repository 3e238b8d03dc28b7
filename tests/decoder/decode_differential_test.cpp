// Seeded random symbol sequences, invalid ones among them, with random sizes,
// cuts and first bytes: the adapter and the model must agree on every one.
#include <gtest/gtest.h>

#include <random>

#include "adapter_run.h"
#include "cut_streams.h"
#include "lzma_model.h"
#include "lzma_symbols.h"
#include "payload.h"

namespace {

TEST(DecodeDifferential, RandomSymbolSequencesAgreeWithModel) {
    constexpr unsigned seed = 20240601;
    constexpr int iterations = 3000;
    std::mt19937 rng(seed);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };

    for (int it = 0; it < iterations; ++it) {
        unsigned lc = pick(9), lp = pick(5), pb = pick(5);
        if (lc + lp > 6 && pick(20) != 0) lc = pick(4), lp = pick(3);  // large models now and then
        SCOPED_TRACE("seed " + std::to_string(seed) + " iteration " + std::to_string(it) + " lc " +
                     std::to_string(lc) + " lp " + std::to_string(lp) + " pb " + std::to_string(pb));

        lzma_symbols::Encoder e(lc, lp, pb);
        const unsigned symbols = pick(80);
        for (unsigned s = 0; s < symbols; ++s) {
            const auto produced = static_cast<std::uint32_t>(e.expected().size());
            const unsigned len = pick(8) == 0 ? 2 + pick(272) : 2 + pick(10);
            switch (pick(16)) {
            case 0: case 1: case 2: case 3: case 4: e.literal(static_cast<std::uint8_t>(pick(4) ? pick(8) : rng())); break;
            case 5: case 6: case 7:  // valid distances, far and near
                e.match(produced == 0 ? 1 : 1 + pick(produced), len);
                break;
            case 8:  // at the edge: the count produced, or one beyond it
                e.match(produced + pick(2), len);
                break;
            case 9: e.match(1 + pick(1u << (1 + pick(31))), len); break;  // anywhere, often invalid
            case 10: case 11: e.rep(pick(4), len); break;
            case 12: case 13: e.short_rep(); break;
            case 14: if (pick(4) == 0) e.end_marker(len); break;
            default: e.literal(static_cast<std::uint8_t>(rng())); break;
            }
        }
        auto stream = e.finish();

        const auto true_size = static_cast<std::uint32_t>(e.expected().size());
        std::uint32_t size;
        switch (pick(6)) {
        case 0: size = true_size > 0 ? pick(true_size) : 0; break;
        case 1: size = true_size + 1 + pick(300); break;
        case 2: size = 0xFFFFFFFF; break;
        default: size = true_size; break;
        }
        switch (pick(6)) {
        case 0: stream.resize(stream.size() - std::min<std::size_t>(stream.size(), 1 + pick(3))); break;
        case 1: stream.resize(pick(static_cast<unsigned>(stream.size()) + 1)); break;
        case 2: for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::uint8_t>(rng())); break;
        default: break;
        }
        if (!stream.empty() && pick(4) == 0) stream[0] = static_cast<std::uint8_t>(rng());
        if (!stream.empty() && pick(10) == 0) stream[pick(stream.size())] ^= 1u << pick(8);

        auto model = lzma_model::decode(lc, lp, pb, stream, size);
        auto adapter = decoder_test::run_adapter(lc, lp, pb, stream, size, model.output.size() + 1024);
        ASSERT_EQ(decoder_test::disagreement(model, adapter), "");
        // The packer's end check, for the streams that decode to their size.
        if (model.stop == lzma_model::Stop::size_reached) {
            ASSERT_EQ(adapter.end != boot::stream_end::beyond_size,
                      lzma_model::ends_at_size(lc, lp, pb, stream, size));
        }
    }
}

// Cut short, a stream fails at its end; every symbol decoded before the
// failing read is written, also when only the normalisation after it is
// missing.
TEST(DecodeDifferential, CutEncoderStreamsWriteEverySymbolBeforeTheEnd) {
    const brisolt::PayloadSettings largest{.lc = 8, .lp = 4, .pb = 4};
    {
        using namespace decoder_test;
        const auto p = brisolt::encode_payload(noisy_kernel(cut_example_seed), largest);
        const auto stream = std::span(p).subspan(brisolt::payload_header_size);
        const auto model = decode_both(8, 4, 4, stream.first(stream.size() - cut_example_cut), 1000);
        EXPECT_FALSE(model.decoded());
        EXPECT_EQ(model.output.size(), cut_example_written);
    }
    for (unsigned seed = 0; seed < 24; ++seed) {
        const auto p = brisolt::encode_payload(decoder_test::noisy_kernel(seed), largest);
        const auto stream = std::span(p).subspan(brisolt::payload_header_size);
        for (std::size_t cut = 1; cut <= 3; ++cut) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", cut by " + std::to_string(cut));
            EXPECT_FALSE(decoder_test::decode_both(8, 4, 4, stream.first(stream.size() - cut), 1000).decoded());
        }
    }
}

}  // namespace
