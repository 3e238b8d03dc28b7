# Images linked with the real start-up and a probe in place of boot_main.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/filler.payload "filler payload: not an LZMA stream, never decoded\n")
add_library(startup_probe OBJECT startup_probe.S)
brisolt_link_image(NAME startup_probe_image
    PAYLOAD ${CMAKE_CURRENT_BINARY_DIR}/filler.payload
    INPUTS $<TARGET_OBJECTS:startup_probe> $<TARGET_FILE:loader>
    DEPENDS startup_probe loader)
