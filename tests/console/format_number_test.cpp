// format_number of the MIPS build: the field's bytes, its length, and that
// nothing outside the field is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "console_image.h"

namespace {

using namespace console_test;

// Checks one formatting routine of the emulated MIPS image against a table of expected fields.
// Each row becomes one parameterized test, which boots nothing but calls the routine directly in a
// fresh machine, with a buffer set between guard bytes. The returned length is checked first,
// because the later reads of the field and of the bytes behind it are sized by it.
struct Row {
    const char* name;
    // The value is an unsigned magnitude and the sign a separate flag, so 0 with the flag set
    // gives "-0" and 0x80000000 gives "-2147483648".
    uint32_t value, base, negative;
    int32_t width;
    uint32_t left, pad, upper;
    std::string field;
};

// The minus sign counts towards the width: 123 at width 7 with zero fill gets three zeros,
// "-000123".
const Row kRows[] = {
    {"left_signed", 123, 10, 1, 7, 1, ' ', 0, "-123   "},
    {"left_ignores_zero_pad", 123, 10, 1, 7, 1, '0', 0, "-123   "},
    {"left_unsigned", 123, 10, 0, 7, 1, '0', 0, "123    "},
    {"zero_fill_sign_first", 123, 10, 1, 7, 0, '0', 0, "-000123"},
    {"zero_fill_sign_first_one_zero", 2048, 10, 1, 6, 0, '0', 0, "-02048"},
    {"zero_fill_sign_first_exact", 2048, 10, 1, 5, 0, '0', 0, "-2048"},
    {"right_space_fill_signed", 123, 10, 1, 7, 0, ' ', 0, "   -123"},
    {"right_leading_zeros", 123, 10, 0, 6, 0, '0', 0, "000123"},
    {"hex_lower", 123, 16, 0, 4, 0, ' ', 0, "  7b"},
    {"hex_upper", 123, 16, 0, 4, 0, ' ', 1, "  7B"},
    {"upper_without_letters", 255, 10, 0, 0, 0, ' ', 1, "255"},
    {"zero", 0, 10, 0, 0, 0, ' ', 0, "0"},
    {"zero_with_width", 0, 16, 0, 8, 0, '0', 0, "00000000"},
    {"negative_zero", 0, 10, 1, 0, 0, ' ', 0, "-0"},
    {"width_below_length", 2048, 10, 0, 3, 0, ' ', 0, "2048"},
    {"negative_width", 123, 10, 0, -5, 0, ' ', 0, "123"},
    {"negative_width_zero_fill_signed", 123, 10, 1, -5, 0, '0', 0, "-123"},
    {"most_negative", 0x80000000, 10, 1, 0, 0, ' ', 0, "-2147483648"},
    {"largest_decimal", 0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"},
    {"largest_octal", 0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"},
    {"largest_binary", 0xFFFFFFFF, 2, 0, 0, 0, ' ', 0, std::string(32, '1')},
    {"load_address", 0x80001000, 16, 0, 8, 0, '0', 0, "80001000"},
    // Only the pad's low byte counts, for the fill and for choosing the sign-first shape.
    {"pad_high_bits_ignored", 123, 10, 1, 7, 0, 0x7730, 0, "-000123"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace.
void PrintTo(const Row& c, std::ostream* os) { *os << c.name; }

class FormatNumber : public testing::TestWithParam<Row> {};

TEST_P(FormatNumber, WritesExactlyTheField) {
    const Row& row = GetParam();
    auto m = load_image();
    constexpr uint32_t guard = 64;
    constexpr uint8_t guard_byte = 0xCC;
    // The longest field, 32 binary digits, fills half of the middle 64 bytes.
    const uint32_t area = m->alloc(guard + 64 + guard);
    m->fill(area, guard + 64 + guard, guard_byte);
    const uint32_t buffer = area + guard;

    // The first four words travel in a0..a3 and the last four on the stack; a width of -5 is
    // passed as 0xFFFFFFFB.
    const auto r = call(*m, "format_number", {buffer, row.value, row.base, row.negative, uint32_t(row.width),
                                              row.left, row.pad, row.upper});
    ASSERT_TRUE(r.returned()) << emu::to_string(r.end.ending);
    const uint32_t length = r.v0();
    // Stopping here keeps a wrong length from wrapping the unsigned size of the read behind the
    // field.
    ASSERT_EQ(length, row.field.size());

    const auto bytes = m->read(buffer, length);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.field);
    const auto before = m->read(area, guard);
    // Starts right behind the field, so even a terminating NUL would fail: for "  7b" the 124
    // bytes after it must be untouched.
    const auto after = m->read(buffer + length, guard + 64 - length);
    EXPECT_EQ(size_t(std::count(before.begin(), before.end(), guard_byte)), size_t{guard}) << "written before the field";
    EXPECT_EQ(size_t(std::count(after.begin(), after.end(), guard_byte)), after.size()) << "written at or beyond L";
}

// Row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, FormatNumber, testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
