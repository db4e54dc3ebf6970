#pragma once
// The embedded front end as the build produces it: every file of the built front end
// compressed with brotli and keyed by its path, plus the digests of its scripts that the
// content-security policy admits.
#include <cstdint>
#include <span>
#include <string_view>

namespace hv::shell {

struct EmbeddedAsset {
  std::string_view path;                     // "/index.html", "/assets/index-XXXXXXXX.js"
  std::span<const std::uint8_t> compressed;  // one complete brotli stream
};

struct PageScriptDigests {
  std::string_view page;                      // "/index.html"
  std::span<const std::string_view> digests;  // digests of the page's inline scripts
};

struct EmbeddedFrontEnd {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" per script: application script, English table, Turkish table.
  std::span<const std::string_view> script_digests;
  std::span<const PageScriptDigests> page_digests;
};

}  // namespace hv::shell
