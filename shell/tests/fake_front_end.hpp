#pragma once
// A small embedded front end for tests, compressed with brotli like the real one.
#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_table.hpp"

namespace hv::shell::testing {

inline std::vector<std::uint8_t> brotli(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

inline constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nrest";

using Files = std::vector<std::pair<std::string, std::string>>;

class FakeFrontEnd {
 public:
  explicit FakeFrontEnd(Files files, std::vector<std::string_view> page_digests = {})
      : page_digests_(std::move(page_digests)) {
    for (auto& [path, body] : files) {
      paths_.push_back(path);
      data_.push_back(brotli(body));
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) assets_.push_back({paths_[i], data_[i]});
    pages_.push_back({"/index.html", page_digests_});
    front_end_ = {assets_, scripts_, pages_};
  }

  static FakeFrontEnd standard() {
    return FakeFrontEnd(Files{
        {"/index.html", "<!doctype html><title>page</title>"},
        {"/assets/index-AbCd1234.js", "console.log(1)"},
        {"/assets/index-AbCd1234.css", "body{}"},
        {"/brand-mark.png", std::string(kPng)},
        {"/docs/index.html", "<p>docs</p>"},
        {"/about.html", "<p>about</p>"},
        {"/assets/logo.js", std::string(kPng)},
    });
  }

  const EmbeddedFrontEnd& get() const { return front_end_; }

 private:
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> data_;
  std::vector<EmbeddedAsset> assets_;
  std::vector<std::string_view> scripts_{"'sha256-app'", "'sha256-en'", "'sha256-tr'"};
  std::vector<std::string_view> page_digests_;
  std::vector<PageScriptDigests> pages_;
  EmbeddedFrontEnd front_end_;
};

}  // namespace hv::shell::testing
