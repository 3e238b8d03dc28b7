// Stands in for boot_main in the decoder's test image: runs the header step
// and the decoder once and halts. Tests mostly call the two steps directly
// through the harness; this keeps them (and only them) in the link.
#include <stdint.h>

#include "boot_flow.h"
#include "cpu.h"
#include "decode.h"
#include "header.h"

void boot_main(uint32_t, uint32_t, uint32_t, uint32_t) {
    if (read_payload_header() == header_outcome::read) decode_kernel();
    cpu::halt();
}
