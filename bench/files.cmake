# A 256 MiB file sent between two peers over a direct loopback link, as ratios to a plain
# `cp` of the same file and to the sealed channel's own throughput in the same run.
if(TARGET hv_desktop)
  find_package(GTest REQUIRED)
  hv_add_bench(files_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp
    LIBS hv_desktop hv_testing GTest::gtest)
endif()
