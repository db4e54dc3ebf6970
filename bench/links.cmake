# Sealed-message throughput over the direct link and the WebSocket relay on loopback,
# each as a ratio to plain TCP carrying the same payloads in the same run.
if(TARGET hv_authentication)
  hv_add_bench(links_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/links_bench.cpp
    LIBS hv_relay hv_relay_server hv_authentication)
endif()
