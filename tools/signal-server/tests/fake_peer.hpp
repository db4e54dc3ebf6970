#pragma once
// A relay connection for the hub's tests: it keeps what it is given and notes how it was
// resumed and ended.
#include <memory>
#include <vector>

#include "tools/signal-server/relay_server.hpp"

namespace hv::signal_server {

struct FakePeer final : RelayPeer {
  explicit FakePeer(RelayFront front_end = RelayFront::Tcp) : through(front_end) {}
  bool deliver(Bytes frame, const std::shared_ptr<RelayPeer>&) override {
    got.push_back(std::move(frame));
    return true;
  }
  void resume() override { ++resumed; }
  void finish() override { finished = true; }
  void close() override { closed = true; }
  std::size_t queued_bytes() const override { return 0; }
  RelayFront front() const override { return through; }
  RelayFront through;
  std::vector<Bytes> got;
  bool finished = false;
  bool closed = false;
  int resumed = 0;
};

}  // namespace hv::signal_server
