// The payload encoder's validation and the header it writes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bytes.h"
#include "lzma_symbols.h"
#include "payload.h"

namespace {

using brisolt::PayloadSettings;

std::string error_of(auto&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PayloadSettingsCheck, RefusesOutOfRangeSettings) {
    struct Case { PayloadSettings s; const char* message; };
    const Case bad[] = {
        {{.lc = 9}, "lc 9"},         {{.lp = 5}, "lp 5"},
        {{.pb = 5}, "pb 5"},         {{.lc = 8, .lp = 5}, "lp 5"},
        {{.preset = 10}, "preset"},  {{.dict_size = 4095}, "dictionary"},
        {{.nice_len = 1}, "nice"},   {{.nice_len = 274}, "nice"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.message);
        EXPECT_NE(error_of([&] { brisolt::check_settings(c.s); }).find(c.message), std::string::npos);
    }
    // The ends of the ranges.
    for (PayloadSettings ok : {PayloadSettings{}, PayloadSettings{.lc = 8, .lp = 4, .pb = 4, .nice_len = 273},
                               PayloadSettings{.lc = 0, .lp = 0, .pb = 0, .dict_size = 4096, .preset = 0,
                                               .nice_len = 2}})
        EXPECT_EQ(error_of([&] { brisolt::check_settings(ok); }), "");
}

TEST(PayloadEncode, WritesHeaderWithRealSize) {
    const std::vector<std::uint8_t> kernel(10000, 0x42);
    // The dictionary field in the usual steps of 2^n and 3 * 2^(n-1), at
    // least the dictionary: as large as the kernel unless one is given.
    struct Case { PayloadSettings s; std::uint32_t dict_field; };
    const Case cases[] = {
        {{}, 12288},
        {{.lc = 3, .lp = 0, .pb = 2}, 12288},
        {{.lc = 4, .lp = 4, .pb = 0, .preset = 1}, 12288},
        {{.dict_size = 0x18000}, 0x18000},  // exactly a step
    };
    for (const auto& [s, dict_field] : cases) {
        SCOPED_TRACE(dict_field);
        auto p = brisolt::encode_payload(kernel, s);
        auto info = brisolt::check_payload(p);
        EXPECT_EQ(p[0], (s.pb * 5 + s.lp) * 9 + s.lc);
        EXPECT_EQ(info.lc, s.lc);
        EXPECT_EQ(info.lp, s.lp);
        EXPECT_EQ(info.pb, s.pb);
        EXPECT_EQ(info.kernel_size, 10000u);
        EXPECT_EQ(info.dict_size, dict_field);
        EXPECT_EQ(info.stream_size, p.size() - 13);
        EXPECT_EQ(p[13], 0);  // the range coder's first byte
    }
}

TEST(PayloadEncode, RefusesKernelsThatDoNotFit) {
    EXPECT_NE(error_of([] { brisolt::encode_payload({}, {}); }).find("empty"), std::string::npos);
    const std::vector<std::uint8_t> big(brisolt::payload_max_kernel_size + 1);
    EXPECT_NE(error_of([&] { brisolt::encode_payload(big, {}); }).find("more than"), std::string::npos);
    EXPECT_NE(error_of([] { brisolt::encode_payload(std::vector<std::uint8_t>(1), {.lc = 9}); }).find("lc 9"),
              std::string::npos);
}

// A header and `stream` zero bytes.
std::vector<std::uint8_t> alone(std::uint8_t props, std::uint64_t size, std::size_t stream = 5) {
    return brisolt::test::lzma_alone(props, size, std::vector<std::uint8_t>(stream));
}

TEST(PayloadCheck, NamesEachProblemOfAnLzmaAloneFile) {
    struct Case { std::vector<std::uint8_t> file; const char* message; };
    const Case bad[] = {
        {alone(225, 100), "properties byte 225"},
        {alone(0x6d, ~std::uint64_t{0}), "--kernel"},
        {alone(0x6d, 0xFFFFFFFF), "out of range"},  // all ones in the low half only: a stated size
        {alone(0x6d, 0), "uncompressed size 0"},
        {alone(0x6d, KERNEL_MAX_SIZE + 1), "out of range"},
        {alone(0x6d, 0x100000100), "out of range"},  // high half not zero
        {alone(0x6d, 100, 4), "fewer than"},
        {{}, "fewer than"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.message);
        EXPECT_NE(error_of([&] { brisolt::check_payload(c.file); }).find(c.message), std::string::npos);
    }
    auto info = brisolt::check_payload(alone(224, KERNEL_MAX_SIZE));
    EXPECT_EQ(info.lc, 8u);
    EXPECT_EQ(info.lp, 4u);
    EXPECT_EQ(info.pb, 4u);
    EXPECT_EQ(info.dict_size, 0x00200000u);
    EXPECT_EQ(info.kernel_size, KERNEL_MAX_SIZE);
    EXPECT_EQ(info.stream_size, 5u);
}

// A payload by hand: header with `size`, then a symbol-encoded stream.
std::vector<std::uint8_t> crafted(std::uint64_t size, auto&& symbols) {
    lzma_symbols::Encoder e(1, 2, 2);
    symbols(e);
    return brisolt::test::lzma_alone(0x6d, size, e.finish());
}

// What the loader would stop on, refused by the packer: the header alone
// does not show it.
TEST(PayloadVerify, RefusesStreamsTheLoaderWouldNotBootInFull) {
    std::vector<std::uint8_t> kernel(20000);
    for (std::size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<std::uint8_t>(i * i >> 5);
    const auto good = brisolt::encode_payload(kernel, {.preset = 1});
    auto with = [&](auto&& spoil) {
        auto p = good;
        spoil(p);
        return p;
    };
    // An ELF file's first bytes pass the header checks: properties 0x7f,
    // size 0x101 from its identification bytes.
    std::vector<std::uint8_t> elf_start = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
    elf_start.resize(6144, 0);
    elf_start[0x10] = 2, elf_start[0x12] = 8, elf_start[0x34] = 1;

    struct Case { const char* name; std::vector<std::uint8_t> payload; const char* message; };
    const Case bad[] = {
        {"stream cut by one byte", with([](auto& p) { p.pop_back(); }), "data error"},
        {"size field one above what the stream holds, plus 4 KiB",
         with([](auto& p) { p[6] += 0x10; }), "data error"},
        {"the first 6 KiB of an ELF file", elf_start, "data error"},
        {"end marker before the header's size",
         crafted(100, [](auto& e) { e.literal('a'), e.match(1, 50), e.end_marker(); }), "end marker"},
        {"end marker as the first symbol", crafted(1, [](auto& e) { e.end_marker(); }), "end marker"},
        {"larger than any image can carry",
         std::vector<std::uint8_t>(brisolt::payload_max_size + 1), "more than"},
        {"header check first", alone(225, 100), "properties byte 225"},
    };
    ASSERT_EQ(error_of([&] { brisolt::check_payload(elf_start); }), "") << "passes the header checks";
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(error_of([&] { brisolt::verify_payload(c.payload); }).find(c.message), std::string::npos)
            << error_of([&] { brisolt::verify_payload(c.payload); });
    }

    // What the loader boots as the header says passes.
    const std::vector<std::uint8_t> fine[] = {
        good,
        with([](auto& p) { p[13] = 0x77; }),          // the first stream byte is never examined
        with([](auto& p) { p.push_back(0x55); }),      // trailing bytes are never read
        crafted(51, [](auto& e) { e.literal('a'), e.match(1, 50), e.end_marker(); }),
        crafted(51, [](auto& e) { e.literal(0x5A), e.match(1, 50), e.end_marker(); }),  // its last byte 0x5A
    };
    for (const auto& p : fine) EXPECT_EQ(error_of([&] { brisolt::verify_payload(p); }), "");
}

// A header stating less than its stream holds would boot a kernel cut short:
// at the stated size the stream must end, the range coder finished, or an
// end marker must follow.
TEST(PayloadVerify, RefusesAStreamThatHoldsMoreThanTheHeaderStates) {
    // 'a', a match of 50, a short repeat, 'b', 'c': 54 bytes.
    const auto symbols = [](auto& e) { e.literal('a'), e.match(1, 50), e.short_rep(), e.literal('b'), e.literal('c'); };
    const auto with_marker = [&](auto& e) { symbols(e), e.end_marker(); };
    std::vector<std::uint8_t> kernel(100001);
    for (std::size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<std::uint8_t>(i * i >> 7 ^ i);
    const auto stated_short = brisolt::test::with_size_field(
        brisolt::encode_payload(kernel, {.preset = 1, .extreme = false, .nice_len = 0}), 99001);

    struct Case { const char* name; std::vector<std::uint8_t> payload; bool packed; };
    const Case cases[] = {
        {"the exact size", crafted(54, symbols), true},
        {"the exact size, then an end marker", crafted(54, with_marker), true},
        {"one short: after the literal 'b'", crafted(53, symbols), false},
        {"one short, with the end marker after 'c'", crafted(53, with_marker), false},
        {"after the short repeat", crafted(52, symbols), false},
        {"inside the match", crafted(30, symbols), false},
        {"99,001 of a stream of 100,001 bytes", stated_short, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = error_of([&] { brisolt::verify_payload(c.payload); });
        if (c.packed) EXPECT_EQ(error, "");
        else EXPECT_NE(error.find("holds more than"), std::string::npos) << error;
    }
}

TEST(PayloadVerify, ComparesAFreshEncodingWithItsKernel) {
    std::vector<std::uint8_t> kernel(30000);
    for (std::size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<std::uint8_t>(i % 251 ^ i >> 7);
    // liblzma and, for lc + lp above 4, the LZMA SDK's encoder.
    for (PayloadSettings s : {PayloadSettings{.preset = 0}, PayloadSettings{.lc = 8, .lp = 4, .pb = 4, .preset = 0}}) {
        SCOPED_TRACE(s.lc + s.lp);
        const auto p = brisolt::encode_payload(kernel, s);
        EXPECT_EQ(error_of([&] { brisolt::verify_payload(p, kernel); }), "");
        auto other = kernel;
        other[12345] ^= 1;
        EXPECT_NE(error_of([&] { brisolt::verify_payload(p, other); }).find("from byte 12345"), std::string::npos);
        other = kernel;
        other.back() ^= 0x80;
        EXPECT_NE(error_of([&] { brisolt::verify_payload(p, other); }).find("from byte 29999"), std::string::npos);
        other.push_back(0);
        EXPECT_NE(error_of([&] { brisolt::verify_payload(p, other); }).find("header states 30000"),
                  std::string::npos);
    }
}

}  // namespace
