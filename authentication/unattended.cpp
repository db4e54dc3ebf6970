/*
 * Keeps one user name and a password verifier in a small JSON file and checks offered credentials
 * against them. All state is in the store the caller passes: loading fills it, setting and
 * clearing change it together with the file, and verifying reads only memory. Switching on writes
 * the file before memory changes, while switching off changes memory first, so a failed write
 * cannot turn access on or keep it on in the running program. The cost in the store shapes new
 * verifiers; an existing one is checked at the cost in its own text, once that is within bounds.
 */
#include "authentication/unattended.hpp"

#include <argon2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <system_error>
#include <vector>

#include "authentication/secret.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace hv::authentication {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// The key names must stay the same as those in read_json, which requires all three; otherwise a
// saved file would load as the defaults.
std::string config_text(const StoredConfig& c) {
  core::JsonValue o = core::JsonValue::object();
  o.set("enabled", core::JsonValue::boolean(c.enabled))
      .set("username", core::JsonValue::string(c.username))
      .set("verifier", core::JsonValue::string(c.verifier));
  return core::write_json(o, core::JsonLayout::Pretty);
}

std::expected<core::WriteOutcome, std::error_code> write_config(const fs::path& path,
                                                                const StoredConfig& c) {
  // A folder that cannot be made shows up as the write's own failure.
  if (!path.parent_path().empty()) (void)core::create_private_folders(path.parent_path());
  // Mode 0600 lets only the owner read and write the file, which holds the verifier.
  return core::write_file_atomically(path, config_text(c), core::Existing::Replace, 0600);
}

// Only ever clears `ok`, so several numbers can be parsed in a row and tested once. The whole text
// must be a plain decimal: "64" and "0" pass, while "", "064", "64x" and a value above 4294967295
// fail.
std::uint32_t parse_u32(std::string_view s, bool& ok) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  ok = ok && ec == std::errc{} && end == s.data() + s.size() && !s.empty() &&
       !(s.size() > 1 && s.front() == '0');
  return v;
}

// Reads "$argon2id$v=19$m=M,t=T,p=P$salt$hash" and checks the version and cost bounds.
bool verifier_within_bounds(std::string_view phc) {
  // Fixes the algorithm and version by plain comparison, so another variant, or a string without a
  // version, fails before any number is read.
  constexpr std::string_view kPrefix = "$argon2id$v=19$m=";
  if (!phc.starts_with(kPrefix)) return false;
  std::string_view rest = phc.substr(kPrefix.size());
  const auto params_end = rest.find('$');
  if (params_end == std::string_view::npos) return false;
  std::string_view params = rest.substr(0, params_end);
  const auto t_at = params.find(",t=");
  const auto p_at = params.find(",p=");
  if (t_at == std::string_view::npos || p_at == std::string_view::npos || p_at < t_at) return false;
  bool ok = true;
  // For "64,t=1,p=1", t_at is 2 and p_at is 6, which gives "64", "1" and "1". An extra parameter
  // between them ends up inside one of these pieces and makes its parse fail.
  const std::uint32_t m = parse_u32(params.substr(0, t_at), ok);
  const std::uint32_t t = parse_u32(params.substr(t_at + 3, p_at - t_at - 3), ok);
  const std::uint32_t p = parse_u32(params.substr(p_at + 3), ok);
  // Memory has no lower bound here because the library itself refuses too little.
  return ok && m <= kMaxVerifierMemoryKib && t >= 1 && t <= kMaxVerifierPasses && p >= 1 &&
         p <= kMaxVerifierLanes;
}

}  // namespace

core::JsonResult<void> read_json(const core::JsonValue& v, StoredConfig& out) {
  core::ObjectReader reader(v, "struct StoredConfig");
  reader.required("enabled", out.enabled)
      .required("username", out.username)
      .required("verifier", out.verifier);
  return reader.finish();
}

UnattendedStore load_unattended_config(const fs::path& path) {
  UnattendedStore store;
  store.path = path;
  auto bytes = core::read_regular_file(path);
  // A failed read, an absent file and bytes that are not UTF-8 end alike: the caller gets the
  // defaults, with access off, and no error.
  if (!bytes || !*bytes || !core::utf8_valid(**bytes)) return store;
  auto config = core::parse_record<StoredConfig>(**bytes);
  if (config) store.config = std::move(*config);
  return store;
}

std::expected<void, AuthError> save_unattended_config(const UnattendedStore& store) {
  if (auto w = write_config(store.path, store.config); !w) {
    return std::unexpected(AuthError::storage(w.error().message()));
  }
  return {};
}

std::expected<void, AuthError> set_unattended_credentials(UnattendedStore& store,
                                                          std::string_view username,
                                                          std::string_view password,
                                                          core::RandomSource& random) {
  std::string name = sanitize_unattended_username(username);
  if (name.empty()) return std::unexpected(AuthError::unattended("Kullanıcı adı gerekli."));
  // Counts characters, not bytes: "çğışö" is ten bytes but only five characters, so it is refused.
  // The password is neither trimmed nor cleaned, so blanks count.
  if (core::utf8_count(password) < 6) {
    return std::unexpected(AuthError::unattended("Şifre en az 6 karakter olmalı."));
  }
  auto verifier = make_argon2id_verifier(password, store.params, random);
  if (!verifier) return std::unexpected(AuthError::storage(verifier.error()));
  StoredConfig next{true, std::move(name), std::move(*verifier)};
  // Until this write succeeds the new settings exist only in `next`; on failure the store keeps
  // its former credentials.
  if (auto w = write_config(store.path, next); !w) {
    return std::unexpected(AuthError::storage(w.error().message()));
  }
  store.config = std::move(next);
  return {};
}

std::expected<void, AuthError> clear_unattended_credentials(UnattendedStore& store) {
  // Comes before the write so that access is off in memory however the rest ends.
  store.config = StoredConfig{};
  auto w = write_config(store.path, store.config);
  if (w) return {};
  // Without the file the next start reads the defaults, which are off too.
  std::error_code ec;
  fs::remove(store.path, ec);  // no error also when there was no file
  if (!ec) {
    core::log_warn("hv_authentication::unattended",
                   "unattended settings could not be rewritten; file removed instead",
                   {{"path", store.path}, {"error", w.error().message()}});
    return {};
  }
  // Reached when neither writing nor removing worked; it reports the write's error, not the
  // removal's.
  return std::unexpected(AuthError::storage(w.error().message()));
}

std::pair<std::string, bool> unattended_summary(const UnattendedStore& store) {
  // The same condition as the first check in verify_unattended_password, so access shown as off is
  // also refused there.
  return {store.config.username, store.config.enabled && !store.config.verifier.empty()};
}

bool verify_unattended_password(const UnattendedStore& store, std::string_view username,
                                std::string_view password) {
  if (!store.config.enabled || store.config.verifier.empty()) return false;
  // Only the offered name is cleaned; the stored one was cleaned when it was set. A blank added to
  // the name in the file by hand would therefore keep it from matching.
  const bool names_equal =
      unicode_lower(sanitize_unattended_username(username)) == unicode_lower(store.config.username);
  // The password is checked whether or not the names match, so that the time taken does
  // not tell a right name from a wrong one.
  const bool password_ok = check_argon2id_verifier(store.config.verifier, password);
  return names_equal && password_ok;
}

std::string sanitize_unattended_username(std::string_view name) {
  const std::string cleaned = core::utf8_remove_controls(name);
  // Trimming comes last because the cut can expose a blank: 63 letters, a space and more letters
  // are cut to 64 characters and then trimmed to 63. Leading blanks count towards the 64.
  return std::string(core::utf8_trim(core::utf8_take(cleaned, 64)));
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::expected<std::string, std::string> make_argon2id_verifier(std::string_view password,
                                                               const Argon2Params& params,
                                                               core::RandomSource& random) {
  std::uint8_t salt[kSaltBytes];
  random.fill(salt);
  std::vector<char> encoded(argon2_encodedlen(params.passes, params.memory_kib, params.lanes,
                                              kSaltBytes, kHashBytes, Argon2_id) +
                            1);
  // The library takes passes before memory, the reverse of the order in Argon2Params; all are
  // integers, so a swap would still compile.
  int rc = argon2id_hash_encoded(params.passes, params.memory_kib, params.lanes, password.data(),
                                 password.size(), salt, kSaltBytes, kHashBytes, encoded.data(),
                                 encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  // Copies up to the terminating zero, so unused buffer bytes do not reach the file.
  return std::string(encoded.data());
}

bool check_argon2id_verifier(std::string_view verifier, std::string_view password) {
  // Must come first: the library takes memory and passes from the string and would spend them
  // before giving an answer.
  if (!verifier_within_bounds(verifier)) return false;
  const std::string phc(verifier);  // the library wants a terminated string
  // A wrong password and a malformed string both give a code other than ARGON2_OK, so both simply
  // return false.
  return argon2id_verify(phc.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace hv::authentication
