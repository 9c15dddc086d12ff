# The session's voice path end to end, one loop pass under load, chat round trips, reconnects.
vl_bench(session_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_bench.cpp
         DEPS vl::engine vl::server)
