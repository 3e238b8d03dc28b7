// The boot image file: the raw image wrapped as an ELF executable whose one
// segment the firmware loads at the kernel load address and enters at its
// first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brisolt {

// Where the wrapper puts the raw image in the file; its load address is
// congruent to it modulo the segment alignment.
inline constexpr std::uint32_t boot_image_text_offset = 0x1000;

// Largest raw image whose end address, load address + size, still fits in
// 32 bits.
inline constexpr std::uint32_t boot_image_max_raw_size = 0xFFFFFFFFu - 0x80001000u;

// Returns the complete boot image file for `raw` (the linked loader with its
// payload, from its first byte through the payload's last). The result
// depends on `raw` alone. Throws std::length_error above
// boot_image_max_raw_size.
std::vector<std::uint8_t> wrap_boot_image(std::span<const std::uint8_t> raw);

}  // namespace brisolt
