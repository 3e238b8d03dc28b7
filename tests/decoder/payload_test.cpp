// The payload encoder's validation and the header it writes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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
    for (PayloadSettings ok : {PayloadSettings{}, PayloadSettings{.lc = 8, .lp = 4, .pb = 4},
                               PayloadSettings{.lc = 0, .lp = 0, .pb = 0, .dict_size = 4096, .preset = 0}})
        EXPECT_EQ(error_of([&] { brisolt::check_settings(ok); }), "");
}

TEST(PayloadEncode, WritesHeaderWithRealSize) {
    const std::vector<std::uint8_t> kernel(10000, 0x42);
    for (PayloadSettings s : {PayloadSettings{}, PayloadSettings{.lc = 3, .lp = 0, .pb = 2},
                              PayloadSettings{.lc = 4, .lp = 4, .pb = 0, .preset = 1}}) {
        auto p = brisolt::encode_payload(kernel, s);
        auto info = brisolt::check_payload(p);
        EXPECT_EQ(p[0], (s.pb * 5 + s.lp) * 9 + s.lc);
        EXPECT_EQ(info.lc, s.lc);
        EXPECT_EQ(info.lp, s.lp);
        EXPECT_EQ(info.pb, s.pb);
        EXPECT_EQ(info.kernel_size, 10000u);
        EXPECT_EQ(info.dict_size, 12288u);  // as large as the kernel, in the usual steps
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

std::vector<std::uint8_t> alone(std::uint8_t props, std::uint64_t size, std::size_t stream = 5) {
    std::vector<std::uint8_t> p{props, 0x00, 0x00, 0x20, 0x00};
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    p.resize(p.size() + stream);
    return p;
}

TEST(PayloadCheck, NamesEachProblemOfAnLzmaAloneFile) {
    struct Case { std::vector<std::uint8_t> file; const char* message; };
    const Case bad[] = {
        {alone(225, 100), "properties byte 225"},
        {alone(0x6d, ~std::uint64_t{0}), "--kernel"},
        {alone(0x6d, 0), "uncompressed size 0"},
        {alone(0x6d, 0x01FFF001), "out of range"},
        {alone(0x6d, 0x100000100), "out of range"},  // high half not zero
        {alone(0x6d, 100, 4), "fewer than"},
        {{}, "fewer than"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.message);
        EXPECT_NE(error_of([&] { brisolt::check_payload(c.file); }).find(c.message), std::string::npos);
    }
    auto info = brisolt::check_payload(alone(224, 0x01FFF000));
    EXPECT_EQ(info.lc, 8u);
    EXPECT_EQ(info.lp, 4u);
    EXPECT_EQ(info.pb, 4u);
    EXPECT_EQ(info.dict_size, 0x00200000u);
    EXPECT_EQ(info.kernel_size, 0x01FFF000u);
    EXPECT_EQ(info.stream_size, 5u);
}

}  // namespace
