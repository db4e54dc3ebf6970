#include "desktop/frontend/ui_payloads.hpp"

namespace hv::desktop {

using core::JsonResult;
using core::JsonValue;
using core::ObjectReader;

namespace {

JsonValue str(std::string_view s) { return JsonValue::string(s); }
JsonValue flag(bool b) { return JsonValue::boolean(b); }
template <class T>
JsonValue num(T n) {
  return JsonValue::number(n);
}
template <class T>
JsonValue maybe(const std::optional<T>& value) {
  if (!value) return JsonValue::null();
  if constexpr (std::is_same_v<T, std::string>)
    return JsonValue::string(*value);
  else
    return JsonValue::number(*value);
}
template <class T>
JsonValue list(const std::vector<T>& items) {
  JsonValue a = JsonValue::array();
  for (const auto& item : items) a.push(to_json(item));
  return a;
}

}  // namespace

JsonValue to_json(const UnattendedNotice& r) {
  JsonValue v = JsonValue::object();
  v.set("sessionId", str(r.session_id))
      .set("label", str(r.label))
      .set("startedUnixMs", num(r.started_unix_ms));
  return v;
}

JsonValue to_json(const UnattendedStatus& r) {
  JsonValue v = JsonValue::object();
  v.set("enabled", flag(r.enabled))
      .set("username", str(r.username))
      .set("autostart", flag(r.autostart))
      .set("lockedOut", flag(r.locked_out));
  return v;
}

JsonValue to_json(const ElevationStatus& r) {
  JsonValue v = JsonValue::object();
  v.set("supported", flag(r.supported)).set("elevated", flag(r.elevated));
  return v;
}

JsonValue to_json(const DirectoryStatus& r) {
  JsonValue v = JsonValue::object();
  v.set("state", str(r.state));
  return v;
}

JsonValue to_json(const StreamStats& r) {
  JsonValue v = JsonValue::object();
  v.set("width", num(r.width))
      .set("height", num(r.height))
      .set("fps", num(r.fps))
      .set("pingMs", num(r.ping_ms))
      .set("bitrateKbps", num(r.bitrate_kbps))
      .set("latencyMs", num(r.latency_ms))
      .set("packetLossPct", num(r.packet_loss_pct))
      .set("connectionQuality", str(r.connection_quality))
      .set("encodeQuality", num(r.encode_quality));
  return v;
}

JsonValue to_json(const BrandingPayload& r) {
  JsonValue v = JsonValue::object();
  v.set("branding", core::to_json(r.branding)).set("source", str(r.source));
  return v;
}

JsonValue to_json(const PathsInfo& r) {
  JsonValue v = JsonValue::object();
  v.set("configSource", str(r.config_source))
      .set("brandingSource", str(r.branding_source))
      .set("logDirectory", str(r.log_directory))
      .set("dataDirectory", str(r.data_directory))
      .set("locale", str(r.locale))
      .set("theme", str(r.theme));
  return v;
}

JsonValue to_json(const PerfBudgets& r) {
  JsonValue v = JsonValue::object();
  v.set("maxFrameQueueHint", num(r.max_frame_queue_hint))
      .set("idlePollSecs", num(r.idle_poll_secs))
      .set("sessionPollSecs", num(r.session_poll_secs));
  return v;
}

JsonValue to_json(const PerfSnapshot& r) {
  JsonValue v = JsonValue::object();
  v.set("mode", str(r.mode))
      .set("startupMs", maybe(r.startup_ms))
      .set("uptimeMs", num(r.uptime_ms))
      .set("cpuPercent", maybe(r.cpu_percent))
      .set("ramWorkingSetMb", maybe(r.ram_working_set_mb))
      .set("ramPrivateMb", maybe(r.ram_private_mb))
      .set("pollIntervalSecs", num(r.poll_interval_secs))
      .set("fps", maybe(r.fps))
      .set("latencyMs", maybe(r.latency_ms))
      .set("bitrateKbps", maybe(r.bitrate_kbps))
      .set("pingMs", maybe(r.ping_ms))
      .set("packetLossPct", maybe(r.packet_loss_pct))
      .set("budgets", to_json(r.budgets));
  return v;
}

JsonValue to_json(const DirEntry& r) {
  JsonValue v = JsonValue::object();
  v.set("name", str(r.name))
      .set("path", str(r.path))
      .set("isDir", flag(r.is_dir))
      .set("size", num(r.size))
      .set("modifiedMs", num(r.modified_ms));
  return v;
}

JsonValue to_json(const DirListing& r) {
  JsonValue v = JsonValue::object();
  v.set("requestId", str(r.request_id))
      .set("path", str(r.path))
      .set("parent", maybe(r.parent))
      .set("entries", list(r.entries))
      .set("truncated", flag(r.truncated))
      .set("error", maybe(r.error));
  return v;
}

JsonValue to_json(const TransferRecord& r) {
  JsonValue v = JsonValue::object();
  v.set("transferId", str(r.transfer_id))
      .set("name", str(r.name))
      .set("size", num(r.size))
      .set("bytesDone", num(r.bytes_done))
      .set("direction", str(r.direction))
      .set("status", str(r.status))
      .set("speedBps", num(r.speed_bps))
      .set("etaSecs", num(r.eta_secs))
      .set("path", maybe(r.path))
      .set("error", maybe(r.error))
      .set("byRemote", flag(r.by_remote));
  return v;
}

JsonValue to_json(const UpdateProgress& r) {
  JsonValue v = JsonValue::object();
  v.set("stage", str(r.stage)).set("done", num(r.done)).set("total", num(r.total));
  return v;
}

JsonValue to_json(const ClipboardShareEvent& r) {
  JsonValue v = JsonValue::object();
  v.set("direction", str(r.direction))
      .set("status", str(r.status))
      .set("preview", str(r.preview))
      .set("chars", num(r.chars))
      .set("error", maybe(r.error));
  return v;
}

JsonValue to_json(const UpdateStatus& r) {
  JsonValue v = JsonValue::object();
  v.set("updateAvailable", flag(r.update_available))
      .set("currentVersion", str(r.current_version))
      .set("latestVersion", maybe(r.latest_version))
      .set("channel", str(r.channel))
      .set("packageKind", maybe(r.package_kind))
      .set("verified", flag(r.verified))
      .set("detail", str(r.detail));
  return v;
}

JsonValue to_json(const UpdateInfo& r) {
  JsonValue v = JsonValue::object();
  v.set("available", flag(r.available))
      .set("current", str(r.current))
      .set("latest", str(r.latest))
      .set("notes", str(r.notes))
      .set("published", str(r.published))
      .set("installed", flag(r.installed));
  return v;
}

JsonValue to_json(const InstallCommand& r) {
  JsonValue args = JsonValue::array();
  for (const auto& a : r.args) args.push(str(a));
  JsonValue v = JsonValue::object();
  v.set("kind", str(r.kind))
      .set("command", str(r.command))
      .set("args", std::move(args))
      .set("packagePath", str(r.package_path))
      .set("note", str(r.note));
  return v;
}

JsonValue to_json(const ChatEntry& r) {
  JsonValue v = JsonValue::object();
  v.set("messageId", str(r.message_id))
      .set("sessionId", str(r.session_id))
      .set("sender", str(r.sender))
      .set("text", str(r.text))
      .set("timestampUnixMs", num(r.timestamp_unix_ms))
      .set("status", str(r.status))
      .set("error", maybe(r.error));
  return v;
}

JsonValue to_json(const ChatTyping& r) {
  JsonValue v = JsonValue::object();
  v.set("active", flag(r.active));
  return v;
}

JsonResult<void> read_json(const JsonValue& v, DirEntry& out) {
  return core::read_whole(out, [&](DirEntry& e) {
    return ObjectReader(v, "struct DirEntry")
        .required("name", e.name)
        .required("path", e.path)
        .required("isDir", e.is_dir)
        .required("size", e.size)
        .required("modifiedMs", e.modified_ms)
        .finish();
  });
}

JsonResult<void> read_json(const JsonValue& v, DirListing& out) {
  return core::read_whole(out, [&](DirListing& l) {
    return ObjectReader(v, "struct DirListing")
        .required("requestId", l.request_id)
        .required("path", l.path)
        .optional("parent", l.parent)
        .required("entries", l.entries)
        .required("truncated", l.truncated)
        .optional("error", l.error)
        .finish();
  });
}

JsonValue code_map_to_json(const std::vector<std::pair<std::string, std::string>>& map) {
  JsonValue v = JsonValue::object();
  for (const auto& [code, value] : map) v.set(code, str(value));
  return v;
}

JsonValue session_ended_payload(std::string_view reason) {
  JsonValue v = JsonValue::object();
  v.set("reason", str(reason));
  return v;
}

JsonValue unattended_result_payload(bool ok) {
  JsonValue v = JsonValue::object();
  v.set("ok", flag(ok));
  return v;
}

}  // namespace hv::desktop
