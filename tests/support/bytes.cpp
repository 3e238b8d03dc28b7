/*
 * Writes and reads little-endian fields with shifts, so the results do not depend on the machine's
 * byte order.
 */
#include "bytes.h"

#include <stdexcept>

namespace brisolt::test {
namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned size) {
    for (unsigned i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned size) {
    if (offset + size > bytes.size()) throw std::out_of_range("field beyond the file");
    std::uint64_t v = 0;
    // Starts at the last byte, the most significant: 34 12 gives 0x12, then 0x1234.
    for (unsigned i = size; i-- > 0;) v = v << 8 | bytes[offset + i];
    return v;
}

std::vector<std::uint8_t> lzma_alone(std::uint8_t props, std::uint64_t size,
                                     std::span<const std::uint8_t> stream, std::uint32_t dict) {
    std::vector<std::uint8_t> p{props};
    put_le(p, dict, 4);
    put_le(p, size, 8);
    p.insert(p.end(), stream.begin(), stream.end());
    return p;
}

std::vector<std::uint8_t> with_size_field(std::vector<std::uint8_t> payload, std::uint64_t size) {
    // The field is bytes 5 to 12; at() throws std::out_of_range for a payload shorter than 13
    // bytes.
    for (unsigned i = 0; i < 8; ++i) payload.at(5 + i) = static_cast<std::uint8_t>(size >> (8 * i));
    return payload;
}

}  // namespace brisolt::test
