#pragma once
// Answering a request for a path of the program's own origin from the embedded front
// end: path rules, decompression, content type and the page's security policy.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/asset_table.hpp"

namespace hv::shell {

// Percent-decodes a path; nullopt when an escape is not "%" and two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

const EmbeddedAsset* find_asset(const EmbeddedFrontEnd& front_end, std::string_view key);

// The asset that answers a request target: query and fragment are ignored, one trailing
// "/" is dropped, the rest percent-decoded; then the name, name + ".html" and
// name + "/index.html" are tried, and finally "/index.html" (also for an invalid escape).
// nullptr only when even "/index.html" is absent.
const EmbeddedAsset* resolve_asset(const EmbeddedFrontEnd& front_end, std::string_view target);

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data);

// From the bytes' signature where they have one (PNG), else from the name's extension.
std::string_view asset_content_type(std::string_view key, std::string_view bytes);

// The base policy completed by a script directive: 'self', the script digests, then the
// page's own inline-script digests.
std::string page_security_policy(std::string_view base_policy, const EmbeddedFrontEnd& front_end,
                                 std::string_view page_key);

struct AssetResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> security_policy;  // pages only
};

AssetResponse answer_asset_request(const EmbeddedFrontEnd& front_end, std::string_view target,
                                   std::string_view base_policy);

}  // namespace hv::shell
