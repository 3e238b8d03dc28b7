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

# The packer's own link, as a program of the host build (image/link_image.cpp):
# the test images are linked the way mkbootimg links the loader.
set(BRISOLT_LINK_IMAGE "" CACHE FILEPATH "the host build's link_image, which links the test images")
if(NOT BRISOLT_LINK_IMAGE)
    message(FATAL_ERROR "BRISOLT_LINK_IMAGE is not set: the MIPS build is configured by the "
                        "host build, or given the host build's link_image")
endif()

# brisolt_link_image(NAME <name> PAYLOAD <file> INPUTS <libraries...>)
# Links <name>.elf (unstripped) and <name>.bin (the raw image) around a
# payload from the given OBJECT and STATIC libraries of this build, in their
# order. Each input is depended on as a target, so that it is built first,
# and by its files, so that every change to it relinks the image, with any
# generator.
function(brisolt_link_image)
    cmake_parse_arguments(L "" "NAME;PAYLOAD" "INPUTS" ${ARGN})
    set(files)
    foreach(lib ${L_INPUTS})
        get_target_property(type ${lib} TYPE)
        if(type STREQUAL "OBJECT_LIBRARY")
            list(APPEND files $<TARGET_OBJECTS:${lib}>)
        elseif(type STREQUAL "STATIC_LIBRARY")
            list(APPEND files $<TARGET_FILE:${lib}>)
        else()
            message(FATAL_ERROR "brisolt_link_image(${L_NAME}): ${lib} is no OBJECT or STATIC library")
        endif()
    endforeach()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME})
    add_custom_command(
        OUTPUT ${out}.elf ${out}.bin
        COMMAND ${BRISOLT_LINK_IMAGE} --payload ${L_PAYLOAD} --script ${BRISOLT_LINKER_SCRIPT}
                --elf ${out}.elf --bin ${out}.bin ${files}
        DEPENDS ${BRISOLT_LINK_IMAGE} ${L_PAYLOAD} ${BRISOLT_LINKER_SCRIPT} linker_script
                ${L_INPUTS} ${files}
        COMMENT "Linking image ${L_NAME}"
        COMMAND_EXPAND_LISTS)
    add_custom_target(${L_NAME} ALL DEPENDS ${out}.elf ${out}.bin)
endfunction()
