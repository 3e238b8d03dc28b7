# Test support of the decoder tests, also linked by the fuzz targets
# (fuzz/CMakeLists.txt): the reference model of the acceptance rules with a
# symbol-level encoder for crafted streams, and the guarded runs of the
# loader's decoder adapter on the host, checked against the model.
add_library(lzma_test_model STATIC ${CMAKE_CURRENT_LIST_DIR}/lzma_model.cpp
            ${CMAKE_CURRENT_LIST_DIR}/lzma_symbols.cpp)
target_include_directories(lzma_test_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_library(adapter_run STATIC ${CMAKE_CURRENT_LIST_DIR}/adapter_run.cpp)
target_link_libraries(adapter_run PUBLIC boot_steps lzma_test_model GTest::gtest)
