/*
 * Accepts plain and TLS connections and answers their requests from one shared Impl. Each
 * Connection reads a request, passes it to Impl::process, which applies any queued fault before or
 * instead of calling the service, writes the reply and then reads again or closes. An upgrade
 * request for /v1/relay leaves that cycle and hands its stream to a relay session. Pending
 * handlers refer to Impl, so stop() joins the threads and destroys the io_context while Impl is
 * still alive.
 */
#include "tools/signal-server/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/backoff.hpp"
#include "core/json.hpp"
#include "tools/signal-server/session_channel.hpp"
#include "tools/signal-server/throttle.hpp"
#include "tools/signal-server/ws_relay_session.hpp"

namespace hv::signal_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Set anew for the handshake, each request read and each reply write, so it bounds each of these
// steps and not the connection's whole life.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// delay counts only for Reply; with Close the connection ends and the reply is ignored.
struct Outcome {
  enum class Kind { Reply, Close } kind = Kind::Reply;
  HttpReply reply;
  std::chrono::milliseconds delay{0};
};

}  // namespace

// The returned callback shares ownership of the hub but only refers to channels, so the store must
// outlive it.
SignalService::SessionDumpAddition transport_in_dump(std::shared_ptr<RelayHub> hub,
                                                     const SessionChannelStore& channels) {
  return [hub = std::move(hub), &channels](const std::string& id, core::JsonValue& entry) {
    using core::JsonValue;
    // An id unknown to the hub or the store falls back to default entries, so the dump has a
    // transport object for both roles either way.
    const auto traffic = hub->traffic(id).value_or(std::array<RelayTraffic, 2>{});
    const auto envelopes = channels.envelope_counts(id).value_or(std::array<std::size_t, 2>{});
    const auto role = [&](std::size_t i) {
      const RelayTraffic& t = traffic[i];
      return JsonValue::object()
          .set("relay", t.joined ? JsonValue::string(*t.joined == RelayFront::Tcp ? "tcp" : "ws")
                                 : JsonValue::null())
          .set("relayJoins", JsonValue::number(t.joins))
          .set("relayFrames", JsonValue::number(t.frames))
          .set("relayBytes", JsonValue::number(t.bytes))
          .set("envelopes", JsonValue::number(envelopes[i]));
    };
    // Index 0 is the client and 1 the viewer, in the traffic array and the envelope array alike.
    entry.set("transport", JsonValue::object().set("client", role(0)).set("viewer", role(1)));
  };
}

// Member order matters: service is built from options, and channel_store takes references to
// service, so both must be declared before it.
struct SignalServer::Impl {
  ServerOptions options;
  SignalService service;
  ssl::context tls{ssl::context::tls_server};
  // Optional so that stop() can destroy it, and with it the pending handlers, before the members
  // those handlers refer to.
  std::optional<asio::io_context> ioc{std::in_place};
  std::optional<tcp::acceptor> plain_acceptor;
  std::optional<tcp::acceptor> tls_acceptor;
  std::uint16_t plain_port = 0;
  std::uint16_t tls_port = 0;
  std::vector<std::jthread> threads;
  bool stopped = false;

  mutable std::mutex hooks_mutex;  // guards faults and calls
  // Keyed by method and route pattern. Each list is a queue: its front fault applies until its
  // count is used up, then the next takes over.
  std::map<std::pair<std::string, std::string>, std::vector<Fault>> faults;
  // Counts faulted calls too, since the count is raised before a fault is looked up.
  std::map<std::pair<std::string, std::string>, int> calls;

  std::shared_ptr<RelayHub> relay_hub = std::make_shared<RelayHub>();
  SessionChannelStore channel_store;

  Impl(ServerOptions o, const core::Clock& clock, core::RandomSource& random)
      : options(std::move(o)),
        service(options.service, clock, random),
        channel_store(service, clock, SessionChannelStore::kMaxBytesPerSession,
                      options.max_envelope_bytes, options.max_envelope_bytes_per_source) {
    channel_store.register_routes();
    // A session that is unknown or no longer open yields no ticket, whichever role is asked for.
    relay_hub->set_ticket_source(
        [this](const std::string& id, Role role) -> std::optional<std::string> {
          auto s = service.session_view(id);
          if (!s || !s->open) return std::nullopt;
          return role == Role::Client ? s->host_ticket : s->viewer_ticket;
        });
    // A session that ends lets go of its relay connections, held frames and envelopes.
    service.on_session_closed([this](const std::string& id) {
      relay_hub->end_session(id);
      channel_store.forget(id);
    });
  }

  // What one call gets: the test hooks first, then the service.
  Outcome process(const HttpCall& call) {
    // With the hooks off, nothing is counted and a /v1/test/ path goes to the service like any
    // other target.
    if (options.test_hooks) {
      // Answered before the counting and the fault lookup, so a test call neither shows up in the
      // counts nor uses up a fault.
      if (call.target.starts_with("/v1/test/"))
        return Outcome{Outcome::Kind::Reply, test_endpoint(call), {}};
      const std::string endpoint =
          service.endpoint_of(call.method, call.target).value_or(std::string());
      std::optional<Fault> fault;
      {
        // Held only for the table lookups and released before service.handle runs, so a slow call
        // does not hold up the others here.
        std::lock_guard lock(hooks_mutex);
        calls[{call.method, endpoint}]++;
        auto it = faults.find({call.method, endpoint});
        if (it != faults.end() && !it->second.empty()) {
          Fault& f = it->second.front();
          // Copied before the count drops, because the erase below destroys the queued entry. With
          // a count of 2 the first call leaves 1 and the second reaches 0 and removes it.
          fault = f;
          if (--f.count <= 0) it->second.erase(it->second.begin());
        }
      }
      if (fault) {
        // Status and Close skip the service, so the call changes no state there. Delay runs the
        // service at once and holds back only the finished reply.
        switch (fault->kind) {
          case Fault::Kind::Status:
            return Outcome{Outcome::Kind::Reply, HttpReply{fault->status, fault->body}, {}};
          case Fault::Kind::Close:
            return Outcome{Outcome::Kind::Close, {}, {}};
          case Fault::Kind::Delay:
            return Outcome{Outcome::Kind::Reply, service.handle(call), fault->delay};
        }
      }
    }
    return Outcome{Outcome::Kind::Reply, service.handle(call), {}};
  }

  bool add_fault(Fault f) {
    if (!options.test_hooks || f.count <= 0) return false;
    std::string endpoint = f.endpoint;
    // Stored under the route pattern, so a fault given for a concrete path applies to every call
    // of that route. Text that fits no route is kept as it is.
    if (auto p = service.endpoint_of(f.method, f.endpoint)) endpoint = *p;
    std::lock_guard lock(hooks_mutex);
    // std::move is only a cast here: the key copies f.method before push_back moves the fault.
    faults[{f.method, endpoint}].push_back(std::move(f));
    return true;
  }

  // Compares the whole target text, so a test path with a query string gets 404.
  HttpReply test_endpoint(const HttpCall& call) {
    if (call.method == "GET" && call.target == "/v1/test/state") return HttpReply{200, dump()};
    if (call.method == "POST" && call.target == "/v1/test/faults") {
      auto doc = core::parse_json(call.body);
      if (!doc) return error_reply(400, "bad_request");
      Fault f;
      std::string mode = "status";
      std::int64_t delay_ms = 0;
      core::ObjectReader r(*doc);
      r.defaulted("method", f.method)
          .required("endpoint", f.endpoint)
          .defaulted("mode", mode)
          .defaulted("status", f.status)
          .defaulted("count", f.count)
          .defaulted("delayMs", delay_ms)
          .defaulted("body", f.body);
      // The longest delay accepted is 600,000 ms, ten minutes. The count is not checked here:
      // add_fault refuses zero or less, which also ends as a 400.
      if (!r.ok() || f.status < 100 || f.status > 599 || delay_ms < 0 || delay_ms > 600'000)
        return error_reply(400, "bad_request");
      if (mode == "status")
        f.kind = Fault::Kind::Status;
      else if (mode == "close")
        f.kind = Fault::Kind::Close;
      else if (mode == "delay")
        f.kind = Fault::Kind::Delay;
      else
        return error_reply(400, "bad_request");
      f.delay = std::chrono::milliseconds(delay_ms);
      if (!add_fault(std::move(f))) return error_reply(400, "bad_request");
      return HttpReply{200, R"({"ok":true})"};
    }
    if (call.method == "POST" && call.target == "/v1/test/relay") return relay_mode(call);
    if (call.method == "POST" && call.target == "/v1/test/calls") {
      auto doc = core::parse_json(call.body);
      if (!doc) return error_reply(400, "bad_request");
      std::string method = "POST";
      std::string endpoint;
      core::ObjectReader r(*doc);
      r.defaulted("method", method).required("endpoint", endpoint);
      if (!r.ok()) return error_reply(400, "bad_request");
      return HttpReply{200, core::write_json(core::JsonValue::object().set(
                                "calls", core::JsonValue::number(calls_to(method, endpoint))))};
    }
    return error_reply(404, "not_found");
  }

  std::string dump() const {
    return service.dump_state(transport_in_dump(relay_hub, channel_store));
  }

  // {sessionId?, mode: "normal" | "silent" | "cut", afterBytes?}: how the relays treat the
  // session's frames (every session's without an id); a cut with `afterBytes` comes once
  // that many more bytes of data frames arrived. Answers how many sessions it applied to.
  HttpReply relay_mode(const HttpCall& call) {
    auto doc = core::parse_json(call.body);
    if (!doc) return error_reply(400, "bad_request");
    std::string session_id;
    std::string mode_text;
    std::optional<std::uint64_t> after_bytes;
    core::ObjectReader r(*doc);
    r.defaulted("sessionId", session_id)
        .required("mode", mode_text)
        .optional("afterBytes", after_bytes);
    if (!r.ok()) return error_reply(400, "bad_request");
    RelayMode mode{};
    if (mode_text == "normal")
      mode = RelayMode::Normal;
    else if (mode_text == "silent")
      mode = RelayMode::Silent;
    else if (mode_text == "cut")
      mode = RelayMode::Cut;
    else
      return error_reply(400, "bad_request");
    // A byte threshold makes sense only for a cut, so "silent" together with "afterBytes" is
    // refused instead of dropping the number.
    if (after_bytes && mode != RelayMode::Cut) return error_reply(400, "bad_request");
    // Tests whether the field was given, not its value, so an "afterBytes" of 0 still goes to
    // cut_after.
    const std::size_t applied = after_bytes ? relay_hub->cut_after(session_id, *after_bytes)
                                            : relay_hub->set_mode(session_id, mode);
    return HttpReply{200, core::write_json(core::JsonValue::object().set(
                              "sessions", core::JsonValue::number(applied)))};
  }

  int calls_to(std::string_view method, std::string_view endpoint) {
    // Brings the endpoint to the same pattern form that process counts under, so a concrete path
    // and its pattern give the same number.
    const std::string pattern =
        service.endpoint_of(method, endpoint).value_or(std::string(endpoint));
    std::lock_guard lock(hooks_mutex);
    // find instead of operator[], so asking about an endpoint that was never called adds no entry.
    auto it = calls.find({std::string(method), pattern});
    return it == calls.end() ? 0 : it->second;
  }
};

namespace {

// Owns itself through its handlers: each pending operation holds a shared_ptr, and the object goes
// away once none is left. Its operations follow one another on one strand, so the members need no
// lock.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // The arguments build the stream: a socket for plain HTTP, a socket and the TLS context for
  // HTTPS. timer_ takes the stream's executor, so stream_ must be declared before it.
  template <class... Args>
  Connection(SignalServer::Impl& server, Args&&... args)
      : server_(server), stream_(std::forward<Args>(args)...), timer_(stream_.get_executor()) {}

  // Needs an existing shared_ptr to the object, so it cannot be called from the constructor. After
  // a failed handshake no new operation starts, and the connection is released with the handler.
  void run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  void read() {
    // A Beast parser serves one message, so each request gets a new one, with its limits set
    // again. buffer_ is kept, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(server_.options.max_body_bytes);
    parser_->header_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    // Closes after the 413, because the rest of the body is still unread and would be taken for
    // the next request.
    if (ec == http::error::body_limit) {
      respond(HttpReply{413, R"({"code":"too_large"})"}, false);
      return;
    }
    // Covers a peer that hung up, a timeout and malformed HTTP alike: no reply is sent.
    if (ec) return close();
    auto& req = parser_->get();
    // Checked before process, so relay upgrades are neither counted nor faulted. The target must
    // match exactly; without the upgrade headers it is handled as an ordinary call.
    if (req.target() == "/v1/relay" && beast::websocket::is_upgrade(req)) {
      // The deadline set in read() would otherwise still apply to the relay connection. stream_ is
      // moved away on the next line, so this object must not use it again.
      beast::get_lowest_layer(stream_).expires_never();
      start_ws_relay_session(server_.relay_hub, std::move(stream_), parser_->release());
      return;
    }
    HttpCall call;
    call.method = std::string(req.method_string());
    call.target = std::string(req.target());
    if (auto it = req.find(http::field::authorization); it != req.end())
      call.authorization = std::string(it->value());
    call.body = std::move(req.body());
    beast::error_code peer_error;
    // The error overload keeps a peer that has already disconnected from raising an exception; the
    // source then stays empty.
    const auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(peer_error);
    if (!peer_error) call.source = caller_source(peer.address().to_string());
    const bool keep_alive = req.keep_alive() && server_.options.keep_alive;
    // Runs on the pool thread to its end, so a call that blocks keeps that thread from serving
    // other connections.
    Outcome outcome = server_.process(call);
    if (outcome.kind == Outcome::Kind::Close) return close();
    // Waits on a timer instead of sleeping, which leaves the thread free. No read is pending
    // meanwhile, so a connection's replies stay in order.
    if (outcome.delay.count() > 0) {
      timer_.expires_after(outcome.delay);
      timer_.async_wait(
          [self = this->shared_from_this(), reply = std::move(outcome.reply),
           keep_alive](beast::error_code) mutable { self->respond(std::move(reply), keep_alive); });
      return;
    }
    respond(std::move(outcome.reply), keep_alive);
  }

  void respond(HttpReply reply, bool keep_alive) {
    // A member and not a local, because async_write needs the message to stay alive until its
    // handler runs.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(reply.status));
    response_.set(http::field::content_type, "application/json");
    response_.keep_alive(keep_alive);
    response_.body() = std::move(reply.body);
    // Derives the Content-Length from the body, so it must come after the body is set.
    response_.prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_write(
        stream_, response_,
        [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
          if (ec || !keep_alive) return self->close();
          self->read();
        });
  }

  void close() {
    // Errors are dropped because the peer may have closed the socket first, which leaves nothing
    // more to do.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  SignalServer::Impl& server_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

// `backoff`: how long the last failed accept waited; a failing accept (out of
// descriptors) waits longer each time instead of spinning.
void accept_loop(SignalServer::Impl& server, tcp::acceptor& acceptor, bool tls,
                 std::chrono::milliseconds backoff = {}) {
  // Keeps one accept pending per listener; each completion starts the next. The new socket gets a
  // strand of its own, so one connection's handlers never run at the same time on two threads.
  acceptor.async_accept(
      asio::make_strand(*server.ioc),
      [&server, &acceptor, tls, backoff](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
          const auto wait = core::next_backoff(backoff);
          // The timer is captured by its own handler, which keeps it alive until the wait ends.
          auto pause = std::make_shared<asio::steady_timer>(*server.ioc, wait);
          pause->async_wait([&server, &acceptor, tls, wait, pause](beast::error_code) {
            // Checked again because the listener may have closed during the wait.
            if (acceptor.is_open()) accept_loop(server, acceptor, tls, wait);
          });
          return;
        }
        {
          if (tls) {
            std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                server, std::move(socket), server.tls)
                ->run();
          } else {
            std::make_shared<Connection<beast::tcp_stream>>(server, std::move(socket))->run();
          }
        }
        // Leaves out the backoff, so one successful accept resets the wait to zero.
        accept_loop(server, acceptor, tls);
      });
}

std::expected<std::uint16_t, std::string> open_acceptor(SignalServer::Impl& server,
                                                        std::optional<tcp::acceptor>& slot,
                                                        std::uint16_t port) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(server.options.address, ec);
  if (ec) return std::unexpected("bad listen address: " + server.options.address);
  // The slot is filled before anything can fail, so after an error it holds an acceptor that is
  // not listening; start() then gives up the whole server.
  tcp::acceptor& a = slot.emplace(*server.ioc);
  tcp::endpoint endpoint(address, port);
  // Each later step runs only if the ones before succeeded, so ec keeps the first failure. The
  // address reuse option must be set before bind to have an effect on it.
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected("cannot listen on " + server.options.address + ":" +
                           std::to_string(port) + ": " + ec.message());
  // Asked from the socket, because for port 0 the system chose the number.
  return a.local_endpoint().port();
}

}  // namespace

SignalServer::SignalServer() = default;

// Defined here, where Impl is a complete type, as destroying the unique_ptr requires.
SignalServer::~SignalServer() { stop(); }

std::expected<std::unique_ptr<SignalServer>, std::string> SignalServer::start(
    ServerOptions options, const core::Clock& clock, core::RandomSource& random) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<SignalServer> server(new SignalServer());
  server->impl_ = std::make_unique<Impl>(std::move(options), clock, random);
  Impl& impl = *server->impl_;
  // Both PEM texts are needed; one without the other counts as no HTTPS.
  const bool https = !impl.options.tls_cert_pem.empty() && !impl.options.tls_key_pem.empty();
  if (!impl.options.plain_http && !https)
    return std::unexpected("neither HTTP nor HTTPS is configured");
  if (https) {
    beast::error_code ec;
    // Rules out everything below TLS 1.2.
    impl.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    impl.tls.use_certificate_chain(asio::buffer(impl.options.tls_cert_pem), ec);
    if (!ec)
      impl.tls.use_private_key(asio::buffer(impl.options.tls_key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected("TLS certificate or key refused: " + ec.message());
    auto port = open_acceptor(impl, impl.tls_acceptor, impl.options.https_port);
    if (!port) return std::unexpected(port.error());
    impl.tls_port = *port;
    // Only queues the accept: no handler runs until the threads start below. If the plain listener
    // then fails, the server is destroyed without having served a call.
    accept_loop(impl, *impl.tls_acceptor, true);
  }
  if (impl.options.plain_http) {
    auto port = open_acceptor(impl, impl.plain_acceptor, impl.options.http_port);
    if (!port) return std::unexpected(port.error());
    impl.plain_port = *port;
    accept_loop(impl, *impl.plain_acceptor, false);
  }
  // Zero or a negative number still gives one thread, without which no handler would run.
  const int threads = std::max(1, impl.options.threads);
  // The pending accepts count as work, so run() does not return before stop().
  for (int i = 0; i < threads; ++i) impl.threads.emplace_back([&impl] { impl.ioc->run(); });
  return server;
}

void SignalServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // Makes run() return without waiting for pending operations, so that the joins below can finish.
  // Call stop() from outside the pool, since a thread cannot join itself.
  impl_->ioc->stop();
  impl_->threads.clear();  // joins
  // With no thread left running, close the listeners and release every connection
  // with the handlers that hold it.
  impl_->plain_acceptor.reset();
  impl_->tls_acceptor.reset();
  // Comes after the acceptors, which must not outlive their io_context.
  impl_->ioc.reset();
}

// 0 when that listener was not started. The number stays readable after stop(), which keeps impl_.
std::uint16_t SignalServer::http_port() const { return impl_->plain_port; }
std::uint16_t SignalServer::https_port() const { return impl_->tls_port; }
std::string SignalServer::http_base() const {
  return "http://127.0.0.1:" + std::to_string(impl_->plain_port);
}
std::string SignalServer::https_base() const {
  return "https://127.0.0.1:" + std::to_string(impl_->tls_port);
}

// The reference is valid only as long as the server object lives.
SignalService& SignalServer::service() { return impl_->service; }

std::shared_ptr<RelayHub> SignalServer::relay_hub() { return impl_->relay_hub; }

bool SignalServer::inject_fault(Fault fault) { return impl_->add_fault(std::move(fault)); }

std::size_t SignalServer::envelope_bytes() const { return impl_->channel_store.stored_bytes(); }

std::optional<std::string> SignalServer::dump_state() const {
  if (!impl_->options.test_hooks) return std::nullopt;
  return impl_->dump();
}

int SignalServer::calls_to(std::string_view method, std::string_view endpoint) const {
  // Nothing is counted with the hooks off, so 0 then does not mean that no call came.
  if (!impl_->options.test_hooks) return 0;
  return impl_->calls_to(method, endpoint);
}

}  // namespace hv::signal_server
