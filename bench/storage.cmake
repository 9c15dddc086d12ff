vl_bench(storage_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_bench.cpp
         DEPS vl::server vl::test_support PkgConfig::SQLITE3)
