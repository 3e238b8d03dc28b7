/* Objects that break the link layout, one per FAULT_* definition; linked
 * only by the test that expects the layout's ASSERTs to refuse them. */
#include "asm.h"

#if defined(FAULT_DATA)
    .data
GLOBAL_LABEL(writable_word)
    .word   1                       /* initialised writable data */
#elif defined(FAULT_BSS)
    .bss
GLOBAL_LABEL(zeroed_word)
    .space  4                       /* zero-initialised data */
#elif defined(FAULT_ENTRY)
    .section .text.entry, "ax", @progbits
FUNCTION(before_startup)
    nop                             /* linked ahead of startup, it would take the first byte */
END_FUNCTION(before_startup)
#endif
