# Programs and sources from outside the tree, each found here once. The host
# build and the MIPS build include this file; the host build hands its
# LZMA_SDK_DIR to the nested builds (MIPS and fuzz), so that the loader, the
# packer's payload check and the fuzz targets compile the same decoder.

# The cross tool chain (its compilers: cmake/mipsel-linux-gnu.cmake).
find_program(BRISOLT_MIPS_GCC mipsel-linux-gnu-gcc REQUIRED)
find_program(BRISOLT_MIPS_LD mipsel-linux-gnu-ld REQUIRED)
find_program(BRISOLT_MIPS_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
find_program(BRISOLT_MIPS_NM mipsel-linux-gnu-nm REQUIRED)
find_program(BRISOLT_READELF NAMES mipsel-linux-gnu-readelf readelf REQUIRED)
find_program(BRISOLT_XZ xz REQUIRED)
# The fuzz targets' compilers, which come with libFuzzer; without them the
# fuzz targets are left out (fuzz/CMakeLists.txt).
find_program(BRISOLT_CLANG clang)
find_program(BRISOLT_CLANGXX clang++)

# The LZMA SDK sources as Debian's lzma-dev installs them: the decoder the
# loader runs, and the encoder the packer uses where liblzma refuses lc + lp
# above 4. The cross build's generic platform searches no system prefixes of
# its own, so the standard ones are named; they are where the host's package
# lives.
find_path(LZMA_SDK_DIR LzmaDec.c PATHS /usr/include /usr/local/include PATH_SUFFIXES lzma
          NO_CMAKE_FIND_ROOT_PATH DOC "directory of the LZMA SDK sources (Debian: lzma-dev)")
if(NOT LZMA_SDK_DIR)
    message(FATAL_ERROR "LzmaDec.c not found: install lzma-dev (scripts/setup.sh)")
endif()

# Real MIPS code for the tests: the cross tool chain's own libraries.
function(brisolt_mips_library var file)
    execute_process(COMMAND ${BRISOLT_MIPS_GCC} -print-file-name=${file}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # gcc prints the bare name back when it has no such file.
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "no mipsel ${file} beside ${BRISOLT_MIPS_GCC}: "
                            "install g++-mipsel-linux-gnu (scripts/setup.sh)")
    endif()
    set(${var} ${path} PARENT_SCOPE)
endfunction()
brisolt_mips_library(BRISOLT_MIPS_LIBC libc.so.6)
brisolt_mips_library(BRISOLT_MIPS_LIBSTDCXX libstdc++.so.6)
