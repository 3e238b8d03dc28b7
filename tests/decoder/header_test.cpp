// The header step on payloads of the tests' own.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "bytes.h"
#include "header.h"

namespace {

// Builds small payloads, runs the header step on them on the host and checks what it reports for
// accepted and refused headers. A test describes its header in a Header, payload() turns that into
// bytes with a short stream behind them, and read() passes the step the range from the first byte
// to one past the last. The result's cursor points into that vector, so a test that looks at the
// cursor keeps the vector in a local. The default values are accepted, so a test sets just the
// fields it is about.
struct Header {
    std::uint8_t props = 0x6d;
    std::uint32_t dict = 0x00200000;
    std::uint64_t size = 0x1234;
};

std::vector<std::uint8_t> payload(const Header& h, std::size_t stream_bytes = 7) {
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < stream_bytes; ++i) stream.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return brisolt::test::lzma_alone(h.props, h.size, stream, h.dict);
}

// The second argument is one past the last byte; the step derives the remaining count from it.
boot::header_result read(const std::vector<std::uint8_t>& p) {
    return boot::read_header(p.data(), p.data() + p.size());
}

// Every field is as read, on every path; the position stands at the stream.
void expect_fields(const boot::header_result& r, const std::vector<std::uint8_t>& p, const Header& h) {
    EXPECT_EQ(r.properties, h.props);
    EXPECT_EQ(r.dict_size, h.dict);
    EXPECT_EQ(r.kernel_size, static_cast<std::uint32_t>(h.size));
    // A size of 0x8180ff7f00001000 must come back as kernel_size 0x00001000 and size_high
    // 0x8180ff7f.
    EXPECT_EQ(r.size_high, static_cast<std::uint32_t>(h.size >> 32));
    // This compares addresses, so p must be the very vector given to read(), not a copy.
    EXPECT_EQ(r.stream.cursor, p.data() + PAYLOAD_HEADER_SIZE);
    EXPECT_EQ(r.stream.remaining, p.size() - PAYLOAD_HEADER_SIZE);
}

// A refused header must leave these zero even when its properties byte is valid: 0x6d with a bad
// size gives 0, 0, 0 and not 1, 2, 2.
void expect_props_zero(const boot::header_result& r) {
    EXPECT_EQ(r.lc, 0u);
    EXPECT_EQ(r.lp, 0u);
    EXPECT_EQ(r.pb, 0u);
}

TEST(HeaderStep, SplitsValidPropertiesBytes) {
    struct Case { std::uint8_t props; std::uint32_t lc, lp, pb; };
    // The byte is (pb * 5 + lp) * 9 + lc, so 0x5d = 93 = 2 * 45 + 3 gives lc 3, lp 0, pb 2. The
    // pairs 8 and 9, and 44 and 45, stand on either side of a carry into lp and into pb.
    const Case cases[] = {{0, 0, 0, 0},     {8, 8, 0, 0},    {9, 0, 1, 0},    {44, 8, 4, 0},
                          {45, 0, 0, 1},    {0x5d, 3, 0, 2}, {0x6d, 1, 2, 2}, {224, 8, 4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.props});
        const Header h{.props = c.props};
        auto p = payload(h);
        const auto r = read(p);
        ASSERT_EQ(r.outcome, header_outcome::read);
        EXPECT_EQ(r.lc, c.lc);
        EXPECT_EQ(r.lp, c.lp);
        EXPECT_EQ(r.pb, c.pb);
        expect_fields(r, p, h);
    }
}

TEST(HeaderStep, RefusesPropertiesFrom225AfterReadingWholeHeader) {
    // The counter is wider than a byte: a uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (unsigned props = 225; props <= 255; ++props) {
        SCOPED_TRACE(props);
        // The size is one the step accepts, which leaves the properties byte as the sole ground
        // for refusal.
        const Header h{.props = static_cast<std::uint8_t>(props), .size = 0x00ABCDEF};
        auto p = payload(h);
        const auto r = read(p);
        ASSERT_EQ(r.outcome, header_outcome::bad_properties);
        expect_props_zero(r);
        expect_fields(r, p, h);
    }
}

TEST(HeaderStep, TakesKernelSizeLittleEndianFromLowHalf) {
    struct Case { std::uint64_t size; header_outcome outcome; };
    const Case cases[] = {
        {0xfe8180ff, header_outcome::bad_kernel_size},  // bytes ff 80 81 fe: no sign spill
        {0x018180ff, header_outcome::read},
        {1, header_outcome::read},
        {KERNEL_MAX_SIZE, header_outcome::read},         // ends exactly at the link address
        {0x0000000100001000, header_outcome::read},      // the high half is dropped, not checked
        {0x8180ff7f00001000, header_outcome::read},      // ... and read as it stands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Header h{.size = c.size};
        auto p = payload(h);
        const auto r = read(p);
        EXPECT_EQ(r.outcome, c.outcome);
        expect_fields(r, p, h);
    }
}

TEST(HeaderStep, RefusesKernelSizesOutsideTheKernelRegion) {
    // With all 64 bits set, an LZMA-alone header says that its size is unknown; here it is refused
    // because its low half is out of range.
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{KERNEL_MAX_SIZE + 1},
                               std::uint64_t{0xFFFFFFFF}, ~std::uint64_t{0}}) {
        SCOPED_TRACE(size);
        const Header h{.size = size};
        auto p = payload(h);
        const auto r = read(p);
        ASSERT_EQ(r.outcome, header_outcome::bad_kernel_size);
        expect_props_zero(r);
        expect_fields(r, p, h);
    }
    // The properties test comes first.
    EXPECT_EQ(read(payload({.props = 225, .size = 0})).outcome, header_outcome::bad_properties);
}

TEST(HeaderStep, IgnoresDictionarySize) {
    for (std::uint32_t dict : {0u, 1u, 0x1000u, 0x00200000u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dict);
        const Header h{.dict = dict, .size = 0x00400000};
        auto p = payload(h);
        const auto r = read(p);
        ASSERT_EQ(r.outcome, header_outcome::read);
        EXPECT_EQ(r.lc, 1u);
        EXPECT_EQ(r.lp, 2u);
        EXPECT_EQ(r.pb, 2u);
        expect_fields(r, p, h);
    }
}

TEST(HeaderStep, PayloadWithOnlyAHeaderLeavesNothingRemaining) {
    // With 13 bytes in all, the cursor ends one past the last byte and must not be read through.
    auto p = payload({}, 0);
    const auto r = read(p);
    ASSERT_EQ(r.outcome, header_outcome::read);
    EXPECT_EQ(r.stream.cursor, p.data() + p.size());
    EXPECT_EQ(r.stream.remaining, 0u);
}

TEST(PayloadNextByte, ReturnsBytesZeroExtendedAndMovesPosition) {
    // 0x80 and 0xff would come back as 0xffffff80 and 0xffffffff if the byte were sign-extended.
    const std::array<std::uint8_t, 4> bytes{0x00, 0x7f, 0x80, 0xff};
    payload_position position{bytes.data(), bytes.size()};
    for (std::uint32_t expected : {0u, 127u, 128u, 255u}) EXPECT_EQ(payload_next_byte(&position), expected);
    EXPECT_EQ(position.cursor, bytes.data() + bytes.size());
    EXPECT_EQ(position.remaining, 0u);
}

}  // namespace
