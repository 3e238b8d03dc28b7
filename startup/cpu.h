// Processor primitives shared by the loader's C++ code, and the coprocessor 0
// values that the start-up's assembly uses too.
#ifndef BRISOLT_STARTUP_CPU_H
#define BRISOLT_STARTUP_CPU_H

/* Status (CP0 register 12) bits that the start-up sets or clears. */
#define STATUS_IE   0x00000001  /* interrupts enabled */
#define STATUS_EXL  0x00000002  /* exception level */
#define STATUS_ERL  0x00000004  /* error level */
#define STATUS_KSU  0x00000018  /* mode field: 0 is kernel mode */
#define STATUS_CU0  0x10000000  /* coprocessor 0 usable */
/* Cleared whatever they held: kernel mode, interrupts off, at neither level. */
#define STATUS_CLEARED (STATUS_IE | STATUS_EXL | STATUS_ERL | STATUS_KSU)

/* Operations of the cache instruction on the primary caches, by address. */
#define CACHE_HIT_WRITEBACK_INV_D  0x15  /* write the line back if dirty, then invalidate it */
#define CACHE_HIT_INVALIDATE_I     0x10  /* invalidate the instruction line */

#if !defined(__ASSEMBLER__)
#include <stdint.h>

// The start-up builds the Status mask with one lui and one ori.
static_assert((STATUS_CU0 & 0xFFFF) == 0 && STATUS_CLEARED <= 0xFFFF);

namespace cpu {

// A branch to itself, forever: the loader's only way to stop. Interrupts are
// off from the start-up on, so nothing leaves it.
[[noreturn]] inline void halt() {
#if defined(__mips__)
    for (;;) asm volatile(".set push\n\t.set noreorder\n1:\tb 1b\n\tnop\n\t.set pop" ::: "memory");
#else
    for (;;) {}
#endif
}

#if defined(__mips__)
inline void writeback_invalidate_dcache_line(uint32_t addr) {
    asm volatile("cache %1, 0(%0)" ::"r"(addr), "i"(CACHE_HIT_WRITEBACK_INV_D) : "memory");
}
inline void invalidate_icache_line(uint32_t addr) {
    asm volatile("cache %1, 0(%0)" ::"r"(addr), "i"(CACHE_HIT_INVALIDATE_I) : "memory");
}
#endif

}  // namespace cpu

#endif

#endif
