vl_bench(quic_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quic_bench.cpp DEPS vl::quic vl::protocol)
