#pragma once
// Where manifests and packages come from: an "http://" or "https://" address fetched
// with the update's own time-outs and size limits, or a local file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "networking/http.hpp"
#include "update/check.hpp"
#include "update/error.hpp"
#include "update/manifest.hpp"
#include "update/staged.hpp"

namespace hv::update {

inline constexpr std::size_t kManifestLimit = 2'000'000;
inline constexpr std::uint64_t kPackageLimit = 512'000'000;

// Whether `text` begins with "https://" or "http://" (lower case only).
bool is_web_address(std::string_view text);

// "updates/staging" under `base`; creates nothing.
std::filesystem::path staging_dir(const std::filesystem::path& base);

// A file name that stays inside its folder: only letters, digits, "-", "_" and "."
// (others become "_"), no leading dot, at most 100 bytes.
std::string safe_file_name(std::string_view text);
// The staged name of a package: the part of `url` after its last "/" or "\", without a
// query or fragment, made safe; "update.bin" when nothing is left.
std::string staged_file_name(std::string_view url);

// After each written piece of a package: the bytes so far and the announced total
// (0 when unknown).
using PieceObserver = std::function<void(std::uint64_t done, std::uint64_t total)>;

class UpdateClient {
 public:
  // `tls` null: the shared TLS configuration.
  explicit UpdateClient(std::shared_ptr<const networking::TlsConfig> tls = nullptr);

  // The manifest's bytes: over HTTP(S) with a 30 s read time-out, a status of 400 or
  // more or a transport failure being `Network`; or from a local file (`Io`), without a
  // leading UTF-8 byte-order mark. Either way more than `kManifestLimit` bytes is an
  // error, never cut. An empty (white-space) source is `Config` "manifest kaynağı boş".
  std::expected<std::string, UpdateError> load_manifest_text(std::string_view source) const;
  // `load_manifest_text` then `verify_manifest`.
  std::expected<UpdateManifest, UpdateError> fetch_verified_manifest(
      std::string_view source, std::string_view public_key_hex) const;
  // The verified manifest's first package for `app`, `channel` and this platform,
  // compared with `installed_version`; `NoPackage` when there is none.
  std::expected<UpdateStatus, UpdateError> check_update(std::string_view source,
                                                        std::string_view public_key_hex,
                                                        std::string_view app,
                                                        std::string_view installed_version,
                                                        UpdateChannel channel) const;

  // Fetches (or copies, for a local path) the package into the private folder `folder`
  // as `file_name`, replacing a file of that name, and takes its SHA-256 as it is
  // written: `Network`, `Io`, or `HashMismatch`; the file is removed on any failure.
  // `on_piece` hears of every written piece of a download, and once of a local copy.
  std::expected<VerifiedPackage, UpdateError> fetch_package(
      const UpdatePackage& package, const std::filesystem::path& folder,
      const std::string& file_name, const PieceObserver& on_piece = {}) const;
  // Loads and verifies the manifest, takes its first package for `app`, `channel` and
  // this platform (`NoPackage`), and fetches it into `staging` under its staged name.
  std::expected<VerifiedPackage, UpdateError> download_and_stage_package(
      std::string_view source, std::string_view public_key_hex, std::string_view app,
      UpdateChannel channel, const std::filesystem::path& staging) const;

 private:
  networking::HttpAgent manifest_agent_;
  networking::HttpAgent package_agent_;
};

}  // namespace hv::update
