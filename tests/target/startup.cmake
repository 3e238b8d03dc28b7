# Images linked with the real start-up and a probe in place of boot_main.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/filler.payload "filler payload: not an LZMA stream, never decoded\n")
add_library(startup_probe OBJECT startup_probe.S)
brisolt_link_image(NAME startup_probe_image
    PAYLOAD ${CMAKE_CURRENT_BINARY_DIR}/filler.payload
    INPUTS $<TARGET_OBJECTS:startup_probe> $<TARGET_FILE:loader>
    DEPENDS startup_probe loader)

# A stand-in boot flow that prints, records a kernel size, puts a tiny kernel
# at the load address and jumps to it: bootsim's happy path.
add_library(handoff_probe OBJECT handoff_probe.S)
brisolt_link_image(NAME handoff_probe_image
    PAYLOAD ${CMAKE_CURRENT_BINARY_DIR}/filler.payload
    INPUTS $<TARGET_OBJECTS:handoff_probe> $<TARGET_FILE:loader>
    DEPENDS handoff_probe loader)

# Inputs for links that must fail on the layout's ASSERTs. The test runs the
# linker itself, so the objects are copied to fixed names.
set(_fix ${CMAKE_CURRENT_BINARY_DIR}/layout_fixtures)
file(MAKE_DIRECTORY ${_fix})
file(WRITE ${_fix}/short.payload "17 bytes: short!!")
file(WRITE ${_fix}/edge.payload "18 bytes: at limit")
add_custom_command(OUTPUT ${_fix}/short_payload.o ${_fix}/edge_payload.o ${_fix}/good_payload.o
    COMMAND ${BRISOLT_MIPS_OBJCOPY} -I binary -O elf32-tradlittlemips -B mips
            --rename-section .data=.payload,alloc,load,readonly,data,contents
            short.payload short_payload.o
    COMMAND ${BRISOLT_MIPS_OBJCOPY} -I binary -O elf32-tradlittlemips -B mips
            --rename-section .data=.payload,alloc,load,readonly,data,contents
            edge.payload edge_payload.o
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/filler.payload good.payload
    COMMAND ${BRISOLT_MIPS_OBJCOPY} -I binary -O elf32-tradlittlemips -B mips
            --rename-section .data=.payload,alloc,load,readonly,data,contents
            good.payload good_payload.o
    WORKING_DIRECTORY ${_fix}
    DEPENDS ${_fix}/short.payload ${_fix}/edge.payload ${CMAKE_CURRENT_BINARY_DIR}/filler.payload)
set(_fix_objects)
foreach(fault data bss entry)
    add_library(layout_fault_${fault} OBJECT layout_faults.S)
    string(TOUPPER ${fault} _upper)
    target_compile_definitions(layout_fault_${fault} PRIVATE FAULT_${_upper})
    add_custom_command(OUTPUT ${_fix}/fault_${fault}.o
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:layout_fault_${fault}> ${_fix}/fault_${fault}.o
        DEPENDS layout_fault_${fault} $<TARGET_OBJECTS:layout_fault_${fault}>)
    list(APPEND _fix_objects ${_fix}/fault_${fault}.o)
endforeach()
add_custom_command(OUTPUT ${_fix}/probe.o ${_fix}/startup.o
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:startup_probe> ${_fix}/probe.o
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:startup> ${_fix}/startup.o
    DEPENDS startup_probe startup $<TARGET_OBJECTS:startup_probe> $<TARGET_OBJECTS:startup>)
add_custom_target(startup_layout_fixtures ALL
    DEPENDS ${_fix}/short_payload.o ${_fix}/edge_payload.o ${_fix}/good_payload.o ${_fix}/probe.o ${_fix}/startup.o ${_fix_objects})
