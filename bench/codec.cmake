vl_bench(codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp DEPS vl::client_core)
# The allocation counter the mixer test uses too.
target_include_directories(codec_bench PRIVATE ${PROJECT_SOURCE_DIR}/client-core/tests)
