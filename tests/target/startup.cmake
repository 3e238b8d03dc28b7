# Images linked with the real start-up and a probe in place of boot_main.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/filler.payload "filler payload: not an LZMA stream, never decoded\n")
add_library(startup_probe OBJECT startup_probe.S)
brisolt_link_image(NAME startup_probe_image
    PAYLOAD ${CMAKE_CURRENT_BINARY_DIR}/filler.payload
    INPUTS startup_probe loader)

# A stand-in boot flow that prints, records a kernel size, puts a tiny kernel
# at the load address and jumps to it: bootsim's happy path.
add_library(handoff_probe OBJECT handoff_probe.S)
brisolt_link_image(NAME handoff_probe_image
    PAYLOAD ${CMAKE_CURRENT_BINARY_DIR}/filler.payload
    INPUTS handoff_probe loader)

# Inputs for links that must fail on the layout's ASSERTs. The host test
# links them with the packer's link, ahead of the loader library, so the
# objects are copied to fixed names.
set(_fix ${CMAKE_CURRENT_BINARY_DIR}/layout_fixtures)
set(_fix_objects)
function(layout_fixture name lib)
    add_custom_command(OUTPUT ${_fix}/${name}.o
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:${lib}> ${_fix}/${name}.o
        DEPENDS ${lib} $<TARGET_OBJECTS:${lib}>)
    set(_fix_objects ${_fix_objects} ${_fix}/${name}.o PARENT_SCOPE)
endfunction()
foreach(fault data bss entry)
    add_library(layout_fault_${fault} OBJECT layout_faults.S)
    string(TOUPPER ${fault} _upper)
    target_compile_definitions(layout_fault_${fault} PRIVATE FAULT_${_upper})
    layout_fixture(fault_${fault} layout_fault_${fault})
endforeach()
layout_fixture(probe startup_probe)
add_custom_target(startup_layout_fixtures ALL DEPENDS ${_fix_objects})
