#include "core/startup_error.hpp"

#include "core/log.hpp"

namespace hv::core {

std::string StartupError::display() const {
  switch (kind_) {
    case Kind::Config:
      return "config: " + text_;
    case Kind::Branding:
      return "branding: " + text_;
    case Kind::LogDirectory:
      return "log directory " + path_.string() + ": " + text_;
    case Kind::Logging:
      return "logging: " + text_;
    case Kind::Identity:
      return "identity: " + text_;
    case Kind::Viewer:
      return "viewer: " + text_;
  }
  return text_;
}

std::string fatal_startup_text(const StartupError& e) {
  return "uygulama başlatılamadı: " + e.display();
}

LoggedError logged_error(const std::error_code& ec) {
  return {ec.message(), std::string("system error ") + ec.category().name() + ":" +
                            std::to_string(ec.value()) + " (" + ec.message() + ")"};
}

UserError map_user_error(const LoggedError& error, std::string_view user_text) {
  log_error("security", "user-facing error mapped",
            {{"error", error.display}, {"detail", error.detail}});
  return UserError{std::string(user_text)};
}

}  // namespace hv::core
