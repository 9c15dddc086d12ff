# The server under attack: build/bin/stress_bench runs every mode of voice-lumna-stress against
# the test server and prints one line per attack with its targets (a script, not a test).
if(TARGET voice-lumna-stress)
  add_custom_target(stress_bench ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/stress_bench.sh
            ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/stress_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stress_bench.sh)
  add_dependencies(stress_bench voice-lumna-stress)
endif()
