# The relays of the test server (TCP and WebSocket), usable on their own in tests.
hv_add_library(hv_relay_server
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/relay_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ws_relay_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/secrets.cpp
  PUBLIC_LIBS hv_relay
  PRIVATE_LIBS OpenSSL::Crypto)
