#pragma once
// A relay connection for the hub's tests: it keeps what it is given and notes how it was
// resumed and ended; its queue has room or not, as the test sets.
#include <memory>
#include <vector>

#include "tools/signal-server/relay_server.hpp"

namespace hv::signal_server {

struct FakePeer final : RelayPeer {
  explicit FakePeer(RelayFront front_end = RelayFront::Tcp) : through(front_end) {}
  bool deliver(Bytes frame, const std::shared_ptr<RelayPeer>& sender) override {
    got.push_back(std::move(frame));
    if (!room) waiting = sender;
    return room;
  }
  void resume() override { ++resumed; }
  void finish() override { finished = true; }
  void close() override { closed = true; }
  std::size_t queued_bytes() const override { return 0; }
  RelayFront front() const override { return through; }
  RelayFront through;
  std::vector<Bytes> got;
  bool room = true;                    // what deliver answers
  std::shared_ptr<RelayPeer> waiting;  // the sender of a frame delivered without room
  bool finished = false;
  bool closed = false;
  int resumed = 0;
};

}  // namespace hv::signal_server
