vl_bench(storage_start_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_start_bench.cpp
         DEPS vl::server vl::test_support PkgConfig::SQLITE3)
