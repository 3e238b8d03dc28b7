# Settings of the MIPS build (everything that runs on the board).
include(${CMAKE_CURRENT_LIST_DIR}/loader_flags.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tools.cmake)
separate_arguments(_opt UNIX_COMMAND "${BRISOLT_LOADER_OPT}")

add_compile_options(
    -march=mips32r2 -EL -msoft-float
    -ffreestanding -fno-pic -mno-abicalls -mno-shared -G0
    -fno-builtin -fno-stack-protector
    -ffunction-sections -fdata-sections
    -fno-jump-tables                       # keeps .rodata to the strings
    -fno-tree-loop-distribute-patterns     # memcpy/memset loops stay loops
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    ${_opt}
    -Wall -Wextra
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics;-fno-use-cxa-atexit>"
    "$<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLER__>")
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 99)

# The link layout, preprocessed once; every image of this build links with it.
set(BRISOLT_LINKER_SCRIPT ${CMAKE_BINARY_DIR}/image/loader.ld)
add_custom_command(
    OUTPUT ${BRISOLT_LINKER_SCRIPT}
    COMMAND ${CMAKE_C_COMPILER} -E -P -undef -x assembler-with-cpp -DLINKER_SCRIPT
            -I${CMAKE_SOURCE_DIR}/image ${CMAKE_SOURCE_DIR}/image/loader.ld.S
            -o ${BRISOLT_LINKER_SCRIPT}
    DEPENDS ${CMAKE_SOURCE_DIR}/image/loader.ld.S ${CMAKE_SOURCE_DIR}/image/layout.h
    COMMENT "Preprocessing the link layout")
add_custom_target(linker_script ALL DEPENDS ${BRISOLT_LINKER_SCRIPT})

# brisolt_link_image(NAME <name> PAYLOAD <file> INPUTS <objects and libraries...>)
# Links a loader image around a payload as the packer does, for tests and
# benchmarks: <name>.elf (unstripped) and <name>.bin (the raw image).
function(brisolt_link_image)
    cmake_parse_arguments(L "" "NAME;PAYLOAD" "INPUTS;DEPENDS" ${ARGN})
    set(dir ${CMAKE_CURRENT_BINARY_DIR})
    add_custom_command(
        OUTPUT ${dir}/${L_NAME}.elf ${dir}/${L_NAME}.bin
        COMMAND ${BRISOLT_MIPS_OBJCOPY} -I binary -O elf32-tradlittlemips -B mips
                --rename-section .data=.payload,alloc,load,readonly,data,contents
                ${L_PAYLOAD} ${dir}/${L_NAME}.payload.o
        COMMAND ${BRISOLT_MIPS_LD} -EL -T ${BRISOLT_LINKER_SCRIPT} --gc-sections
                --orphan-handling=error -u startup -Map ${dir}/${L_NAME}.map
                -o ${dir}/${L_NAME}.elf ${dir}/${L_NAME}.payload.o ${L_INPUTS}
        COMMAND ${BRISOLT_MIPS_OBJCOPY} -O binary ${dir}/${L_NAME}.elf ${dir}/${L_NAME}.bin
        DEPENDS ${L_PAYLOAD} ${BRISOLT_LINKER_SCRIPT} ${L_INPUTS} ${L_DEPENDS}
        COMMENT "Linking image ${L_NAME}"
        COMMAND_EXPAND_LISTS)
    add_custom_target(${L_NAME} ALL DEPENDS ${dir}/${L_NAME}.elf ${dir}/${L_NAME}.bin)
endfunction()
