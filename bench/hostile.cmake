# The real engine thread against the hostile server: reconnect storm, sender flood, Disconnect
# while connecting or reconnecting.
if(TARGET vl::hostile)
  vl_bench(hostile_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hostile_bench.cpp
           DEPS vl::engine vl::hostile vl_test_support)
endif()

# The desktop program under Xvfb closed by SIGTERM while connected to its own LAN server and while
# reconnecting to the hostile server.
if(TARGET vl_ui_testsupport AND TARGET voice-lumna AND TARGET voice-lumna-hostile)
  vl_bench(program_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_bench.cpp DEPS vl_ui_testsupport)
  add_dependencies(program_bench voice-lumna voice-lumna-hostile)
endif()
