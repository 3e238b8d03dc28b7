# The payload encoder and checker (host): liblzma's raw LZMA1 encoder, and
# for lc + lp above 4, which liblzma refuses, the LZMA SDK encoder that
# lzma-dev installs beside the decoder (both found by cmake/).
set(_sdk_encoder ${LZMA_SDK_DIR}/LzmaEnc.c ${LZMA_SDK_DIR}/LzFind.c)
set_source_files_properties(${_sdk_encoder} PROPERTIES COMPILE_OPTIONS "-w")

add_library(payload STATIC ${CMAKE_CURRENT_LIST_DIR}/payload.cpp ${_sdk_encoder})
target_include_directories(payload PUBLIC ${CMAKE_CURRENT_LIST_DIR} PRIVATE ${LZMA_SDK_DIR})
target_compile_definitions(payload PRIVATE _7ZIP_ST)  # the single-threaded SDK encoder
# verify_payload decodes with the loader's own adapter (boot_steps).
target_link_libraries(payload PUBLIC PkgConfig::LIBLZMA PRIVATE boot_steps)
