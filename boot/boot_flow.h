// The boot flow's two entry points, as the assembly sees them.
//
// boot/handoff.S defines boot_main and calls boot_flow; it depends on both
// signatures exactly as written here (plain C names, o32 arguments and
// result), so change them only together with it.
#ifndef BRISOLT_BOOT_BOOT_FLOW_H
#define BRISOLT_BOOT_BOOT_FLOW_H

#include <stdint.h>

extern "C" {

// Entered by the start-up's jump, not called, with boot_args in a0..a3; it
// keeps them, with s0..s7, fp and ra, for the kernel. Test images define
// their own in its place.
[[noreturn]] void boot_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

// Prints, reads the header, decodes and writes the kernel back; returns the
// kernel's entry address, which boot_main jumps to. Every failure halts here.
uint32_t boot_flow();

}  // extern "C"

#endif
