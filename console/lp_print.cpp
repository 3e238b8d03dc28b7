// The formatter and the print entry.
//
// lp_Print hands every literal run and every converted field to the sink in
// one console_write call, straight from the format for runs and from a
// 256-byte field buffer in its own frame for fields. A piece that would pass
// 256 bytes is never split: it is fatal, decided before any byte of it is
// written, so the buffer cannot overflow.
#include <stdarg.h>
#include <stdint.h>

#include "console.h"
#include "cpu.h"
#include "messages.h"

#if !defined(__mips__) || !defined(_ABIO32) || _MIPS_SIM != _ABIO32
#error "console_print relies on the o32 layout of variable arguments"
#endif

namespace console {
namespace {

constexpr int32_t piece_limit = 256;

// Width digits are accumulated only up to one past the limit: that width is
// already fatal for every field, and the accumulation cannot overflow.
constexpr int32_t width_ceiling = piece_limit + 1;

[[noreturn]] void fatal() {
    console_write(nullptr, msg::lp_print_fatal, msg::text_length(msg::lp_print_fatal));
    cpu::halt();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void fill_spaces(char* from, char* to) {
    while (from < to) *from++ = ' ';
}

// Lays out n bytes of text in a field of length bytes (length >= n), filled with spaces.
void place_text(char* field, int32_t length, const char* text, int32_t n, bool left) {
    char* to = left ? field : field + (length - n);
    for (int32_t i = 0; i < n; ++i) to[i] = text[i];
    if (left)
        fill_spaces(field + n, field + length);
    else
        fill_spaces(field, to);
}

}  // namespace
}  // namespace console

using namespace console;

extern "C" void lp_Print(const char* format, const uint32_t* args) {
    char field[piece_limit];
    const char* p = format;
    for (;;) {
        const char* const run = p;
        while (*p != '%' && *p != '\0') ++p;
        const int32_t run_length = static_cast<int32_t>(p - run);
        if (run_length > piece_limit) fatal();
        console_write(nullptr, run, run_length);
        if (*p == '\0') {
            console_write(nullptr, msg::empty, 1);
            return;
        }

        // The directive: each step is tried once, in this order.
        ++p;
        bool left = false;
        char pad = ' ';
        int32_t width = 0;
        if (*p == 'l') ++p;
        if (*p == '-') {
            left = true;
            ++p;
        }
        if (*p == '0') {
            pad = '0';
            ++p;
        }
        for (; is_digit(*p); ++p) {
            width = width * 10 + (*p - '0');
            if (width > width_ceiling) width = width_ceiling;
        }
        if (*p == '.') {
            ++p;
            while (is_digit(*p)) ++p;
        }

        // A directive cut short by the end prints nothing; the scan resumes
        // at the NUL, which ends the format after an empty run.
        const char conversion = *p;
        if (conversion == '\0') continue;
        const char* const conversion_at = p++;

        uint32_t base;
        bool upper = false;
        bool is_signed = false;
        switch (conversion) {
        case 'b': base = 2; break;
        case 'o': case 'O': base = 8; break;
        case 'd': case 'D': is_signed = true; base = 10; break;
        case 'u': case 'U': base = 10; break;
        case 'X': upper = true; base = 16; break;
        case 'x': base = 16; break;

        case 'c': {
            const int32_t length = width == 0 ? 1 : width;
            if (length > piece_limit) fatal();
            const char c = static_cast<char>(*args++);
            place_text(field, length, &c, 1, left);
            console_write(nullptr, field, length);
            continue;
        }

        case 's': {
            const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(*args++));
            // Address 0 would be a bus fault on the board; print a marker instead.
            if (text == nullptr) text = msg::null_string;
            uint32_t n = 0;
            while (text[n] != '\0') ++n;
            if (n > static_cast<uint32_t>(piece_limit)) fatal();
            const int32_t length = width > static_cast<int32_t>(n) ? width : static_cast<int32_t>(n);
            if (length > piece_limit) fatal();
            place_text(field, length, text, static_cast<int32_t>(n), left);
            console_write(nullptr, field, length);
            continue;
        }

        default:
            // Unknown conversions, '%' among them, print themselves and take no argument.
            console_write(nullptr, conversion_at, 1);
            continue;
        }

        // A number is at most 32 bytes, so only the width can make its field too long.
        if (width > piece_limit) fatal();
        uint32_t value = *args++;
        bool negative = false;
        if (is_signed && static_cast<int32_t>(value) < 0) {
            value = 0u - value;  // 0x80000000 stays itself and renders in full
            negative = true;
        }
        const int32_t length = format_number(field, value, base, negative, width, left, pad, upper);
        console_write(nullptr, field, length);
    }
}

// On o32 the caller has already laid the variable arguments out as one run of
// words: a1..a3 go to its argument save area, directly below the words it
// passed on the stack, and va_start spills them there. va_list is a plain
// pointer to the first of them, which is what lp_Print reads.
static_assert(__is_same(va_list, void*), "o32 va_list is a pointer to the argument words");

extern "C" void console_print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    lp_Print(format, static_cast<const uint32_t*>(ap));
    // Keeps the call from becoming a tail call: lp_Print would then own the
    // very argument save area that holds the first three words.
    asm volatile("" ::: "memory");
    va_end(ap);
}
