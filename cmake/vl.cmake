# Shared build settings for every target of our own.

set(VL_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 pairs Asio's class-specific coroutine-frame delete with the global new it calls
  # inside, once inlined (seen at -O1 with sanitizers): a false positive.
  list(APPEND VL_WARNINGS -Wno-mismatched-new-delete)
endif()
if(VL_WERROR)
  list(APPEND VL_WARNINGS -Werror)
endif()

if(VL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> behind a concepts level that clang 16 implements
  # but does not advertise.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      -Wno-builtin-macro-redefined)
endif()

# vl_library(<name> SOURCES ... DEPS ...): one library per top-level folder,
# public headers under <folder>/include, alias vl::<name>.
function(vl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vl_${name} STATIC ${ARG_SOURCES})
  add_library(vl::${name} ALIAS vl_${name})
  target_include_directories(vl_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(vl_${name} PRIVATE ${VL_WARNINGS})
  target_link_libraries(vl_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vl_test(<name> SOURCES ... DEPS ... [RESOURCE_LOCK <lock>]): a GoogleTest executable registered
# with CTest; tests that share a lock (fixed ports, say) never run at the same time.
function(vl_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ${properties}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# vl_bench(<name> SOURCES ... DEPS ...): a Google Benchmark executable in build/bin.
function(vl_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# vl_folder(<name> DEPS ... [PRIVATE_DEPS ...] [TEST_DEPS ...]):
# the standard top-level folder:
#   src/*.cpp            -> library vl_<name> (alias vl::<name>), headers in include/
#   tests/support/*.cpp  -> library vl_<name>_testsupport, linked into every test of the folder
#   tests/*_test.cpp     -> one test executable each, <name>_<file stem>
function(vl_folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    vl_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    add_library(vl_${name} INTERFACE)
    add_library(vl::${name} ALIAS vl_${name})
    target_include_directories(vl_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(vl_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(VL_FUZZ)
    return()
  endif()

  set(test_deps vl::${name} ${ARG_TEST_DEPS})
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(support)
    add_library(vl_${name}_testsupport STATIC ${support})
    target_compile_options(vl_${name}_testsupport PRIVATE ${VL_WARNINGS})
    target_include_directories(vl_${name}_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(vl_${name}_testsupport PUBLIC ${test_deps} GTest::gtest)
    list(APPEND test_deps vl_${name}_testsupport)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    vl_test(${name}_${stem} SOURCES ${test} DEPS ${test_deps} TIMEOUT ${ARG_TIMEOUT})
    target_include_directories(${name}_${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # Fixtures are found from here, not from __FILE__, which a compiler cache may make relative.
    target_compile_definitions(${name}_${stem} PRIVATE VL_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  endforeach()
endfunction()
