/*
 * Remembers the key of each host as one pin per display id, held in memory between `load` and
 * `save`. Loading takes a file whole or not at all: one malformed pin, another version or too many
 * pins sets the file aside and gives an empty store. Changes stay in memory until `save` is
 * called. `use` and `pin` also advance the last-used time, which decides the pin that goes once
 * the store is full.
 */
#include "desktop/book/host_pins.hpp"

#include <algorithm>
#include <array>

#include "authentication/identity.hpp"
#include "core/file_io.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"

namespace hv::desktop {

namespace fs = std::filesystem;
using core::field;
using core::JsonResult;
using core::JsonValue;

namespace {

constexpr std::string_view kTarget = "hv_desktop::viewer";
constexpr std::uint32_t kPinFileVersion = 1;
constexpr int kMaxBackups = 100;

constexpr core::JsonFields kHostPinFields{field("displayId", &HostPin::display_id),
                                          field("hostKeyHex", &HostPin::host_key_hex),
                                          field("firstSeenUnixMs", &HostPin::first_seen_unix_ms),
                                          field("lastUsedUnixMs", &HostPin::last_used_unix_ms)};

constexpr core::JsonFields kHostPinFileFields{field("version", &HostPinFile::version),
                                              field("pins", &HostPinFile::pins)};

bool is_key_hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool well_formed(const HostPin& pin) {
  return authentication::is_display_id(pin.display_id) && is_key_hex(pin.host_key_hex);
}

}  // namespace

JsonResult<void> read_json(const JsonValue& v, HostPin& out) {
  return kHostPinFields.read(v, out, "struct HostPin");
}
JsonResult<void> read_json(const JsonValue& v, HostPinFile& out) {
  return kHostPinFileFields.read(v, out, "struct HostPinFile");
}
JsonValue to_json(const HostPin& p) { return kHostPinFields.write(p); }
JsonValue to_json(const HostPinFile& f) { return kHostPinFileFields.write(f); }

std::expected<HostPinStore, std::error_code> HostPinStore::load(fs::path path) {
  HostPinStore store;
  store.path_ = std::move(path);
  auto text = core::read_regular_file(store.path_, core::Links::Refuse);
  if (!text) return std::unexpected(text.error());
  // The outer result carries a read error, the inner one says whether there was any text. With
  // none the store starts empty but keeps its path, so that a later `save` can create the file.
  if (!*text) return store;
  auto file = core::parse_record<HostPinFile>(**text);
  const bool readable = file && file->version == kPinFileVersion &&
                        file->pins.size() <= kMaxHostPins &&
                        std::ranges::all_of(file->pins, well_formed);
  if (!readable) {
    set_aside_unreadable(store.path_, kTarget, "host pin file was unreadable; set aside");
    return store;
  }
  for (auto& pin : file->pins) {
    // A code listed twice keeps its first pin: a later one cannot replace a key.
    store.pins_.try_emplace(pin.display_id, std::move(pin));
  }
  return store;
}

std::expected<void, std::error_code> HostPinStore::save() const {
  // A store without a path lives in memory only, and saving it succeeds.
  if (path_.empty()) return {};
  if (const fs::path dir = path_.parent_path(); !dir.empty()) {
    if (auto ec = core::create_private_folders(dir)) return std::unexpected(ec);
  }
  HostPinFile file{kPinFileVersion, sorted()};
  auto written = core::write_file_atomically(
      path_, core::write_json(to_json(file), core::JsonLayout::Pretty), core::Existing::Replace);
  if (!written) return std::unexpected(written.error());
  return {};
}

const HostPin* HostPinStore::find(std::string_view display_id) const {
  const auto it = pins_.find(std::string(display_id));
  return it == pins_.end() ? nullptr : &it->second;
}

std::optional<std::string> HostPinStore::use(std::string_view display_id, core::uint128 now_ms) {
  const auto it = pins_.find(std::string(display_id));
  if (it == pins_.end()) return std::nullopt;
  // The time never moves back: with 500 stored, a clock that now reads 400 leaves 500.
  it->second.last_used_unix_ms = std::max(it->second.last_used_unix_ms, now_ms);
  return it->second.host_key_hex;
}

// An id already pinned gets the new key and keeps its first-seen time. The key is stored
// unchecked, and `load` rejects the whole file over one key that is not 64 lower-case hex digits,
// so pass the form that `canonical_key_hex` returns.
void HostPinStore::pin(std::string_view display_id, std::string_view key_hex,
                       core::uint128 now_ms) {
  const std::string id(display_id);
  if (auto it = pins_.find(id); it != pins_.end()) {
    it->second.host_key_hex = std::string(key_hex);
    it->second.last_used_unix_ms = std::max(it->second.last_used_unix_ms, now_ms);
    return;
  }
  // Only a new id gets here, so replacing a key drops no other pin. Room is made before the
  // insert, which keeps the count within what `load` accepts.
  if (pins_.size() >= kMaxHostPins) {
    // Equal times are settled by id: of two pins last used at 500, the one with the smaller id
    // goes.
    const auto oldest = std::ranges::min_element(
        pins_, {}, [](const auto& p) { return std::pair(p.second.last_used_unix_ms, p.first); });
    // Logged before the erase, which ends the life of `oldest->first`.
    core::log_info(kTarget, "least recently used host pin dropped",
                   {{"target_display_id", authentication::format_display_id(oldest->first)}});
    pins_.erase(oldest);
  }
  pins_.emplace(id, HostPin{id, std::string(key_hex), now_ms, now_ms});
}

bool HostPinStore::remove(std::string_view display_id) {
  return pins_.erase(std::string(display_id)) > 0;
}

std::vector<HostPin> HostPinStore::sorted() const {
  std::vector<HostPin> list;
  list.reserve(pins_.size());
  for (const auto& [id, pin] : pins_) list.push_back(pin);
  std::ranges::sort(list, {}, &HostPin::display_id);
  return list;
}

// Decoding and encoding again settles the spelling: a key that starts with "AB" comes back
// starting with "ab".
std::optional<std::string> canonical_key_hex(std::string_view key_hex) {
  std::array<std::uint8_t, 32> key{};
  if (!core::hex_decode_into(key_hex, key)) return std::nullopt;
  return core::hex_encode(key);
}

std::optional<std::string> host_key_fingerprint(std::string_view key_hex) {
  std::array<std::uint8_t, 32> key{};
  if (!core::hex_decode_into(key_hex, key)) return std::nullopt;
  return authentication::key_fingerprint(key);
}

void set_aside_unreadable(const fs::path& path, std::string_view target, std::string_view warning) {
  std::error_code error;
  // Tries `.bak`, then `.bak.1` up to `.bak.99`, a hundred names in all; an error ends the search
  // at once.
  for (int n = 0; n < kMaxBackups; ++n) {
    fs::path backup = path;
    backup += n == 0 ? std::string(".bak") : ".bak." + std::to_string(n);
    auto moved = core::rename_no_replace(path, backup);
    if (!moved) {
      error = moved.error();
      break;
    }
    if (*moved == core::WriteOutcome::Written) {
      core::log_warn(target, warning, {{"path", path.string()}, {"backup", backup.string()}});
      return;
    }
  }
  // Reached with the file not moved: `error` is set when a rename failed, and empty when the names
  // ran out.
  core::log_warn(
      target, warning,
      {{"path", path.string()}, {"backup_error", error ? error.message() : "no free backup name"}});
}

}  // namespace hv::desktop
