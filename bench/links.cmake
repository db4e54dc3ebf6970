# The session channel over the direct link and the WebSocket relay on loopback:
# throughput, round trip and allocations, as ratios to plain TCP in the same run.
if(TARGET hv_desktop)
  hv_add_bench(links_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/links_bench.cpp
    LIBS hv_relay hv_relay_server hv_authentication hv_desktop OpenSSL::Crypto)
endif()
