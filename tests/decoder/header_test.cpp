// The header step on payloads of the tests' own, through the same data area
// words the loader uses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "data_area.h"
#include "header.h"

namespace {

struct Header {
    std::uint8_t props = 0x6d;
    std::uint32_t dict = 0x00200000;
    std::uint64_t size = 0x1234;
};

std::vector<std::uint8_t> payload(const Header& h, std::size_t stream_bytes = 7) {
    std::vector<std::uint8_t> p{h.props};
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(h.dict >> (8 * i)));
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(h.size >> (8 * i)));
    for (std::size_t i = 0; i < stream_bytes; ++i) p.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return p;
}

class HeaderStep : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&data_area, 0, sizeof data_area); }

    header_outcome read(const std::vector<std::uint8_t>& p) {
        return boot::read_header(p.data(), p.data() + p.size());
    }
    // The read position stands at the stream on every path.
    void expect_at_stream(const std::vector<std::uint8_t>& p) {
        EXPECT_EQ(data_area.payload_cursor, p.data() + 13);
        EXPECT_EQ(data_area.payload_remaining, p.size() - 13);
    }
    void expect_props_zero() {
        EXPECT_EQ(data_area.lzma_props.lc, 0u);
        EXPECT_EQ(data_area.lzma_props.lp, 0u);
        EXPECT_EQ(data_area.lzma_props.pb, 0u);
        EXPECT_EQ(data_area.lzma_props.workspace, nullptr);
    }
};

TEST_F(HeaderStep, SplitsValidPropertiesBytes) {
    struct Case { std::uint8_t props; std::uint32_t lc, lp, pb; };
    const Case cases[] = {{0, 0, 0, 0},     {8, 8, 0, 0},    {9, 0, 1, 0},    {44, 8, 4, 0},
                          {45, 0, 0, 1},    {0x5d, 3, 0, 2}, {0x6d, 1, 2, 2}, {224, 8, 4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.props});
        SetUp();
        auto p = payload({.props = c.props});
        ASSERT_EQ(read(p), header_outcome::read);
        EXPECT_EQ(data_area.lzma_props.lc, c.lc);
        EXPECT_EQ(data_area.lzma_props.lp, c.lp);
        EXPECT_EQ(data_area.lzma_props.pb, c.pb);
        EXPECT_EQ(data_area.lzma_props.workspace, nullptr);  // the decoder sets it
        EXPECT_EQ(data_area.kernel_size, 0x1234u);
        expect_at_stream(p);
    }
}

TEST_F(HeaderStep, RefusesPropertiesFrom225AfterReadingWholeHeader) {
    for (unsigned props = 225; props <= 255; ++props) {
        SCOPED_TRACE(props);
        SetUp();
        auto p = payload({.props = static_cast<std::uint8_t>(props), .size = 0x00ABCDEF});
        ASSERT_EQ(read(p), header_outcome::bad_properties);
        EXPECT_EQ(data_area.kernel_size, 0x00ABCDEFu);
        expect_props_zero();
        expect_at_stream(p);
    }
}

TEST_F(HeaderStep, TakesKernelSizeLittleEndianFromLowHalf) {
    struct Case { std::uint64_t size; header_outcome outcome; };
    const Case cases[] = {
        {0xfe8180ff, header_outcome::bad_kernel_size},  // bytes ff 80 81 fe: no sign spill
        {0x018180ff, header_outcome::read},
        {1, header_outcome::read},
        {0x01FFF000, header_outcome::read},              // ends exactly at the link address
        {0x0000000100001000, header_outcome::read},      // high half is dropped, not checked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        SetUp();
        auto p = payload({.size = c.size});
        EXPECT_EQ(read(p), c.outcome);
        EXPECT_EQ(data_area.kernel_size, static_cast<std::uint32_t>(c.size));
        expect_at_stream(p);
    }
}

TEST_F(HeaderStep, RefusesKernelSizesOutsideTheKernelRegion) {
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{0x01FFF001}, std::uint64_t{0xFFFFFFFF},
                               ~std::uint64_t{0}}) {
        SCOPED_TRACE(size);
        SetUp();
        auto p = payload({.size = size});
        ASSERT_EQ(read(p), header_outcome::bad_kernel_size);
        EXPECT_EQ(data_area.kernel_size, static_cast<std::uint32_t>(size));
        expect_props_zero();
        expect_at_stream(p);
    }
    // The properties test comes first.
    auto p = payload({.props = 225, .size = 0});
    EXPECT_EQ(read(p), header_outcome::bad_properties);
}

TEST_F(HeaderStep, IgnoresDictionarySize) {
    for (std::uint32_t dict : {0u, 1u, 0x1000u, 0x00200000u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dict);
        SetUp();
        auto p = payload({.dict = dict, .size = 0x00400000});
        ASSERT_EQ(read(p), header_outcome::read);
        EXPECT_EQ(data_area.lzma_props.lc, 1u);
        EXPECT_EQ(data_area.lzma_props.lp, 2u);
        EXPECT_EQ(data_area.lzma_props.pb, 2u);
        EXPECT_EQ(data_area.kernel_size, 0x00400000u);
        expect_at_stream(p);
    }
}

TEST_F(HeaderStep, PayloadWithOnlyAHeaderLeavesNothingRemaining) {
    auto p = payload({}, 0);
    ASSERT_EQ(read(p), header_outcome::read);
    expect_at_stream(p);
    EXPECT_EQ(data_area.payload_remaining, 0u);
}

TEST(PayloadNextByte, ReturnsBytesZeroExtendedAndMovesPosition) {
    const std::array<std::uint8_t, 4> bytes{0x00, 0x7f, 0x80, 0xff};
    data_area.payload_cursor = bytes.data();
    data_area.payload_remaining = bytes.size();
    for (std::uint32_t expected : {0u, 127u, 128u, 255u}) EXPECT_EQ(payload_next_byte(), expected);
    EXPECT_EQ(data_area.payload_cursor, bytes.data() + bytes.size());
    EXPECT_EQ(data_area.payload_remaining, 0u);
}

}  // namespace
