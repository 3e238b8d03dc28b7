/* Link layout of the loader image, run through the C preprocessor.
 *
 * Code, then read-only strings, then the payload as the image's last bytes;
 * then, outside the image, the data area, the stack and the decoder's
 * workspace. Every new payload takes a new link because the data area
 * follows the image's end.
 */
#include "layout.h"

OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
    . = LOADER_LINK_ADDR;

    .text : {
        KEEP(*(.text.entry))          /* startup: the image's first byte */
        *(.text .text.*)
    }

    /* Strings only: the loader is built without jump tables and has no
       other constant data. Each string is 4-aligned and zero padded. */
    .rodata ALIGN(4) : {
        *(.rodata .rodata.*)
    }

    .payload ALIGN(4) : {
        payload_start = .;
        KEEP(*(.payload))
        image_end = .;
    }

    /* Catches writable data: the loader has none, and it would not be zeroed. */
    .data : {
        *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON .scommon)
    }

    /* No gap: the data area starts at the first 32-byte boundary at or
       above the image's end, which keeps the start-up's copy short. */
    .data_area (NOLOAD) : ALIGN(DATA_AREA_ALIGN) {
        data_area = .;
        . += DATA_AREA_SIZE;
        data_area_end = .;
    }

    .stack (NOLOAD) : {
        stack_bottom = .;
        . += STACK_SIZE;
        stack_top = .;
        prob_workspace = .;           /* grows upward with lc + lp */
    }

    /DISCARD/ : {
        *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.mdebug.*)
        *(.init_array .init_array.* .ctors .ctors.* .fini_array .dtors)
    }
}

ASSERT(startup == LOADER_LINK_ADDR, "startup must be the image's first byte")
ASSERT(ADDR(.text) == LOADER_LINK_ADDR, "the code must start at the link address")
ASSERT(SIZEOF(.data) == 0, "the loader must not have writable or zero-initialised data")
ASSERT(image_end - payload_start >= MIN_PAYLOAD_SIZE, "the payload is shorter than an LZMA header and its stream start")
ASSERT(ADDR(.rodata) + SIZEOF(.rodata) <= payload_start, "the payload must follow the strings")
ASSERT(data_area >= image_end, "the data area must lie at or above the image's end")
ASSERT(data_area % DATA_AREA_ALIGN == 0, "the data area must be 32-byte aligned")
ASSERT(data_area_end - data_area == DATA_AREA_SIZE, "the data area must be 32 bytes")
ASSERT(stack_bottom == data_area_end, "the stack must lie directly above the data area")
ASSERT(stack_top - stack_bottom == STACK_SIZE, "the stack must be 8 KiB")
