hv_add_bench(capture_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture_bench.cpp
  LIBS hv_screen_capture hv_platform_x11 hv_authentication turbojpeg X11)
