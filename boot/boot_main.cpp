// Placeholder boot flow: halts until the real one lands.
#include <stdint.h>

#include "cpu.h"

extern "C" [[noreturn]] void boot_main(uint32_t, uint32_t, uint32_t, uint32_t) { cpu::halt(); }
