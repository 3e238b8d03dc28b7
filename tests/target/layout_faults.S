/* Objects that break the link layout, one per FAULT_* definition; linked
 * only by the test that expects the layout's ASSERTs to refuse them. The
 * data sections are marked retained ("R"), as if code used them, so that
 * --gc-sections leaves them for the ASSERT to see. */
#if defined(FAULT_DATA)
    .section .data.writable_word, "awR", @progbits
    .globl  writable_word
writable_word:
    .word   1                       /* initialised writable data */
#elif defined(FAULT_BSS)
    .section .bss.zeroed_word, "awR", @nobits
    .globl  zeroed_word
zeroed_word:
    .space  4                       /* zero-initialised data */
#elif defined(FAULT_ENTRY)
    .section .text.entry, "ax", @progbits
    .globl  before_startup
before_startup:
    nop                             /* linked ahead of startup, it would take the first byte */
#endif
