#include "shell/bridge.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/backoff.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/threads.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/request_guard.hpp"

namespace hv::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "hv_shell::bridge";
// 4 MiB (4 * 1048576 = 4194304 bytes), the largest message a page may send on an IPC socket.
constexpr std::size_t kIpcMessageLimit = 4u << 20;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Sixteen random bytes written as 32 hex digits, used as the key under which a channel is
// published.
std::string random_id() {
  std::array<std::uint8_t, 16> bytes{};
  core::secure_random().fill(bytes);
  return core::hex_encode(bytes);
}

}  // namespace

// ---- command registry ----

bool CommandRegistry::add(std::string name, CommandMode mode, CommandHandler handler) {
  return insert(std::move(name), {mode, std::move(handler), CommandAccess::EveryWindow});
}

bool CommandRegistry::add_window_operation(std::string name, CommandHandler handler) {
  return insert(std::move(name),
                {CommandMode::Sync, std::move(handler), CommandAccess::CapabilityWindows});
}

// The first registration of a name wins: try_emplace leaves an existing entry untouched and the
// result is false, so a duplicate cannot replace a handler.
bool CommandRegistry::insert(std::string name, Entry entry) {
  std::unique_lock lock(mutex_);
  return entries_.try_emplace(std::move(name), std::move(entry)).second;
}

// Returns a copy of the entry, so the handler can be called after the lock is released and while
// other names are being added.
std::optional<CommandRegistry::Entry> CommandRegistry::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Maps a user to a port in 20000 to 29999: uid 1000 gives 21000. Uids that differ by a multiple of
// 10000 share a port (11000 also gives 21000), and WebBridge::start falls back to another port
// when it is taken.
std::uint16_t stable_port_for_user(unsigned uid) {
  // Below the kernel's ephemeral range, so that outgoing connections do not take it.
  return static_cast<std::uint16_t>(20000 + uid % 10000);
}

// ---- sessions ----

namespace {

class WsSession;

// Lets threads other than the I/O thread post work to it while the bridge runs.
struct IoGate {
  // Guards `io`. It is held across the post as well as the test, so shutdown cannot clear the
  // pointer between the two.
  std::mutex mutex;
  asio::io_context* io = nullptr;

  // True means that the work was queued, not that it ran: a stop of the I/O context may still
  // discard it. False means that the gate is shut and `f` was dropped.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(mutex);
    if (!io) return false;
    asio::post(*io, std::forward<F>(f));
    return true;
  }
};

// The sending side of a channel socket, callable from other threads. It shares state with its
// session through atomics: `queued` counts bytes not yet written to the socket, `waiting_` counts
// messages the page has not yet acknowledged. It holds the session weakly, since the session owns
// it.
class ChannelImpl final : public BinaryChannel {
 public:
  ChannelImpl(std::string window, std::shared_ptr<IoGate> gate, std::size_t limit)
      : window_(std::move(window)), gate_(std::move(gate)), limit_(limit) {}

  bool send(std::span<const std::uint8_t> message) override;
  std::size_t waiting() const override { return waiting_.load(); }
  bool send_note(std::string_view text) override;
  bool is_open() const override { return open_.load(); }
  const std::string& window() const override { return window_; }

  void attach(std::weak_ptr<WsSession> session) { session_ = std::move(session); }
  void mark_closed() { open_.store(false); }
  // The page took `count` messages; a count beyond what was sent is cut to it.
  void took(std::size_t count) {
    // A failed exchange reloads `now`, so the cut is worked out again from the current value. With
    // 3 waiting and a count of 5, min gives 3 and the result is 0 instead of an unsigned
    // wrap-around.
    auto now = waiting_.load();
    while (!waiting_.compare_exchange_weak(now, now - std::min(now, count))) {
    }
  }
  // Raised by the sending thread in `send` and lowered on the I/O thread once the write ends or
  // the message is discarded. Both sides must use the same byte count, or the limit drifts.
  std::atomic<std::size_t> queued{0};

 private:
  std::string window_;
  std::shared_ptr<IoGate> gate_;
  // Upper bound in bytes for `queued`, not a number of messages.
  std::size_t limit_;
  std::weak_ptr<WsSession> session_;  // written before the channel is published
  std::atomic<bool> open_{true};
  std::atomic<std::size_t> waiting_{0};
};

// A page's count of messages taken: one to seven decimal digits, nothing else.
std::optional<std::size_t> parse_taken(std::string_view text) {
  // Seven digits give at most 9999999, so the sum below cannot overflow. Leading zeros are
  // accepted: "0012" yields 12.
  if (text.empty() || text.size() > 7) return std::nullopt;
  std::size_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  return count;
}

// Chosen by the request path in HttpSession::upgrade; it decides the read limit and how incoming
// text is understood.
enum class SocketKind : std::uint8_t { Ipc, Channel };

}  // namespace

// The state behind WebBridge. It is held by shared_ptr because the command threads own it too:
// after a timed-out stop, the last of them to finish may be what destroys it.
struct WebBridge::Impl final : ChannelDirectory {
  // Declared first so that it is destroyed last: pending handlers (and the sessions
  // they own) go with it and touch nothing else of the bridge.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Shared with the channels, which may outlive the bridge; they then find a null `io` in it
  // instead of a dangling reference.
  std::shared_ptr<IoGate> gate = std::make_shared<IoGate>();

  // The port, origin, policy, front end and registry pointer are set by `start` before a thread
  // runs and do not change afterwards, which is why they are read without a lock.
  std::uint16_t port = 0;
  std::string origin;
  std::string base_policy;
  const EmbeddedFrontEnd* front_end = nullptr;
  std::shared_ptr<CommandRegistry> commands;
  WindowTokens tokens;
  std::size_t channel_queue_limit = 0;

  std::vector<std::weak_ptr<WsSession>> sockets;  // I/O thread only

  // Guards `channels`, which the I/O thread fills and other threads search.
  mutable std::mutex channels_mutex;
  std::map<std::string, std::weak_ptr<ChannelImpl>, std::less<>> channels;

  // Synchronous commands run on one thread in call order, asynchronous ones on a few.
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  asio::io_context sync_io{1};
  asio::io_context async_io;
  // Without these guards `run()` would return as soon as a command context had nothing to do, and
  // its threads would end before the first command.
  std::optional<WorkGuard> sync_work;
  std::optional<WorkGuard> async_work;
  std::thread io_thread;
  std::once_flag stop_once;
  std::mutex stop_mutex;  // one caller of `shutdown` at a time

  // The command threads. Each holds the bridge while it runs, so that one still inside a
  // command after a stop that gave up waiting for it keeps what it uses.
  std::mutex command_threads_mutex;
  std::condition_variable command_thread_ended;
  std::size_t command_threads_running = 0;  // guarded by command_threads_mutex
  std::vector<std::thread> command_threads;

  // An id is valid only together with the window it was made for: a wrong window, a closed channel
  // and an unknown id all give nullptr, so a caller cannot tell them apart.
  std::shared_ptr<BinaryChannel> find_channel(std::string_view id,
                                              std::string_view window) const override {
    std::lock_guard lock(channels_mutex);
    const auto it = channels.find(id);
    if (it == channels.end()) return nullptr;
    auto channel = it->second.lock();
    if (!channel || channel->window() != window || !channel->is_open()) return nullptr;
    return channel;
  }

  void publish_channel(const std::string& id, const std::shared_ptr<ChannelImpl>& channel) {
    std::lock_guard lock(channels_mutex);
    // Entries of ended sessions are swept out here, which keeps the map from growing with every
    // channel that was ever opened.
    std::erase_if(channels, [](const auto& entry) { return entry.second.expired(); });
    channels.emplace(id, channel);
  }

  void accept(std::chrono::milliseconds backoff = {});
  void dispatch(const std::shared_ptr<WsSession>& session, const std::string& text);
  void reply(const std::weak_ptr<WsSession>& session, std::string text);
  void broadcast(std::shared_ptr<const std::string> message);
  void close_sockets(std::optional<std::string> label);
  // Starts a thread that runs the commands posted to `context` until it is stopped.
  static void start_command_thread(const std::shared_ptr<Impl>& impl, asio::io_context& context,
                                   std::string_view name);
  // Stops serving and waits for the running commands, at most `limit` when one is
  // given: false when a command was still running then (its thread is left to end on
  // its own).
  bool shutdown(std::optional<std::chrono::milliseconds> limit = std::nullopt);
};

namespace {

// One accepted WebSocket of either kind. Its methods run on the I/O thread, so its queue and flags
// need no lock. Each pending operation captures a shared_ptr to it, and when the last such handler
// goes, so does the session.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, WebBridge::Impl& bridge, SocketKind kind, std::string label)
      : ws_(std::move(socket)), bridge_(bridge), kind_(kind), label_(std::move(label)) {}

  void start(http::request<http::string_body> request) {
    request_ = std::move(request);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A channel page sends back only short counts, so 1024 bytes are enough there. A longer
    // message makes the read fail, which closes the session.
    ws_.read_message_max(kind_ == SocketKind::Ipc ? kIpcMessageLimit : 1024);
    ws_.async_accept(request_,
                     [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  SocketKind kind() const { return kind_; }
  const std::string& label() const { return label_; }

  // I/O thread only.
  void send(std::shared_ptr<const std::string> data, bool binary) {
    if (closed_) {
      // ChannelImpl::send counted these bytes before posting, so they are given back even though
      // the message is dropped. Text messages were never counted.
      if (channel_ && binary) channel_->queued -= data->size();
      return;
    }
    queue_.push_back({std::move(data), binary});
    // A WebSocket stream allows one write at a time. While one is running the message just waits
    // in the queue, and on_write picks it up.
    if (!writing_) write_next();
  }

  // Cuts the connection without a close handshake: shutdown stops the I/O context right after
  // this, so a handshake could not complete.
  void close() {
    if (closed_) return;
    mark_closed();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The page's window was closed: its page hears so in the close frame, and does not try
  // again with the token its window no longer has. The close handshake is bounded by the
  // stream's handshake time-out.
  void close_as_window_closed() {
    if (closed_) return;
    // Marked before the handshake starts, so messages posted from now on are dropped instead of
    // being queued behind the close frame.
    mark_closed();
    websocket::close_reason reason;
    reason.code = kWindowClosedCode;
    reason.reason = "window closed";
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool binary;
  };

  void on_accept(beast::error_code ec) {
    if (ec) return;
    // Only sockets whose handshake succeeded are listed, so broadcasts and closes do not reach one
    // that is still being accepted.
    bridge_.sockets.push_back(weak_from_this());
    if (kind_ == SocketKind::Channel) {
      channel_ = std::make_shared<ChannelImpl>(label_, bridge_.gate, bridge_.channel_queue_limit);
      channel_->attach(weak_from_this());
      const std::string id = random_id();
      // Published before the page learns the id, so a command naming it will find the channel.
      // Sends from other threads are posted and run after this handler, which makes the id the
      // first message the page receives.
      bridge_.publish_channel(id, channel_);
      send(std::make_shared<const std::string>(core::write_json(
               core::JsonValue::object().set("channel", core::JsonValue::string(id)))),
           false);
    }
    read_next();
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // No new read is started after an error, so this handler's hold on the session ends here; a
      // write still under way keeps it alive until on_write.
      mark_closed();
      return;
    }
    // Binary messages on an IPC socket are ignored, as is channel text that is not a valid count.
    if (kind_ == SocketKind::Ipc && ws_.got_text())
      bridge_.dispatch(shared_from_this(), beast::buffers_to_string(buffer_.data()));
    if (channel_ && ws_.got_text()) {
      if (auto taken = parse_taken(beast::buffers_to_string(buffer_.data())))
        channel_->took(*taken);
    }
    // The read appends to the buffer, so without this the next message would arrive glued to the
    // previous one.
    buffer_.consume(buffer_.size());
    read_next();
  }

  void write_next() {
    writing_ = true;
    // The entry stays at the front until on_write, because the running write refers to its bytes.
    const Outgoing& next = queue_.front();
    ws_.binary(next.binary);
    ws_.async_write(
        asio::buffer(*next.data),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    Outgoing done = std::move(queue_.front());
    queue_.pop_front();
    // The bytes leave the count whether the write succeeded or failed.
    if (channel_ && done.binary) channel_->queued -= done.data->size();
    if (ec) {
      // Cleared before mark_closed, which discards the remaining queue only when no write is
      // running.
      writing_ = false;
      mark_closed();
      return;
    }
    if (queue_.empty())
      writing_ = false;
    else
      write_next();
  }

  void mark_closed() {
    closed_ = true;
    if (channel_) channel_->mark_closed();
    // During a write the front entry is still in use, so the queue is left alone and on_write
    // settles it. Otherwise the bytes of the dropped binary messages go back to the channel's
    // count.
    if (!writing_) {
      for (const auto& pending : queue_) {
        if (channel_ && pending.binary) channel_->queued -= pending.data->size();
      }
      queue_.clear();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  WebBridge::Impl& bridge_;
  SocketKind kind_;
  std::string label_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closed_ = false;
  // Null for IPC sockets. This is the owning reference; the bridge's map holds a weak one.
  std::shared_ptr<ChannelImpl> channel_;
};

// True means accepted for sending, not delivered. With a limit of 1000 bytes and 900 queued, a
// message of 100 is accepted and one of 101 refused; a message above the limit is refused even
// when nothing is queued.
bool ChannelImpl::send(std::span<const std::uint8_t> message) {
  if (!open_.load()) return false;
  if (queued.load() + message.size() > limit_) return false;
  // Copied, because the caller's bytes need not outlive this call while the write happens later on
  // the I/O thread.
  auto data = std::make_shared<const std::string>(reinterpret_cast<const char*>(message.data()),
                                                  message.size());
  queued += message.size();
  ++waiting_;  // before the page can see the message and say it took it
  const bool posted = gate_->post([session = session_, data]() mutable {
    if (auto s = session.lock()) s->send(std::move(data), true);
  });
  if (!posted) {
    // The gate is shut, so no session will ever settle this message: both counts are taken back
    // here.
    queued -= message.size();
    took(1);
    return false;
  }
  return true;
}

// Sends a text message, which counts neither towards the byte limit nor towards `waiting()`, so it
// gets through when `send` refuses for lack of room.
bool ChannelImpl::send_note(std::string_view text) {
  if (!open_.load()) return false;
  auto data = std::make_shared<const std::string>(text);
  return gate_->post([session = session_, data]() mutable {
    if (auto s = session.lock()) s->send(std::move(data), false);
  });
}

// One HTTP connection, handling its requests one after another: the next read starts only when the
// previous answer has been written. It ends on an error, on a close, or by giving its socket to a
// WsSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, WebBridge::Impl& bridge)
      : stream_(std::move(socket)), bridge_(bridge) {}

  void run() { read_next(); }

 private:
  void read_next() {
    // A parser serves a single message, so each request gets a new one. `buffer_` is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    // Covers the whole request, and also the idle wait for the next one on a kept-alive
    // connection.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> request) {
    const unsigned short port = bridge_.port;
    // Checked before anything else, so the rule holds for pages and socket upgrades alike.
    if (!host_allowed(sv(request[http::field::host]), port)) {
      core::log_warn(kLogTarget, "request with a foreign host refused");
      return respond(request, http::status::forbidden, "Forbidden", false);
    }
    if (websocket::is_upgrade(request)) return upgrade(std::move(request));
    if (request.method() != http::verb::get)
      return respond(request, http::status::method_not_allowed, "Method Not Allowed", false);

    const auto answer =
        answer_asset_request(*bridge_.front_end, sv(request.target()), bridge_.base_policy);
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), request.version());
    add_common_headers(*response);
    response->set(http::field::content_type, answer.content_type);
    if (answer.security_policy) response->set("Content-Security-Policy", *answer.security_policy);
    response->body() = answer.body;
    response->keep_alive(request.keep_alive());
    // Must follow the body, since it derives the Content-Length from it.
    response->prepare_payload();
    write(std::move(response));
  }

  // Path, origin and token are checked in turn while the connection is still plain HTTP, so a
  // refusal is an ordinary response. A target such as "/ipc?t=..." passes the first check because
  // the query is cut off before the comparison.
  void upgrade(http::request<http::string_body> request) {
    const std::string_view path = target_path(sv(request.target()));
    SocketKind kind;
    if (path == "/ipc")
      kind = SocketKind::Ipc;
    else if (path == "/channel")
      kind = SocketKind::Channel;
    else
      return respond(request, http::status::not_found, "Not Found", false);

    if (!origin_allowed(sv(request[http::field::origin]), bridge_.port)) {
      core::log_warn(kLogTarget, "socket from a foreign origin refused");
      return respond(request, http::status::forbidden, "Forbidden", false);
    }
    const auto token = query_parameter(sv(request.target()), "t");
    // The label found here becomes the session's identity for its whole life; later messages
    // cannot change it.
    const auto label = token ? bridge_.tokens.label_for(*token) : std::nullopt;
    if (!label) {
      core::log_warn(kLogTarget, "socket without a valid window token refused");
      return respond(request, http::status::forbidden, "Forbidden", false);
    }
    // The HTTP deadline no longer applies: WsSession::start sets the WebSocket's own time-outs.
    // With the socket released and no read pending, this HttpSession ends when the handler
    // returns.
    stream_.expires_never();
    std::make_shared<WsSession>(stream_.release_socket(), bridge_, kind, *label)
        ->start(std::move(request));
  }

  void add_common_headers(http::response<http::string_body>& response) {
    response.set(http::field::access_control_allow_origin, bridge_.origin);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
  }

  void respond(const http::request<http::string_body>& request, http::status status,
               std::string_view text, bool keep_alive) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    add_common_headers(*response);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = std::string(text);
    response->keep_alive(keep_alive);
    response->prepare_payload();
    write(std::move(response));
  }

  void write(std::shared_ptr<http::response<http::string_body>> response) {
    // async_write keeps only a reference to the response, so the handler holds the shared_ptr
    // until the write is over.
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        // The response was marked as not keep-alive, so its end is signalled by
                        // closing the sending side and no further request is read.
                        if (response->need_eof()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read_next();
                      });
  }

  beast::tcp_stream stream_;
  WebBridge::Impl& bridge_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Builds {"id":7,"ok":...} for a result or {"id":7,"err":"..."} for a failure; the page matches an
// answer to its call by the id.
std::string reply_text(const core::JsonValue& id, CommandResult result) {
  auto reply = core::JsonValue::object();
  reply.set("id", id);
  if (result)
    reply.set("ok", std::move(*result));
  else
    reply.set("err", core::JsonValue::string(result.error()));
  return core::write_json(reply);
}

}  // namespace

// ---- bridge ----

void WebBridge::Impl::accept(std::chrono::milliseconds backoff) {
  acceptor.async_accept([this, backoff](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor in shutdown ends the loop here.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), *this)->run();
      // Called without an argument, so a success resets the wait to zero.
      return accept();
    }
    // Out of descriptors and the like: wait longer each time instead of spinning.
    const auto wait = core::next_backoff(backoff);
    auto pause = std::make_shared<asio::steady_timer>(io, wait);
    // The handler holds the timer: destroying it would cancel the wait at once.
    pause->async_wait([this, wait, pause](beast::error_code) {
      if (acceptor.is_open()) accept(wait);
    });
  });
}

// Goes through the gate even when already on the I/O thread, because command threads call it too.
// After a shutdown, or when the session is gone, the answer is dropped silently.
void WebBridge::Impl::reply(const std::weak_ptr<WsSession>& session, std::string text) {
  gate->post([session, message = std::make_shared<const std::string>(std::move(text))] {
    if (auto s = session.lock()) s->send(message, false);
  });
}

void WebBridge::Impl::dispatch(const std::shared_ptr<WsSession>& session, const std::string& text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  const core::JsonValue* id = parsed->find("id");
  // Without a numeric id there is nothing to address an answer to, so the message is dropped. From
  // here on, each refusal is answered.
  if (!id || !id->is_number()) return;
  const core::JsonValue* cmd = parsed->find("cmd");
  const core::JsonValue* args = parsed->find("args");
  std::weak_ptr<WsSession> weak = session;
  // Missing or null arguments are allowed and become an empty object below; an array or a string
  // is a bad request.
  if (!cmd || !cmd->is_string() || (args && !args->is_object() && !args->is_null()))
    return reply(weak, reply_text(*id, std::unexpected(std::string(kBadRequestText))));
  auto entry = commands->find(cmd->text());
  if (!entry) {
    core::log_warn(kLogTarget, "unknown command", {{"command", cmd->text()}});
    return reply(weak, reply_text(*id, std::unexpected(std::string(kUnknownCommandText))));
  }
  // The label comes from the page's token, never from the page's words. To a window
  // without the capability a window operation does not exist.
  if (entry->access == CommandAccess::CapabilityWindows &&
      !window_has_capability(session->label())) {
    core::log_warn(kLogTarget, "window operation refused: the window lacks the capability",
                   {{"command", cmd->text()}, {"window", session->label()}});
    return reply(weak, reply_text(*id, std::unexpected(std::string(kUnknownCommandText))));
  }
  // The task owns copies of what it needs, since the parsed message dies with this call. The plain
  // `this` is enough because the command thread running the task holds the bridge.
  auto task = [this, weak, label = session->label(), id = *id, name = cmd->text(),
               arguments = (args && args->is_object()) ? *args : core::JsonValue::object(),
               handler = std::move(entry->handler)] {
    CommandResult result;
    // An exception leaving the task would escape `run()` and end the process. The page gets a
    // fixed text, and the details go to the log alone.
    try {
      result = handler(CommandCall(label, arguments, *this));
    } catch (const std::exception& e) {
      core::log_error(kLogTarget, "command failed", {{"command", name}, {"error", e.what()}});
      result = std::unexpected(std::string(kCommandFailedText));
    } catch (...) {
      core::log_error(kLogTarget, "command failed", {{"command", name}});
      result = std::unexpected(std::string(kCommandFailedText));
    }
    reply(weak, reply_text(id, std::move(result)));
  };
  // Sync commands share one thread, so they finish in the order they arrived; a slow one delays
  // those behind it. Async commands may overtake each other.
  asio::post(entry->mode == CommandMode::Sync ? sync_io : async_io, std::move(task));
}

// Events go to IPC sockets of windows with the capability, and all recipients share the one
// serialised string.
void WebBridge::Impl::broadcast(std::shared_ptr<const std::string> message) {
  std::erase_if(sockets, [](const auto& s) { return s.expired(); });
  for (const auto& weak : sockets) {
    if (auto s = weak.lock();
        s && s->kind() == SocketKind::Ipc && window_has_capability(s->label())) {
      s->send(message, false);
    }
  }
}

// Without a label every socket is cut off hard, for shutdown. With one, that window's IPC and
// channel sockets both get the close frame that tells the page not to reconnect.
void WebBridge::Impl::close_sockets(std::optional<std::string> label) {
  for (const auto& weak : sockets) {
    auto s = weak.lock();
    if (!s) continue;
    if (!label) {
      s->close();
    } else if (s->label() == *label) {
      s->close_as_window_closed();
    }
  }
}

void WebBridge::Impl::start_command_thread(const std::shared_ptr<Impl>& impl,
                                           asio::io_context& context, std::string_view name) {
  // Held until the count is raised: a thread that ends at once must wait for this lock before
  // lowering it. If creating the thread throws, the count stays untouched.
  std::lock_guard lock(impl->command_threads_mutex);
  impl->command_threads.emplace_back([keep = impl, run = &context, name = std::string(name)] {
    core::name_current_thread(name);
    run->run();
    std::lock_guard ended(keep->command_threads_mutex);
    --keep->command_threads_running;
    keep->command_thread_ended.notify_all();
  });
  ++impl->command_threads_running;
}

// May be called repeatedly. The teardown runs once, but each call waits for the command threads
// anew, so an unlimited call after a timed-out one still waits for the stragglers.
bool WebBridge::Impl::shutdown(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard stopping(stop_mutex);
  std::call_once(stop_once, [this] {
    // Posted because the acceptor and the sockets belong to the I/O thread. If that thread was
    // never started, the handler does not run and is destroyed with the context.
    asio::post(io, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      close_sockets(std::nullopt);
      io.stop();
    });
    if (io_thread.joinable()) io_thread.join();
    {
      // Taking the lock waits for a post in progress; afterwards no other thread can reach `io`.
      std::lock_guard lock(gate->mutex);
      gate->io = nullptr;
    }
    // A command that is running finishes (its answer goes nowhere); none starts after it.
    sync_work.reset();
    async_work.reset();
    sync_io.stop();
    async_io.stop();
    std::lock_guard lock(channels_mutex);
    for (auto& [id, weak] : channels) {
      if (auto channel = weak.lock()) channel->mark_closed();
    }
  });
  std::unique_lock lock(command_threads_mutex);
  const auto all_ended = [this] { return command_threads_running == 0; };
  if (limit) {
    // Waiting releases the mutex, which the ending threads need in order to lower the count.
    command_thread_ended.wait_for(lock, *limit, all_ended);
  } else {
    command_thread_ended.wait(lock, all_ended);
  }
  if (!all_ended()) {
    for (auto& thread : command_threads) {
      // Destroying a joinable std::thread terminates the process, so the threads are let go. Each
      // keeps its own reference to the bridge.
      if (thread.joinable()) thread.detach();
    }
    return false;
  }
  // Every thread is past its last use of the bridge: joining waits for nothing.
  for (auto& thread : command_threads) {
    if (thread.joinable()) thread.join();
  }
  return true;
}

// Binds the port first, because the origin and the policy contain it, then starts the threads.
// Failures come back as text; a null registry is replaced by an empty one.
std::expected<std::unique_ptr<WebBridge>, std::string> WebBridge::start(
    BridgeOptions options, std::shared_ptr<CommandRegistry> commands) {
  if (!options.front_end) return std::unexpected(std::string("no front end to serve"));
  auto impl = std::make_shared<Impl>();
  impl->front_end = options.front_end;
  impl->commands = commands ? std::move(commands) : std::make_shared<CommandRegistry>();
  impl->channel_queue_limit = options.channel_queue_limit;

  const std::uint16_t wanted = options.port ? *options.port : stable_port_for_user(getuid());
  auto listen_on = [&](std::uint16_t port) -> beast::error_code {
    beast::error_code ec;
    beast::error_code ignored;
    // The function may run twice, and an acceptor left open by a failed first try could not be
    // opened again.
    impl->acceptor.close(ignored);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    impl->acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted program take its port again while connections of the previous run are still
    // in TIME_WAIT.
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  beast::error_code ec = listen_on(wanted);
  // Port 0 already means a free port chosen by the system, so a failure there has no fallback.
  if (ec && wanted != 0) {
    core::log_info(kLogTarget, "preferred bridge port taken, using another",
                   {{"port", static_cast<unsigned>(wanted)}});
    ec = listen_on(0);
  }
  if (ec) return std::unexpected("bridge cannot listen on 127.0.0.1: " + ec.message());
  // Asks for the real port, which differs from the requested one after a request for port 0.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected("bridge cannot listen on 127.0.0.1: " + ec.message());
  impl->origin = loopback_origin(impl->port);
  impl->base_policy = content_security_policy(impl->origin);
  // Set without the lock, as no other thread exists yet.
  impl->gate->io = &impl->io;

  try {
    impl->sync_work.emplace(impl->sync_io.get_executor());
    impl->async_work.emplace(impl->async_io.get_executor());
    Impl::start_command_thread(impl, impl->sync_io, "hv-bridge-sync");
    // A setting of 0 still gets one thread, or async commands would never be answered.
    for (unsigned i = 0; i < std::max(1u, options.async_threads); ++i) {
      Impl::start_command_thread(impl, impl->async_io, "hv-bridge-async");
    }
    // The pending accept must exist before the I/O thread starts, or its `run()` would find no
    // work and return.
    impl->accept();
    impl->io_thread = std::thread([raw = impl.get()] {
      core::name_current_thread("hv-bridge-io");
      raw->io.run();
    });
  } catch (const std::exception& e) {
    // Threads already started hold the bridge and wait for work, so they have to be stopped here;
    // dropping the pointer would not end them.
    impl->shutdown();
    return std::unexpected(std::string("bridge cannot start: ") + e.what());
  }
  core::log_info(kLogTarget, "bridge listening", {{"port", static_cast<unsigned>(impl->port)}});
  return std::unique_ptr<WebBridge>(new WebBridge(std::move(impl)));
}

WebBridge::WebBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Waits without a limit, even after stop_within has returned false: a command that hangs also
// blocks the destructor.
WebBridge::~WebBridge() { stop(); }

std::uint16_t WebBridge::port() const { return impl_->port; }
const std::string& WebBridge::origin() const { return impl_->origin; }
CommandRegistry& WebBridge::commands() { return *impl_->commands; }

// The token goes between path and fragment, since a query after "#" would belong to the fragment:
// "a.html#top" becomes origin + "/a.html?t=TOKEN#top". The page is expected without a leading
// slash or a query of its own.
std::string WebBridge::open_window(std::string_view label, std::string_view page) {
  const std::string token = impl_->tokens.issue(label);
  const auto hash = page.find('#');
  const std::string_view path = page.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? "" : page.substr(hash);
  return impl_->origin + "/" + std::string(path) + "?t=" + token + std::string(fragment);
}

void WebBridge::close_window(std::string_view label) {
  // Revoked before the sockets are closed, so the page cannot reconnect with its old token in
  // between.
  impl_->tokens.revoke(label);
  // A plain pointer suffices: the handler runs on the I/O thread, which shutdown joins while the
  // bridge still exists.
  Impl* raw = impl_.get();
  impl_->gate->post([raw, label = std::string(label)] { raw->close_sockets(label); });
}

void WebBridge::emit(std::string_view event, const core::JsonValue& payload) {
  // Serialised on the caller's thread, so the payload need not outlive the call. The page sees
  // {"event":...,"payload":...}, which has no id and so differs from a command's answer.
  auto message = std::make_shared<const std::string>(
      core::write_json(core::JsonValue::object()
                           .set("event", core::JsonValue::string(event))
                           .set("payload", payload)));
  Impl* raw = impl_.get();
  impl_->gate->post([raw, message] { raw->broadcast(message); });
}

void WebBridge::stop() { impl_->shutdown(); }

// False means that a command was still running when the limit passed. Serving has ended by then in
// either case, and the limit covers only the wait for commands, not the join of the I/O thread.
bool WebBridge::stop_within(std::chrono::milliseconds limit) { return impl_->shutdown(limit); }

}  // namespace hv::shell
