// The numbers the tools' options take.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "command_line.h"

namespace brisolt::host {
namespace {

// Pins down which numbers and option values the command-line parser accepts, and the exact wording
// of its refusals. The first test runs a table of texts through parse_number; the second steps an
// ArgReader through a small argv, fetching values after the options that take one. Refusals are
// expected as UsageError, with the option's name at the front of the message.
TEST(ParseNumber, DecimalOrHexAndNothingElse) {
    const struct {
        const char* text;
        // Both bounds are inclusive: "5" is taken with min and max both 5.
        std::uint64_t min, max;
        std::uint64_t value;  // when taken
        const char* refusal;  // when refused: the message after "--n: "
    } cases[] = {
        {"0", 0, 10, 0, nullptr},
        {"010", 0, 100, 10, nullptr},  // not octal
        {"0x1F", 0, 100, 31, nullptr},
        {"0X1f", 0, 100, 31, nullptr},
        {"18446744073709551615", 0, UINT64_MAX, UINT64_MAX, nullptr},
        {"5", 5, 5, 5, nullptr},
        {"", 0, 10, 0, "'' is not a number"},
        {"0x", 0, 10, 0, "'0x' is not a number"},
        {" 5", 0, 10, 0, "' 5' is not a number"},
        {"5 ", 0, 10, 0, "'5 ' is not a number"},
        {"-1", 0, 10, 0, "'-1' is not a number"},
        {"+1", 0, 10, 0, "'+1' is not a number"},
        {"1x", 0, 10, 0, "'1x' is not a number"},
        {"0x0x1", 0, 10, 0, "'0x0x1' is not a number"},
        {"11", 0, 10, 0, "11 is out of range (0 to 10)"},
        {"4", 5, 10, 0, "4 is out of range (5 to 10)"},
        {"18446744073709551616", 0, UINT64_MAX, 0,
         "18446744073709551616 is out of range (0 to 18446744073709551615)"},
    };
    // The last row is 2^64, one more than a uint64_t holds. If parsing wrapped to 0, the value
    // would pass the range check, so overflow has to be refused with the digits as typed.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        if (!c.refusal) {
            EXPECT_EQ(parse_number("--n", c.text, c.min, c.max), c.value);
            continue;
        }
        try {
            parse_number("--n", c.text, c.min, c.max);
            // Reached only when nothing was thrown; without it, a wrongly accepted text would pass
            // unnoticed.
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("--n: ") + c.refusal);
        }
    }
}

TEST(ArgReader, GivesOptionsTheirValues) {
    // The strings are not const because argv needs char pointers, and they must outlive both
    // readers.
    std::string words[] = {"tool", "--out", "x", "--flag", "--name", ""};
    char* argv[std::size(words)];
    for (std::size_t i = 0; i < std::size(words); ++i) argv[i] = words[i].data();

    ArgReader all(int(std::size(words)), argv);
    ASSERT_TRUE(all.next());
    EXPECT_EQ(all.arg(), "--out");
    EXPECT_EQ(all.file_name(), "x");
    ASSERT_TRUE(all.next());
    EXPECT_EQ(all.arg(), "--flag");
    ASSERT_TRUE(all.next());
    try {
        all.file_name();
        ADD_FAILURE() << "'' taken as a file name";
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "--name needs a file name, not ''");
    }
    // The refused empty value was still consumed, so no argument is left.
    EXPECT_FALSE(all.next());

    // A count of 5 hides the final "", which leaves "--name" without any value, as opposed to an
    // empty one. The loop fetches no values, so "x" passes by as an ordinary argument.
    ArgReader cut(5, argv);  // ends after "--name"
    while (cut.next() && cut.arg() != "--name") {
    }
    try {
        cut.value();
        ADD_FAILURE() << "a value past the end";
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "--name needs a value");
    }
}

}  // namespace
}  // namespace brisolt::host
