# The console's test image: the real start-up and console around a stand-in
# boot_main that uses every text of the loader. Nothing of boot/ is linked,
# so the string area holds exactly the loader's texts.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/console.payload "console test payload: never decoded\n")
add_library(console_fixture OBJECT console_fixture.cpp)
brisolt_link_image(NAME console_image
    PAYLOAD ${CMAKE_CURRENT_BINARY_DIR}/console.payload
    INPUTS startup console console_fixture)
