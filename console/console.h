// The console: the loader's only road to the UART.
//
// console_print -> lp_Print -> console_write -> uart_put_char. The names are
// plain C symbols, and each stays a routine of its own at any optimisation
// level (noinline), because the emulator tests call each routine by name.
#ifndef BRISOLT_CONSOLE_CONSOLE_H
#define BRISOLT_CONSOLE_CONSOLE_H

#include <stdint.h>

extern "C" {

// Sends one byte, given as a signed 8-bit character widened to 32 bits, and
// returns once it has left the UART in full.
[[gnu::noinline]] void uart_put_char(int32_t c);

// The formatter's sink: sends length bytes, adding CR after each LF. Nothing
// for length <= 0 or for a lone NUL. The context is ignored.
[[gnu::noinline]] void console_write(void* context, const char* bytes, int32_t length);

// Renders value into buffer as a field of exactly the returned length L:
// max(width, digits + sign) bytes; nothing at or beyond L, no NUL.
[[gnu::noinline]] int32_t format_number(char* buffer, uint32_t value, uint32_t base, int32_t negative,
                      int32_t width, int32_t left, int32_t pad, int32_t upper);

// Formats into the console; args points at one 32-bit word per directive
// that takes an argument. A run or field over 256 bytes is fatal.
[[gnu::noinline]] void lp_Print(const char* format, const uint32_t* args);

// The print entry: every argument is one 32-bit word (%b %o %u %d %x %X %c %s).
[[gnu::noinline]] void console_print(const char* format, ...);

}  // extern "C"

#endif
