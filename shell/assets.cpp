/*
 * Answers requests for the embedded front end. A request target is resolved to an asset, the asset
 * is decompressed in memory, and its content type is chosen from the result and its path. HTML
 * pages also get a content-security policy that combines the base policy with the digests of their
 * scripts. A missing or unreadable asset is logged and answered with status 500.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "core/hex.hpp"
#include "core/log.hpp"

namespace hv::shell {

namespace {

constexpr std::string_view kLogTarget = "hv_shell::assets";
constexpr std::string_view kIndexKey = "/index.html";

}  // namespace

// Decodes %XX escapes and copies everything else, including '+', unchanged. One malformed escape
// makes the whole result empty (nullopt).
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    std::uint8_t byte[1];
    // Both digits must lie inside the text: for "%41", i + 2 is 2 and the size 3, which passes,
    // while "%4" is refused.
    if (i + 2 >= text.size() || !core::hex_decode_into(text.substr(i + 1, 2), byte))
      return std::nullopt;
    out.push_back(static_cast<char>(byte[0]));
    i += 2;
  }
  return out;
}

// Exact, case-sensitive search. The result points into the caller's table and is valid only as
// long as that table is.
const EmbeddedAsset* find_asset(const EmbeddedFrontEnd& front_end, std::string_view key) {
  for (const auto& asset : front_end.assets) {
    if (asset.path == key) return &asset;
  }
  return nullptr;
}

// For "/chat/?x=1" this tries "/chat", "/chat.html" and "/chat/index.html" in turn, then falls
// back to the index page. An empty path or a malformed escape goes straight to the index, so the
// result is null only if the index itself is absent.
const EmbeddedAsset* resolve_asset(const EmbeddedFrontEnd& front_end, std::string_view target) {
  // Query and fragment are cut before decoding, so an escaped %3F stays part of the name.
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  const auto decoded = percent_decode(path);
  if (decoded && !decoded->empty()) {
    std::string_view name = *decoded;
    if (name.starts_with('/')) name.remove_prefix(1);
    const std::string key = "/" + std::string(name);
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
      if (const auto* asset = find_asset(front_end, candidate)) return asset;
    }
  }
  return find_asset(front_end, kIndexKey);
}

// Expands one complete stream in 16 KiB steps. The decoder advances next_in and available_in
// itself, so each pass resumes where the last one stopped.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("brotli decoder unavailable"));
  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the final piece arrives together with the
    // success code.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0)
        return std::unexpected(std::string("trailing bytes after brotli stream"));
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All the input was handed over at the start, so a wish for more means the stream was cut
    // short.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected(std::string("truncated brotli stream"));
    return std::unexpected(
        std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

// Expects decompressed bytes. The PNG signature is tested first and outranks the file ending.
std::string_view asset_content_type(std::string_view key, std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".svg")) return "image/svg+xml";
  // WebAssembly is compiled while it loads only when served with its own type.
  if (key.ends_with(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::string page_security_policy(std::string_view base_policy, const EmbeddedFrontEnd& front_end,
                                 std::string_view page_key) {
  std::string policy(base_policy);
  policy += "; script-src 'self'";
  for (const auto digest : front_end.script_digests) {
    policy += ' ';
    policy += digest;
  }
  for (const auto& page : front_end.page_digests) {
    // The search goes on after a match, so several entries for one page add up.
    if (page.page != page_key) continue;
    for (const auto digest : page.digests) {
      policy += ' ';
      policy += digest;
    }
  }
  return policy;
}

AssetResponse answer_asset_request(const EmbeddedFrontEnd& front_end, std::string_view target,
                                   std::string_view base_policy) {
  AssetResponse response;
  const EmbeddedAsset* asset = resolve_asset(front_end, target);
  if (!asset) {
    // Names the index and not the request, since resolving fails only when the index is missing.
    core::log_error(kLogTarget, "embedded asset missing", {{"path", kIndexKey}});
    response.status = 500;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "asset not found";
    return response;
  }
  auto bytes = brotli_decompress(asset->compressed);
  if (!bytes) {
    core::log_error(kLogTarget, "embedded asset unreadable",
                    {{"path", asset->path}, {"error", bytes.error()}});
    response.status = 500;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "asset unreadable";
    return response;
  }
  response.content_type = std::string(asset_content_type(asset->path, *bytes));
  if (asset->path.ends_with(".html"))
    response.security_policy = page_security_policy(base_policy, front_end, asset->path);
  // Moved last, because choosing the content type still needs the bytes.
  response.body = std::move(*bytes);
  return response;
}

}  // namespace hv::shell
