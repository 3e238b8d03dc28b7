/* Stands in for boot_main behind the real start-up, doing what the boot flow
 * does at the edges the harness must see: it prints "ok\n" through the UART
 * (waiting for TEMT before and after each byte), records kernel_size and
 * kernel_load_addr in the data area, writes a two-instruction kernel (a halt)
 * at the load address and jumps to it with a0..a3 untouched. */
#include "asm.h"
#include "layout.h"
#include "uart.h"

#define INSN_B_SELF 0x1000ffff      /* b . (beq $zero, $zero, -1) */

    .set    noreorder
    .set    mips32r2
    .section .text.boot_main, "ax", @progbits
FUNCTION(boot_main)
    lui     $t0, %hi(UART_BASE)
    addiu   $t0, $t0, %lo(UART_BASE)
    li      $t1, 0x6f               /* o */
    bal     1f
    nop
    li      $t1, 0x6b               /* k */
    bal     1f
    nop
    li      $t1, 0x0a               /* line feed */
    bal     1f
    nop
    li      $t1, 0x0d               /* carriage return */
    bal     1f
    nop

    /* kernel_size := 8, kernel_load_addr := the load address. */
    lui     $t2, %hi(data_area)
    addiu   $t2, $t2, %lo(data_area)
    li      $t1, 8
    sw      $t1, DATA_AREA_KERNEL_SIZE($t2)
    li      $t1, KERNEL_LOAD_ADDR
    sw      $t1, DATA_AREA_KERNEL_LOAD_ADDR($t2)

    /* The kernel: b . ; nop */
    li      $t3, INSN_B_SELF
    sw      $t3, 0($t1)
    sw      $zero, 4($t1)
    jr      $t1
    nop

    /* Sends $t1 and returns to $ra. */
1:  lw      $t2, UART_LSR($t0)
    andi    $t2, $t2, UART_LSR_TEMT
    beqz    $t2, 1b
    nop
    sw      $t1, UART_THR($t0)
2:  lw      $t2, UART_LSR($t0)
    andi    $t2, $t2, UART_LSR_TEMT
    beqz    $t2, 2b
    nop
    jr      $ra
    nop
END_FUNCTION(boot_main)
