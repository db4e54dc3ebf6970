/*
 * Connects two PeerLinks within one process: each side builds a candidate bundle, then runs
 * try_p2p with its own listener on the other side's candidates, under the same session id.
 */
#pragma once
// Two ends of a real direct link on loopback, the host's and the operator's.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "relay/candidates.hpp"
#include "relay/link.hpp"
#include "relay/tcp_link.hpp"

namespace hv::desktop::testing {

struct LinkPair {
  std::shared_ptr<relay::PeerLink> host;
  std::shared_ptr<relay::PeerLink> viewer;
};

inline LinkPair direct_pair(const std::string& session_id) {
  using namespace std::chrono_literals;
  using relay::Role;
  const relay::AddressProbe none = [] { return std::optional<relay::SocketAddress>(); };
  auto h = relay::build_candidate_bundle(session_id, Role::Client, none);
  auto v = relay::build_candidate_bundle(session_id, Role::Viewer, none);
  // Both ends try at once, the host's on another thread; h, v and session_id are captured by
  // reference and must outlive it.
  auto hf = std::async(std::launch::async, [&] {
    return relay::try_p2p(h->listener, v->bundle.candidates, Role::Client, session_id, 2500ms);
  });
  auto vr = relay::try_p2p(v->listener, h->bundle.candidates, Role::Viewer, session_id, 2500ms);
  auto hr = hf.get();
  EXPECT_TRUE(hr && vr);
  // If either end failed, both pointers are null.
  if (!hr || !vr) return {};
  return {std::move(*hr), std::move(*vr)};
}

}  // namespace hv::desktop::testing
