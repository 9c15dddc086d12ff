vl_bench(chat_flood_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chat_flood_bench.cpp
         DEPS vl::server vl::app)
