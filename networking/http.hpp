#pragma once
// A blocking HTTP(S) agent on libcurl. Copies of an agent share one connection pool
// and one set of settings; every call may come from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/tls.hpp"

namespace hv::networking {

struct HttpAgentSettings {
  std::chrono::milliseconds connect_timeout{5000};
  // Longest wait for further data of the reply (header lines and body bytes alike); a
  // reply that keeps coming in pieces closer together than this is never cut off.
  std::chrono::milliseconds read_timeout{10000};
  // Longest time one request may take from start to end, so that a reply dripping in
  // slowly cannot hold a call forever. Zero: no overall limit (downloads, which the read
  // time-out still ends when they stop moving).
  std::chrono::milliseconds request_deadline{120000};
  // Replies longer than this are abandoned as a transport failure, so that a server
  // cannot make the program hold an unbounded body in memory.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Redirects are followed only to "https", or to "http" when the request itself went
  // over plain HTTP to a loopback address (local test servers).
  long max_redirects = 5;
  std::shared_ptr<const TlsConfig> tls;  // null: the shared configuration
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A tighter reply cap than the agent's, for endpoints whose replies are small.
  std::optional<std::size_t> max_body_bytes;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// No reply at all: name resolution, connection, TLS, time-out, broken connection,
// refused address, or a reply larger than the cap. `text` is the client's error text.
struct HttpError {
  std::string text;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Takes a reply's body piece by piece instead of holding it whole (`HttpAgent::stream`).
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Once, when the final reply's body starts (before its first piece; at the end for an
  // empty body), with the reply's status and its announced length (Content-Length), if
  // any. False abandons the transfer.
  virtual bool begin(long status, std::optional<std::uint64_t> length) = 0;
  // Every piece in order. False abandons the transfer.
  virtual bool write(std::span<const char> piece) = 0;
};

// A POST with "Content-Type: application/json" and any extra headers.
HttpRequest json_post_request(std::string url, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers = {});

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentSettings settings = {});

  HttpResult send(const HttpRequest& request) const;
  HttpResult get(std::string url) const;
  // send(json_post_request(...)).
  HttpResult post_json(std::string url, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) const;

  // The same request with the body handed to `sink` as it arrives; the same time-outs
  // and cap (a longer body is a failure, never cut), and no compression is asked for.
  // The result holds the status and an empty body. When the sink abandons the transfer
  // the failure reads "reply refused by the receiver".
  HttpResult stream(const HttpRequest& request, HttpBodySink& sink) const;

  const HttpAgentSettings& settings() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide agent (connect 5 s, read 10 s, 120 s per request, shared TLS
// configuration).
HttpAgent shared_http_agent();

// Percent-encodes every byte outside the unreserved set (letters, digits, - . _ ~).
std::string percent_encode(std::string_view text);

// The base address without its trailing '/' characters, followed by `path`.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace hv::networking
