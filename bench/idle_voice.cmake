# The connected client idle in a voice channel through a PipeWire server and through ALSA file
# devices (wakes and CPU per thread), and its mouth-to-ear through PipeWire.
if(TARGET vl_audio_testsupport AND TARGET voice-lumna-test-server)
  vl_bench(idle_voice_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/idle_voice_bench.cpp
           DEPS vl::engine vl_audio_testsupport)
  target_compile_definitions(idle_voice_bench PRIVATE VL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(idle_voice_bench voice-lumna-test-server)
endif()
