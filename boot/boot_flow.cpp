// The boot flow: banner, payload header, decoding, cache write-back.
//
// boot_main (handoff.S) keeps the registers that the kernel must receive
// and calls boot_flow; boot_flow returns only on success, with the address
// to enter, and every failure ends here in its messages and a halt.
#include "boot_flow.h"

#include <stdint.h>

#include "console.h"
#include "cpu.h"
#include "data_area.h"
#include "decode.h"
#include "header.h"
#include "messages.h"

namespace {

[[noreturn]] void halt_after(const char* reason) {
    console_print(reason);
    console_print(msg::system_halted);
    cpu::halt();
}

// The kernel is fetched as instructions next, so its bytes must reach memory
// and no stale instruction line may remain. The loop test follows the two
// operations, so the first line is always treated.
void write_back_kernel(uint32_t start, uint32_t size) {
    const uint32_t mask = ~uint32_t{CACHE_LINE - 1};
    const uint32_t last = (start + size - 1) & mask;
    for (uint32_t line = start & mask;; line += CACHE_LINE) {
        cpu::writeback_invalidate_dcache_line(line);
        cpu::invalidate_icache_line(line);
        if (line == last) break;
    }
}

}  // namespace

uint32_t boot_flow() {
    console_print(msg::banner);
    console_print(msg::notice);

    switch (read_payload_header()) {
    case header_outcome::read:
        break;
    case header_outcome::bad_properties:
        halt_after(msg::bad_lzma_props);
    case header_outcome::bad_kernel_size:
        halt_after(msg::bad_kernel_size);
    }

    console_print(msg::decompressing);
    if (decode_kernel() != decode_outcome::decoded) {
        console_print(msg::failed);
        halt_after(msg::data_error);
    }
    console_print(msg::done);

    const uint32_t entry = data_area.kernel_load_addr;
    write_back_kernel(entry, data_area.kernel_size);
    console_print(msg::starting_kernel, entry);
    return entry;
}
