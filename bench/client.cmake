vl_bench(client_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_bench.cpp DEPS vl::client_core)
