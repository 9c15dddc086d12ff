vl_bench(telemetry_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/telemetry_bench.cpp
         DEPS vl::telemetry vl_telemetry_testsupport)
