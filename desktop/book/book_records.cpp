#include "desktop/book/book_records.hpp"

namespace hv::desktop {

using core::JsonResult;
using core::JsonValue;
using core::ObjectReader;

namespace {

constexpr std::string_view kPeerStatusNames[] = {
    "saved",         "notDispatched",    "unreachable",     "notFound",        "offline",
    "online",        "requestPending",   "requestAccepted", "requestRejected", "requestExpired",
    "requestClosed", "requestCancelled", "sessionOpen"};

constexpr std::string_view kViewerStatusNames[] = {
    "idle",          "notDispatched",  "unreachable",     "notFound",        "offline",
    "online",        "requestPending", "requestAccepted", "requestRejected", "requestExpired",
    "requestClosed", "sessionOpen"};

JsonValue optional_string(const std::optional<std::string>& s) {
  return s ? JsonValue::string(*s) : JsonValue::null();
}

JsonValue summaries(const std::vector<DeviceSummary>& list) {
  JsonValue a = JsonValue::array();
  for (const auto& s : list) a.push(to_json(s));
  return a;
}

}  // namespace

std::string_view peer_status_name(PeerStatus s) {
  return kPeerStatusNames[static_cast<std::size_t>(s)];
}

std::string_view viewer_status_name(ViewerStatus s) {
  return kViewerStatusNames[static_cast<std::size_t>(s)];
}

JsonResult<void> read_json(const JsonValue& v, PeerStatus& out) {
  return core::read_variant(v, kPeerStatusNames, out);
}

JsonResult<void> read_json(const JsonValue& v, DeviceEntry& out) {
  return core::read_whole(out, [&](DeviceEntry& e) {
    return ObjectReader(v, "struct DeviceEntry")
        .required("displayId", e.display_id)
        .defaulted("name", e.name)
        .required("favorite", e.favorite)
        .required("lastAttemptUnixMs", e.last_attempt_unix_ms)
        .required("lastStatus", e.last_status)
        .optional("activeRequestId", e.active_request_id)
        .finish();
  });
}

JsonResult<void> read_json(const JsonValue& v, ViewerBook& out) {
  return core::read_whole(out, [&](ViewerBook& b) {
    return ObjectReader(v, "struct ViewerBook")
        .required("version", b.version)
        .required("username", b.username)
        .required("deviceName", b.device_name)
        .defaulted("password", b.password)
        .required("entries", b.entries)
        .finish();
  });
}

JsonValue to_json(const DeviceEntry& e) {
  JsonValue v = JsonValue::object();
  v.set("displayId", JsonValue::string(e.display_id))
      .set("name", JsonValue::string(e.name))
      .set("favorite", JsonValue::boolean(e.favorite))
      .set("lastAttemptUnixMs", JsonValue::number(e.last_attempt_unix_ms))
      .set("lastStatus", JsonValue::string(peer_status_name(e.last_status)))
      .set("activeRequestId", optional_string(e.active_request_id));
  return v;
}

JsonValue to_json(const ViewerBook& b) {
  JsonValue entries = JsonValue::array();
  for (const auto& e : b.entries) entries.push(to_json(e));
  JsonValue v = JsonValue::object();
  v.set("version", JsonValue::number(b.version))
      .set("username", JsonValue::string(b.username))
      .set("deviceName", JsonValue::string(b.device_name))
      .set("password", JsonValue::string(b.password))
      .set("entries", std::move(entries));
  return v;
}

JsonValue to_json(const DeviceSummary& s) {
  JsonValue v = JsonValue::object();
  v.set("displayId", JsonValue::string(s.display_id))
      .set("name", JsonValue::string(s.name))
      .set("favorite", JsonValue::boolean(s.favorite))
      .set("lastStatus", JsonValue::string(peer_status_name(s.last_status)))
      .set("lastAttemptUnixMs", JsonValue::number(s.last_attempt_unix_ms));
  return v;
}

JsonValue to_json(const ViewerState& s) {
  JsonValue v = JsonValue::object();
  v.set("username", JsonValue::string(s.username))
      .set("deviceName", JsonValue::string(s.device_name))
      .set("hasPassword", JsonValue::boolean(s.has_password))
      .set("status", JsonValue::string(viewer_status_name(s.status)))
      .set("recent", summaries(s.recent))
      .set("favorites", summaries(s.favorites))
      .set("signalingReady", JsonValue::boolean(s.signaling_ready))
      .set("remoteDesktopReady", JsonValue::boolean(s.remote_desktop_ready))
      .set("sessionId", optional_string(s.session_id))
      .set("sessionExpiresUnixMs", JsonValue::number(s.session_expires_unix_ms))
      .set("channelEncrypted", JsonValue::boolean(s.channel_encrypted))
      .set("screenSharing", JsonValue::boolean(s.screen_sharing))
      .set("mouseEnabled", JsonValue::boolean(s.mouse_enabled))
      .set("keyboardEnabled", JsonValue::boolean(s.keyboard_enabled))
      .set("filesEnabled", JsonValue::boolean(s.files_enabled))
      .set("clipboardEnabled", JsonValue::boolean(s.clipboard_enabled))
      .set("chatEnabled", JsonValue::boolean(s.chat_enabled))
      .set("adminEnabled", JsonValue::boolean(s.admin_enabled))
      .set("captureResolution", JsonValue::string(s.capture_resolution))
      .set("captureFps", JsonValue::string(s.capture_fps))
      .set("captureMonitor", JsonValue::string(s.capture_monitor));
  return v;
}

std::string write_viewer_book(const ViewerBook& b) {
  return core::write_json(to_json(b), core::JsonLayout::Pretty);
}

JsonResult<ViewerBook> parse_viewer_book(std::string_view text) {
  return core::parse_record<ViewerBook>(text);
}

std::string viewer_state_to_json(const ViewerState& s) { return core::write_json(to_json(s)); }

}  // namespace hv::desktop
