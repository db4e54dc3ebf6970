#pragma once
// A data protector for tests: reversible without any key, bound to one "user" name,
// and able to fail or return nothing on demand.
#include <optional>
#include <string>

#include "platform/data_protection.hpp"

namespace hv::platform {

class FakeDataProtector final : public DataProtector {
 public:
  explicit FakeDataProtector(std::string user = "user") : user_(std::move(user)) {}

  // Next calls fail with this system text (nullopt: succeed).
  void fail_protect(std::optional<std::string> text) { protect_error_ = std::move(text); }
  void fail_unprotect(std::optional<std::string> text) { unprotect_error_ = std::move(text); }
  // Next calls report success with an empty result.
  void return_empty(bool on) { empty_ = on; }

  int protect_calls() const { return protect_calls_; }

  std::expected<std::vector<std::uint8_t>, ProtectError> protect(
      std::span<const std::uint8_t> plaintext) override;
  std::expected<std::vector<std::uint8_t>, ProtectError> unprotect(
      std::span<const std::uint8_t> blob) override;

 private:
  std::string user_;
  std::optional<std::string> protect_error_;
  std::optional<std::string> unprotect_error_;
  bool empty_ = false;
  int protect_calls_ = 0;
};

}  // namespace hv::platform
