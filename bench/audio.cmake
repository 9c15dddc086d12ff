vl_bench(audio_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_bench.cpp DEPS vl::audio vl_test_support)
