#pragma once
// Protection of small secrets for the current user: a blob made by `protect` can be
// turned back by `unprotect` only by the same user on the same machine.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/known_folders.hpp"

namespace hv::platform {

// The system's text for a failed protection step (its message and code).
struct ProtectError {
  std::string text;
};

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The caller owns the returned plaintext and overwrites it when done.
  virtual std::expected<std::vector<std::uint8_t>, ProtectError> protect(
      std::span<const std::uint8_t> plaintext) = 0;
  virtual std::expected<std::vector<std::uint8_t>, ProtectError> unprotect(
      std::span<const std::uint8_t> blob) = 0;
};

// Linux back end: AES-256-GCM under a random 32-byte key kept in `key_dir/user.key`
// (file 0600, folder 0700, both created on first use).
std::unique_ptr<DataProtector> make_user_key_protector(std::filesystem::path key_dir);

// The per-user key folder of an instance started with `env`: `$XDG_DATA_HOME/velmarot-keys`,
// else `$HOME/.local/share/velmarot-keys` (the home in the user database without `$HOME`);
// outside the data folder so that a copy of the data files does not carry the key.
std::filesystem::path default_protection_key_dir(const EnvLookup& env = process_environment());

}  // namespace hv::platform
