/*
 * Runs a small server on its own thread: one coroutine accepts connections and starts another for
 * each, which reads the request, records it and asks the answer callback for the pieces to write.
 * TLS connections shake hands first and then share the same serving code. The callback runs on the
 * server's thread, while tests read the recorded requests from theirs, so a mutex guards that
 * list.
 */
#pragma once
// Test helper: a loopback HTTP(S) server whose replies are scripts of byte pieces sent
// after given pauses, for time-outs, redirects and odd replies that a real server never
// sends. Each connection serves one request and is closed.
// clang-format off
// Before Asio: its awaitable header uses std::exchange without including <utility>.
#include <utility>
// clang-format on
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv::networking::test_support {

struct ScriptedRequest {
  std::string head;  // request line and headers
  std::string body;
};

// The reply: each piece is written after its pause.
struct ReplyScript {
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
};

struct ServerTls {
  std::string cert_pem;
  std::string key_pem;
};

class ScriptedHttpServer {
 public:
  using Answer = std::function<ReplyScript(const ScriptedRequest&)>;

  explicit ScriptedHttpServer(Answer answer, std::optional<ServerTls> tls = std::nullopt)
      : answer_(std::move(answer)), tls_(tls.has_value()) {
    if (tls) {
      ssl_.use_certificate_chain(boost::asio::buffer(tls->cert_pem));
      ssl_.use_private_key(boost::asio::buffer(tls->key_pem), boost::asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port; base() reads the chosen one back from the
    // acceptor.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  // Stopping makes run() return even while a reply is paused; the thread is then joined as the
  // members are destroyed.
  ~ScriptedHttpServer() { ioc_.stop(); }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string base() const {
    return std::string(tls_ ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<ScriptedRequest> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // An accept error ends the loop, so no later connection is served.
      if (ec) co_return;
      if (tls_) {
        auto stream =
            std::make_shared<boost::asio::ssl::stream<tcp::socket>>(std::move(socket), ssl_);
        boost::asio::co_spawn(ioc_, serve_tls(stream), boost::asio::detached);
      } else {
        // The serving coroutine holds the stream through this pointer, so the connection closes
        // when that coroutine ends.
        auto stream = std::make_shared<tcp::socket>(std::move(socket));
        boost::asio::co_spawn(ioc_, serve(stream), boost::asio::detached);
      }
    }
  }

  awaitable<void> serve_tls(std::shared_ptr<boost::asio::ssl::stream<tcp::socket>> stream) {
    boost::system::error_code ec;
    co_await stream->async_handshake(boost::asio::ssl::stream_base::server,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec) co_await serve(stream);
  }

  template <class Stream>
  awaitable<void> serve(std::shared_ptr<Stream> stream) {
    constexpr std::size_t kMaxRequest = 1 << 20;
    boost::system::error_code ec;
    std::string data;
    auto buffer = boost::asio::dynamic_buffer(data, kMaxRequest);
    // Counts the bytes up to and including the blank line; `data` may already hold part of the
    // body beyond it. A head over kMaxRequest ends in an error.
    const std::size_t head_end = co_await boost::asio::async_read_until(
        *stream, buffer, "\r\n\r\n", boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    ScriptedRequest request{data.substr(0, head_end), {}};
    std::size_t length = 0;
    // The match is case-sensitive, and 16 is the length of the searched text. Without the header
    // the body is taken as empty.
    if (const auto at = request.head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(request.head.substr(at + 16));
    // Reads just what is missing: with a 100-byte head, length 50 and 120 bytes in `data`, 30
    // more.
    if (data.size() < head_end + length)
      co_await boost::asio::async_read(
          *stream, buffer, boost::asio::transfer_exactly(head_end + length - data.size()),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    request.body = data.substr(head_end, length);
    {
      // Recorded before the answer is made, so a test sees the request even while its reply is
      // paused. The lock is released first, so the callback may call requests().
      std::lock_guard l(m_);
      requests_.push_back(request);
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    // The loop keeps the returned script alive across its suspensions. A script without pieces
    // closes the connection with no reply.
    for (const auto& [wait, bytes] : answer_(request).pieces) {
      pause.expires_after(wait);
      co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_await boost::asio::async_write(
          *stream, boost::asio::buffer(bytes),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // A failed write, as after the client has gone, drops the remaining pieces.
      if (ec) co_return;
    }
  }

  Answer answer_;
  bool tls_;
  boost::asio::io_context ioc_{1};
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  mutable std::mutex m_;
  std::vector<ScriptedRequest> requests_;
  // Declared last so that it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread thread_;
};

// A whole reply with a status line, "Connection: close" and the body's length.
inline std::string http_reply(int status, std::string_view extra_headers, std::string_view body) {
  // `extra_headers` must end each header with "\r\n", since the blank line's own "\r\n" follows
  // directly.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace hv::networking::test_support
