/*
 * Turns an option's text into a number, throwing UsageError for malformed text before the range is
 * looked at.
 */
#include "command_line.h"

#include <charconv>
#include <string>

namespace brisolt::host {

std::uint64_t parse_number(std::string_view option, std::string_view text, std::uint64_t min,
                           std::uint64_t max) {
    int base = 10;
    std::string_view digits = text;
    // A bare "0x" fails the length test, stays decimal, and is refused because parsing stops at
    // the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
        throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not a number");
    // An overflowing number still has all its digits consumed, so it passes the test above and is
    // reported here.
    if (ec == std::errc::result_out_of_range || v < min || v > max)
        throw UsageError(std::string(option) + ": " + std::string(text) + " is out of range (" +
                         std::to_string(min) + " to " + std::to_string(max) + ")");
    return v;
}

}  // namespace brisolt::host
