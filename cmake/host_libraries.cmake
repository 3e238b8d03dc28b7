# Libraries of the host side, found once for the host build and the fuzz
# build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)  # the emulator
pkg_check_modules(LIBLZMA REQUIRED IMPORTED_TARGET liblzma)  # the payload encoder; a second decoder in tests
find_package(GTest REQUIRED)
