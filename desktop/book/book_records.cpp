/*
 * Turns the address book and the operator status into JSON, and reads the book back. Each record
 * has one table that pairs member names with fields, and both directions go through it, so a
 * renamed member changes for reading and writing at once. Statuses travel as names picked by the
 * enumerator's position. The book and its entries are read and written, while summaries and the
 * viewer state are only written.
 */
#include "desktop/book/book_records.hpp"

namespace hv::desktop {

using core::defaulted_field;
using core::field;
using core::JsonResult;
using core::JsonValue;

namespace {

// Indexed by the enumerator's value, so the order must follow `PeerStatus` exactly: `SessionOpen`
// is 13 and picks "sessionOpen". These names are also stored in the book file, so a changed
// spelling no longer matches entries saved before.
constexpr std::string_view kPeerStatusNames[] = {
    "saved",          "notDispatched",  "unreachable",      "notFound",        "offline",
    "online",         "requestPending", "requestAccepted",  "requestRejected", "requestBusy",
    "requestExpired", "requestClosed",  "requestCancelled", "sessionOpen",     "hostKeyRefused"};

// Differs from the peer table in more than its first name: it has no "requestCancelled", so
// "sessionOpen" sits at 12 here and at 13 there. A cast from one status enum to the other would go
// wrong from that place on.
constexpr std::string_view kViewerStatusNames[] = {
    "idle",           "notDispatched",  "unreachable",     "notFound",        "offline",
    "online",         "requestPending", "requestAccepted", "requestRejected", "requestBusy",
    "requestExpired", "requestClosed",  "sessionOpen",     "hostKeyRefused"};

constexpr std::string_view kSessionEndNames[] = {"local", "remote", "lost", "expired"};

}  // namespace

// The index is not checked, so `s` must be a declared enumerator; a new one needs its name added
// to the table at the same position.
std::string_view peer_status_name(PeerStatus s) {
  return kPeerStatusNames[static_cast<std::size_t>(s)];
}

std::string_view viewer_status_name(ViewerStatus s) {
  return kViewerStatusNames[static_cast<std::size_t>(s)];
}

std::string_view session_end_name(SessionEnd e) {
  return kSessionEndNames[static_cast<std::size_t>(e)];
}

JsonResult<void> read_json(const JsonValue& v, PeerStatus& out) {
  return core::read_variant(v, kPeerStatusNames, out);
}

JsonValue to_json(PeerStatus s) { return JsonValue::string(peer_status_name(s)); }

JsonValue to_json(ViewerStatus s) { return JsonValue::string(viewer_status_name(s)); }

JsonValue to_json(SessionEnd e) { return JsonValue::string(session_end_name(e)); }

namespace {

// `host_key_hex` is not in this table; the entry's `read_json` and `to_json` handle it themselves,
// so that an unset key leaves no member in the object.
constexpr core::JsonFields kDeviceEntryFields{
    field("displayId", &DeviceEntry::display_id),
    defaulted_field("name", &DeviceEntry::name),
    field("favorite", &DeviceEntry::favorite),
    field("lastAttemptUnixMs", &DeviceEntry::last_attempt_unix_ms),
    field("lastStatus", &DeviceEntry::last_status),
    field("activeRequestId", &DeviceEntry::active_request_id)};

constexpr core::JsonFields kViewerBookFields{
    field("version", &ViewerBook::version), field("username", &ViewerBook::username),
    field("deviceName", &ViewerBook::device_name),
    defaulted_field("password", &ViewerBook::password), field("entries", &ViewerBook::entries)};

constexpr core::JsonFields kDeviceSummaryFields{
    field("displayId", &DeviceSummary::display_id),
    field("name", &DeviceSummary::name),
    field("favorite", &DeviceSummary::favorite),
    field("lastStatus", &DeviceSummary::last_status),
    field("lastAttemptUnixMs", &DeviceSummary::last_attempt_unix_ms),
    field("hostFingerprint", &DeviceSummary::host_fingerprint)};

// `hasPassword` tells the front end whether a password is set without sending it.
constexpr core::JsonFields kViewerStateFields{
    field("username", &ViewerState::username),
    field("deviceName", &ViewerState::device_name),
    field("hasPassword", &ViewerState::has_password),
    field("status", &ViewerState::status),
    field("recent", &ViewerState::recent),
    field("favorites", &ViewerState::favorites),
    field("signalingReady", &ViewerState::signaling_ready),
    field("remoteDesktopReady", &ViewerState::remote_desktop_ready),
    field("sessionId", &ViewerState::session_id),
    field("sessionExpiresUnixMs", &ViewerState::session_expires_unix_ms),
    field("channelEncrypted", &ViewerState::channel_encrypted),
    field("screenSharing", &ViewerState::screen_sharing),
    field("mouseEnabled", &ViewerState::mouse_enabled),
    field("keyboardEnabled", &ViewerState::keyboard_enabled),
    field("filesEnabled", &ViewerState::files_enabled),
    field("clipboardEnabled", &ViewerState::clipboard_enabled),
    field("chatEnabled", &ViewerState::chat_enabled),
    field("adminEnabled", &ViewerState::admin_enabled),
    field("captureResolution", &ViewerState::capture_resolution),
    field("captureFps", &ViewerState::capture_fps),
    field("captureMonitor", &ViewerState::capture_monitor),
    field("hostFingerprint", &ViewerState::host_fingerprint),
    field("hostFirstContact", &ViewerState::host_first_contact),
    field("sessionEnd", &ViewerState::session_end)};

}  // namespace

constexpr std::string_view kHostKeyMember = "hostKeyHex";

JsonResult<void> read_json(const JsonValue& v, DeviceEntry& out) {
  return core::read_whole(out, [&](DeviceEntry& fresh) {
    core::ObjectReader reader(v, "struct DeviceEntry");
    kDeviceEntryFields.read_into(reader, fresh);
    // Read apart from the table, but before `finish`, whose result is the answer for the whole
    // object.
    reader.optional(kHostKeyMember, fresh.host_key_hex);
    return reader.finish();
  });
}

JsonResult<void> read_json(const JsonValue& v, ViewerBook& out) {
  return kViewerBookFields.read(v, out, "struct ViewerBook");
}

JsonValue to_json(const DeviceEntry& e) {
  JsonValue object = kDeviceEntryFields.write(e);
  if (e.host_key_hex) object.set(std::string(kHostKeyMember), JsonValue::string(*e.host_key_hex));
  return object;
}

JsonValue to_json(const ViewerBook& b) { return kViewerBookFields.write(b); }

JsonValue to_json(const DeviceSummary& s) { return kDeviceSummaryFields.write(s); }

JsonValue to_json(const ViewerState& s) { return kViewerStateFields.write(s); }

// The password goes out as it stands in the record, so it must already be in its protected form
// here.
std::string write_viewer_book(const ViewerBook& b) {
  return core::write_json(to_json(b), core::JsonLayout::Pretty);
}

// Nothing here compares `version`; a caller that depends on it must look at it after parsing.
JsonResult<ViewerBook> parse_viewer_book(std::string_view text) {
  return core::parse_record<ViewerBook>(text);
}

std::string viewer_state_to_json(const ViewerState& s) { return core::write_json(to_json(s)); }

}  // namespace hv::desktop
