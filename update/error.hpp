#pragma once
// The error of every update step, with its fixed text and the form the log keeps.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/startup_error.hpp"

namespace hv::update {

enum class UpdateErrorKind : std::uint8_t {
  Config,
  Network,
  Io,
  InvalidJson,
  InvalidSignature,
  HashMismatch,
  NoPackage,
  UnsupportedPlatform,
  RefusedUnverified,
};

class UpdateError {
 public:
  static UpdateError config(std::string text) { return {UpdateErrorKind::Config, std::move(text)}; }
  static UpdateError network(std::string text) {
    return {UpdateErrorKind::Network, std::move(text)};
  }
  // A system error.
  static UpdateError io(const std::error_code& ec);
  // A failure of the program's own, described by `text`, of the system error kind `ec`.
  static UpdateError io(std::errc kind, std::string text);
  static UpdateError of(UpdateErrorKind kind) { return {kind, {}}; }

  UpdateErrorKind kind() const { return kind_; }
  // The carried text (Config, Network, Io); empty for the others.
  const std::string& text() const { return text_; }
  // "yapılandırma: {}", "ağ: {}", "i/o: {}", "geçersiz JSON", ...
  std::string display() const;
  // The variant's name, with the carried text quoted (Config, Network) or the system
  // error's form (Io) in parentheses.
  std::string debug() const;
  core::LoggedError logged() const { return {display(), debug()}; }

  bool operator==(const UpdateError&) const = default;

 private:
  UpdateError(UpdateErrorKind kind, std::string text, std::string io_debug = {})
      : kind_(kind), text_(std::move(text)), io_debug_(std::move(io_debug)) {}
  UpdateErrorKind kind_;
  std::string text_;
  std::string io_debug_;
};

}  // namespace hv::update
