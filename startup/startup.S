/* The loader's entry point: the image's first byte.
 *
 * Entered by the firmware at the load address (or at the link address) with
 * boot_args in $a0-$a3, which this code never reads or writes. It runs before
 * any stack exists, first at whatever address it was loaded to, so it uses
 * only scratch registers ($t0-$t3, $at), builds every address from immediates
 * and branches PC-relative until the closing jump.
 *
 * Delay slots: .set noreorder throughout; every slot is filled by hand and
 * commented, or holds a nop.
 */
#include "asm.h"
#include "cpu.h"
#include "layout.h"

/* The cache loop clears the low bits of its end address with one ins. */
#define CACHE_LINE_BITS 5
    .if (1 << CACHE_LINE_BITS) - CACHE_LINE
    .error "CACHE_LINE_BITS does not match CACHE_LINE"
    .endif

    .set    noreorder
    .set    noat
    .set    mips32r2

    .section .text.entry, "ax", @progbits
FUNCTION(startup)
    mtc0    $zero, $18              /* WatchLo := 0 */
    mtc0    $zero, $19              /* WatchHi := 0 */
    mtc0    $zero, $13              /* Cause := 0 */

    /* Status: set CU0, clear IE, EXL, ERL and KSU; keep every other bit. */
    mfc0    $t0, $12                /* Status */
    lui     $t1, STATUS_CU0 >> 16
    ori     $t1, $t1, STATUS_CLEARED
    or      $t0, $t0, $t1
    xori    $t0, $t0, STATUS_CLEARED
    mtc0    $t0, $12                /* Status */
    ehb

    mtc0    $zero, $9               /* Count := 0 */
    mtc0    $zero, $11              /* Compare := 0 */
    ehb

    /* Run address: the branch-and-link leaves the run address of
       startup_run_probe in $ra; the offset from its link address is 0 when
       already running at the link address. Exported, so that tests know
       where $ra points without counting instructions. */
    lui     $t1, %hi(startup_run_probe)
    addiu   $t1, $t1, %lo(startup_run_probe)
    bal     startup_run_probe
    nop
GLOBAL_LABEL(startup_run_probe)
    subu    $t0, $ra, $t1           /* $t0 = run - link, wrapping */
    beqz    $t0, 4f                 /* already there: no move, no cache loop */
    nop

    /* Move the link span (image, then whatever follows it up to the data
       area) word by word, upward. The spans never overlap: the load span
       lies far below the link address. */
    lui     $t1, %hi(LOADER_LINK_ADDR)      /* destination */
    addu    $t2, $t1, $t0                   /* source: the run address of the first byte */
    lui     $t3, %hi(data_area)
    addiu   $t3, $t3, %lo(data_area)        /* end of the span */
2:  lw      $t0, 0($t2)
    sw      $t0, 0($t1)
    addiu   $t1, $t1, 4
    sltu    $at, $t1, $t3
    bnez    $at, 2b
    addiu   $t2, $t2, 4                     /* delay slot: next source word */

    /* Write the moved span back and drop it from both caches, line by line,
       so that the jump below fetches the moved code. */
    lui     $t1, %hi(LOADER_LINK_ADDR)
    ins     $t3, $zero, 0, CACHE_LINE_BITS  /* end aligned down to a cache line */
3:  cache   CACHE_HIT_WRITEBACK_INV_D, 0($t1)
    cache   CACHE_HIT_INVALIDATE_I, 0($t1)
    addiu   $t1, $t1, CACHE_LINE
    sltu    $at, $t1, $t3
    bnez    $at, 3b
    nop
    sync

    /* Zero the data area, on both paths. */
4:  lui     $t1, %hi(data_area)
    addiu   $t1, $t1, %lo(data_area)
    lui     $t3, %hi(data_area_end)
    addiu   $t3, $t3, %lo(data_area_end)
5:  sw      $zero, 0($t1)
    addiu   $t1, $t1, 4
    sltu    $at, $t1, $t3
    bnez    $at, 5b
    nop

    /* Stack below boot_main's 16-byte argument save area. Built in $t1 so
       that $sp is written once, with its final value. */
    lui     $t1, %hi(stack_top - STACK_ARG_AREA)
    addiu   $sp, $t1, %lo(stack_top - STACK_ARG_AREA)

    /* Jump, not call: $ra keeps the run-address probe's value. */
    lui     $t0, %hi(boot_main)
    addiu   $t0, $t0, %lo(boot_main)
    jr      $t0
    nop
END_FUNCTION(startup)
