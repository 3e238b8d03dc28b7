# The packer: link driver, raw image extraction, ELF wrapper and mkbootimg.
# It drives the cross tools (cmake/tools.cmake) at run time on the MIPS
# build's loader library and link layout, whose paths are baked in.
add_library(packer STATIC
    ${CMAKE_CURRENT_LIST_DIR}/boot_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_map.cpp)
target_include_directories(packer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(packer PUBLIC hostelf hostio)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/link.cpp PROPERTIES COMPILE_DEFINITIONS
    "BRISOLT_LD_PATH=\"${BRISOLT_MIPS_LD}\";BRISOLT_OBJCOPY_PATH=\"${BRISOLT_MIPS_OBJCOPY}\";BRISOLT_LOADER_LIB_PATH=\"${BRISOLT_LOADER_LIB}\";BRISOLT_LINKER_SCRIPT_PATH=\"${BRISOLT_LINKER_SCRIPT}\"")

add_executable(mkbootimg ${CMAKE_CURRENT_LIST_DIR}/mkbootimg.cpp)
target_link_libraries(mkbootimg PRIVATE packer payload)
# Not a link dependency: mkbootimg links against the loader library when
# it runs, so the MIPS build must be there by then.
add_dependencies(mkbootimg target)

# Internal: the packer's link for the MIPS build's test images, which that
# build runs (cmake/target.cmake), so it is built ahead of it.
add_executable(link_image ${CMAKE_CURRENT_LIST_DIR}/link_image.cpp)
target_link_libraries(link_image PRIVATE packer)
