vl_bench(server_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_bench.cpp DEPS vl::server)
