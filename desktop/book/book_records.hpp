#pragma once
// The operator's address book (`viewer-book.json`) and the operator status record that
// the front end receives (`viewer-status`, and the result of the address-book commands).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace hv::desktop {

// Outcome of the last event of one address-book entry.
enum class PeerStatus : std::uint8_t {
  Saved,
  NotDispatched,
  Unreachable,
  NotFound,
  Offline,
  Online,
  RequestPending,
  RequestAccepted,
  RequestRejected,
  // The host declined the request because it is in another session.
  RequestBusy,
  RequestExpired,
  RequestClosed,
  RequestCancelled,
  SessionOpen,
  // The host's identity key was not the one its code or its pin vouches for.
  HostKeyRefused,
};

// Outcome reported by the operation that built a `ViewerState`.
enum class ViewerStatus : std::uint8_t {
  Idle,
  NotDispatched,
  Unreachable,
  NotFound,
  Offline,
  Online,
  RequestPending,
  RequestAccepted,
  RequestRejected,
  RequestBusy,
  RequestExpired,
  RequestClosed,
  SessionOpen,
  HostKeyRefused,
};

// What ended a session, as each side's front end is told: this side, the other side, the
// connection (the peer had fallen silent), or the session's time running out.
enum class SessionEnd : std::uint8_t { Local, Remote, Lost, Expired };

// "saved", "notDispatched", … "sessionOpen".
std::string_view peer_status_name(PeerStatus s);
// "idle", "notDispatched", … "sessionOpen".
std::string_view viewer_status_name(ViewerStatus s);
// "local", "remote", "lost", "expired".
std::string_view session_end_name(SessionEnd e);

struct DeviceEntry {
  std::string display_id;
  std::string name;
  bool favorite = false;
  core::uint128 last_attempt_unix_ms = 0;
  PeerStatus last_status = PeerStatus::Saved;
  std::optional<std::string> active_request_id;
  // A host key pinned by an older program inside the entry ("hostKeyHex"); loading
  // moves it into the pin store, so it is written only when still set.
  std::optional<std::string> host_key_hex;

  bool operator==(const DeviceEntry&) const = default;
};

struct ViewerBook {
  std::uint32_t version = 1;
  std::string username;
  std::string device_name;
  // The file holds the protected form ("dpapi:" + hex), never the clear text; see
  // `save_viewer_book`. Never log it.
  std::string password;
  std::vector<DeviceEntry> entries;

  bool operator==(const ViewerBook&) const = default;
};

// One listed entry of a `ViewerState`; `display_id` in display form ("123 456 789").
struct DeviceSummary {
  std::string display_id;
  std::string name;
  bool favorite = false;
  PeerStatus last_status = PeerStatus::Saved;
  core::uint128 last_attempt_unix_ms = 0;
  // The fingerprint of the host key pinned for the code (16 hex digits), or none.
  std::optional<std::string> host_fingerprint;
};

struct ViewerState {
  std::string username;
  std::string device_name;
  bool has_password = false;
  ViewerStatus status = ViewerStatus::Idle;
  std::vector<DeviceSummary> recent;
  std::vector<DeviceSummary> favorites;
  bool signaling_ready = true;
  bool remote_desktop_ready = false;
  std::optional<std::string> session_id;
  core::uint128 session_expires_unix_ms = 0;
  bool channel_encrypted = false;
  bool screen_sharing = false;
  bool mouse_enabled = false;
  bool keyboard_enabled = false;
  bool files_enabled = false;
  bool clipboard_enabled = false;
  bool chat_enabled = false;
  bool admin_enabled = false;
  std::string capture_resolution = "automatic";
  std::string capture_fps = "automatic";
  std::string capture_monitor = "primary";
  // The host of the request in flight or of the open session: the fingerprint of its
  // pinned key, and whether that key was pinned at this request (a first contact).
  std::optional<std::string> host_fingerprint;
  bool host_first_contact = false;
  // Set only in the snapshot that reports the end of a running session: what ended it.
  std::optional<SessionEnd> session_end;
};

core::JsonResult<void> read_json(const core::JsonValue& v, PeerStatus& out);
core::JsonValue to_json(PeerStatus s);
core::JsonValue to_json(ViewerStatus s);
core::JsonValue to_json(SessionEnd e);
core::JsonResult<void> read_json(const core::JsonValue& v, DeviceEntry& out);
core::JsonResult<void> read_json(const core::JsonValue& v, ViewerBook& out);
core::JsonValue to_json(const DeviceEntry& e);
core::JsonValue to_json(const ViewerBook& b);
core::JsonValue to_json(const DeviceSummary& s);
core::JsonValue to_json(const ViewerState& s);

// The file text: two-space pretty form, no final line break.
std::string write_viewer_book(const ViewerBook& b);
core::JsonResult<ViewerBook> parse_viewer_book(std::string_view text);
// Compact JSON text.
std::string viewer_state_to_json(const ViewerState& s);

}  // namespace hv::desktop
