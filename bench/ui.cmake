if(TARGET vl_ui_testsupport AND TARGET vl_app_testsupport)
  vl_bench(ui_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_bench.cpp DEPS vl_ui_testsupport vl_app_testsupport)
  add_dependencies(ui_bench voice-lumna-ui-fixture)
endif()
