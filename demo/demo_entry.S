/* The demo kernel's first instruction: a stack of its own, then demo_main
 * with the boot arguments still in $a0-$a3. .set noreorder; slots hold nops. */
#include "asm.h"

    .set    noreorder
    .section .text.entry, "ax", @progbits
FUNCTION(kernel_entry)
    lui     $sp, %hi(kernel_stack_top - 16)
    addiu   $sp, $sp, %lo(kernel_stack_top - 16)
    jal     demo_main
    nop
1:  b       1b
    nop
END_FUNCTION(kernel_entry)
