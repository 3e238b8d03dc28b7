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
};

Result decode(unsigned lc, unsigned lp, unsigned pb, std::span<const std::uint8_t> input,
              std::uint32_t expected_size);

const char* name(Stop);

}  // namespace lzma_model
