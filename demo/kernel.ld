/* Link layout of the small kernels that the loader boots in the emulator:
   linked to run at the kernel load address and entered at their first byte. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

SECTIONS
{
    . = 0x80001000;
    .text : { KEEP(*(.text.entry)) *(.text .text.*) }
    .rodata ALIGN(4) : { *(.rodata .rodata.*) }
    .data : { *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON) }
    kernel_end = .;
    .stack (NOLOAD) : ALIGN(16) { . += 0x1000; kernel_stack_top = .; }
    /DISCARD/ : {
        *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}

ASSERT(kernel_entry == 0x80001000, "a kernel is entered at its first byte")
ASSERT(SIZEOF(.data) == 0, "the raw kernel image carries no writable data")
