// Processor primitives shared by the loader's C++ code.
#ifndef BRISOLT_STARTUP_CPU_H
#define BRISOLT_STARTUP_CPU_H

#include <stdint.h>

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
    asm volatile("cache 0x15, 0(%0)" ::"r"(addr) : "memory");
}
inline void invalidate_icache_line(uint32_t addr) {
    asm volatile("cache 0x10, 0(%0)" ::"r"(addr) : "memory");
}
#endif

}  // namespace cpu

#endif
