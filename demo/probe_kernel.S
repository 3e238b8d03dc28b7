/* The probe kernel: shaped like a real one (1 KiB of zero words, each a
 * no-op, then a jump to its entry routine), it copies the coprocessor 0
 * state it was handed into general registers that the emulator can read,
 * then halts at probe_kernel_done:
 *   $t0 Cause, $t1 Count, $t2 Compare, $t3 WatchLo, $t4 WatchHi, $t5 Status.
 * The general registers themselves are read by the emulator at the entry.
 * .set noreorder; slots hold nops. */
#include "asm.h"

    .set    noreorder
    .set    mips32r2
    .section .text.entry, "ax", @progbits
FUNCTION(kernel_entry)
    .fill   256, 4, 0
    j       probe_main
    nop
probe_main:
    mfc0    $t0, $13
    mfc0    $t1, $9
    mfc0    $t2, $11
    mfc0    $t3, $18
    mfc0    $t4, $19
    mfc0    $t5, $12
GLOBAL_LABEL(probe_kernel_done)
1:  b       1b
    nop
END_FUNCTION(kernel_entry)
