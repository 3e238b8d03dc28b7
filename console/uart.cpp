// Console byte output: the MT7621's 16550-style UART, left configured by the
// firmware. Only THR is written and only LSR is read.
#include <stdint.h>

#include "console.h"
#include "layout.h"
#include "uart.h"

namespace console {
namespace {

constexpr uint32_t THR = UART_THR;
constexpr uint32_t LSR = UART_LSR;
constexpr uint32_t LSR_TEMT = UART_LSR_TEMT;
// 16550 registers 0 and 5, 4 bytes apart on this SoC.
constexpr uint32_t reg_stride = 4;
static_assert(THR == 0 * reg_stride && LSR == 5 * reg_stride);
static_assert(layout::uart_base == 0xBE000C00, "the UART is reached through the uncached segment");

// One 32-bit device access each: volatile keeps the compiler from merging,
// splitting, widening, repeating or dropping it.
inline uint32_t read32(uint32_t offset) {
    return *reinterpret_cast<volatile uint32_t*>(layout::uart_base + offset);
}
inline void write32(uint32_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(layout::uart_base + offset) = value;
}

inline void wait_transmitter_empty() {
    while ((read32(LSR) & LSR_TEMT) == 0) {
    }
}

}  // namespace
}  // namespace console

using namespace console;

// Waiting for TEMT after the store as well means every byte is on the line
// when this returns, so nothing is pending when the kernel is entered.
extern "C" void uart_put_char(int32_t c) {
    wait_transmitter_empty();
    write32(THR, static_cast<uint32_t>(c));
    wait_transmitter_empty();
}

extern "C" void console_write(void*, const char* bytes, int32_t length) {
    // The formatter ends every format with a one-byte NUL write.
    if (length == 1 && bytes[0] == '\0') return;
    for (int32_t i = 0; i < length; ++i) {
        const char byte = bytes[i];
        uart_put_char(static_cast<signed char>(byte));
        if (byte == '\n') uart_put_char('\r');
    }
}
