/*
 * Accepts TCP connections on a thread of its own, reads one HTTP request from each and hands relay
 * upgrades to a WebSocket session. The accept loop, the request readers and the sessions are
 * coroutines on one io_context, so the list of peers needs no lock. Calls from other threads that
 * touch this list are posted to that context. Shutdown closes the acceptor and the listed peers,
 * then waits for the context to run out of work.
 */
#include "tools/signal-server/ws_relay_server.hpp"

#include <cstdlib>

// clang-format off
// Before Asio: its awaitable header uses std::exchange without including <utility>.
#include <utility>
// clang-format on
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "core/backoff.hpp"
#include "tools/signal-server/ws_relay_session.hpp"

namespace hv::signal_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

}  // namespace

struct WsRelayServer::Impl {
  std::shared_ptr<RelayHub> hub;
  RelayLimits limits;
  asio::io_context ioc{1};
  // Declared after ioc, so that it is destroyed before the context it belongs to.
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  // Weak, so the list does not keep an ended session alive; expired entries are dropped at the
  // next upgrade or count.
  std::vector<std::weak_ptr<RelayPeer>> peers;  // on the run time's thread
  std::thread thread;

  awaitable<void> accept_loop() {
    beast::error_code ec;
    asio::steady_timer pause(ioc);
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      // If the acceptor is closed during the pause below, no accept is pending to be aborted; the
      // next one fails with another error, and is_open() ends the loop.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: wait longer each time instead of spinning.
        backoff = core::next_backoff(backoff);
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      // Spawned rather than awaited, so a slow caller does not hold up the next accept.
      asio::co_spawn(ioc, serve(beast::tcp_stream(std::move(s))), asio::detached);
    }
  }

  awaitable<void> serve(beast::tcp_stream s) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    s.expires_after(limits.join_deadline);  // a caller that never sends its request goes
    co_await http::async_read(s, buf, req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // The session sets its own join deadline; the request's expiry must not carry over to the
    // stream it takes over.
    s.expires_never();
    if (req.target() != "/v1/relay" || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"code":"not_found"})";
      res.prepare_payload();
      co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    std::erase_if(peers, [](const auto& w) { return w.expired(); });
    peers.push_back(start_ws_relay_session(hub, std::move(s), std::move(req), limits));
  }
};

std::expected<std::unique_ptr<WsRelayServer>, std::string> WsRelayServer::start(
    std::shared_ptr<RelayHub> hub, const std::string& bind, RelayLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->hub = std::move(hub);
  impl->limits = limits;
  // The last colon splits address from port, so "::1:8080" gives "::1" and 8080.
  const auto colon = bind.rfind(':');
  if (colon == std::string::npos) return std::unexpected("geçersiz adres: " + bind);
  beast::error_code ec;
  const auto address = asio::ip::make_address(bind.substr(0, colon), ec);
  if (ec) return std::unexpected("geçersiz adres: " + bind);
  const tcp::endpoint ep(address, static_cast<std::uint16_t>(std::atoi(bind.c_str() + colon + 1)));
  // Each step runs only if those before it succeeded, so ec keeps the first error.
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  // Port 0 lets the system choose, so the real number is read back from the bound socket.
  impl->port = impl->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  // The raw pointer stays valid when impl is moved into the server: the Impl itself does not move,
  // and the destructor joins the thread before freeing it.
  impl->thread = std::thread([i = impl.get()] { i->ioc.run(); });
  return std::unique_ptr<WsRelayServer>(new WsRelayServer(std::move(impl)));
}

WsRelayServer::WsRelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsRelayServer::~WsRelayServer() {
  // Close the acceptor and every connection; each session leaves the hub as it ends.
  asio::post(impl_->ioc, [i = impl_.get()] {
    beast::error_code ec;
    i->acceptor.close(ec);
    for (const auto& w : i->peers)
      if (auto p = w.lock()) p->close();
  });
  std::promise<void> drained;
  auto done = drained.get_future();
  // A connection still sending its request is not in peers and can keep run() busy; after three
  // seconds the context is stopped so that the join below returns.
  std::thread waiter([&] {
    if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) impl_->ioc.stop();
  });
  impl_->thread.join();
  // Wakes the waiter early when the thread ended in time, so a quick shutdown does not last the
  // full three seconds.
  drained.set_value();
  waiter.join();
}

std::uint16_t WsRelayServer::port() const { return impl_->port; }

// Blocks until the run time's thread answers, so calling it from a handler on that thread would
// wait forever.
std::size_t WsRelayServer::connection_count() {
  std::promise<std::size_t> count;
  asio::post(impl_->ioc, [i = impl_.get(), &count] {
    std::erase_if(i->peers, [](const auto& w) { return w.expired(); });
    count.set_value(i->peers.size());
  });
  return count.get_future().get();
}

std::string WsRelayServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/v1/relay";
}

}  // namespace hv::signal_server
