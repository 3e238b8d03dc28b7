/* boot_main: the boot flow's frame and the hand-off to the kernel.
 *
 * The start-up jumps here with boot_args in $a0-$a3. Everything the kernel
 * must find unchanged ($a0-$a3, $s0-$s7, $fp, $ra) is stored before
 * anything is called, because the C++ flow, being free to use any of them,
 * cannot be trusted to keep them. boot_flow returns only on success, with
 * the kernel's entry address; its failures halt. boot/boot_flow.h declares
 * both routines for C++ and must keep their signatures.
 *
 * Delay slots: .set noreorder; each one holds a nop.
 */
#include "asm.h"

    .set    noreorder
    .set    mips32r2

#define FRAME   72      /* 16-byte save area for boot_flow, 14 words, 8-aligned */

    .section .text.boot_main, "ax", @progbits
FUNCTION(boot_main)
    addiu   $sp, $sp, -FRAME
    sw      $a0, 16($sp)            /* boot_args */
    sw      $a1, 20($sp)
    sw      $a2, 24($sp)
    sw      $a3, 28($sp)
    sw      $s0, 32($sp)
    sw      $s1, 36($sp)
    sw      $s2, 40($sp)
    sw      $s3, 44($sp)
    sw      $s4, 48($sp)
    sw      $s5, 52($sp)
    sw      $s6, 56($sp)
    sw      $s7, 60($sp)
    sw      $fp, 64($sp)
    sw      $ra, 68($sp)            /* the start-up's probe value, not a return address */

    jal     boot_flow               /* boot_flow.h: returns the kernel's entry */
    nop

    move    $t9, $v0                /* the kernel's entry, kernel_load_addr */
    lw      $a0, 16($sp)
    lw      $a1, 20($sp)
    lw      $a2, 24($sp)
    lw      $a3, 28($sp)
    lw      $s0, 32($sp)
    lw      $s1, 36($sp)
    lw      $s2, 40($sp)
    lw      $s3, 44($sp)
    lw      $s4, 48($sp)
    lw      $s5, 52($sp)
    lw      $s6, 56($sp)
    lw      $s7, 60($sp)
    lw      $fp, 64($sp)
    lw      $ra, 68($sp)
    addiu   $sp, $sp, FRAME         /* back at the start-up's stack pointer */
    jr      $t9                     /* a plain jump: $ra stays as restored */
    nop
END_FUNCTION(boot_main)
