// The demo kernel: greets through the console UART and shows the boot
// arguments it was given, so a run in the emulator shows the whole path.
#include <stdint.h>

#include "console.h"

namespace {
alignas(4) constexpr char greeting[] = "Hello from the demo kernel, running at 0x80001000.\n";
alignas(4) constexpr char arguments[] = "Boot arguments: a0=%08x a1=%08x a2=%08x a3=%08x\n";
}  // namespace

extern "C" void demo_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    console_print(greeting);
    console_print(arguments, a0, a1, a2, a3);
}
