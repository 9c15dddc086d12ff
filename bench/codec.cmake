vl_bench(codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp DEPS vl::client_core vl_test_support)
