// A plain reference decoder of the loader's acceptance rules, independent of
// the LZMA SDK: what the adapter (boot/decode.h) must agree with, outcome and
// bytes. Test code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lzma_model {

enum class Stop {
    size_reached,   // decoded: produced == expected size
    end_marker,     // decoded: a marker ended the loop
    input,          // data error: a byte was needed at the end of the input (start bytes included)
    final_check,    // data error: range below 2^24 with the input used up
    distance,       // data error: a distance beyond the count produced
    short_repeat,   // data error: a short repeat with nothing produced
};

struct Result {
    bool decoded() const { return stop == Stop::size_reached || stop == Stop::end_marker; }
    Stop stop;
    std::vector<std::uint8_t> output;  // the bytes produced, in order
    std::size_t consumed = 0;          // input bytes read
    // The range decoder where decoding stopped, and the bytes of a match
    // that the expected size cut off.
    std::uint32_t range = 0, code = 0;
    unsigned match_left = 0;
};

Result decode(unsigned lc, unsigned lp, unsigned pb, std::span<const std::uint8_t> input,
              std::uint32_t expected_size);

// Whether the stream decodes to exactly `expected_size` (below 2^32 - 1)
// and ends there, as a decoder that checks its end sees it: once the next
// normalisation has taken its byte, the code is 0 with no match bytes left
// over, or an end marker follows that leaves the code 0 the same way.
bool ends_at_size(unsigned lc, unsigned lp, unsigned pb, std::span<const std::uint8_t> input,
                  std::uint32_t expected_size);

const char* name(Stop);

}  // namespace lzma_model
