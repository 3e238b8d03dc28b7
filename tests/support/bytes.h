// Bytes the tests build and take apart: little-endian fields, and payloads
// in the LZMA-alone format the loader reads (properties byte, 32-bit
// dictionary field, 64-bit size field, then the stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brisolt::test {

// The little-endian field of `size` bytes (at most 8) at `offset`. Throws
// std::out_of_range when it reaches past the end.
std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned size);

// A 13-byte LZMA-alone header in front of `stream`. The loader ignores the
// dictionary field; 2 MiB is what a stream of the tests' would state.
std::vector<std::uint8_t> lzma_alone(std::uint8_t props, std::uint64_t size,
                                     std::span<const std::uint8_t> stream = {},
                                     std::uint32_t dict = 0x00200000);

// The payload with its 64-bit size field replaced.
std::vector<std::uint8_t> with_size_field(std::vector<std::uint8_t> payload, std::uint64_t size);

}  // namespace brisolt::test
