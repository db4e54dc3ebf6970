#pragma once
// The WebSocket relay of the test server at "/v1/relay": one frame per binary message,
// joins decided by the shared RelayHub. Runs its own single-threaded run time.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tools/signal-server/relay_server.hpp"

namespace hv::signal_server {

class WsRelayServer {
 public:
  static std::expected<std::unique_ptr<WsRelayServer>, std::string> start(
      std::shared_ptr<RelayHub> hub, const std::string& bind = "127.0.0.1:0",
      RelayLimits limits = {});
  ~WsRelayServer();

  std::uint16_t port() const;
  // Connections upgraded to the relay and not yet let go of.
  std::size_t connection_count();
  // "ws://127.0.0.1:<port>/v1/relay"
  std::string url() const;

  struct Impl;

 private:
  explicit WsRelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::signal_server
