# Dear ImGui 1.90.1 from Debian's source package, compiled here with 32-bit characters: Debian's
# own library stores them in 16 bits, which turns every character beyond U+FFFF into U+FFFD
# before the program sees it. scripts/setup unpacks the source into .deps/imgui.
set(VL_IMGUI_DIR ${CMAKE_SOURCE_DIR}/.deps/imgui CACHE PATH "Unpacked Dear ImGui 1.90.1 source")
if(NOT EXISTS ${VL_IMGUI_DIR}/imgui.cpp OR NOT EXISTS ${VL_IMGUI_DIR}/.version)
  message(FATAL_ERROR "${VL_IMGUI_DIR} holds no Dear ImGui source: run scripts/setup")
endif()
file(STRINGS ${VL_IMGUI_DIR}/.version vl_imgui_version LIMIT_COUNT 1)
if(NOT vl_imgui_version STREQUAL "1.90.1")
  message(FATAL_ERROR "${VL_IMGUI_DIR} holds Dear ImGui ${vl_imgui_version}, not 1.90.1: run scripts/setup")
endif()

find_package(OpenGL REQUIRED)
# The toolkit is built as its authors wrote it: none of our warning flags.
add_library(vl_dep_imgui STATIC
  ${VL_IMGUI_DIR}/imgui.cpp
  ${VL_IMGUI_DIR}/imgui_draw.cpp
  ${VL_IMGUI_DIR}/imgui_tables.cpp
  ${VL_IMGUI_DIR}/imgui_widgets.cpp
  ${VL_IMGUI_DIR}/backends/imgui_impl_sdl2.cpp
  ${VL_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp
  ${VL_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imgui_stb.cpp)
add_library(vl_dep::imgui ALIAS vl_dep_imgui)
# stb_rect_pack and stb_truetype are compiled once, in imgui_stb.cpp, where the program's own
# atlas builder reaches them too.
set_source_files_properties(${VL_IMGUI_DIR}/imgui_draw.cpp PROPERTIES COMPILE_DEFINITIONS
  "IMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION;IMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION")
target_include_directories(vl_dep_imgui SYSTEM PUBLIC ${VL_IMGUI_DIR} ${VL_IMGUI_DIR}/misc/cpp)
target_compile_definitions(vl_dep_imgui PUBLIC IMGUI_USE_WCHAR32)
target_link_libraries(vl_dep_imgui PUBLIC PkgConfig::SDL2 OpenGL::GL ${CMAKE_DL_LIBS})
# Its warnings are not ours to fix.
target_compile_options(vl_dep_imgui PRIVATE -w)
if(VL_SANITIZE)
  # Its OpenGL loader fills a union of an array and a struct of one more pointer through the
  # array's index: the store lands inside the union, but the bounds check stops the program.
  set_source_files_properties(${VL_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp PROPERTIES
                              COMPILE_OPTIONS -fno-sanitize=bounds)
endif()
