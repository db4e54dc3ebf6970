#include "tools/signal-server/ws_relay_server.hpp"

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

namespace hv::signal_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::size_t kMaxMessage = 400064;

// One WebSocket relay connection; its members are touched on the run time's thread only.
struct WsPeer final : RelayPeer, std::enable_shared_from_this<WsPeer> {
  WsPeer(tcp::socket s, asio::any_io_executor ex)
      : ws(std::move(s)), executor(ex), wake(ex, asio::steady_timer::time_point::max()) {}

  void deliver(Bytes frame) override {
    asio::post(executor, [self = shared_from_this(), f = std::move(frame)]() mutable {
      self->outbox.push_back(std::move(f));
      self->wake.cancel();
    });
  }
  void close() override {
    asio::post(executor, [self = shared_from_this()] { self->shut(); });
  }
  void shut() {
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
    wake.cancel();
  }

  websocket::stream<tcp::socket> ws;
  asio::any_io_executor executor;
  asio::steady_timer wake;
  std::deque<Bytes> outbox;
  bool closed = false;
};

awaitable<void> write_loop(std::shared_ptr<WsPeer> p) {
  beast::error_code ec;
  while (!p->closed) {
    if (p->outbox.empty()) {
      p->wake.expires_at(asio::steady_timer::time_point::max());
      co_await p->wake.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    Bytes frame = std::move(p->outbox.front());
    p->outbox.pop_front();
    co_await p->ws.async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  p->shut();
}

}  // namespace

struct WsRelayServer::Impl {
  std::shared_ptr<RelayHub> hub;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::set<std::shared_ptr<WsPeer>> peers;  // on the run time's thread
  std::thread thread;

  awaitable<void> accept_loop() {
    beast::error_code ec;
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(s)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket s) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(s, buf, req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (req.target() != "/v1/relay" || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "not found";
      res.prepare_payload();
      co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    auto peer = std::make_shared<WsPeer>(std::move(s), ioc.get_executor());
    peers.insert(peer);
    co_await session(peer, req);
    peers.erase(peer);
    peer->shut();
  }

  awaitable<void> session(std::shared_ptr<WsPeer> peer,
                          const http::request<http::string_body>& req) {
    beast::error_code ec;
    auto& ws = peer->ws;
    ws.read_message_max(kMaxMessage);
    ws.binary(true);
    co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec || !ws.got_binary()) co_return;
    const auto first = buf.cdata();
    auto frame =
        relay::decode_relay_frame({static_cast<const std::uint8_t*>(first.data()), first.size()});
    const auto* join = frame ? std::get_if<relay::Join>(&*frame) : nullptr;
    if (!join) co_return;
    const relay::Join j = *join;
    const auto outcome = hub->join(j, peer);
    if (!outcome.ack) {
      // Silent: read until the client goes away.
      for (;;) {
        buf.clear();
        co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
    }
    const Bytes ack = relay::encode_ack_frame(*outcome.ack);
    co_await ws.async_write(asio::buffer(ack), asio::redirect_error(use_awaitable, ec));
    if (ec || *outcome.ack != AckStatus::Ok) {
      if (*outcome.ack == AckStatus::Ok)
        hub->leave(j.session_id, j.role, peer.get());
      else
        co_await ws.async_close(websocket::close_code::policy_error,
                                asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    asio::co_spawn(ioc, write_loop(peer), asio::detached);
    for (;;) {
      buf.clear();
      co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (!ws.got_binary()) continue;
      const auto data = buf.cdata();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      auto f = relay::decode_relay_frame({bytes, data.size()});
      if (!f || !std::holds_alternative<relay::Data>(*f)) continue;
      hub->forward(j.session_id, j.role, Bytes(bytes, bytes + data.size()));
    }
    hub->leave(j.session_id, j.role, peer.get());
  }
};

std::expected<std::unique_ptr<WsRelayServer>, std::string> WsRelayServer::start(
    std::shared_ptr<RelayHub> hub, const std::string& bind) {
  auto impl = std::make_unique<Impl>();
  impl->hub = std::move(hub);
  auto addr = relay::parse_socket_address(bind);
  if (!addr) return std::unexpected("geçersiz adres: " + bind);
  try {
    const auto colon = bind.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(bind.substr(0, colon)),
                     static_cast<std::uint16_t>(std::stoi(bind.substr(colon + 1))));
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([i = impl.get()] { i->ioc.run(); });
  return std::unique_ptr<WsRelayServer>(new WsRelayServer(std::move(impl)));
}

WsRelayServer::WsRelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsRelayServer::~WsRelayServer() {
  // Close the acceptor and every connection; each session leaves the hub as it ends.
  asio::post(impl_->ioc, [i = impl_.get()] {
    beast::error_code ec;
    i->acceptor.close(ec);
    for (const auto& p : i->peers) p->shut();
  });
  std::promise<void> drained;
  auto done = drained.get_future();
  std::thread waiter([&] {
    if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) impl_->ioc.stop();
  });
  impl_->thread.join();
  drained.set_value();
  waiter.join();
}

std::uint16_t WsRelayServer::port() const { return impl_->port; }

std::string WsRelayServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/v1/relay";
}

}  // namespace hv::signal_server
