vl_bench(relay_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_bench.cpp DEPS vl::server vl::client_core)
if(TARGET voice-lumna-test-server)
  add_dependencies(relay_bench voice-lumna-test-server)
endif()
