# Hosting the LAN server from the interface model and connecting the engine to it.
vl_bench(lan_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lan_bench.cpp DEPS vl::app vl::engine)
