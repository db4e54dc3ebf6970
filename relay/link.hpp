#pragma once
// The established peer link of a session, as the relay bridge uses it: a direct TCP
// link, a TCP relay link or a WebSocket relay link behind one interface.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "relay/errors.hpp"
#include "relay/frames.hpp"

namespace hv::relay {

class PeerLink {
 public:
  enum class Kind : std::uint8_t { Direct, RelayTcp, RelayWs };

  // Dropping a link closes it and releases what it runs (reader thread, WebSocket session).
  virtual ~PeerLink() = default;
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  virtual Kind kind() const = 0;
  // Sends one sealed payload as a data frame from the own role. Safe from several
  // threads; the bytes of one frame stay together. A payload too large for a frame is
  // refused as a frame error and the link stays usable.
  virtual std::expected<void, LinkError> send(std::uint64_t seq,
                                              std::span<const std::uint8_t> payload) = 0;
  // One received data frame, nothing when none waits; never waits. Frames queued before
  // the link broke come first, then the connection-aborted I/O error on every call.
  virtual std::expected<std::optional<Data>, LinkError> try_recv() = 0;
  // As try_recv, but waits up to `wait` for a frame to arrive.
  virtual std::expected<std::optional<Data>, LinkError> recv_for(
      std::chrono::microseconds wait) = 0;
  // Hands a received payload's buffer back, so that the link fills it again instead of
  // allocating a new one. Optional: a payload kept by its user is simply not reused.
  virtual void recycle(Bytes payload) = 0;
  // A receiver waiting in recv_for returns at once with nothing (when none waits, the
  // next wait does), so that it can look at what else it waits for. Safe from any thread.
  virtual void interrupt() = 0;
  // Waits up to `limit` until every frame sent so far has been handed to the system, so
  // that a close right after it keeps them; false when the limit passed first or the link
  // ended with frames unwritten.
  virtual bool flush(std::chrono::milliseconds limit) = 0;
  // Ends the link at once: the connection is shut down (a direct peer's link then
  // breaks), frames still queued are dropped, and later sends and receives fail. Safe
  // to call more than once and from any thread.
  virtual void close() = 0;

 protected:
  PeerLink() = default;
};

std::string_view link_kind_name(PeerLink::Kind k);  // "Direct", "RelayTcp", "RelayWs"

}  // namespace hv::relay
