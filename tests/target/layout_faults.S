/* Objects that break the link layout, one per FAULT_* definition; linked
 * only by the test that expects the layout's ASSERTs to refuse them. The
 * data sections are marked retained ("R"), as if code used them, so that
 * --gc-sections leaves them for the ASSERT to see. */
#include "asm.h"

#if defined(FAULT_DATA)
    .section .data.writable_word, "awR", @progbits
GLOBAL_LABEL(writable_word)
    .word   1                       /* initialised writable data */
#elif defined(FAULT_BSS)
    .section .bss.zeroed_word, "awR", @nobits
GLOBAL_LABEL(zeroed_word)
    .space  4                       /* zero-initialised data */
#elif defined(FAULT_ENTRY)
    .section .text.entry, "ax", @progbits
FUNCTION(before_startup)
    nop                             /* linked ahead of startup, it would take the first byte */
END_FUNCTION(before_startup)
#endif
