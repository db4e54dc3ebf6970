#pragma once
// Unattended-access credentials: `unattended.json` with the user name and an Argon2id
// verifier of the password (never the password), and the check of offered credentials.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "authentication/error.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

namespace hv::authentication {

struct StoredConfig {
  bool enabled = false;
  std::string username;
  std::string verifier;  // Argon2id PHC string; empty when off
  bool operator==(const StoredConfig&) const = default;
};

// All three keys required; other keys are skipped.
core::JsonResult<void> read_json(const core::JsonValue& v, StoredConfig& out);

// Argon2id cost of new verifiers.
struct Argon2Params {
  std::uint32_t memory_kib = 19456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
};

// Upper bounds on the cost a stored verifier may ask for; a verifier beyond them is
// treated as unusable instead of being computed.
inline constexpr std::uint32_t kMaxVerifierMemoryKib = 262144;  // 256 MiB
inline constexpr std::uint32_t kMaxVerifierPasses = 16;
inline constexpr std::uint32_t kMaxVerifierLanes = 16;

struct UnattendedStore {
  std::filesystem::path path;
  StoredConfig config;
  Argon2Params params;  // for new verifiers; tests use cheaper ones
};

// The file's configuration, or the defaults when it is missing or unusable.
UnattendedStore load_unattended_config(const std::filesystem::path& path);
// Writes the configuration through a temporary file renamed into place.
std::expected<void, AuthError> save_unattended_config(const UnattendedStore& store);
// Cleans the name, checks the password length, makes a new verifier and saves; the
// store in memory changes only once the file holds the new settings.
std::expected<void, AuthError> set_unattended_credentials(
    UnattendedStore& store, std::string_view username, std::string_view password,
    core::RandomSource& random = core::secure_random());
// Switches access off in memory at once, then in the file; when the file cannot be
// written it is removed so that the next start does not switch access back on.
std::expected<void, AuthError> clear_unattended_credentials(UnattendedStore& store);
// (user name, whether access is on with a verifier).
std::pair<std::string, bool> unattended_summary(const UnattendedStore& store);
bool verify_unattended_password(const UnattendedStore& store, std::string_view username,
                                std::string_view password);

// Control characters (below 32, 127 to 159) removed, the first 64 characters kept,
// white space trimmed at both ends.
std::string sanitize_unattended_username(std::string_view name);
// Unicode lower case (root locale).
std::string unicode_lower(std::string_view text);

// A PHC verifier of `password`, or the library's error text.
std::expected<std::string, std::string> make_argon2id_verifier(std::string_view password,
                                                               const Argon2Params& params,
                                                               core::RandomSource& random);
// True when `verifier` is an Argon2id (version 19) PHC string within the cost bounds
// and `password` matches it.
bool check_argon2id_verifier(std::string_view verifier, std::string_view password);

}  // namespace hv::authentication
