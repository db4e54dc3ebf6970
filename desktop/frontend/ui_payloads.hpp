#pragma once
// Records that the front end receives as command results and event payloads. Each is
// written as one compact JSON object, keys in declared order, every key present (an
// absent optional value as null). `BuildInfo` and `BackendPing` are core's
// (core/runtime_info.hpp); `payload_text` writes them too.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/branding.hpp"
#include "core/json.hpp"
#include "screen_capture/monitors.hpp"
#include "update/answers.hpp"

namespace hv::desktop {

// The corner notice of a hosted session: who is connected and since when; `unattended`
// false for a session the user accepted (shown while the main window is out of view).
struct UnattendedNotice {
  std::string session_id;
  std::string label;
  core::uint128 started_unix_ms = 0;
  bool unattended = true;
};

struct UnattendedStatus {
  bool enabled = false;
  std::string username;
  bool autostart = false;
  bool locked_out = false;
};

struct ElevationStatus {
  bool supported = false;
  bool elevated = false;
};

// `state`: "idle", "online", "rejected", "unreachable" or "unconfigured".
struct DirectoryStatus {
  std::string state = "idle";
};

struct StreamStats {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t ping_ms = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t packet_loss_pct = 0;
  std::string connection_quality;
  std::uint8_t encode_quality = 0;
};

// The `remote-monitors` payload is the host's monitor list as the HVMN message carries it.
using MonitorPayload = screen_capture::MonitorInfo;
using RemoteMonitors = screen_capture::MonitorListMessage;

// The loaded brand record with its source label (a file path or
// "embedded:config/branding.json").
struct BrandingPayload {
  core::Branding branding;
  std::string source;
};

struct PathsInfo {
  std::string config_source;
  std::string branding_source;
  std::string log_directory;
  std::string data_directory;
  std::string locale;
  std::string theme;
};

struct PerfBudgets {
  std::uint64_t max_frame_queue_hint = 0;
  std::uint64_t idle_poll_secs = 0;
  std::uint64_t session_poll_secs = 0;
};

struct PerfSnapshot {
  std::string mode = "idle";
  std::optional<std::uint64_t> startup_ms;
  std::uint64_t uptime_ms = 0;
  std::optional<float> cpu_percent;
  std::optional<double> ram_working_set_mb;
  std::optional<double> ram_private_mb;
  std::uint64_t poll_interval_secs = 0;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::uint32_t> ping_ms;
  std::optional<std::uint32_t> packet_loss_pct;
  PerfBudgets budgets;
};

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;

  bool operator==(const DirEntry&) const = default;
};

struct DirListing {
  std::string request_id;
  std::string path;
  std::optional<std::string> parent;
  std::vector<DirEntry> entries;
  bool truncated = false;
  std::optional<std::string> error;

  bool operator==(const DirListing&) const = default;
};

struct TransferRecord {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;
  std::string direction;
  std::string status;
  std::uint64_t speed_bps = 0;
  std::uint64_t eta_secs = 0;
  std::optional<std::string> path;
  std::optional<std::string> error;
  bool by_remote = false;
  // A file of a clipboard batch: it moves only while the clipboard is permitted too.
  bool clipboard = false;
};

struct UpdateProgress {
  std::string stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

struct ClipboardShareEvent {
  std::string direction;
  std::string status;
  std::string preview;
  std::uint64_t chars = 0;
  std::optional<std::string> error;
};

using UpdateStatus = update::UpdateStatus;

struct UpdateInfo {
  bool available = false;
  std::string current;
  std::string latest;
  std::string notes;
  std::string published;
  bool installed = false;
};

using InstallCommand = update::InstallCommand;

struct ChatEntry {
  std::string message_id;
  std::string session_id;
  std::string sender;  // "client" or "viewer"
  std::string text;
  core::uint128 timestamp_unix_ms = 0;
  std::string status;
  std::optional<std::string> error;
};

struct ChatTyping {
  bool active = false;
};

core::JsonValue to_json(const UnattendedNotice& r);
core::JsonValue to_json(const UnattendedStatus& r);
core::JsonValue to_json(const ElevationStatus& r);
core::JsonValue to_json(const DirectoryStatus& r);
core::JsonValue to_json(const StreamStats& r);
core::JsonValue to_json(const BrandingPayload& r);
core::JsonValue to_json(const PathsInfo& r);
core::JsonValue to_json(const PerfBudgets& r);
core::JsonValue to_json(const PerfSnapshot& r);
core::JsonValue to_json(const DirEntry& r);
core::JsonValue to_json(const DirListing& r);
core::JsonValue to_json(const TransferRecord& r);
core::JsonValue to_json(const UpdateProgress& r);
core::JsonValue to_json(const ClipboardShareEvent& r);
core::JsonValue to_json(const UpdateStatus& r);
core::JsonValue to_json(const UpdateInfo& r);
core::JsonValue to_json(const InstallCommand& r);
core::JsonValue to_json(const ChatEntry& r);
core::JsonValue to_json(const ChatTyping& r);

// The folder listing also travels inside file-control messages and is read there:
// every key required except `parent` and `error` (absent or null: none).
core::JsonResult<void> read_json(const core::JsonValue& v, DirEntry& out);
core::JsonResult<void> read_json(const core::JsonValue& v, DirListing& out);

// Objects keyed by connection code (`recent_presence`, `get_session_thumbs`), in the
// given order.
core::JsonValue code_map_to_json(const std::vector<std::pair<std::string, std::string>>& map);
// {"reason": text} of `session-ended`.
core::JsonValue session_ended_payload(std::string_view reason);
// {"ok": bool} of `unattended-result`.
core::JsonValue unattended_result_payload(bool ok);

// Compact text of one record, of an optional one (null when absent) and of a list.
template <class T>
std::string payload_text(const T& record) {
  return core::write_json(to_json(record));
}
template <class T>
std::string payload_text(const std::optional<T>& record) {
  return record ? payload_text(*record) : std::string("null");
}
template <class T>
std::string payload_text(const std::vector<T>& records) {
  return core::write_json(core::json_value(records));
}
inline std::string payload_text(const core::JsonValue& value) { return core::write_json(value); }

}  // namespace hv::desktop
