/*
 * Turns the front end's records into JSON objects and reads two of them back. Each record type has
 * a constant table pairing JSON keys with struct members, and its `to_json` overload hands the
 * record to that table, so key names and their order are settled in the table alone. `DirEntry`
 * and `DirListing` use the same table in both directions. A few small payloads without a struct
 * are built by hand at the end. The functions keep no state and do not check the values they
 * write.
 */
#include "desktop/frontend/ui_payloads.hpp"

namespace hv::desktop {

using core::field;
using core::JsonResult;
using core::JsonValue;

namespace {

// `unattended` starts out true in the struct, so whoever reports a session the user accepted must
// clear it before writing.
constexpr core::JsonFields kUnattendedNoticeFields{
    field("sessionId", &UnattendedNotice::session_id), field("label", &UnattendedNotice::label),
    field("startedUnixMs", &UnattendedNotice::started_unix_ms),
    field("unattended", &UnattendedNotice::unattended)};

// A default record writes three false flags and an empty `username`, not null, since none of these
// members is optional.
constexpr core::JsonFields kUnattendedStatusFields{
    field("enabled", &UnattendedStatus::enabled), field("username", &UnattendedStatus::username),
    field("autostart", &UnattendedStatus::autostart),
    field("lockedOut", &UnattendedStatus::locked_out)};

// The flags are written independently; keeping them consistent is up to whoever fills the record.
constexpr core::JsonFields kElevationStatusFields{field("supported", &ElevationStatus::supported),
                                                  field("elevated", &ElevationStatus::elevated)};

// The text goes out as it stands, with no check against the states the header lists. An untouched
// record gives {"state":"idle"}.
constexpr core::JsonFields kDirectoryStatusFields{field("state", &DirectoryStatus::state)};

// None of these members is optional, so a figure nobody filled in goes out as 0 or an empty
// string. `PerfSnapshot` shares five of the keys, such as `fps` and `pingMs`, but writes null
// there when a figure is absent.
constexpr core::JsonFields kStreamStatsFields{
    field("width", &StreamStats::width),
    field("height", &StreamStats::height),
    field("fps", &StreamStats::fps),
    field("pingMs", &StreamStats::ping_ms),
    field("bitrateKbps", &StreamStats::bitrate_kbps),
    field("latencyMs", &StreamStats::latency_ms),
    field("packetLossPct", &StreamStats::packet_loss_pct),
    field("connectionQuality", &StreamStats::connection_quality),
    field("encodeQuality", &StreamStats::encode_quality)};

// The brand record sits under its own key, which keeps `source` apart from the brand's own keys.
constexpr core::JsonFields kBrandingPayloadFields{field("branding", &BrandingPayload::branding),
                                                  field("source", &BrandingPayload::source)};

// All six are plain strings: one that was not filled in reaches the page as "", never as null.
constexpr core::JsonFields kPathsInfoFields{field("configSource", &PathsInfo::config_source),
                                            field("brandingSource", &PathsInfo::branding_source),
                                            field("logDirectory", &PathsInfo::log_directory),
                                            field("dataDirectory", &PathsInfo::data_directory),
                                            field("locale", &PathsInfo::locale),
                                            field("theme", &PathsInfo::theme)};

// Written under the `budgets` key of a `PerfSnapshot`, and also usable alone through its own
// `to_json`.
constexpr core::JsonFields kPerfBudgetsFields{
    field("maxFrameQueueHint", &PerfBudgets::max_frame_queue_hint),
    field("idlePollSecs", &PerfBudgets::idle_poll_secs),
    field("sessionPollSecs", &PerfBudgets::session_poll_secs)};

// Optional figures separate "not known" from a real zero: a default snapshot writes `mode` "idle",
// `startupMs` null and `uptimeMs` 0. A page that treats null as 0 would lose that difference.
constexpr core::JsonFields kPerfSnapshotFields{
    field("mode", &PerfSnapshot::mode),
    field("startupMs", &PerfSnapshot::startup_ms),
    field("uptimeMs", &PerfSnapshot::uptime_ms),
    field("cpuPercent", &PerfSnapshot::cpu_percent),
    field("ramWorkingSetMb", &PerfSnapshot::ram_working_set_mb),
    field("ramPrivateMb", &PerfSnapshot::ram_private_mb),
    field("pollIntervalSecs", &PerfSnapshot::poll_interval_secs),
    field("fps", &PerfSnapshot::fps),
    field("latencyMs", &PerfSnapshot::latency_ms),
    field("bitrateKbps", &PerfSnapshot::bitrate_kbps),
    field("pingMs", &PerfSnapshot::ping_ms),
    field("packetLossPct", &PerfSnapshot::packet_loss_pct),
    field("budgets", &PerfSnapshot::budgets)};

// Read back from file-control messages: every key required except `parent` and `error`;
// integers without any sign.
constexpr core::JsonFields kDirEntryFields{
    field("name", &DirEntry::name), field("path", &DirEntry::path),
    field("isDir", &DirEntry::is_dir),
    field("size", &DirEntry::size).read_by(core::read_json_digits),
    field("modifiedMs", &DirEntry::modified_ms).read_by(core::read_json_digits)};

// `parent` and `error` are the two optional members of the struct, which is why reading can do
// without them. `entries` is required even for an empty folder, where it is an empty list.
constexpr core::JsonFields kDirListingFields{
    field("requestId", &DirListing::request_id), field("path", &DirListing::path),
    field("parent", &DirListing::parent),        field("entries", &DirListing::entries),
    field("truncated", &DirListing::truncated),  field("error", &DirListing::error)};

// This record is only written here, so its integers need no digit reader like the ones in
// `DirEntry`. `path` and `error` are null when absent; the other members always carry a value,
// zero or empty by default.
constexpr core::JsonFields kTransferRecordFields{field("transferId", &TransferRecord::transfer_id),
                                                 field("name", &TransferRecord::name),
                                                 field("size", &TransferRecord::size),
                                                 field("bytesDone", &TransferRecord::bytes_done),
                                                 field("direction", &TransferRecord::direction),
                                                 field("status", &TransferRecord::status),
                                                 field("speedBps", &TransferRecord::speed_bps),
                                                 field("etaSecs", &TransferRecord::eta_secs),
                                                 field("path", &TransferRecord::path),
                                                 field("error", &TransferRecord::error),
                                                 field("byRemote", &TransferRecord::by_remote),
                                                 field("clipboard", &TransferRecord::clipboard)};

// Raw counts, with no percentage worked out. `total` is 0 by default, so a reader that divides
// `done` by it must allow for that.
constexpr core::JsonFields kUpdateProgressFields{field("stage", &UpdateProgress::stage),
                                                 field("done", &UpdateProgress::done),
                                                 field("total", &UpdateProgress::total)};

// `chars` is a number of its own and is not computed from `preview` here; the caller sets both.
constexpr core::JsonFields kClipboardShareEventFields{
    field("direction", &ClipboardShareEvent::direction),
    field("status", &ClipboardShareEvent::status), field("preview", &ClipboardShareEvent::preview),
    field("chars", &ClipboardShareEvent::chars), field("error", &ClipboardShareEvent::error)};

// The struct belongs to `update`, but its JSON keys are chosen here. Renaming a member there
// breaks this table at compile time, while a new member stays out of the JSON until it is listed.
constexpr core::JsonFields kUpdateStatusFields{
    field("updateAvailable", &UpdateStatus::update_available),
    field("currentVersion", &UpdateStatus::current_version),
    field("latestVersion", &UpdateStatus::latest_version),
    field("channel", &UpdateStatus::channel),
    field("packageKind", &UpdateStatus::package_kind),
    field("verified", &UpdateStatus::verified),
    field("detail", &UpdateStatus::detail)};

// Covers much the same ground as `UpdateStatus` under different keys: `available` and `current`
// here, `updateAvailable` and `currentVersion` there. Code reading one payload cannot take the
// other.
constexpr core::JsonFields kUpdateInfoFields{
    field("available", &UpdateInfo::available), field("current", &UpdateInfo::current),
    field("latest", &UpdateInfo::latest),       field("notes", &UpdateInfo::notes),
    field("published", &UpdateInfo::published), field("installed", &UpdateInfo::installed)};

// Another struct owned by `update`: `command` and `args` stay separate keys and are not joined
// into one command line.
constexpr core::JsonFields kInstallCommandFields{
    field("kind", &InstallCommand::kind), field("command", &InstallCommand::command),
    field("args", &InstallCommand::args), field("packagePath", &InstallCommand::package_path),
    field("note", &InstallCommand::note)};

// `error` is the one optional member, null when there is none; `status` is always text.
constexpr core::JsonFields kChatEntryFields{field("messageId", &ChatEntry::message_id),
                                            field("sessionId", &ChatEntry::session_id),
                                            field("sender", &ChatEntry::sender),
                                            field("text", &ChatEntry::text),
                                            field("timestampUnixMs", &ChatEntry::timestamp_unix_ms),
                                            field("status", &ChatEntry::status),
                                            field("error", &ChatEntry::error)};

// Carries just the flag: the payload does not say which session or which side it concerns.
constexpr core::JsonFields kChatTypingFields{field("active", &ChatTyping::active)};

}  // namespace

// The overloads are chosen by record type. A new record needs its struct, a table above, an
// overload here and a declaration in the header placed before `payload_text`.
JsonValue to_json(const UnattendedNotice& r) { return kUnattendedNoticeFields.write(r); }
JsonValue to_json(const UnattendedStatus& r) { return kUnattendedStatusFields.write(r); }
JsonValue to_json(const ElevationStatus& r) { return kElevationStatusFields.write(r); }
JsonValue to_json(const DirectoryStatus& r) { return kDirectoryStatusFields.write(r); }
JsonValue to_json(const StreamStats& r) { return kStreamStatsFields.write(r); }
JsonValue to_json(const BrandingPayload& r) { return kBrandingPayloadFields.write(r); }
JsonValue to_json(const PathsInfo& r) { return kPathsInfoFields.write(r); }
JsonValue to_json(const PerfBudgets& r) { return kPerfBudgetsFields.write(r); }
JsonValue to_json(const PerfSnapshot& r) { return kPerfSnapshotFields.write(r); }
JsonValue to_json(const DirEntry& r) { return kDirEntryFields.write(r); }
JsonValue to_json(const DirListing& r) { return kDirListingFields.write(r); }
JsonValue to_json(const TransferRecord& r) { return kTransferRecordFields.write(r); }
JsonValue to_json(const UpdateProgress& r) { return kUpdateProgressFields.write(r); }
JsonValue to_json(const ClipboardShareEvent& r) { return kClipboardShareEventFields.write(r); }
// `UpdateStatus` comes from another namespace, so `payload_text` finds this overload by ordinary
// lookup, which works because the header declares it ahead of the template.
JsonValue to_json(const UpdateStatus& r) { return kUpdateStatusFields.write(r); }
JsonValue to_json(const UpdateInfo& r) { return kUpdateInfoFields.write(r); }
JsonValue to_json(const InstallCommand& r) { return kInstallCommandFields.write(r); }
JsonValue to_json(const ChatEntry& r) { return kChatEntryFields.write(r); }
JsonValue to_json(const ChatTyping& r) { return kChatTypingFields.write(r); }

// Reading goes through the table that `to_json` writes with, so a key changed there changes both
// directions at once, and peers still using the old key would no longer match.
JsonResult<void> read_json(const JsonValue& v, DirEntry& out) {
  return kDirEntryFields.read(v, out, "struct DirEntry");
}

JsonResult<void> read_json(const JsonValue& v, DirListing& out) {
  return kDirListingFields.read(v, out, "struct DirListing");
}

// Takes a list of pairs because a `std::map` would sort the codes and lose the caller's order. An
// empty list gives {}, not null.
JsonValue code_map_to_json(const std::vector<std::pair<std::string, std::string>>& map) {
  JsonValue v = JsonValue::object();
  for (const auto& [code, value] : map) v.set(code, JsonValue::string(value));
  return v;
}

// The reason is passed on unchanged; "closed" gives {"reason":"closed"}.
JsonValue session_ended_payload(std::string_view reason) {
  JsonValue v = JsonValue::object();
  v.set("reason", JsonValue::string(reason));
  return v;
}

// Only success or failure is reported, as a JSON boolean; the payload has no room for a cause.
JsonValue unattended_result_payload(bool ok) {
  JsonValue v = JsonValue::object();
  v.set("ok", JsonValue::boolean(ok));
  return v;
}

}  // namespace hv::desktop
