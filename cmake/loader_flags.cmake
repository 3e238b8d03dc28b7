# The loader's optimisation flags, set here only. The host build hands them to
# the MIPS build; scripts/bench.sh reads them with
#   cmake -P cmake/loader_flags.cmake
# which prints them and nothing else.
#
# Chosen by the benchmark (docs/benchmarks.md): the fewest decoding
# instructions per byte of the flags measured, for about 10 KiB of code.
# Scheduling before register allocation makes the decoder's loop spill.
set(_brisolt_loader_opt "-O2 -mtune=1004kc -fno-schedule-insns")

if(CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_brisolt_loader_opt}")
    return()
endif()
set(BRISOLT_LOADER_OPT "${_brisolt_loader_opt}" CACHE STRING "optimisation flags of the loader")
