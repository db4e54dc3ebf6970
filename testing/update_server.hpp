#pragma once
// Update manifests and packages served over HTTPS on loopback (trusted through the test
// CA), and installer scripts that leave a marker file when they run.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "testing/scripted_http_server.hpp"
#include "testing/signal_test_server.hpp"
#include "testing/temp_dir.hpp"

namespace hv::update::testing {

class UpdateFileServer {
 public:
  UpdateFileServer()
      : server_([this](const networking::test_support::ScriptedRequest& r) { return answer(r); },
                networking::test_support::ServerTls{
                    desktop::testing::TrustedPki::pki().server_cert_pem,
                    desktop::testing::TrustedPki::pki().server_key_pem}) {}

  // Serves `body` at `path`; without `announce_length` the body simply ends with the
  // connection.
  void put(const std::string& path, std::string body, int status = 200,
           bool announce_length = true) {
    std::lock_guard l(m_);
    files_[path] = {std::move(body), status, announce_length, std::chrono::milliseconds(0)};
  }
  // Serves `body` at `path` with its length: the first half at once, the rest after
  // `pause` (a download that stalls in the middle).
  void put_stalled(const std::string& path, std::string body, std::chrono::milliseconds pause) {
    std::lock_guard l(m_);
    files_[path] = {std::move(body), 200, true, pause};
  }
  std::string url(const std::string& path) const { return server_.base() + path; }
  // Whether a request for `path` has arrived.
  bool asked_for(const std::string& path) const {
    for (const auto& r : server_.requests())
      if (path_of(r) == path) return true;
    return false;
  }
  std::size_t requests() const { return server_.requests().size(); }

 private:
  struct File {
    std::string body;
    int status = 200;
    bool announce_length = true;
    std::chrono::milliseconds stall{0};  // before the second half of the body
  };
  static std::string path_of(const networking::test_support::ScriptedRequest& r) {
    const auto start = r.head.find(' ') + 1;
    return r.head.substr(start, r.head.find(' ', start) - start);
  }
  networking::test_support::ReplyScript answer(const networking::test_support::ScriptedRequest& r) {
    const std::string path = path_of(r);
    std::lock_guard l(m_);
    auto it = files_.find(path);
    if (it == files_.end())
      return {{{std::chrono::milliseconds(0), networking::test_support::http_reply(404, "", "")}}};
    const File& f = it->second;
    if (f.stall.count() > 0) {
      const std::string whole = networking::test_support::http_reply(f.status, "", f.body);
      const std::size_t split = whole.size() - f.body.size() / 2;
      return {
          {{std::chrono::milliseconds(0), whole.substr(0, split)}, {f.stall, whole.substr(split)}}};
    }
    if (f.announce_length)
      return {{{std::chrono::milliseconds(0),
                networking::test_support::http_reply(f.status, "", f.body)}}};
    return {{{std::chrono::milliseconds(0), "HTTP/1.1 " + std::to_string(f.status) +
                                                " X\r\nConnection: close\r\n\r\n" + f.body}}};
  }

  std::mutex m_;
  std::map<std::string, File> files_;
  networking::test_support::ScriptedHttpServer server_;
};

// A shell script that writes "{its pid} {tag} args:{its arguments}" into `marker`
// (whole, by rename) and then, with `linger`, keeps running.
inline std::string marker_script(const std::filesystem::path& marker, const std::string& tag,
                                 bool linger = false) {
  std::string s = "#!/bin/sh\necho \"$$ " + tag + " args:$*\" > '" + marker.string() +
                  ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
  if (linger) s += "exec sleep 60\n";
  return s;
}

// The marker's text once the script has written it; none after ten seconds.
inline std::optional<std::string> wait_for_marker(const std::filesystem::path& marker) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (std::filesystem::exists(marker, ec)) return core::test_support::read_file(marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace hv::update::testing
