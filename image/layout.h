// The memory map, written once for C++, assembly and the linker script.
//
// Only fixed values live here. Addresses that follow from the payload's size
// (payload start, image end, data area, stack, workspace) are placed by the
// link layout (image/loader.ld.S) and reached through its symbols.
#ifndef BRISOLT_IMAGE_LAYOUT_H
#define BRISOLT_IMAGE_LAYOUT_H

#define LOADER_LINK_ADDR   0x82000000  /* where the image is linked to run */
#define KERNEL_LOAD_ADDR   0x80001000  /* where the firmware loads the image; the kernel's place */
#define KERNEL_MAX_SIZE    0x01FFF000  /* kernel region ends at the link address */
#define DATA_AREA_SIZE     32          /* eight words */
#define DATA_AREA_ALIGN    32
#define STACK_SIZE         0x2000
#define STACK_ARG_AREA     16          /* o32 argument save area above the initial sp */
#define CACHE_LINE         32
#define PAYLOAD_HEADER_SIZE 13         /* properties byte, dictionary size, 64-bit size */
#define LZMA_PROPS_LIMIT   225         /* 9 * 5 * 5: properties bytes from here name no lc/lp/pb */
#define MIN_PAYLOAD_SIZE   18          /* the header + the range coder's 5 start bytes */

/* The data area's words, in the order the start-up zeroes and the loader
 * fills them (boot/data_area.h asserts its struct against these). */
#define DATA_AREA_PAYLOAD_REMAINING 0
#define DATA_AREA_PAYLOAD_CURSOR    4
#define DATA_AREA_LZMA_LC           8
#define DATA_AREA_LZMA_LP           12
#define DATA_AREA_LZMA_PB           16
#define DATA_AREA_LZMA_WORKSPACE    20
#define DATA_AREA_KERNEL_SIZE       24
#define DATA_AREA_KERNEL_LOAD_ADDR  28

#define KSEG0_BASE         0x80000000  /* cached segment: memory */
#define KSEG1_BASE         0xA0000000  /* uncached segment: device registers */
#define UART_PHYS_BASE     0x1E000C00  /* MT7621 console UART */
#define UART_BASE          (KSEG1_BASE + UART_PHYS_BASE)

#if !defined(__ASSEMBLER__) && !defined(LINKER_SCRIPT)
#include <stdint.h>

namespace layout {
inline constexpr uint32_t link_addr = LOADER_LINK_ADDR;
inline constexpr uint32_t kernel_load_addr = KERNEL_LOAD_ADDR;
inline constexpr uint32_t kernel_max_size = KERNEL_MAX_SIZE;
inline constexpr uint32_t data_area_size = DATA_AREA_SIZE;
inline constexpr uint32_t stack_size = STACK_SIZE;
inline constexpr uint32_t stack_arg_area = STACK_ARG_AREA;
inline constexpr uint32_t cache_line = CACHE_LINE;
inline constexpr uint32_t min_payload_size = MIN_PAYLOAD_SIZE;
inline constexpr uint32_t uart_phys_base = UART_PHYS_BASE;
inline constexpr uint32_t uart_base = UART_BASE;

static_assert(link_addr - kernel_load_addr == kernel_max_size,
              "the kernel region must end exactly at the loader's link address");
static_assert((cache_line & (cache_line - 1)) == 0, "cache loops mask with the line size");
static_assert(data_area_size % cache_line == 0 || DATA_AREA_ALIGN >= cache_line);

// Workspace entries of the decoder's probability model for lc + lp.
constexpr uint32_t workspace_entries(uint32_t lc_plus_lp) { return 1846u + (768u << lc_plus_lp); }
static_assert(workspace_entries(3) * 4 == 31960);
static_assert(workspace_entries(12) * 4 == 12590296);
}  // namespace layout
#endif

#endif
