#include "networking/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "core/log.hpp"

namespace hv::networking {

namespace {

// The log routing sends this target to the network log.
constexpr std::string_view kCurlLogTarget = "libcurl";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Counts the body against the cap and hands it on: into a string, or to a sink.
struct BodyFlow {
  CURL* easy = nullptr;
  std::size_t cap = 0;
  std::size_t received = 0;
  bool overflow = false;
  std::string* text = nullptr;   // whole-body requests
  HttpBodySink* sink = nullptr;  // streamed requests
  bool begun = false;
  bool refused = false;

  bool begin() {
    if (begun || sink == nullptr) return true;
    begun = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    refused = !sink->begin(status, announced);
    return !refused;
  }
};

std::size_t write_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* flow = static_cast<BodyFlow*>(user);
  const std::size_t n = size * nmemb;
  if (flow->received + n > flow->cap) {
    flow->overflow = true;
    return 0;  // aborts the transfer
  }
  flow->received += n;
  if (flow->sink == nullptr) {
    flow->text->append(ptr, n);
    return n;
  }
  if (!flow->begin()) return 0;
  if (!flow->sink->write({ptr, n})) {
    flow->refused = true;
    return 0;
  }
  return n;
}

// Abandons a transfer when nothing has moved for the read time-out (a header line, body
// bytes or request bytes), or when the whole request outlasts its deadline.
struct TransferWatch {
  using Clock = std::chrono::steady_clock;
  Clock::duration stall_limit{};
  std::optional<Clock::time_point> deadline;
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
  bool past_deadline = false;

  void moved() { last_progress = Clock::now(); }
};

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<TransferWatch*>(user);
  const auto now = TransferWatch::Clock::now();
  if (watch->deadline && now > *watch->deadline) {
    watch->past_deadline = true;
    return 1;
  }
  if (down != watch->last_down || up != watch->last_up) {
    watch->last_down = down;
    watch->last_up = up;
    watch->last_progress = now;
    return 0;
  }
  watch->stalled = now - watch->last_progress > watch->stall_limit;
  return watch->stalled ? 1 : 0;
}

// Every complete header line counts as progress for the read time-out.
std::size_t on_header(char*, std::size_t size, std::size_t nmemb, void* user) {
  static_cast<TransferWatch*>(user)->moved();
  return size * nmemb;
}

// libcurl's own informational lines go to the log; header and data traces never do,
// since tokens and passwords travel in them.
int on_curl_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  if (type != CURLINFO_TEXT) return 0;
  constexpr std::size_t kMaxLine = 512;
  std::string_view text(data, std::min(size, kMaxLine));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) core::log_debug(kCurlLogTarget, "libcurl", {{"text", text}});
  return 0;
}

bool is_loopback_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The schemes a redirect of this request may go to: "https" only, unless the request
// itself is plain HTTP to a loopback address.
const char* redirect_protocols(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "https";
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || !text) return std::string();
    std::string out(text);
    curl_free(text);
    return out;
  };
  const bool plain_loopback =
      part(CURLUPART_SCHEME) == "http" && is_loopback_host(part(CURLUPART_HOST));
  return plain_loopback ? "http,https" : "https";
}

CURLcode ssl_ctx_hook(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsConfig*>(user);
  return tls->apply_to(ssl_ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

struct HttpAgent::Impl {
  HttpAgentSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Impl(HttpAgentSettings s) : settings(std::move(s)) {
    if (!settings.tls) settings.tls = shared_tls_config();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

namespace {

HttpResult perform(const HttpAgentSettings& s, CURLSH* share, const HttpRequest& request,
                   BodyFlow& flow) {
  EasyPtr easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{"HTTP client could not be created"});
  CURL* c = easy.get();
  std::array<char, CURL_ERROR_SIZE> error_text{};
  flow.easy = c;
  flow.cap = std::min(s.max_body_bytes, request.max_body_bytes.value_or(s.max_body_bytes));

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(request.url));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  TransferWatch watch;
  watch.stall_limit = s.read_timeout;
  if (s.request_deadline.count() > 0) watch.deadline = watch.last_progress + s.request_deadline;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
  if (core::log_enabled(core::LogLevel::Debug, kCurlLogTarget)) {
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &on_curl_debug);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, s.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // A streamed body is counted as it arrives; compression would hide its real length.
  if (flow.sink == nullptr) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(flow.cap));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_hook);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<TlsConfig*>(s.tls.get()));
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &flow);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  SlistPtr headers;
  // curl adds "Expect: 100-continue" to larger POSTs; the servers answer directly.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  append("Expect:");
  for (const auto& [name, value] : request.headers) append(name + ": " + value);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (watch.past_deadline)
      return std::unexpected(HttpError{"no complete reply within " +
                                       std::to_string(s.request_deadline.count()) + " ms"});
    if (watch.stalled)
      return std::unexpected(
          HttpError{"no data for " + std::to_string(s.read_timeout.count()) + " ms"});
    if (flow.overflow || rc == CURLE_FILESIZE_EXCEEDED)
      return std::unexpected(HttpError{"reply larger than " + std::to_string(flow.cap) + " bytes"});
    if (flow.refused) return std::unexpected(HttpError{"reply refused by the receiver"});
    std::string text = error_text[0] ? std::string(error_text.data()) : curl_easy_strerror(rc);
    return std::unexpected(HttpError{std::move(text)});
  }
  // A reply without a body still opens it, so that a sink learns the status.
  if (!flow.begin()) return std::unexpected(HttpError{"reply refused by the receiver"});
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

HttpAgent::HttpAgent(HttpAgentSettings settings) {
  global_init();
  impl_ = std::make_shared<Impl>(std::move(settings));
}

const HttpAgentSettings& HttpAgent::settings() const { return impl_->settings; }

HttpResult HttpAgent::send(const HttpRequest& request) const {
  std::string body;
  BodyFlow flow;
  flow.text = &body;
  auto response = perform(impl_->settings, impl_->share, request, flow);
  if (response) response->body = std::move(body);
  return response;
}

HttpResult HttpAgent::stream(const HttpRequest& request, HttpBodySink& sink) const {
  BodyFlow flow;
  flow.sink = &sink;
  auto response = perform(impl_->settings, impl_->share, request, flow);
  return response;
}

HttpResult HttpAgent::get(std::string url) const {
  HttpRequest r;
  r.url = std::move(url);
  return send(r);
}

HttpRequest json_post_request(std::string url, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : headers) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

HttpResult HttpAgent::post_json(std::string url, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers) const {
  return send(json_post_request(std::move(url), std::move(body), std::move(headers)));
}

HttpAgent shared_http_agent() {
  static const HttpAgent agent{HttpAgentSettings{}};
  return agent;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                            ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0F]);
    }
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

}  // namespace hv::networking
