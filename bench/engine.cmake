# The session's voice path end to end, one loop pass under load, chat round trips, reconnects.
vl_bench(session_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_bench.cpp
         DEPS vl::engine vl::server vl_test_support)

# The engine's idle reaction times, the hotkey under Xvfb and the idle CPU.
if(TARGET vl_engine_testsupport)
  pkg_check_modules(VL_BENCH_XTEST REQUIRED IMPORTED_TARGET x11 xtst)
  vl_bench(engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp
           DEPS vl::engine vl_engine_testsupport PkgConfig::VL_BENCH_XTEST)
endif()
