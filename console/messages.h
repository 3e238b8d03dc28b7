// Every text the loader prints, as constants of the read-only string area.
//
// Each text starts on a multiple of 4 and is followed by zero bytes up to the
// next multiple of 4, so the string area is a plain run of padded texts. Named
// arrays get sections of their own (.rodata.<symbol>); a string literal would
// go to a mergeable .rodata.str section, where the linker may tail-merge it
// and break that layout, so the loader prints named texts only.
//
// msg::name is the symbol msg_name: tests find the texts in the image by
// that plain name, whatever the compiler's mangling.
#ifndef BRISOLT_CONSOLE_MESSAGES_H
#define BRISOLT_CONSOLE_MESSAGES_H

#include <stddef.h>

namespace msg {

// Bytes a text takes in the string area: itself, its NUL, zeros up to a multiple of 4.
constexpr size_t slot_size(size_t with_nul) { return (with_nul + 3) & ~size_t{3}; }

#define BRISOLT_TEXT(name, text) \
    alignas(4) inline constexpr char name[slot_size(sizeof(text))] asm("msg_" #name) = text

// The console's own.
BRISOLT_TEXT(lp_print_fatal, "fatal error in lp_Print!");  // no line feed: the halt follows
BRISOLT_TEXT(empty, "");                                    // the end-of-format write
BRISOLT_TEXT(null_string, "(null)");                        // what 's' prints for address 0

// The boot flow's, each a format for console_print.
BRISOLT_TEXT(banner, "\n\nBrisolt kernel loader for MIPS based SoC\n");
BRISOLT_TEXT(notice,
             "Boot loader for MT7621 boards: decompresses an LZMA kernel to 0x80001000 "
             "and starts it\n");
BRISOLT_TEXT(bad_lzma_props, "Incorrect LZMA stream properties!\n");
BRISOLT_TEXT(bad_kernel_size, "Incorrect kernel size!\n");
BRISOLT_TEXT(decompressing, "Decompressing kernel... ");  // the outcome completes the line
BRISOLT_TEXT(done, "done!\n");
BRISOLT_TEXT(failed, "failed, ");
BRISOLT_TEXT(data_error, "data error!\n");
BRISOLT_TEXT(system_halted, "\nSystem halted!\n");
BRISOLT_TEXT(starting_kernel, "Starting kernel at %08x...\n\n");  // one word: the load address

#undef BRISOLT_TEXT

constexpr size_t text_length(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}
constexpr bool has_percent(const char* text) {
    for (; *text != '\0'; ++text)
        if (*text == '%') return true;
    return false;
}

static_assert(text_length(lp_print_fatal) == 24, "console_write is handed exactly these 24 bytes");
static_assert(sizeof(empty) == 4, "the empty text is four zero bytes");
// The notice is printed as a format without arguments: one literal run, one line.
static_assert(text_length(notice) <= 256 && !has_percent(notice) &&
              notice[text_length(notice) - 1] == '\n');

}  // namespace msg

#endif
