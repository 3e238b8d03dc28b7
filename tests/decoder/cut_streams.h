// Streams cut short for the tests of the decoder's failure path, on the host
// and in the emulator.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace decoder_test {

// 1,000 bytes of noise with short repeats, for the packer to encode.
inline std::vector<std::uint8_t> noisy_kernel(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> k(1000);
    for (std::size_t i = 0; i < k.size(); ++i) {
        const bool repeat = i > 8 && rng() % 3 == 0;
        k[i] = static_cast<std::uint8_t>(repeat ? k[i - 1 - rng() % 8] : rng());
    }
    return k;
}

// noisy_kernel(this seed) packed with lc 8, lp 4, pb 4, its stream cut by its
// last 3 bytes: 998 bytes are written before the data error. The SDK's
// look-ahead alone stops at 996, short of a 2-byte symbol after which only
// the next normalisation lacks its byte.
inline constexpr unsigned cut_example_seed = 77;
inline constexpr std::size_t cut_example_cut = 3;
inline constexpr std::size_t cut_example_written = 998;

}  // namespace decoder_test
