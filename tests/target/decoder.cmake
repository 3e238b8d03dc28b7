# The decoder's test image: the real start-up, header step and decoder
# (through libloader.a) around a payload of real MIPS code, built here from
# the cross tool chain's libc: its first 1.25 MiB, compressed by xz as a raw
# LZMA1 stream behind a 13-byte header with the real size. xz's raw LZMA1
# ends with an end marker; the decoder stops at the size before reading it.
set(_dir ${CMAKE_CURRENT_BINARY_DIR})
# 0x140000 bytes; the header: properties 0x6d (lc 1, lp 2, pb 2),
# dictionary 2 MiB, size 0x00140000, all little-endian, as octal escapes.
set(_size 1310720)
set(_header "\\155\\000\\000\\040\\000\\000\\000\\024\\000\\000\\000\\000\\000")
add_custom_command(
    OUTPUT ${_dir}/decoder_kernel.bin ${_dir}/decoder.payload
    COMMAND head -c ${_size} ${BRISOLT_MIPS_LIBC} > ${_dir}/decoder_kernel.bin
    COMMAND printf '${_header}' > ${_dir}/decoder.payload
    COMMAND ${BRISOLT_XZ} --format=raw --lzma1=preset=6,lc=1,lp=2,pb=2 -c
            ${_dir}/decoder_kernel.bin >> ${_dir}/decoder.payload
    DEPENDS ${BRISOLT_MIPS_LIBC}
    COMMENT "Compressing real MIPS code for the decoder's test image")
add_library(decoder_fixture OBJECT decoder_fixture.cpp)
brisolt_link_image(NAME decoder_image
    PAYLOAD ${_dir}/decoder.payload
    INPUTS decoder_fixture loader)
