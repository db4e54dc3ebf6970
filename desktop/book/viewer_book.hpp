#pragma once
// The operator's address book and profile: loading and saving `viewer-book.json`, the
// operations that change the operator state, and the snapshot the front end receives.
//
// Every operation takes the `ViewerRuntime` whose lock the caller holds (through
// `lock_viewer_state`); none takes a lock itself. Each one that changes the book saves
// it before it returns, so the file always matches a state that held under the lock.
// A failed save keeps the change in memory; the next successful save writes it.
// An entry that leaves the book takes its thumbnail (in the data folder, beside the
// book) with it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authentication/records.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "desktop/book/book_records.hpp"
#include "desktop/book/viewer_runtime.hpp"
#include "platform/data_protection.hpp"
#include "screen_capture/capture_settings.hpp"

namespace hv::desktop {

// The error of the operator-side operations, with its fixed texts.
struct ViewerError {
  enum class Kind : std::uint8_t { InvalidId, NotViewer, Io, NotFound };

  Kind kind = Kind::InvalidId;
  std::string path;    // Io: the file or folder concerned
  std::string source;  // Io: the system's text for the failure

  static ViewerError invalid_id() { return {Kind::InvalidId, {}, {}}; }
  static ViewerError not_viewer() { return {Kind::NotViewer, {}, {}}; }
  static ViewerError not_found() { return {Kind::NotFound, {}, {}}; }
  static ViewerError io(const std::filesystem::path& path, std::string source) {
    return {Kind::Io, path.string(), std::move(source)};
  }

  // "invalid id", "not viewer", "io {path}: {source}", "not found".
  std::string display() const;
  // `InvalidId`, `NotViewer`, `Io { path: "...", source: "..." }`, `NotFound`.
  std::string debug() const;
  // The Turkish sentence for the front end.
  std::string_view user_text() const;

  bool operator==(const ViewerError&) const = default;
};

using ViewerResult = std::expected<ViewerState, ViewerError>;
// Operations that may decide to change nothing: nullopt then (no save, no snapshot).
using MaybeViewerResult = std::expected<std::optional<ViewerState>, ViewerError>;

// Entries kept after an operation that adds one.
inline constexpr std::size_t kMaxBookEntries = 30;
// A cancelled request is taken up again when the same code is connected within this.
inline constexpr core::uint128 kResumeWindowMs = 57'000;
// The longest saved password, in characters.
inline constexpr std::size_t kMaxPasswordChars = 128;
// The password text of `update_operator_profile` that removes the stored password.
inline constexpr std::string_view kRemovePassword = "-";

// Reads the book at `path`, or starts a fresh one when there is no file, and saves it
// (so the file is rewritten in its canonical form at every start). A file that is not
// a readable version-1 book (invalid JSON or UTF-8, a missing key, another version) is
// moved aside to "viewer-book.json.bak", or to the first free "viewer-book.json.bak.N"
// when earlier backups exist, and replaced by a fresh book. A password saved in clear
// by an older program is read and rewritten protected; a protected one that can no
// longer be opened is dropped with a warning. Io when the file cannot be read or the
// first save fails.
std::expected<ViewerRuntime, ViewerError> load_viewer_book(
    const std::filesystem::path& path, std::shared_ptr<platform::DataProtector> protector,
    const core::Clock& clock = core::system_clock());

// Writes the book to a temporary file beside it and renames that into place, creating
// the folder when missing. The password is written protected ("dpapi:" + hex).
std::expected<void, ViewerError> save_viewer_book(const ViewerRuntime& viewer);

// The front end's view of the state, with the default capture fields.
ViewerState viewer_state_snapshot(const ViewerRuntime& viewer, ViewerStatus status);

// Replaces the capture fields of `state` with the shared capture settings ("720p",
// "1080p", "automatic"; "15", "30", "60", "automatic"; the monitor); a poisoned lock
// leaves them unchanged.
void capture_settings_snapshot(core::Guarded<screen_capture::CaptureSettings>& settings,
                               ViewerState& state);

// Sorts the entries by last attempt, newest first (stable), and with more than
// `kMaxBookEntries` keeps that many: the newest favourites first, then the newest others.
// The entry of a request in flight is kept beyond that count. Answers the display IDs
// of the entries it dropped.
std::vector<std::string> compact_viewer_entries(std::vector<DeviceEntry>& entries);

// The profile: user name and device name cleaned (an empty device name gives the
// default one); password absent or empty keeps the stored one, "-" removes it, any
// other text is stored without control characters, cut to 128 characters. Snapshot idle.
ViewerResult update_operator_profile(ViewerRuntime& viewer, std::string_view username,
                                     std::string_view device_name,
                                     std::optional<std::string_view> password);

// Marks the code as a favourite with the cleaned label (an empty label clears the
// name), adding it when new. Snapshot idle; InvalidId for a bad code.
ViewerResult save_favorite_entry(ViewerRuntime& viewer, std::string_view target_id,
                                 std::string_view name);
// Flips the favourite flag, adding a favourite when the code is new. Snapshot idle.
ViewerResult toggle_favorite_entry(ViewerRuntime& viewer, std::string_view target_id);
// Removes the code's entries, its pinned host key and its thumbnail. Snapshot idle;
// NotFound (nothing saved, the thumbnail left alone) when the code had neither.
ViewerResult remove_book_entry(ViewerRuntime& viewer, std::string_view target_id);

// The outcome of a directory lookup (NotDispatched, Unreachable, NotFound, Offline or
// Online). Snapshot of the outcome's word.
ViewerResult record_device_lookup(ViewerRuntime& viewer, std::string_view target_id,
                                  PeerStatus outcome);
// A new connection request for the code: it becomes the only entry with an active
// request, and its claim secret (empty: none) is kept in memory. Snapshot requestPending.
ViewerResult record_connection_request(ViewerRuntime& viewer, std::string_view target_id,
                                       std::string_view request_id, std::string_view claim_secret);
// Takes up the request cancelled last when it was for this code and less than
// `kResumeWindowMs` ago (a clock that went back counts as no time): the result of
// `record_connection_request` with its request ID and claim secret. Otherwise nullopt,
// and the cancelled request stays.
MaybeViewerResult resume_cancelled_request(ViewerRuntime& viewer, std::string_view target_id);
// Cancels the request in flight (it is remembered for `resume_cancelled_request`).
// Snapshot idle.
ViewerResult cancel_pending_request(ViewerRuntime& viewer);
// A request status word from the server ("pending", "accepted", "rejected", "busy", "expired",
// "missing", "disconnected", "session") for the entry whose active request is
// `request_id`. nullopt when the word is unknown, not considered now ("pending" and
// "accepted" during a session), no entry holds the request, or nothing changes.
MaybeViewerResult apply_request_status(ViewerRuntime& viewer, std::string_view request_id,
                                       std::string_view word);
// The session was redeemed: its ID, expiry and granted permissions
// are kept, the request's entry becomes sessionOpen. Snapshot sessionOpen.
ViewerResult record_session_redeemed(ViewerRuntime& viewer, std::string_view request_id,
                                     std::string_view session_id, core::uint128 expires_unix_ms,
                                     const authentication::Permissions& permissions);
// The session ended: session and flags cleared, sessionOpen entries become
// requestClosed. Snapshot requestClosed.
ViewerResult record_session_closed(ViewerRuntime& viewer);
// The session ended because the host's channel key was not signed by its pinned identity
// key: as `record_session_closed`, with hostKeyRefused instead of requestClosed.
ViewerResult record_host_key_refused(ViewerRuntime& viewer);

// Stores the thumbnail of a code that is in the book (`save_session_thumb`); a code
// that is not gives "Geçersiz cihaz kodu.", so that only the book's entries have one.
std::expected<void, std::string> save_entry_thumb(const ViewerRuntime& viewer,
                                                  std::string_view target_id,
                                                  std::span<const std::uint8_t> jpeg);

// Copies of the profile's credentials for the operator login; never log them.
struct OperatorCredentials {
  std::string username;
  std::string password;
};
OperatorCredentials operator_credentials(const ViewerRuntime& viewer);

// The host key pinned for a display ID (any accepted spelling of the code): 64
// lower-case hex digits, or nullopt when none is pinned or the code is invalid.
std::optional<std::string> pinned_host_key(const ViewerRuntime& viewer,
                                           std::string_view display_id);

enum class HostKeyCheck { Matched, FirstContact, Refused };
// Checks the key a lookup gave for the code (64 hex digits, either case) against the pin
// store: Matched when it is the pinned key (the pin counts as used), FirstContact when
// no key was pinned (it is pinned now, and the code marked as a first contact), Refused
// when another key is pinned (nothing changes). InvalidId for a bad code or key text;
// Io when the pins cannot be saved.
std::expected<HostKeyCheck, ViewerError> check_host_key_pin(ViewerRuntime& viewer,
                                                            std::string_view display_id,
                                                            std::string_view public_key_hex);

// Control characters removed, the first 64 characters kept, white space trimmed (the
// cleaning the presence proof applies to the name as well).
std::string sanitize_device_name(std::string_view text);
// The name this computer presents when the profile names none.
std::string default_device_name();

// Logs the error at ERROR on the target "security" and returns its user text.
std::string map_viewer_error_for_ipc(const ViewerError& error);

}  // namespace hv::desktop
