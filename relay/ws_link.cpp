#include "relay/ws_link.hpp"

// clang-format off
// Before Asio: its awaitable header uses std::exchange without including <utility>.
#include <utility>
// clang-format on
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "relay/buffer_pool.hpp"
#include "relay/data_queue.hpp"
#include "relay/frame_read_buffer.hpp"
#include "relay/frames.hpp"

namespace hv::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::string_view kLogTarget = "hv_relay::ws_sync";
constexpr std::size_t kOutgoingCapacity = 2;
constexpr std::size_t kIncomingCapacity = 64;
constexpr std::size_t kBufferBytes = 131072;

// Calls a function on the session's run time from any thread while the session lives.
class Waker {
 public:
  void arm(std::function<void()> fn) {
    std::lock_guard l(m_);
    fn_ = std::move(fn);
  }
  void fire() {
    std::lock_guard l(m_);
    if (fn_) fn_();
  }
  void disarm() {
    std::lock_guard l(m_);
    fn_ = nullptr;
  }

 private:
  std::mutex m_;
  std::function<void()> fn_;
};

struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

std::optional<Url> parse_ws_url(std::string_view url) {
  Url u;
  if (url.starts_with("wss://")) {
    u.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view host = authority;
  std::string_view port = u.tls ? "443" : "80";
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::nullopt;
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

std::string upgrade_host(const Url& url) {
  const bool ipv6 = url.host.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? "443" : "80")) host += ":" + url.port;
  return host;
}

// The connecting session's way to give up at the caller's request: `request` may come
// before the session has armed it, and then the arming gives up at once.
class StartupAbort {
 public:
  void arm(std::function<void()> fn) {
    std::lock_guard l(m_);
    fn_ = std::move(fn);
    if (requested_) fn_();
  }
  void disarm() {
    std::lock_guard l(m_);
    fn_ = nullptr;
  }
  void request() {
    std::lock_guard l(m_);
    requested_ = true;
    if (fn_) fn_();
  }

 private:
  std::mutex m_;
  bool requested_ = false;
  std::function<void()> fn_;
};

struct Startup {
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::optional<std::string> error;  // empty on success
  StartupAbort abort;
  void answer(std::optional<std::string> e) {
    {
      std::lock_guard l(m);
      if (answered) return;
      answered = true;
      error = std::move(e);
    }
    cv.notify_all();
  }
};

}  // namespace

struct WsLink::Shared {
  std::mutex m;
  // Senders wait here while the outgoing queue is full, and flushes until it is written.
  std::condition_variable room;
  std::deque<Bytes> outgoing;
  bool writing = false;  // a frame taken from the queue is being written
  // Written frames' buffers, for the next sends: one per queued frame, the one being
  // written and the one a sender is filling.
  BufferPool written{kOutgoingCapacity + 2};
  bool senders_gone = false;
  bool session_ended = false;
  DataQueue incoming{kIncomingCapacity};
  Waker writer_waker;
  Waker room_waker;
  std::condition_variable done_cv;
  bool thread_done = false;
};

namespace {

using Shared = WsLink::Shared;

void end_session(Shared& sh) {
  sh.writer_waker.disarm();
  sh.room_waker.disarm();
  sh.incoming.close_sender();
  {
    std::lock_guard l(sh.m);
    sh.session_ended = true;
    sh.outgoing.clear();
  }
  sh.room.notify_all();
}

template <class Ws>
void close_transport(Ws& ws) {
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

// The running phase: a writer, a reader and a ping loop on the one run time. The first
// loop to end stops the others by closing the socket and cancelling their timers.
struct Running {
  explicit Running(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()),
        room(ex, asio::steady_timer::time_point::max()),
        tick(ex) {}
  bool over = false;
  asio::steady_timer wake;  // the writer waits here for frames
  asio::steady_timer room;  // the reader waits here while the incoming queue is full
  asio::steady_timer tick;  // ping interval
};

template <class Ws>
void stop(Ws& ws, Running& run, Shared& sh) {
  if (run.over) return;
  run.over = true;
  sh.writer_waker.disarm();
  sh.room_waker.disarm();
  close_transport(ws);
  run.wake.cancel();
  run.room.cancel();
  run.tick.cancel();
}

template <class Ws>
awaitable<void> writer_loop(Ws& ws, Shared& sh, std::shared_ptr<Running> run) {
  beast::error_code ec;
  while (!run->over) {
    std::optional<Bytes> frame;
    bool gone = false;
    {
      std::lock_guard l(sh.m);
      if (!sh.outgoing.empty()) {
        frame = std::move(sh.outgoing.front());
        sh.outgoing.pop_front();
        sh.writing = true;
      } else {
        gone = sh.senders_gone;
      }
    }
    if (frame) {
      sh.room.notify_all();
      co_await ws.async_write(asio::buffer(*frame), asio::redirect_error(use_awaitable, ec));
      {
        std::lock_guard l(sh.m);
        sh.writing = false;
      }
      sh.room.notify_all();
      if (ec) break;
      sh.written.give(std::move(*frame));
      continue;
    }
    if (gone) {
      co_await ws.async_close(websocket::close_code::normal,
                              asio::redirect_error(use_awaitable, ec));
      break;
    }
    run->wake.expires_at(asio::steady_timer::time_point::max());
    co_await run->wake.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  stop(ws, *run, sh);
}

template <class Ws>
awaitable<void> reader_loop(Ws& ws, Shared& sh, std::shared_ptr<Running> run) {
  beast::error_code ec;
  while (!run->over) {
    // The data header is read apart and the payload straight into a buffer the receiver
    // handed back, when there is one.
    Bytes payload = sh.incoming.take_buffer_kept();
    FrameReadBuffer in(kDataHeader, payload, kMaxFrame);
    co_await ws.async_read(in, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    in.finish();
    auto header = decode_data_header(in.head());
    // Other messages, and frames cut short, are dropped; bytes after a payload too.
    if (!ws.got_binary() || !header || header->length > payload.size()) {
      sh.incoming.recycle(std::move(payload));
      continue;
    }
    payload.resize(header->length);
    Data d{header->from, header->seq, std::move(payload)};
    for (;;) {
      const auto r = sh.incoming.try_push(d);
      if (r == DataQueue::PushResult::Pushed || run->over) break;
      // Nobody takes frames any more: the link was closed and the writer is closing the
      // WebSocket. Frames arriving meanwhile are dropped; ending the transport here
      // instead would reset the connection, and the relay could lose the frames written
      // just before the close.
      if (r == DataQueue::PushResult::Closed) {
        sh.incoming.recycle(std::move(d.payload));
        break;
      }
      run->room.expires_at(asio::steady_timer::time_point::max());
      co_await run->room.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
  stop(ws, *run, sh);
}

template <class Ws>
awaitable<void> ping_loop(Ws& ws, Shared& sh, std::chrono::milliseconds interval,
                          std::shared_ptr<Running> run) {
  beast::error_code ec;
  while (!run->over) {
    run->tick.expires_after(interval);
    co_await run->tick.async_wait(asio::redirect_error(use_awaitable, ec));
    if (run->over) break;
    co_await ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  stop(ws, *run, sh);
}

template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kMaxFrame);
  ws.write_buffer_bytes(kBufferBytes);
  // The relay reads one WebSocket frame per message, up to the largest relay frame.
  ws.auto_fragment(false);
  ws.binary(true);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

// Connects, joins and waits for the ack; then starts the loops, which run until the session
// ends. Yields whether the loops were started.
template <class Ws>
awaitable<bool> run_session(Ws& ws, const Url& url, Bytes join, std::shared_ptr<Startup> startup,
                            Shared& sh, WsTimeouts timeouts, ssl_ctx_st* ssl_native) {
  auto ex = co_await asio::this_coro::executor;
  beast::error_code ec;
  bool timed_out = false;
  tcp::resolver resolver(ex);
  asio::steady_timer watchdog(ex);
  // Cancels whatever step of the start-up is under way. It runs only on this run time,
  // and is emptied before the start-up ends, so it never outlives what it refers to.
  auto give_up = std::make_shared<std::function<void()>>([&] {
    timed_out = true;
    resolver.cancel();
    close_transport(ws);
  });
  startup->abort.arm([ex, give_up] {
    asio::post(ex, [give_up] {
      if (*give_up) (*give_up)();
    });
  });
  struct EndStartup {
    Startup& startup;
    std::function<void()>& give_up;
    ~EndStartup() {
      startup.abort.disarm();
      give_up = nullptr;
    }
  } end_startup{*startup, *give_up};
  watchdog.expires_after(timeouts.connect);
  watchdog.async_wait([&](beast::error_code wec) {
    if (!wec) (*give_up)();
  });

  auto results =
      co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(use_awaitable, ec));
  // A resolution that had already finished is delivered despite the cancel.
  if (timed_out) ec = asio::error::operation_aborted;
  if (!ec)
    co_await beast::get_lowest_layer(ws).async_connect(results,
                                                       asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
    ec = {};
  }
  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    if (!ec) {
      if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str())) {
        ec =
            beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
    }
    if (!ec) {
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(use_awaitable, ec));
    }
  }
  (void)ssl_native;
  if (!ec) {
    configure(ws);
    co_await ws.async_handshake(upgrade_host(url), url.target,
                                asio::redirect_error(use_awaitable, ec));
  }
  watchdog.cancel();
  if (timed_out) {
    startup->answer("bağlantı zaman aşımı");
    co_return false;
  }
  if (ec) {
    startup->answer(ec.message());
    co_return false;
  }

  co_await ws.async_write(asio::buffer(join), asio::redirect_error(use_awaitable, ec));
  if (ec) {
    startup->answer("katılım gönderilemedi");
    co_return false;
  }

  // Wait for the first binary message; the ack must come within the time.
  std::optional<RelayFrame> answer;
  watchdog.expires_after(timeouts.ack);
  watchdog.async_wait([&](beast::error_code wec) {
    if (!wec) (*give_up)();
  });
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (!ws.got_binary()) continue;
    const auto data = buf.cdata();
    auto frame = decode_relay_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
    if (frame) answer = std::move(*frame);
    break;
  }
  watchdog.cancel();
  const auto* ack = answer ? std::get_if<Ack>(&*answer) : nullptr;
  if (!ack || ack->status != AckStatus::Ok) {
    startup->answer("katılım reddedildi: " +
                    (answer ? "Some(" + render_frame(*answer) + ")" : std::string("None")));
    co_return false;
  }
  startup->answer(std::nullopt);

  auto run = std::make_shared<Running>(ex);
  // Wakers post to the run time; they are disarmed (on this thread) when the loops stop.
  sh.writer_waker.arm([ex, run] { asio::post(ex, [run] { run->wake.cancel(); }); });
  sh.room_waker.arm([ex, run] { asio::post(ex, [run] { run->room.cancel(); }); });
  sh.incoming.set_room_callback([&sh] { sh.room_waker.fire(); });
  asio::co_spawn(ex, writer_loop(ws, sh, run), asio::detached);
  asio::co_spawn(ex, reader_loop(ws, sh, run), asio::detached);
  asio::co_spawn(ex, ping_loop(ws, sh, timeouts.ping, run), asio::detached);
  co_return true;
}

// Ends the run time as soon as a start-up fails: the WebSocket's own handshake timer may
// still be pending and would otherwise hold the thread for its full period.
auto stop_unless_running(asio::io_context& ioc) {
  return [&ioc](const std::exception_ptr& e, bool running) {
    if (e || !running) ioc.stop();
  };
}

void thread_main(std::string url_text, Bytes join, std::shared_ptr<Startup> startup,
                 std::shared_ptr<Shared> sh, WsTimeouts timeouts, TlsContextSetup tls) {
  core::name_current_thread("hv-relay-ws");
  try {
    auto url = parse_ws_url(url_text);
    if (!url) {
      startup->answer("geçersiz adres");
    } else {
      asio::io_context ioc(1);
      if (url->tls) {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_peer);
        std::optional<std::string> tls_error;
        if (tls)
          tls_error = tls(ctx.native_handle());
        else
          ctx.set_default_verify_paths();
        if (tls_error) {
          startup->answer(*tls_error);
        } else {
          websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
          asio::co_spawn(
              ioc,
              run_session(ws, *url, std::move(join), startup, *sh, timeouts, ctx.native_handle()),
              stop_unless_running(ioc));
          ioc.run();
        }
      } else {
        websocket::stream<beast::tcp_stream> ws(ioc);
        asio::co_spawn(ioc, run_session(ws, *url, std::move(join), startup, *sh, timeouts, nullptr),
                       stop_unless_running(ioc));
        ioc.run();
      }
    }
  } catch (const std::exception& e) {
    startup->answer(e.what());
  }
  startup->answer("oturum sona erdi");
  end_session(*sh);
  {
    std::lock_guard l(sh->m);
    sh->thread_done = true;
  }
  sh->done_cv.notify_all();
}

// Drops the users' ends of both queues: a running session closes the WebSocket and ends.
void release(Shared& sh) {
  {
    std::lock_guard l(sh.m);
    sh.senders_gone = true;
  }
  sh.room.notify_all();
  sh.writer_waker.fire();
  sh.incoming.close_receiver();
  sh.room_waker.fire();
}

}  // namespace

WsLink::WsLink(std::shared_ptr<Shared> shared, Role role)
    : shared_(std::move(shared)), role_(role) {}

WsLink::~WsLink() {
  close();
  // Give the session a moment to send its close message; the thread is not joined.
  std::unique_lock l(shared_->m);
  shared_->done_cv.wait_for(l, std::chrono::seconds(2), [&] { return shared_->thread_done; });
}

std::expected<std::unique_ptr<WsLink>, LinkError> ws_relay_connect(
    std::string_view url, std::string_view session_id, Role own_role, std::string_view ticket,
    const TlsContextSetup& tls, WsTimeouts timeouts) {
  auto join = encode_join_frame(own_role, session_id, ticket);
  if (!join) return std::unexpected(LinkError::frame(join.error()));
  auto shared = std::make_shared<Shared>();
  auto startup = std::make_shared<Startup>();
  const auto started = std::chrono::steady_clock::now();
  std::thread session;
  try {
    session = std::thread(thread_main, std::string(url), std::move(*join), startup, shared,
                          timeouts, tls);
  } catch (const std::system_error& e) {
    return std::unexpected(LinkError::io(IoError{e.code().value(), e.what()}));
  }
  std::unique_lock l(startup->m);
  const bool answered =
      startup->cv.wait_until(l, started + timeouts.startup, [&] { return startup->answered; });
  const std::optional<std::string> error = startup->error;
  l.unlock();
  if (!answered || error) {
    // A failed start leaves nothing running: the session gives up and its thread is joined.
    startup->abort.request();
    release(*shared);
    session.join();
    if (answered)
      core::log_info(kLogTarget, "ws relay bağlantısı kurulamadı", {{"reason", *error}});
    return std::unexpected(LinkError::join_rejected());
  }
  session.detach();
  return std::make_unique<WsLink>(shared, own_role);
}

std::expected<void, LinkError> WsLink::send(std::uint64_t seq,
                                            std::span<const std::uint8_t> payload) {
  auto& sh = *shared_;
  auto frame = encode_data_frame(role_, seq, payload, sh.written.take());
  if (!frame) return std::unexpected(LinkError::frame(frame.error()));
  {
    std::unique_lock l(sh.m);
    sh.room.wait(l, [&] {
      return sh.session_ended || sh.senders_gone || sh.outgoing.size() < kOutgoingCapacity;
    });
    if (sh.session_ended || sh.senders_gone)
      return std::unexpected(LinkError::io(IoError::connection_aborted()));
    sh.outgoing.push_back(std::move(*frame));
  }
  sh.writer_waker.fire();
  return {};
}

bool WsLink::flush(std::chrono::milliseconds limit) {
  auto& sh = *shared_;
  std::unique_lock l(sh.m);
  const auto written = [&] { return sh.outgoing.empty() && !sh.writing; };
  sh.room.wait_for(l, limit, [&] { return sh.session_ended || written(); });
  return !sh.session_ended && written();
}

std::expected<std::optional<Data>, LinkError> WsLink::try_recv() {
  return recv_for(std::chrono::microseconds(0));
}

std::expected<std::optional<Data>, LinkError> WsLink::recv_for(std::chrono::microseconds wait) {
  auto r = shared_->incoming.pop_for(wait);
  if (!r) return std::unexpected(LinkError::io(r.error()));
  return std::move(*r);
}

void WsLink::recycle(Bytes payload) { shared_->incoming.recycle(std::move(payload)); }

void WsLink::interrupt() { shared_->incoming.interrupt(); }

void WsLink::close() { release(*shared_); }

std::optional<std::string> ws_upgrade_host(std::string_view url) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return std::nullopt;
  return upgrade_host(*parsed);
}

}  // namespace hv::relay
