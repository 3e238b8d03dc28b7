/* Stands in for boot_main behind the real start-up: it copies the CP0
 * registers that the emulator cannot show into general registers and halts:
 * $t4 Cause, $t5 Count, $t6 Compare, $t7 WatchLo, $t8 WatchHi, $t9 Status.
 * No other register is changed, so the test sees what the start-up left. */
#include "asm.h"

    .set    noreorder
    .set    mips32r2
    .section .text.boot_main, "ax", @progbits
FUNCTION(boot_main)
    mfc0    $t4, $13
    mfc0    $t5, $9
    mfc0    $t6, $11
    mfc0    $t7, $18
    mfc0    $t8, $19
    mfc0    $t9, $12
GLOBAL_LABEL(startup_probe_done)
1:  b       1b
    nop
END_FUNCTION(boot_main)
