# The guarded runs of the loader's decoder adapter on the host, checked
# against the reference model (tests/support): the decoder tests' and the
# header_decode fuzz target's (fuzz/CMakeLists.txt).
add_library(adapter_run STATIC ${CMAKE_CURRENT_LIST_DIR}/adapter_run.cpp)
target_include_directories(adapter_run PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(adapter_run PUBLIC boot_steps test_support GTest::gtest)
