#pragma once
// Unattended access on the host: an operator who knows the unattended user name and
// password connects without anybody accepting. A request whose label carries the
// unattended prefix is accepted at once (unless too many verifications failed lately);
// no input, file, clipboard or chat permission and no screen is released until the
// operator's "RUA1" credentials arrive over the sealed channel and verify, within 45 s.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "authentication/records.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/state/app_state.hpp"

namespace hv::desktop {

inline constexpr std::string_view kUnattendedPrefix = "[Gözetimsiz] ";
inline constexpr std::size_t kUnattendedFailureLimit = 5;
inline constexpr auto kUnattendedFailureWindow = std::chrono::seconds(600);
inline constexpr auto kUnattendedWait = std::chrono::seconds(45);
inline constexpr std::string_view kUnattendedBusy = "İşlem şu an tamamlanamadı.";

// Six permissions, admin excluded.
authentication::Permissions unattended_permissions();
bool is_unattended_label(std::string_view label);

// Removes failures `kUnattendedFailureWindow` old or older; the number that remain.
std::size_t count_recent_failures(UnattendedRuntime& runtime,
                                  std::chrono::steady_clock::time_point now);

// Run after a new request became pending: accepts it at once when it is unattended,
// access is on, fewer than five verifications failed in ten minutes and this device
// operates no session; otherwise the request waits for the local user.
void try_unattended_accept(const AppHandle& app, const authentication::PendingRequest& request);

void begin_unattended_wait(UnattendedRuntime& runtime, std::string_view session_id,
                           std::string_view label, const authentication::Permissions& permissions,
                           std::chrono::steady_clock::time_point now);

// True when session `session_id` still waits for credentials after 45 whole seconds.
// A wait that runs out counts as a failed attempt.
bool unattended_wait_expired(AppState& state, std::string_view session_id);
// Ends a hosted session whose credentials did not come in time: logged, the server told.
void end_expired_unattended_session(const AppHandle& app);

// Expired: the wait had run out when the credentials came; they were not checked.
enum class VerifyOutcome : std::uint8_t { Verified, Failed, Ignored, Expired };
struct Verification {
  VerifyOutcome outcome = VerifyOutcome::Ignored;
  std::optional<UnattendedNotice> notice;
  authentication::Permissions permissions;
};
// The check of one "RUA1" message for `session_id`, under the caller's runtime lock.
Verification verify_unattended_message(UnattendedRuntime& runtime, std::string_view session_id,
                                       std::span<const std::uint8_t> message,
                                       std::chrono::steady_clock::time_point now,
                                       std::uint64_t now_unix_ms);

// Run by the stream thread for each operator message that begins with "RUA1".
void handle_unattended_auth(const AppHandle& app, std::span<const std::uint8_t> message);

// Sends "RUA2" and the byte (1 accepted, 0 refused) over the session channel.
void send_unattended_result(AppState& state, std::uint8_t accepted);

// The command bodies that need no start-at-login entry; the commands add it.
std::expected<UnattendedStatus, std::string> unattended_status(AppState& state, bool autostart);
// Stores the credentials (`consent` must be given); the user text on failure.
std::expected<void, std::string> store_unattended_credentials(AppState& state,
                                                              std::string_view username,
                                                              std::string_view password,
                                                              bool consent);
std::expected<void, std::string> clear_unattended_access(AppState& state);

inline constexpr std::string_view kUnattendedConsentNeeded =
    "Gözetimsiz erişim için arka planda çalışmayı onaylamanız gerekir.";

}  // namespace hv::desktop
