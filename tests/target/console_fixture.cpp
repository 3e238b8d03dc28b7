// Stands in for boot_main in the console's test image: prints every text of
// the loader once, in the order the boot flow can, and halts. The tests call
// the console routines of this image by name, and boot it to see the texts
// as they reach the wire; that it uses every text also puts the whole string
// area of the loader into the image.
#include <stdint.h>

#include "boot_flow.h"
#include "console.h"
#include "cpu.h"
#include "layout.h"
#include "messages.h"

void boot_main(uint32_t, uint32_t, uint32_t, uint32_t) {
    console_print(msg::banner);
    console_print(msg::notice);
    console_print(msg::decompressing);
    console_print(msg::done);
    console_print(msg::starting_kernel, layout::kernel_load_addr);
    console_print(msg::decompressing);
    console_print(msg::failed);
    console_print(msg::data_error);
    console_print(msg::bad_lzma_props);
    console_print(msg::bad_kernel_size);
    console_print(msg::system_halted);
    cpu::halt();
}
