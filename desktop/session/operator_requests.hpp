#pragma once
// The operator's two connection commands: `connect_to_device` checks the typed code,
// looks the device up (and checks its key against the code and the pinned key), logs
// the operator in when the profile holds credentials, creates the request and records
// every outcome in the address book; `cancel_connection_request` withdraws the request
// on this device, or ends the running session.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/book/book_records.hpp"
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

inline constexpr std::string_view kConnectWhileHosting =
    "Bu cihaza şu anda bağlı bir oturum var. Başka bir cihaza bağlanmak için önce onu kapatın.";
inline constexpr std::string_view kOwnCode =
    "Bu, bu cihazın kendi bağlantı kodu. Başka bir cihazın kodunu girin.";
inline constexpr std::string_view kDefaultOperatorName = "Operatör";

struct ConnectRequest {
  std::string target_id;
  std::optional<std::string> unattended_user;
  std::optional<std::string> unattended_password;  // never logged
};

std::expected<ViewerState, std::string> connect_to_device(const AppHandle& app,
                                                          const ConnectRequest& request);
std::expected<ViewerState, std::string> cancel_connection_request(const AppHandle& app);

// "<user or Operatör> · <device>", with the unattended prefix when asked.
std::string viewer_label(std::string_view username, std::string_view device_name, bool unattended);

}  // namespace hv::desktop
