#pragma once
// A relay connection for the hub's tests: it keeps what it is given and notes how it was
// ended.
#include <vector>

#include "tools/signal-server/relay_server.hpp"

namespace hv::signal_server {

struct FakePeer final : RelayPeer {
  explicit FakePeer(RelayFront front_end = RelayFront::Tcp) : through(front_end) {}
  void deliver(Bytes frame) override { got.push_back(std::move(frame)); }
  void finish() override { finished = true; }
  void close() override { closed = true; }
  RelayFront front() const override { return through; }
  RelayFront through;
  std::vector<Bytes> got;
  bool finished = false;
  bool closed = false;
};

}  // namespace hv::signal_server
