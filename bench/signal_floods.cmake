# The signalling server under the floods of one source: throw-away device keys, requests
# a device makes to itself, sessions filled with envelopes. Reports the server's resident
# memory before, under and after each flood, and whether another source is served.
if(TARGET hv_signal_server)
  hv_add_bench(signal_floods_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_floods_bench.cpp
    LIBS hv_signal_server hv_authentication)
endif()
