# The host's sound path, as CPU time per second of stereo sound (a ratio to real time).
hv_add_bench(sound_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_bench.cpp LIBS hv_desktop)
