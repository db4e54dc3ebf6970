#pragma once
// One WebSocket relay connection of the test server, after the HTTP upgrade request
// has been read: accept, join decided by the hub, then data frames to and from the
// other role of the session. A template over the stream (plain or TLS), so that any
// HTTP server of Boost.Beast can hand its "/v1/relay" upgrades here. Include only from
// .cpp files that already use Beast.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "relay/frame_read_buffer.hpp"
#include "tools/signal-server/relay_server.hpp"

namespace hv::signal_server {

namespace ws_relay_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class Stream>
struct WsPeer final : RelayPeer, std::enable_shared_from_this<WsPeer<Stream>> {
  WsPeer(Stream s, std::chrono::milliseconds finish)
      : ws(std::move(s)),
        wake(ws.get_executor(), asio::steady_timer::time_point::max()),
        room(ws.get_executor(), asio::steady_timer::time_point::max()),
        finish_timer(ws.get_executor()),
        finish_time(finish) {}

  // From any thread: queued and counted at once, in the hub's order, so that a finish
  // that follows finds the frame queued; the writer is woken on the connection's executor.
  // Frames are not posted: on a one-thread run time a post made from its own thread runs
  // after one that another thread posted later, and the finish would overtake them.
  bool deliver(Bytes frame, const std::shared_ptr<RelayPeer>& sender) override {
    bool has_room = true;
    bool was_empty = false;
    {
      std::lock_guard l(outbox_mutex);
      if (!taking_frames) return true;
      has_room = queue.add(frame.size(), sender);
      was_empty = outbox.empty();
      outbox.push_back(std::move(frame));
    }
    if (was_empty)
      asio::post(ws.get_executor(), [self = this->shared_from_this()] { self->wake.cancel(); });
    return has_room;
  }
  void resume() override {
    asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      self->resumed = true;
      self->room.cancel();
    });
  }
  void finish() override {
    stop_taking_frames();
    queue.release();
    asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      if (self->finishing || self->closed) return;
      self->finishing = true;
      self->finish_timer.expires_after(self->finish_time);
      self->finish_timer.async_wait([self](beast::error_code ec) {
        if (!ec) self->shut();
      });
      self->wake.cancel();
      self->room.cancel();
    });
  }
  void close() override {
    asio::post(ws.get_executor(), [self = this->shared_from_this()] { self->shut(); });
  }
  std::size_t queued_bytes() const override { return queue.bytes(); }
  RelayFront front() const override { return RelayFront::WebSocket; }
  void shut() {
    closed = true;
    stop_taking_frames();
    {
      std::lock_guard l(outbox_mutex);
      outbox.clear();
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    wake.cancel();
    room.cancel();
    finish_timer.cancel();
    queue.release();
  }

  void stop_taking_frames() {
    std::lock_guard l(outbox_mutex);
    taking_frames = false;
  }
  std::optional<Bytes> next_frame() {
    std::lock_guard l(outbox_mutex);
    if (outbox.empty()) return std::nullopt;
    Bytes frame = std::move(outbox.front());
    outbox.pop_front();
    return frame;
  }

  websocket::stream<Stream> ws;
  asio::steady_timer wake;          // the writer waits for frames
  asio::steady_timer room;          // the reader waits to be resumed
  asio::steady_timer finish_timer;  // closes a finishing connection its peer does not drain
  const std::chrono::milliseconds finish_time;
  RelayQueueBound queue;
  std::mutex outbox_mutex;
  std::deque<Bytes> outbox;   // guarded by outbox_mutex
  bool taking_frames = true;  // guarded by outbox_mutex
  bool resumed = false;
  bool finishing = false;
  bool closed = false;
};

// Waits until a full queue the connection sent to has room again, or until it ends.
template <class Stream>
asio::awaitable<void> wait_for_resume(std::shared_ptr<WsPeer<Stream>> p) {
  beast::error_code ec;
  while (!p->resumed && !p->closed && !p->finishing) {
    p->room.expires_at(asio::steady_timer::time_point::max());
    co_await p->room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  p->resumed = false;
}

// Writes the frames queued for the peer; each frame's buffer then goes back to the hub.
// A finishing connection, once they are written, ends with the close handshake; its finish
// timer bounds both.
template <class Stream>
asio::awaitable<void> write_loop(std::shared_ptr<WsPeer<Stream>> p, std::shared_ptr<RelayHub> hub) {
  beast::error_code ec;
  while (!p->closed) {
    std::optional<Bytes> frame = p->next_frame();
    if (!frame && p->finishing) {
      co_await p->ws.async_close(websocket::close_code::normal,
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (!frame) {
      p->wake.expires_at(asio::steady_timer::time_point::max());
      co_await p->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    co_await p->ws.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    p->queue.remove(frame->size());
    hub->frame_buffers().give(std::move(*frame));
  }
  p->shut();
}

// Leaves the hub when the session ends, also when its run time is torn down.
struct HubSeat {
  std::shared_ptr<RelayHub> hub;
  std::string session_id;
  Role role = Role::Client;
  const RelayPeer* peer = nullptr;
  ~HubSeat() {
    if (peer) hub->leave(session_id, role, peer);
  }
};

template <class Stream, class Body>
asio::awaitable<void> session(std::shared_ptr<RelayHub> hub, std::shared_ptr<WsPeer<Stream>> peer,
                              beast::http::request<Body> req,
                              std::chrono::milliseconds join_deadline) {
  beast::error_code ec;
  auto& ws = peer->ws;
  // A connection that upgrades but does not join in time is closed.
  asio::steady_timer deadline(ws.get_executor(), join_deadline);
  deadline.async_wait([peer](beast::error_code e) {
    if (!e) peer->shut();
  });
  ws.read_message_max(relay::kMaxFrame);
  ws.binary(true);
  // Each relay frame leaves as one WebSocket frame written at once: cut into the default
  // 4 kB pieces, a large frame would take a hundred writes here and as many reads there.
  ws.auto_fragment(false);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return peer->shut();
  beast::flat_buffer buf;
  co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !ws.got_binary()) co_return peer->shut();
  const auto first = buf.cdata();
  auto frame =
      relay::decode_relay_frame({static_cast<const std::uint8_t*>(first.data()), first.size()});
  const auto* join = frame ? std::get_if<relay::Join>(&*frame) : nullptr;
  if (!join) co_return peer->shut();
  deadline.cancel();
  HubSeat seat{hub, join->session_id, join->role, nullptr};
  const auto outcome = hub->join(*join, peer);
  if (outcome.ack == AckStatus::Ok) seat.peer = peer.get();
  if (!outcome.ack) {
    // Silent: read until the client goes away.
    for (;;) {
      buf.clear();
      co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return peer->shut();
    }
  }
  const Bytes ack = relay::encode_ack_frame(*outcome.ack);
  co_await ws.async_write(asio::buffer(ack), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return peer->shut();
  if (*outcome.ack != AckStatus::Ok) {
    co_await ws.async_close(websocket::close_code::policy_error,
                            asio::redirect_error(asio::use_awaitable, ec));
    co_return peer->shut();
  }
  asio::co_spawn(ws.get_executor(), write_loop(peer, hub), asio::detached);
  for (;;) {
    // Read straight into a buffer a writer handed back, so that forwarding neither copies
    // nor allocates.
    Bytes data = hub->frame_buffers().take_kept();
    relay::FrameReadBuffer in(0, data, relay::kMaxFrame);
    co_await ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    in.finish();
    if (!ws.got_binary() || !relay::check_data_frame(data)) {
      hub->frame_buffers().give(std::move(data));
      continue;
    }
    if (!hub->forward(seat.session_id, seat.role, std::move(data), peer))
      co_await wait_for_resume(peer);
  }
  peer->shut();
}

}  // namespace ws_relay_detail

// Takes over a connection whose upgrade request to "/v1/relay" has been read; the join
// must come within the limits' join deadline. Returns the connection so that its owner can
// close it on shutdown.
template <class Stream, class Body>
std::shared_ptr<RelayPeer> start_ws_relay_session(std::shared_ptr<RelayHub> hub, Stream stream,
                                                  boost::beast::http::request<Body> req,
                                                  RelayLimits limits = {}) {
  using Peer = ws_relay_detail::WsPeer<Stream>;
  // Frames are forwarded as they come: a frame's last segment must not wait for an ack.
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(stream).socket().set_option(boost::asio::ip::tcp::no_delay(true),
                                                             ec);
  auto peer = std::make_shared<Peer>(std::move(stream), limits.finish_time);
  auto ex = peer->ws.get_executor();
  boost::asio::co_spawn(
      ex, ws_relay_detail::session(std::move(hub), peer, std::move(req), limits.join_deadline),
      boost::asio::detached);
  return peer;
}

}  // namespace hv::signal_server
