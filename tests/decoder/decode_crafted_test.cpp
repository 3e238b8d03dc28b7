// Streams that real encoders never write, built symbol by symbol: the adapter
// must come out exactly as the reference model, which follows the loader's
// acceptance rules where the SDK's own differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "adapter_run.h"
#include "lzma_model.h"
#include "lzma_symbols.h"

namespace {

using decoder_test::decode_both;
using lzma_model::Stop;
using lzma_symbols::Encoder;

void literals(Encoder& e, const std::string& s) {
    for (char c : s) e.literal(static_cast<std::uint8_t>(c));
}

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// One stream and the way its decoding must end. An empty output means the bytes are not compared
// with a fixed text; the adapter must still match the model on them.
struct Crafted {
    const char* name;
    std::function<void(Encoder&)> build;
    // Expected size: `size` when set, else what the symbols produce plus `extra`.
    std::optional<std::uint32_t> size;
    Stop stop;
    std::string output;  // expected bytes, when given
};

TEST(DecodeCrafted, AgreesWithModelOnStreamsRealEncodersNeverWrite) {
    const std::string big(300, 'q');
    const Crafted cases[] = {
        {"distance equal to the count produced copies from the first byte",
         [](Encoder& e) { literals(e, "abcd"), e.match(4, 6); }, {}, Stop::size_reached, "abcdabcdab"},
        {"overlapping copy repeats the bytes it writes",
         [](Encoder& e) { literals(e, "xy"), e.match(1, 5); }, {}, Stop::size_reached, "xyyyyyy"},
        {"distance one above the count produced",
         [](Encoder& e) { literals(e, "abcd"), e.match(5, 2); }, 6u, Stop::distance, "abcd"},
        {"match as the first symbol", [](Encoder& e) { e.match(1, 2); }, 2u, Stop::distance, ""},
        {"short repeat as the first symbol", [](Encoder& e) { e.short_rep(); }, 1u, Stop::short_repeat, ""},
        {"short repeat as the second symbol repeats the first byte",
         [](Encoder& e) { e.literal('z'), e.short_rep(); }, {}, Stop::size_reached, "zz"},
        {"repeat 0 with a length first", [](Encoder& e) { e.rep(0, 3); }, 3u, Stop::distance, ""},
        {"repeat 1 with a length first", [](Encoder& e) { e.rep(1, 3); }, 3u, Stop::distance, ""},
        {"repeat 2 with a length first", [](Encoder& e) { e.rep(2, 3); }, 3u, Stop::distance, ""},
        {"repeat 3 with a length first", [](Encoder& e) { e.rep(3, 3); }, 3u, Stop::distance, ""},
        {"the four repeats rotate the recent distances",
         [](Encoder& e) {
             // Eight literals come first so that the distance of 8 in the next match is already
             // valid.
             literals(e, "abcdefgh");
             e.match(8, 2), e.match(6, 2), e.match(4, 2), e.match(2, 2);  // reps 2 4 6 8
             // The chosen distance moves to the front. From 2 4 6 8, rep 3 takes 8 and leaves 8 2
             // 4 6, rep 3 takes 6 and leaves 6 8 2 4, rep 2 takes 2 and leaves 2 6 8 4, rep 1
             // takes 6 and leaves 6 2 8 4, and rep 0 copies from 6 again.
             e.rep(3, 2), e.rep(3, 2), e.rep(2, 2), e.rep(1, 2), e.rep(0, 3);
         },
         {}, Stop::size_reached, ""},
        {"end marker as the first symbol", [](Encoder& e) { e.end_marker(); }, 100u, Stop::end_marker, ""},
        {"end marker before the size", [](Encoder& e) { literals(e, "hello"), e.end_marker(); }, 100u,
         Stop::end_marker, "hello"},
        {"end marker with a long length", [](Encoder& e) { literals(e, "hi"), e.end_marker(273); }, 9u,
         Stop::end_marker, "hi"},
        {"end marker followed by more symbols (code not zero after it)",
         [](Encoder& e) {
             literals(e, "hello"), e.end_marker();
             for (int i = 0; i < 64; ++i) e.literal(static_cast<std::uint8_t>(i * 37));
         },
         100u, Stop::end_marker, "hello"},
        {"end marker after the size is never read",
         [](Encoder& e) { literals(e, "hello"), e.end_marker(); }, 5u, Stop::size_reached, "hello"},
        {"size ends inside a match",
         [](Encoder& e) { literals(e, "abc"), e.match(3, 100); }, 10u, Stop::size_reached, "abcabcabca"},
        {"size 0 decodes nothing", [](Encoder& e) { literals(e, "abc"); }, 0u, Stop::size_reached, ""},
        {"size all ones ends at the marker",
         [](Encoder& e) { literals(e, "abc"), e.match(3, 273), e.end_marker(); }, 0xFFFFFFFFu,
         Stop::end_marker, ""},
        {"size all ones without a marker runs into the input's end",
         [](Encoder& e) { literals(e, "abc"); }, 0xFFFFFFFFu, Stop::input, ""},
        {"long literal run then a repeat of a far distance",
         [&](Encoder& e) { literals(e, big), e.match(300, 273), e.rep(0, 2); }, {}, Stop::size_reached, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new encoder for each case, since its probabilities and recent distances carry over
        // from symbol to symbol. Its three parameters must match those given to decode_both below,
        // or the stream would decode to other symbols.
        Encoder e(3, 0, 2);
        c.build(e);
        auto stream = e.finish();
        // Without a set size the stream is decoded to its full length: two literals and a match of
        // 5 give 7.
        std::uint32_t size = c.size.value_or(static_cast<std::uint32_t>(e.expected().size()));
        auto model = decode_both(3, 0, 2, stream, size);
        // Compared by name, so that a failure prints the stop reason as a word and not as a bare
        // enum value.
        EXPECT_EQ(lzma_model::name(model.stop), std::string(lzma_model::name(c.stop)));
        if (!c.output.empty()) {
            EXPECT_EQ(text(model.output), c.output);
        }
        // expected() holds all that the symbols produce, so it equals the output only if no size
        // cuts it short: three literals and a match of 100 make 103 bytes, of which a size of 10
        // keeps 10.
        if (c.stop == Stop::size_reached && !c.size) {
            EXPECT_EQ(model.output, e.expected()) << "the model disagrees with the symbol encoder";
        }
    }
}

TEST(DecodeCrafted, FarDistancesAreBoundedOnlyByTheCountProduced) {
    // 64 KiB + 1 of noise, then matches reaching back to the first byte: far
    // beyond any small dictionary size a header may state.
    std::mt19937 rng(7);
    Encoder e(0, 0, 0);
    for (int i = 0; i < 65537; ++i) e.literal(static_cast<std::uint8_t>(rng()));
    e.match(65537, 273);
    // 65810 bytes exist by now, so this distance is 60810 and the copy starts at offset 5000.
    e.match(65537 + 273 - 5000, 100);
    auto stream = e.finish();
    auto model = decode_both(0, 0, 0, stream, static_cast<std::uint32_t>(e.expected().size()));
    EXPECT_EQ(model.stop, Stop::size_reached);
    EXPECT_EQ(model.output, e.expected());
}

// Fills the encoder with a pseudo-random mix of all symbol kinds and finishes it. Callers take the
// true size from e.expected() afterwards, so the encoder has to outlive the call.
std::vector<std::uint8_t> mixed_stream(Encoder& e, bool with_marker) {
    std::mt19937 rng(11);
    // These literals must come first: they keep produced above zero for the modulo below, and give
    // the repeats, whose distances start out as 1, something to copy.
    literals(e, "start of a mixed stream");
    for (int i = 0; i < 400; ++i) {
        const auto produced = static_cast<std::uint32_t>(e.expected().size());
        switch (rng() % 5) {
        case 0: case 1: e.literal(static_cast<std::uint8_t>(rng() % 16 + 'a')); break;
        // The distance is 1 to produced, so it never reaches before the first byte, and the length
        // is 2 to 41.
        case 2: e.match(1 + rng() % produced, 2 + rng() % 40); break;
        case 3: e.rep(rng() % 4, 2 + rng() % 20); break;
        default: e.short_rep(); break;
        }
    }
    if (with_marker) e.end_marker();
    return e.finish();
}

TEST(DecodeCrafted, EveryCutOfAStreamAgreesWithModel) {
    for (bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "with end marker" : "without end marker");
        Encoder e(1, 2, 2);
        auto stream = mixed_stream(e, marker);
        const auto size = static_cast<std::uint32_t>(e.expected().size());
        auto full = decode_both(1, 2, 2, stream, size);
        // Fatal, because the cuts below mean little unless the whole stream decodes.
        ASSERT_TRUE(full.decoded());
        ASSERT_EQ(full.output, e.expected());
        // Only checked without a marker, because with one the last bytes lie beyond what the
        // stated size needs, and the shortened stream may still decode.
        if (!marker) {
            // The five-byte flush supplies exactly what decoding and the final
            // check need.
            auto cut = decode_both(1, 2, 2, std::span(stream).first(stream.size() - 1), size);
            EXPECT_FALSE(cut.decoded());
        }
        for (std::size_t len = 0; len < stream.size(); ++len) {
            SCOPED_TRACE(len);
            decode_both(1, 2, 2, std::span(stream).first(len), size);
            // Stops at the first length that disagrees, so that one fault does not report again
            // for each longer cut.
            if (::testing::Test::HasFailure()) break;
        }
        // Sizes around the true one, with the whole stream.
        for (std::uint32_t s : {size - 1, size + 1, size + 2, size + 100, size + 5000}) {
            SCOPED_TRACE(s);
            // No particular result is expected here, only agreement. With a size too large, one
            // stream goes on to its end marker and the other decodes on into its flush bytes.
            decode_both(1, 2, 2, stream, s);
        }
    }
}

// Matches of every kind of distance after long training of their models, cut
// at each byte: wherever the input runs out, inside a symbol or right after
// it, the bytes written are the model's.
TEST(DecodeCrafted, EveryCutOfAMatchStreamAgreesWithModel) {
    std::mt19937 rng(5);
    Encoder e(0, 0, 0);
    literals(e, "0123456789abcdefghijklmnopqrstuvwxyz");
    for (int i = 0; i < 1500; ++i) {
        const auto produced = static_cast<std::uint32_t>(e.expected().size());
        // Picking the bit count first gives short distances far more weight than a single even
        // draw would: with 3 bits the distance is 2 to 9.
        const unsigned bits = 1 + rng() % 12;  // distances of 2 to 4096: every footer kind
        // Early on the drawn distance can exceed what exists, so it is capped at the count
        // produced, which is at least 36 after the opening literals.
        e.match(std::min<std::uint32_t>(produced, 2 + rng() % (1u << bits)), 2 + rng() % 6);
        if (rng() % 4 == 0) e.literal(static_cast<std::uint8_t>(rng()));
    }
    const auto stream = e.finish();
    const auto size = static_cast<std::uint32_t>(e.expected().size());
    for (std::size_t len = 0; len < stream.size(); ++len) {
        SCOPED_TRACE(len);
        decode_both(0, 0, 0, std::span(stream).first(len), size);
        if (::testing::Test::HasFailure()) break;
    }
}

// A match that runs past the size, in a stream cut at each of its bytes:
// where only the final check lacks its byte, the match is still copied, up
// to the size and no further.
TEST(DecodeCrafted, CutStreamsEndingInsideAMatchStopAtTheSize) {
    // Counts the cuts that reach the case this test is about, so that it cannot pass without
    // having met it.
    int copied_then_failed = 0;
    for (unsigned prefix = 1; prefix <= 12; ++prefix) {
        Encoder e(3, 0, 2);
        // The step of 7 gives up to 12 different letters, a h o v and so on, so a copy from a
        // wrong distance would show in the output.
        for (unsigned i = 0; i < prefix; ++i) e.literal(static_cast<std::uint8_t>('a' + i * 7 % 26));
        e.match(prefix, 100);
        const auto stream = e.finish();
        // Ten of the match's 100 bytes fit. With a prefix of 4 the size is 14 and the output is
        // ahovahovahovah.
        const std::uint32_t size = prefix + 10;
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            SCOPED_TRACE(std::to_string(prefix) + " literals, cut to " + std::to_string(cut));
            const auto model = decode_both(3, 0, 2, std::span(stream).first(cut), size);
            // A full output together with a failed final check means the match was copied before
            // the missing byte was noticed.
            if (model.stop == Stop::final_check && model.output.size() == size) ++copied_then_failed;
        }
    }
    EXPECT_GT(copied_then_failed, 0) << "no cut fails only at the final check";
}

TEST(DecodeCrafted, FirstStreamByteIsNeverExamined) {
    Encoder e(1, 2, 2);
    auto stream = mixed_stream(e, false);
    // An LZMA range encoder puts out 0 as its first byte, so each value written over it below is a
    // real change.
    ASSERT_EQ(stream[0], 0);
    for (std::uint8_t first : {0x01, 0x5a, 0x80, 0xff}) {
        SCOPED_TRACE(int{first});
        stream[0] = first;
        auto model = decode_both(1, 2, 2, stream, static_cast<std::uint32_t>(e.expected().size()));
        EXPECT_TRUE(model.decoded());
        EXPECT_EQ(model.output, e.expected());
    }
}

TEST(DecodeCrafted, LargestLiteralContextsDecode) {
    // The largest values the LZMA properties allow. lc + lp is 12, which makes 4096 literal
    // contexts and the largest workspace used in these tests.
    Encoder e(8, 4, 4);
    auto stream = mixed_stream(e, false);
    auto model = decode_both(8, 4, 4, stream, static_cast<std::uint32_t>(e.expected().size()));
    EXPECT_TRUE(model.decoded());
    EXPECT_EQ(model.output, e.expected());
}

TEST(DecodeCrafted, StartBytesMustExistEvenForSizeZero) {
    // The range decoder takes five bytes to start. Size 0 needs no symbol after them, yet 0 to 4
    // bytes must still fail, and only all five decode.
    const std::vector<std::uint8_t> five{0, 1, 2, 3, 4};
    for (std::size_t n = 0; n <= 5; ++n) {
        SCOPED_TRACE(n);
        auto model = decode_both(3, 0, 2, std::span(five).first(n), 0);
        EXPECT_EQ(model.decoded(), n == 5);
    }
}

}  // namespace
