hv_add_bench(stream_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_bench.cpp LIBS hv_screen_capture)
