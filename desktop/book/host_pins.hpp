#pragma once
// The host identity keys the operator has pinned, by display ID, in a file of their own
// (`host-pins.json` in the data folder). A pin outlives the address book's entries:
// compaction and lookups never drop one; only the entry's removal by the user does, or
// the store's bound, which drops the least recently used pins beyond it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace hv::desktop {

inline constexpr std::size_t kMaxHostPins = 10'000;
inline constexpr std::string_view kHostPinsFileName = "host-pins.json";

struct HostPin {
  std::string display_id;    // nine digits
  std::string host_key_hex;  // the host's Ed25519 public key, 64 lower-case hex digits
  core::uint128 first_seen_unix_ms = 0;
  core::uint128 last_used_unix_ms = 0;

  bool operator==(const HostPin&) const = default;
};

struct HostPinFile {
  std::uint32_t version = 1;
  std::vector<HostPin> pins;
};

core::JsonResult<void> read_json(const core::JsonValue& v, HostPin& out);
core::JsonResult<void> read_json(const core::JsonValue& v, HostPinFile& out);
core::JsonValue to_json(const HostPin& p);
core::JsonValue to_json(const HostPinFile& f);

class HostPinStore {
 public:
  // A store kept in memory only until it is given a path.
  HostPinStore() = default;

  // Reads the pins at `path`; no file gives an empty store. A file that is not a
  // readable version-1 pin file, or holds a pin whose code or key is malformed, is moved
  // aside ("host-pins.json.bak", then ".bak.N") and the store starts empty. Fails only
  // when the file cannot be read.
  static std::expected<HostPinStore, std::error_code> load(std::filesystem::path path);

  // Writes every pin to a temporary file beside the path and renames it into place.
  std::expected<void, std::error_code> save() const;

  const std::filesystem::path& path() const { return path_; }
  std::size_t size() const { return pins_.size(); }

  // The pin of a nine-digit code, or nullptr.
  const HostPin* find(std::string_view display_id) const;
  // The pinned key, marking the pin as used now.
  std::optional<std::string> use(std::string_view display_id, core::uint128 now_ms);
  // Pins (or re-pins) a key for the code; beyond `kMaxHostPins` the least recently used
  // other pin goes. `key_hex` must be 64 lower-case hex digits.
  void pin(std::string_view display_id, std::string_view key_hex, core::uint128 now_ms);
  // False when the code had no pin.
  bool remove(std::string_view display_id);
  // Every pin, ordered by code.
  std::vector<HostPin> sorted() const;

 private:
  std::filesystem::path path_;
  std::unordered_map<std::string, HostPin> pins_;
};

// A 32-byte key's hex (either case) as 64 lower-case hex digits; nullopt for anything else.
std::optional<std::string> canonical_key_hex(std::string_view key_hex);

// The fingerprint people compare, from a pinned or shown key's hex: the first 8 bytes of
// its SHA-256 as 16 lower-case hex digits. nullopt when the text is no 32-byte key.
std::optional<std::string> host_key_fingerprint(std::string_view key_hex);

// Moves an unreadable data file to the first free backup name beside it (".bak", then
// ".bak.1" onwards); an earlier backup is never replaced. `warning` is logged on
// `target` with the path and the backup (or the failure to make one).
void set_aside_unreadable(const std::filesystem::path& path, std::string_view target,
                          std::string_view warning);

}  // namespace hv::desktop
