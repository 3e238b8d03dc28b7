// The loader's data area: its only writable static memory.
//
// Eight words at a place the link layout gives (symbol data_area), zeroed by
// the start-up; never defined or initialised by the compiler. The start-up
// and the link layout rely on its size and word order.
#ifndef BRISOLT_BOOT_DATA_AREA_H
#define BRISOLT_BOOT_DATA_AREA_H

#include <stddef.h>
#include <stdint.h>

#include "layout.h"

struct lzma_props_t {
    uint32_t lc;          // literal context bits, 0..8
    uint32_t lp;          // literal position bits, 0..4
    uint32_t pb;          // position bits, 0..4
    uint32_t* workspace;  // prob_workspace
};

struct data_area_t {
    uint32_t payload_remaining;    // payload bytes from payload_cursor to the image's end
    const uint8_t* payload_cursor; // next payload byte to read
    lzma_props_t lzma_props;
    uint32_t kernel_size;          // low 32 bits of the header's uncompressed size
    uint32_t kernel_load_addr;     // where the kernel is decoded and entered
};

// The struct is the layout's word list (layout.h), which the assembly and
// the emulator use; only on the target are pointers 32 bits wide.
#if defined(__mips__)
static_assert(sizeof(data_area_t) == DATA_AREA_SIZE);
static_assert(offsetof(data_area_t, payload_remaining) == DATA_AREA_PAYLOAD_REMAINING);
static_assert(offsetof(data_area_t, payload_cursor) == DATA_AREA_PAYLOAD_CURSOR);
static_assert(offsetof(data_area_t, lzma_props) + offsetof(lzma_props_t, lc) == DATA_AREA_LZMA_LC);
static_assert(offsetof(data_area_t, lzma_props) + offsetof(lzma_props_t, lp) == DATA_AREA_LZMA_LP);
static_assert(offsetof(data_area_t, lzma_props) + offsetof(lzma_props_t, pb) == DATA_AREA_LZMA_PB);
static_assert(offsetof(data_area_t, lzma_props) + offsetof(lzma_props_t, workspace) ==
              DATA_AREA_LZMA_WORKSPACE);
static_assert(offsetof(data_area_t, kernel_size) == DATA_AREA_KERNEL_SIZE);
static_assert(offsetof(data_area_t, kernel_load_addr) == DATA_AREA_KERNEL_LOAD_ADDR);
#endif

// Placed by the link layout; host tests define their own.
extern "C" data_area_t data_area;

// Link-layout symbols: the payload's first byte and the image's end.
extern "C" const uint8_t payload_start[];
extern "C" const uint8_t image_end[];
extern "C" uint32_t prob_workspace[];

#endif
