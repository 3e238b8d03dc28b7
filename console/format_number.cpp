// Number rendering for the formatter: digits built backwards into the field
// itself and reversed in place, so no scratch array is needed.
#include <stdint.h>

#include "console.h"

namespace console {
namespace {

void reverse(char* first, char* last) {
    while (first < last) {
        const char t = *first;
        *first++ = *last;
        *last-- = t;
    }
}

void fill(char* from, char* to, char byte) {
    while (from < to) *from++ = byte;
}

}  // namespace
}  // namespace console

using namespace console;

extern "C" int32_t format_number(char* buffer, uint32_t value, uint32_t base, int32_t negative,
                                 int32_t width, int32_t left, int32_t pad, int32_t upper) {
    const char letter = upper ? 'A' : 'a';
    char* p = buffer;
    do {
        const uint32_t d = value % base;
        value /= base;
        *p++ = static_cast<char>(d < 10 ? '0' + d : letter + (d - 10));
    } while (value != 0);
    if (negative) *p++ = '-';

    const int32_t n = static_cast<int32_t>(p - buffer);
    const int32_t length = n < width ? width : n;
    char* const end = buffer + length;
    const char pad_byte = static_cast<char>(pad);

    // Every shape ends with the same in-place reversal, of the number alone
    // when left-aligned, of the whole field otherwise.
    char* last;
    if (left) {
        fill(p, end, ' ');
        last = p - 1;
    } else if (negative && pad_byte == '0') {
        // The sign moves to the field's first byte, zeros go between it and the digits.
        fill(p - 1, end - 1, '0');
        end[-1] = '-';
        last = end - 1;
    } else {
        fill(p, end, pad_byte);
        last = end - 1;
    }
    reverse(buffer, last);
    return length;
}
