// Payload encoder and checker: turns a raw kernel into the payload the loader
// decodes (LZMA-alone layout: 13-byte header with the real size, a raw LZMA
// stream without end marker), and validates an LZMA-alone file given instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layout.h"

namespace brisolt {

// Largest kernel the loader accepts: the region from the kernel load address
// up to the loader's own link address.
inline constexpr std::uint32_t payload_max_kernel_size = KERNEL_MAX_SIZE;
inline constexpr std::size_t payload_header_size = PAYLOAD_HEADER_SIZE;
// Largest payload file: the image that carries it is loaded at 0x80001000 and
// must lie below the loader's link address to be moved there, so no usable
// payload is larger than the kernel region.
inline constexpr std::size_t payload_max_size = payload_max_kernel_size;

struct PayloadSettings {
    unsigned lc = 1, lp = 2, pb = 2;
    std::uint32_t dict_size = 0;  // 0: as large as the kernel (min 4 KiB); else at least 4 KiB
    unsigned preset = 9;          // encoder preset level 0..9
    bool extreme = true;          // the preset's slower, slightly smaller variant
    unsigned nice_len = 192;      // 0: the preset's; else 2..273 (192: smallest on real kernels)
    unsigned depth = 0;           // match finder search depth; 0: the preset's
};

struct PayloadInfo {
    unsigned lc, lp, pb;
    std::uint32_t dict_size;
    std::uint32_t kernel_size;
    std::size_t stream_size;  // bytes after the 13-byte header
};

// Throws std::runtime_error on lc > 8, lp > 4, pb > 4, lc + lp > 12, a preset
// above 9, a dictionary below 4 KiB or a nice length outside 2..273.
void check_settings(const PayloadSettings&);

// Compresses `kernel` (1 to payload_max_kernel_size bytes) into a complete
// payload: header followed by the stream, flushed in full, no end marker.
// Throws std::runtime_error with a message naming the problem.
std::vector<std::uint8_t> encode_payload(std::span<const std::uint8_t> kernel,
                                         const PayloadSettings& = {});

// Checks an LZMA-alone file for use as the payload with the loader's own
// header step (boot/header.h) and returns its fields: at most
// payload_max_size bytes, at least the header and the stream's 5 start
// bytes, properties below 225, a size of 1 to payload_max_kernel_size with
// the high half 0 (which the loader does not read). The stream itself is not
// looked at; verify_payload does that. Throws std::runtime_error naming the
// problem.
PayloadInfo check_payload(std::span<const std::uint8_t> lzma_alone);

// check_payload, then decodes the stream on the host with the loader's own
// decoder adapter, so that a payload the loader would stop on with its data
// error is refused here. Also refused: a stream that ends (end marker) before
// the header's size, and one that holds more than it: at the size the range
// coder must be finished, or an end marker must follow. Given `kernel`, the
// decoded bytes must equal it, which catches an encoder that writes a wrong
// but well-formed stream. Throws std::runtime_error naming the problem.
PayloadInfo verify_payload(std::span<const std::uint8_t> lzma_alone,
                           std::span<const std::uint8_t> kernel = {});

}  // namespace brisolt
