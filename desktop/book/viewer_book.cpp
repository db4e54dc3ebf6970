/*
 * Keeps the viewer's address book in memory and on disk: the operator's profile, the known
 * devices, and the progress of a connection request and its session. load_viewer_book builds the
 * ViewerRuntime that the other functions take; most changes normalize the target id, edit an
 * entry, write the book and return a ViewerState for the window. A request runs from
 * record_connection_request through apply_request_status or record_session_redeemed to a close or
 * a cancel, found again by the active_request_id in its entry. Pinned host keys live in a separate
 * store with a file of its own, saved through save_pins. The password is in clear in memory and
 * protected on disk.
 */
#include "desktop/book/viewer_book.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "authentication/error.hpp"
#include "authentication/identity.hpp"
#include "authentication/signed_text.hpp"
#include "core/file_io.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/book/session_thumbs.hpp"

namespace hv::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "hv_desktop::viewer";
// A book whose version differs from this is set aside at load and replaced by a fresh one, so
// raising the number without a conversion costs users their entries.
constexpr std::uint32_t kBookVersion = 1;
// The prefix tells a protected password from one stored in clear: revealed_password takes text
// with neither of these two prefixes as the password itself.
constexpr std::string_view kProtectedPrefix = "dpapi:";
constexpr std::string_view kUnprotectedPrefix = "plain:";

core::uint128 now_ms(const ViewerRuntime& viewer) { return viewer.clock->unix_ms(); }

// The starting book when no readable file exists. It carries the current version because the next
// load refuses any other.
ViewerBook fresh_book() {
  ViewerBook book;
  book.version = kBookVersion;
  book.device_name = default_device_name();
  return book;
}

// "online" → "Online": the form of a status in log fields.
std::string debug_name(PeerStatus status) {
  std::string name(peer_status_name(status));
  // std::toupper is undefined for negative values, so the char passes through unsigned char first.
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Maps what an entry records to what the window shows. A saved device and a cancelled request both
// leave nothing going on, hence Idle; statuses without a case of their own keep their number.
ViewerStatus viewer_status_of(PeerStatus status) {
  switch (status) {
    case PeerStatus::Saved:
    case PeerStatus::RequestCancelled:
      return ViewerStatus::Idle;
    case PeerStatus::SessionOpen:
      return ViewerStatus::SessionOpen;
    case PeerStatus::HostKeyRefused:
      return ViewerStatus::HostKeyRefused;
    default:
      // The words from notDispatched to requestClosed stand at the same places.
      return static_cast<ViewerStatus>(status);
  }
}

// Takes a normalized id, the form in which entries store it. The iterator dies with the next
// push_back or compaction, so callers finish with it before either.
std::vector<DeviceEntry>::iterator find_entry(ViewerRuntime& viewer, std::string_view id) {
  return std::ranges::find(viewer.book.entries, id, &DeviceEntry::display_id);
}

// A time of 0 stands for a device never contacted: it sorts behind entries with a real attempt.
// The entry starts without a request id.
DeviceEntry new_entry(std::string id, core::uint128 at, PeerStatus status) {
  DeviceEntry entry;
  entry.display_id = std::move(id);
  entry.last_attempt_unix_ms = at;
  entry.last_status = status;
  return entry;
}

// Returns the session fields to their resting values together, so that no permission or stream
// flag outlives its session. The current host, the first-contact mark and the claim secret are
// left as they are.
void clear_session(ViewerRuntime& viewer) {
  viewer.session_id.reset();
  viewer.session_expires_unix_ms = 0;
  viewer.channel_encrypted = false;
  viewer.screen_sharing = false;
  viewer.granted = {};
}

// The last step of a change: the caller sees the new state only once the file holds it. On a
// failed write the error is returned, and the change made in memory stays.
ViewerResult save_then_snapshot(ViewerRuntime& viewer, ViewerStatus status) {
  if (auto saved = save_viewer_book(viewer); !saved) return std::unexpected(saved.error());
  return viewer_state_snapshot(viewer, status);
}

// The data folder, which holds the book and the thumbnails.
fs::path data_dir_of(const ViewerRuntime& viewer) { return viewer.book_path.parent_path(); }

// Compacts the entries; the thumbnails of the entries it dropped go with them.
void compact_book(ViewerRuntime& viewer) {
  for (const auto& id : compact_viewer_entries(viewer.book.entries)) {
    remove_session_thumb(data_dir_of(viewer), id);
  }
}

// For changes that may have added an entry, since only those can push the book over its limit.
ViewerResult compact_save_snapshot(ViewerRuntime& viewer, ViewerStatus status) {
  compact_book(viewer);
  return save_then_snapshot(viewer, status);
}

// The stored form of the password: empty, or "dpapi:" + hex of the protected blob.
std::expected<std::string, ViewerError> protected_password(const ViewerRuntime& viewer) {
  const std::string& password = viewer.book.password;
  if (password.empty()) return std::string();
  // Without a protector a non-empty password makes the save fail; it is not written in clear
  // instead.
  if (!viewer.protector) return std::unexpected(ViewerError::io(viewer.book_path, "no protector"));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  auto blob = authentication::protect_secret(*viewer.protector, std::span(bytes, password.size()));
  if (!blob) {
    return std::unexpected(
        ViewerError::io(viewer.book_path, authentication::fmt_auth_error(blob.error())));
  }
  return std::string(kProtectedPrefix) + core::hex_encode(*blob);
}

// The password as the file holds it: protected, or in clear from an older program (the
// next save protects it). A protected one that cannot be opened any more is dropped.
std::string revealed_password(const ViewerRuntime& viewer, const std::string& stored) {
  if (stored.empty()) return {};
  if (!stored.starts_with(kProtectedPrefix) && !stored.starts_with(kUnprotectedPrefix)) {
    core::log_warn(kTarget, "operator password was saved in clear; it is stored protected now",
                   {{"path", viewer.book_path.string()}});
    return stored;
  }
  std::optional<std::string> secret;
  if (viewer.protector) secret = authentication::reveal_stored_secret(*viewer.protector, stored);
  if (!secret) {
    core::log_warn(kTarget, "saved operator password could not be opened; it was removed",
                   {{"path", viewer.book_path.string()}});
    return {};
  }
  return std::move(*secret);
}

// Used for a book that does not parse and for one of another version alike. The message says that
// the book was damaged, backed up and reset.
void set_aside(const fs::path& path) {
  set_aside_unreadable(path, kTarget, "viewer book bozuktu, yedeklenip sıfırlandı");
}

// A request recorded by an earlier run cannot be followed any more: its claim secret
// lived in memory only, and the server answers its status to nobody else. It ends as
// expired, so that nothing waits for it.
void end_requests_of_earlier_run(ViewerRuntime& viewer) {
  for (auto& entry : viewer.book.entries) {
    if (!entry.active_request_id) continue;
    entry.active_request_id.reset();
    entry.last_status = PeerStatus::RequestExpired;
    // The time becomes that of this start, so the ended request sorts among the newest entries in
    // the recent list.
    entry.last_attempt_unix_ms = now_ms(viewer);
    core::log_info(kTarget, "connection request of an earlier run ended",
                   {{"target_display_id", authentication::format_display_id(entry.display_id)}});
  }
}

// Host keys that an older program pinned inside the book's entries move into the pin
// store (a pin already there wins), so that no pin is lost with the entry format.
// True when any entry held one.
bool move_entry_pins(ViewerRuntime& viewer) {
  bool moved = false;
  for (auto& entry : viewer.book.entries) {
    if (!entry.host_key_hex) continue;
    const auto key = canonical_key_hex(*entry.host_key_hex);
    // The entry's copy goes before the checks below, so a malformed key, an invalid id or a host
    // already pinned also leaves the entry without one, and the caller still learns that the book
    // changed.
    entry.host_key_hex.reset();
    moved = true;
    if (!key || !authentication::is_display_id(entry.display_id) ||
        viewer.pins.find(entry.display_id)) {
      continue;
    }
    // The pin inherits the entry's last attempt as its time. An entry with 0, never contacted,
    // gets the present time instead.
    const core::uint128 seen =
        entry.last_attempt_unix_ms != 0 ? entry.last_attempt_unix_ms : now_ms(viewer);
    viewer.pins.pin(entry.display_id, *key, seen);
  }
  return moved;
}

// Reports a failure with the path of the pin file, not that of the book, so that the log names the
// file that could not be written.
std::expected<void, ViewerError> save_pins(const ViewerRuntime& viewer) {
  if (auto saved = viewer.pins.save(); !saved) {
    return std::unexpected(ViewerError::io(viewer.pins.path(), saved.error().message()));
  }
  return {};
}

// Empty when the host has no pin. The id must be normalized already, as nothing here does it.
std::optional<std::string> fingerprint_of_pin(const ViewerRuntime& viewer, std::string_view id) {
  const HostPin* pin = viewer.pins.find(id);
  if (pin == nullptr) return std::nullopt;
  return host_key_fingerprint(pin->host_key_hex);
}

}  // namespace

namespace {

// Three wordings of one error: display and debug go to the log, user is the Turkish text that
// map_viewer_error_for_ipc hands on.
struct ErrorTexts {
  std::string_view display;
  std::string_view debug;
  std::string_view user;
};

// By `ViewerError::Kind`.
constexpr ErrorTexts kErrorTexts[] = {
    {"invalid id", "InvalidId", "Bağlantı kodu geçersiz."},
    {"not viewer", "NotViewer", "Bu işlem yalnızca Viewer uygulamasında geçerlidir."},
    {"io", "Io", "İşlem şu an tamamlanamadı."},
    {"not found", "NotFound", "Kayıt bulunamadı."},
};

// The kind is the index, so the table must keep the order of ViewerError::Kind and have a row for
// each; a kind without a row would read past its end.
const ErrorTexts& texts_of(ViewerError::Kind kind) {
  return kErrorTexts[static_cast<std::size_t>(kind)];
}

}  // namespace

// An Io error carries its path and cause, so a path "a/book" with the cause "denied" reads "io
// a/book: denied". The other kinds have fixed texts.
std::string ViewerError::display() const {
  if (kind == Kind::Io) return "io " + path + ": " + source;
  return std::string(texts_of(kind).display);
}

std::string ViewerError::debug() const {
  if (kind == Kind::Io) {
    return "Io { path: " + core::json_quote(path) + ", source: " + core::json_quote(source) + " }";
  }
  return std::string(texts_of(kind).debug);
}

std::string_view ViewerError::user_text() const { return texts_of(kind).user; }

std::string sanitize_device_name(std::string_view text) {
  return authentication::sanitize_device_name(text);
}

std::string default_device_name() { return authentication::presence_device_name(); }

// Brings the runtime up in a fixed order: pins, book, migration of old pins, save, thumbnails. A
// missing or unreadable book gives a fresh one, but a failure to read or write a file ends the
// load with an error.
std::expected<ViewerRuntime, ViewerError> load_viewer_book(
    const fs::path& path, std::shared_ptr<platform::DataProtector> protector,
    const core::Clock& clock) {
  ViewerRuntime viewer;
  viewer.book_path = path;
  viewer.protector = std::move(protector);
  // Only the address is kept, so the clock must outlive the runtime.
  viewer.clock = &clock;
  viewer.book = fresh_book();

  const fs::path pins_path = data_dir_of(viewer) / kHostPinsFileName;
  // The pins come first because move_entry_pins looks for existing ones. A failure stops the load:
  // going on with an empty store would make known hosts look like first contacts.
  auto pins = HostPinStore::load(pins_path);
  if (!pins) return std::unexpected(ViewerError::io(pins_path, pins.error().message()));
  viewer.pins = std::move(*pins);

  auto text = core::read_regular_file(path, core::Links::Refuse);
  if (!text) return std::unexpected(ViewerError::io(path, text.error().message()));
  // A missing file is no error: the text is then empty and the fresh book made above stays.
  if (*text) {
    // The reader refuses invalid UTF-8 too, so such a file is set aside like any other
    // unreadable one instead of stopping every start.
    auto book = parse_viewer_book(**text);
    if (book && book->version == kBookVersion) {
      viewer.book = std::move(*book);
      // The parsed book still has the stored form of the password. It must be replaced before the
      // save below, which would otherwise protect the protected text a second time.
      viewer.book.password = revealed_password(viewer, viewer.book.password);
      end_requests_of_earlier_run(viewer);
    } else {
      // The fresh book is still in place, and the save below writes it under the original path.
      set_aside(path);
    }
  }
  // The pins are written before the book that no longer holds them.
  if (move_entry_pins(viewer)) {
    if (auto saved = save_pins(viewer); !saved) return std::unexpected(saved.error());
  }
  // Saved at each start, because loading may have changed the book: ended requests, a password
  // that was in clear or could not be opened, pins moved out.
  if (auto saved = save_viewer_book(viewer); !saved) return std::unexpected(saved.error());
  // Removes thumbnails whose code has no entry, for instance after the book was reset. It runs
  // last, when the entries are final.
  prune_session_thumbs(data_dir_of(viewer), [&](std::string_view code) {
    return std::ranges::find(viewer.book.entries, code, &DeviceEntry::display_id) !=
           viewer.book.entries.end();
  });
  return viewer;
}

// Writes the whole book and nothing else: it neither compacts the entries nor saves the pins, so
// callers that change those see to it themselves.
std::expected<void, ViewerError> save_viewer_book(const ViewerRuntime& viewer) {
  const fs::path dir = viewer.book_path.parent_path();
  // A path that is a bare file name has an empty parent; there is no folder to create then.
  if (!dir.empty()) {
    if (auto ec = core::create_private_folders(dir)) {
      return std::unexpected(ViewerError::io(dir, ec.message()));
    }
  }
  // The password is protected before the file is touched, so a failure here leaves the earlier
  // book on disk as it was.
  auto password = protected_password(viewer);
  if (!password) return std::unexpected(password.error());
  // The protected form goes into a copy, because the runtime must keep the password in clear for
  // operator_credentials and for the next save.
  ViewerBook stored = viewer.book;
  stored.password = std::move(*password);
  auto written = core::write_file_atomically(viewer.book_path, write_viewer_book(stored),
                                             core::Existing::Replace);
  if (!written)
    return std::unexpected(ViewerError::io(viewer.book_path, written.error().message()));
  return {};
}

// Builds the window's view from the runtime without changing it. The status comes from the caller,
// since it describes the action just taken and is not stored in the runtime.
ViewerState viewer_state_snapshot(const ViewerRuntime& viewer, ViewerStatus status) {
  auto summary = [&viewer](const DeviceEntry& e) {
    return DeviceSummary{authentication::format_display_id(e.display_id),
                         e.name,
                         e.favorite,
                         e.last_status,
                         e.last_attempt_unix_ms,
                         fingerprint_of_pin(viewer, e.display_id)};
  };
  ViewerState state;
  state.username = viewer.book.username;
  state.device_name = viewer.book.device_name;
  state.has_password = !viewer.book.password.empty();
  state.status = status;
  for (const auto& entry : viewer.book.entries) {
    // Saved marks a device that was added but never tried, so it is not recent. A favourite that
    // was tried appears in both lists.
    if (entry.last_status != PeerStatus::Saved) state.recent.push_back(summary(entry));
    if (entry.favorite) state.favorites.push_back(summary(entry));
  }
  // Recent devices run newest first, favourites by their formatted id. Equal times keep the order
  // of the book.
  std::ranges::stable_sort(state.recent, std::ranges::greater{},
                           &DeviceSummary::last_attempt_unix_ms);
  std::ranges::stable_sort(state.favorites, {}, &DeviceSummary::display_id);

  const bool session = viewer.session_id.has_value();
  // Input, files, clipboard, chat and admin need an encrypted channel besides the permission: with
  // granted.mouse true but channel_encrypted false, mouse_enabled is false.
  const bool encrypted = session && viewer.channel_encrypted;
  state.signaling_ready = true;
  // The stream runs, and the host's permissions (its last word) share the screen.
  state.remote_desktop_ready = session && viewer.screen_sharing && viewer.granted.screen;
  state.screen_sharing = state.remote_desktop_ready;
  state.session_id = viewer.session_id;
  state.session_expires_unix_ms = session ? viewer.session_expires_unix_ms : 0;
  state.channel_encrypted = encrypted;
  state.mouse_enabled = encrypted && viewer.granted.mouse;
  state.keyboard_enabled = encrypted && viewer.granted.keyboard;
  state.files_enabled = encrypted && viewer.granted.files;
  state.clipboard_enabled = encrypted && viewer.granted.clipboard;
  state.chat_enabled = encrypted && viewer.granted.chat;
  state.admin_enabled = encrypted && viewer.granted.admin;
  // The host stays known after its session has ended, so its fingerprint can still be shown. If
  // its pin was removed, the fingerprint is empty and the first-contact flag false.
  if (viewer.current_host) {
    state.host_fingerprint = fingerprint_of_pin(viewer, *viewer.current_host);
    state.host_first_contact =
        state.host_fingerprint && viewer.first_contact == viewer.current_host;
  }
  return state;
}

// Adds the capture choices to a snapshot made elsewhere. When the lock cannot be had, the state
// keeps the values it came with.
void capture_settings_snapshot(core::Guarded<screen_capture::CaptureSettings>& settings,
                               ViewerState& state) {
  auto lock = settings.lock();
  if (!lock) return;
  // By `CaptureResolution` and `CaptureFps`.
  constexpr std::string_view kResolutions[] = {"720p", "1080p", "automatic"};
  // Both tables are indexed by the enum value, so a new enumerator needs its word at the same
  // place.
  constexpr std::string_view kFps[] = {"15", "30", "60", "automatic"};
  const auto& s = **lock;
  state.capture_resolution = kResolutions[static_cast<std::size_t>(s.resolution)];
  state.capture_fps = kFps[static_cast<std::size_t>(s.fps)];
  state.capture_monitor = s.monitor;
}

// Sorts the entries newest first and, above kMaxBookEntries, drops the surplus. Returns the ids of
// the dropped ones so that compact_book can delete their thumbnails. Entries move, so iterators
// and references into the vector are invalid afterwards.
std::vector<std::string> compact_viewer_entries(std::vector<DeviceEntry>& entries) {
  if (entries.size() < 2) return {};
  std::ranges::stable_sort(entries, std::ranges::greater{}, &DeviceEntry::last_attempt_unix_ms);
  if (entries.size() <= kMaxBookEntries) return {};
  // Favourites first, each group keeping its newest-first order.
  auto others = std::ranges::stable_partition(entries, &DeviceEntry::favorite);
  const auto favorites = static_cast<std::size_t>(others.begin() - entries.begin());
  // Favourites take their places first and the others share the rest. Were the limit 10, with 4
  // favourites and 9 others, kept_others would be 6: indexes 4 to 9 stay and 10 to 12 go. With 12
  // favourites it would be 0, and the two oldest favourites would go too.
  const std::size_t kept_others = favorites >= kMaxBookEntries ? 0 : kMaxBookEntries - favorites;
  const std::size_t kept_favorites = std::min(favorites, kMaxBookEntries);
  // The entry of a request in flight stays whatever its age: the operator loop follows
  // the request through it, and it holds the host key pinned for the request.
  const auto kept = [&](std::size_t i) {
    return entries[i].active_request_id.has_value() ||
           (i < favorites ? i < kept_favorites : i - favorites < kept_others);
  };
  std::vector<std::string> dropped;
  std::vector<DeviceEntry> staying;
  staying.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept(i)) {
      staying.push_back(std::move(entries[i]));
    } else {
      dropped.push_back(std::move(entries[i].display_id));
    }
  }
  entries = std::move(staying);
  return dropped;
}

// The password has three cases: absent or empty leaves the stored one, kRemovePassword deletes it,
// other text replaces it. So a form can send an empty field without wiping what is saved.
ViewerResult update_operator_profile(ViewerRuntime& viewer, std::string_view username,
                                     std::string_view device_name,
                                     std::optional<std::string_view> password) {
  viewer.book.username = sanitize_device_name(username);
  std::string device = sanitize_device_name(device_name);
  // An empty device name falls back to the default one, while an empty username is kept as it is.
  viewer.book.device_name = device.empty() ? default_device_name() : std::move(device);
  if (password && *password == kRemovePassword) {
    viewer.book.password.clear();
  } else if (password && !password->empty()) {
    // Control characters go before the cut, so they do not use up places within kMaxPasswordChars.
    const std::string cleaned = core::utf8_remove_controls(*password);
    viewer.book.password = std::string(core::utf8_take(cleaned, kMaxPasswordChars));
  }
  if (auto saved = save_viewer_book(viewer); !saved) return std::unexpected(saved.error());
  core::log_info(kTarget, "operator profile saved");
  return viewer_state_snapshot(viewer, ViewerStatus::Idle);
}

// Adds a favourite or renames an existing entry, whose status and last attempt stay. The id is
// normalized first, so that different spellings of one code find the same entry.
ViewerResult save_favorite_entry(ViewerRuntime& viewer, std::string_view target_id,
                                 std::string_view name) {
  auto id = authentication::normalize_display_id(target_id);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  std::string label = sanitize_device_name(name);
  if (auto it = find_entry(viewer, *id); it != viewer.book.entries.end()) {
    it->favorite = true;
    it->name = std::move(label);
  } else {
    // With time 0 and the status Saved, the new entry shows among the favourites but not among the
    // recent devices.
    DeviceEntry entry = new_entry(std::move(*id), 0, PeerStatus::Saved);
    entry.name = std::move(label);
    entry.favorite = true;
    viewer.book.entries.push_back(std::move(entry));
  }
  return compact_save_snapshot(viewer, ViewerStatus::Idle);
}

// An unknown device is added as a favourite. Switching one off keeps its entry; if it was never
// tried, it then appears in neither list of the snapshot.
ViewerResult toggle_favorite_entry(ViewerRuntime& viewer, std::string_view target_id) {
  auto id = authentication::normalize_display_id(target_id);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  if (auto it = find_entry(viewer, *id); it != viewer.book.entries.end()) {
    it->favorite = !it->favorite;
  } else {
    DeviceEntry entry = new_entry(std::move(*id), 0, PeerStatus::Saved);
    entry.favorite = true;
    viewer.book.entries.push_back(std::move(entry));
  }
  return compact_save_snapshot(viewer, ViewerStatus::Idle);
}

// Forgets a device completely: entry, pin, first-contact mark and thumbnail. A pin can exist
// without an entry, so NotFound is returned only when both are missing.
ViewerResult remove_book_entry(ViewerRuntime& viewer, std::string_view target_id) {
  auto id = authentication::normalize_display_id(target_id);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  const bool entry_removed = std::erase_if(viewer.book.entries, [&](const DeviceEntry& e) {
                               return e.display_id == *id;
                             }) > 0;
  // The host's pinned key goes with its entry: the next contact is a first one again.
  const bool pin_removed = viewer.pins.remove(*id);
  if (!entry_removed && !pin_removed) return std::unexpected(ViewerError::not_found());
  if (viewer.first_contact == *id) viewer.first_contact.reset();
  if (pin_removed) {
    // The pin file is written before the book, and only when a pin was really removed.
    if (auto saved = save_pins(viewer); !saved) return std::unexpected(saved.error());
    core::log_info(kTarget, "pinned host key removed with its entry",
                   {{"target_display_id", authentication::format_display_id(*id)}});
  }
  remove_session_thumb(data_dir_of(viewer), *id);
  return save_then_snapshot(viewer, ViewerStatus::Idle);
}

// Notes the result of looking a device up, adding it if it is new. No request or session field is
// touched.
ViewerResult record_device_lookup(ViewerRuntime& viewer, std::string_view target_id,
                                  PeerStatus outcome) {
  auto id = authentication::normalize_display_id(target_id);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  const core::uint128 t = now_ms(viewer);
  if (auto it = find_entry(viewer, *id); it != viewer.book.entries.end()) {
    it->last_attempt_unix_ms = t;
    it->last_status = outcome;
  } else {
    // The id is copied, not moved, because the log line below still needs it.
    viewer.book.entries.push_back(new_entry(*id, t, outcome));
  }
  compact_book(viewer);
  if (auto saved = save_viewer_book(viewer); !saved) return std::unexpected(saved.error());
  core::log_info(kTarget, "device lookup recorded; remote session was not started",
                 {{"target_display_id", authentication::format_display_id(*id)},
                  {"status", debug_name(outcome)}});
  return viewer_state_snapshot(viewer, viewer_status_of(outcome));
}

// Makes this host the one with the request in flight. Both request_id and claim_secret must not
// point into the runtime's own strings, because the old values are reset before the new ones are
// copied.
ViewerResult record_connection_request(ViewerRuntime& viewer, std::string_view target_id,
                                       std::string_view request_id, std::string_view claim_secret) {
  auto id = authentication::normalize_display_id(target_id);
  if (!id) return std::unexpected(ViewerError::invalid_id());
  const core::uint128 t = now_ms(viewer);
  // One request is followed at a time: an id left in another entry would let apply_request_status
  // match the earlier request, and would shield that entry from compaction.
  for (auto& entry : viewer.book.entries) {
    if (entry.display_id != *id) entry.active_request_id.reset();
  }
  if (auto it = find_entry(viewer, *id); it != viewer.book.entries.end()) {
    it->last_attempt_unix_ms = t;
    it->last_status = PeerStatus::RequestPending;
    it->active_request_id = std::string(request_id);
  } else {
    DeviceEntry entry = new_entry(*id, t, PeerStatus::RequestPending);
    entry.active_request_id = std::string(request_id);
    viewer.book.entries.push_back(std::move(entry));
  }
  // The old secret belongs to the earlier request, so it goes even when no new one was given.
  viewer.claim_secret.reset();
  if (!claim_secret.empty()) viewer.claim_secret = std::string(claim_secret);
  // A first contact stays marked only for the host it was made with.
  if (viewer.first_contact != *id) viewer.first_contact.reset();
  viewer.current_host = *id;
  // Runs after the request id is set, which keeps this entry in the book even when favourites fill
  // all the places.
  compact_book(viewer);
  if (auto saved = save_viewer_book(viewer); !saved) return std::unexpected(saved.error());
  core::log_info(kTarget, "connection request sent; remote desktop was not started");
  return viewer_state_snapshot(viewer, ViewerStatus::RequestPending);
}

// Takes up a request cancelled moments ago instead of sending a new one. An empty result means
// there is nothing to resume, including for an invalid id; an error means the resumed request
// could not be recorded.
MaybeViewerResult resume_cancelled_request(ViewerRuntime& viewer, std::string_view target_id) {
  auto id = authentication::normalize_display_id(target_id);
  if (!id || !viewer.last_cancelled || viewer.last_cancelled->display_id != *id) {
    return std::nullopt;
  }
  const core::uint128 now = now_ms(viewer);
  const core::uint128 at = viewer.last_cancelled->cancelled_unix_ms;
  // If the clock was set back since the cancel, the difference counts as 0 instead of wrapping
  // round to a huge number. An elapsed time equal to kResumeWindowMs is already too late.
  const core::uint128 elapsed = now >= at ? now - at : 0;
  if (elapsed >= kResumeWindowMs) return std::nullopt;
  // Moved out before the reset, so the strings stay alive while record_connection_request reads
  // them. A cancelled request can thus be resumed once.
  CancelledRequest cancelled = std::move(*viewer.last_cancelled);
  viewer.last_cancelled.reset();
  auto resumed =
      record_connection_request(viewer, *id, cancelled.request_id, cancelled.claim_secret);
  if (!resumed) return std::unexpected(resumed.error());
  return std::move(*resumed);
}

// Ends the request in flight but remembers its id and claim secret in last_cancelled, in memory,
// for resume_cancelled_request. With no request in flight, an earlier last_cancelled stays and the
// book is just saved again.
ViewerResult cancel_pending_request(ViewerRuntime& viewer) {
  // Taken before the reset, since the remembered request needs it. Without a secret it is empty,
  // and resuming then sets none.
  std::string claim_secret = viewer.claim_secret.value_or("");
  viewer.claim_secret.reset();
  const core::uint128 t = now_ms(viewer);
  for (auto& entry : viewer.book.entries) {
    if (!entry.active_request_id) continue;
    std::string request_id = std::move(*entry.active_request_id);
    // Moving the string out leaves the optional engaged, so it must be reset for the entry to
    // count as free.
    entry.active_request_id.reset();
    entry.last_status = PeerStatus::RequestCancelled;
    entry.last_attempt_unix_ms = t;
    viewer.last_cancelled =
        CancelledRequest{t, entry.display_id, std::move(request_id), claim_secret};
  }
  if (auto saved = save_viewer_book(viewer); !saved) return std::unexpected(saved.error());
  core::log_info(kTarget, "connection request cancelled by viewer");
  return viewer_state_snapshot(viewer, ViewerStatus::Idle);
}

namespace {

// What a status word from the request does: whether it is ignored while a session is held, the
// status it gives the entry, and whether it ends the request and clears the session fields.
struct StatusWord {
  std::string_view word;
  bool only_without_session;
  PeerStatus status;
  bool ends_request;
  bool ends_session;
};

constexpr StatusWord kStatusWords[] = {
    {"pending", true, PeerStatus::RequestPending, false, false},
    {"accepted", true, PeerStatus::RequestAccepted, true, true},
    {"rejected", false, PeerStatus::RequestRejected, true, true},
    {"busy", false, PeerStatus::RequestBusy, true, true},
    {"expired", false, PeerStatus::RequestExpired, true, true},
    {"missing", false, PeerStatus::RequestExpired, true, true},
    {"disconnected", false, PeerStatus::RequestClosed, true, true},
    {"session", false, PeerStatus::SessionOpen, true, false},
};

}  // namespace

// Applies one status word to the entry that holds the request. An empty result means nothing
// changed: the word is unknown, it does not apply during a session, no entry has this request, or
// the status is already recorded.
MaybeViewerResult apply_request_status(ViewerRuntime& viewer, std::string_view request_id,
                                       std::string_view word) {
  const auto* rule = std::ranges::find(kStatusWords, word, &StatusWord::word);
  if (rule == std::ranges::end(kStatusWords)) return std::nullopt;
  if (rule->only_without_session && viewer.session_id) return std::nullopt;
  // The id is wrapped in an optional to compare with the field; entries without a request never
  // match, not even an empty id.
  auto it = std::ranges::find(viewer.book.entries, std::optional<std::string>(request_id),
                              &DeviceEntry::active_request_id);
  if (it == viewer.book.entries.end()) return std::nullopt;
  // Repeated "pending" answers stop here, so polling does not rewrite the book each time. Words
  // that end the request need no such test, as the entry loses its id at the first one.
  if (!rule->ends_request && it->last_status == rule->status) return std::nullopt;
  it->last_status = rule->status;
  it->last_attempt_unix_ms = now_ms(viewer);
  if (rule->ends_request) {
    it->active_request_id.reset();
    viewer.claim_secret.reset();
  }
  if (auto saved = save_viewer_book(viewer); !saved) return std::unexpected(saved.error());
  if (rule->ends_request && rule->ends_session) clear_session(viewer);
  return viewer_state_snapshot(viewer, viewer_status_of(rule->status));
}

// Starts a session with the permissions given. Encryption and screen sharing begin as false, so
// nothing left from an earlier session enables input or shows a stream.
ViewerResult record_session_redeemed(ViewerRuntime& viewer, std::string_view request_id,
                                     std::string_view session_id, core::uint128 expires_unix_ms,
                                     const authentication::Permissions& permissions) {
  viewer.channel_encrypted = false;
  viewer.screen_sharing = false;
  viewer.granted = permissions;
  viewer.session_id = std::string(session_id);
  viewer.session_expires_unix_ms = expires_unix_ms;
  auto it = std::ranges::find(viewer.book.entries, std::optional<std::string>(request_id),
                              &DeviceEntry::active_request_id);
  // A request id that no entry holds does not stop the session; only the note in the book is left
  // out.
  if (it != viewer.book.entries.end()) {
    it->last_status = PeerStatus::SessionOpen;
    it->last_attempt_unix_ms = now_ms(viewer);
    it->active_request_id.reset();
  }
  viewer.claim_secret.reset();
  if (auto saved = save_viewer_book(viewer); !saved) return std::unexpected(saved.error());
  core::log_info(kTarget, "secure session redeemed",
                 {{"session_id", std::string(session_id)},
                  {"mouse", permissions.mouse ? "true" : "false"},
                  {"keyboard", permissions.keyboard ? "true" : "false"}});
  return viewer_state_snapshot(viewer, ViewerStatus::SessionOpen);
}

namespace {

// Shared end of a session: clears the runtime fields and moves each entry still marked SessionOpen
// to the given status, so none keeps claiming an open session. The status also decides what the
// window shows.
ViewerResult close_session_as(ViewerRuntime& viewer, PeerStatus status) {
  clear_session(viewer);
  const core::uint128 t = now_ms(viewer);
  for (auto& entry : viewer.book.entries) {
    if (entry.last_status != PeerStatus::SessionOpen) continue;
    entry.last_status = status;
    entry.last_attempt_unix_ms = t;
  }
  return save_then_snapshot(viewer, viewer_status_of(status));
}

}  // namespace

ViewerResult record_session_closed(ViewerRuntime& viewer) {
  return close_session_as(viewer, PeerStatus::RequestClosed);
}

// Ends the session like a normal close, but the entry and the window keep the refusal as the
// reason.
ViewerResult record_host_key_refused(ViewerRuntime& viewer) {
  core::log_warn("security", "session ended: the host's identity could not be verified");
  return close_session_as(viewer, PeerStatus::HostKeyRefused);
}

// Stores a picture only for a device in the book, since load_viewer_book prunes those without an
// entry. An invalid id and an unknown device give the same error.
std::expected<void, std::string> save_entry_thumb(const ViewerRuntime& viewer,
                                                  std::string_view target_id,
                                                  std::span<const std::uint8_t> jpeg) {
  auto id = authentication::normalize_display_id(target_id);
  if (!id || std::ranges::find(viewer.book.entries, *id, &DeviceEntry::display_id) ==
                 viewer.book.entries.end()) {
    return std::unexpected(std::string(kThumbInvalidId));
  }
  return save_session_thumb(data_dir_of(viewer), *id, jpeg);
}

OperatorCredentials operator_credentials(const ViewerRuntime& viewer) {
  return {viewer.book.username, viewer.book.password};
}

// A plain lookup that neither pins a key nor changes the first-contact mark, unlike
// check_host_key_pin. Empty for an invalid id as well as for an unpinned host.
std::optional<std::string> pinned_host_key(const ViewerRuntime& viewer,
                                           std::string_view display_id) {
  auto id = authentication::normalize_display_id(display_id);
  if (!id) return std::nullopt;
  const HostPin* pin = viewer.pins.find(*id);
  if (pin == nullptr) return std::nullopt;
  return pin->host_key_hex;
}

// Trust on first use: an unknown host's key is pinned, and a known host must show the same key
// again. A malformed key is reported as invalid_id, like a malformed code.
std::expected<HostKeyCheck, ViewerError> check_host_key_pin(ViewerRuntime& viewer,
                                                            std::string_view display_id,
                                                            std::string_view public_key_hex) {
  auto id = authentication::normalize_display_id(display_id);
  // Keys are compared as text, so the offered one is brought to the canonical form in which this
  // code also pins them.
  const auto canonical = canonical_key_hex(public_key_hex);
  if (!id || !canonical) return std::unexpected(ViewerError::invalid_id());
  const std::string& key = *canonical;
  HostKeyCheck outcome = HostKeyCheck::Matched;
  if (auto pinned = viewer.pins.use(*id, now_ms(viewer))) {
    if (*pinned != key) {
      core::log_warn("security", "host key differs from the pinned one",
                     {{"target_display_id", authentication::format_display_id(*id)}});
      // Returns before anything is replaced: the pinned key stays, so the differing key is refused
      // next time too. Removing the book entry, and the pin with it, makes the host a first
      // contact again.
      return HostKeyCheck::Refused;
    }
  } else {
    viewer.pins.pin(*id, key, now_ms(viewer));
    outcome = HostKeyCheck::FirstContact;
    core::log_info("security", "host key pinned at first contact",
                   {{"target_display_id", authentication::format_display_id(*id)},
                    {"fingerprint", *host_key_fingerprint(key)}});
  }
  // The mark lasts until the same host matches its pin: the first check sets it, the second clears
  // it. A match by another host leaves it alone.
  if (outcome == HostKeyCheck::FirstContact) {
    viewer.first_contact = *id;
  } else if (viewer.first_contact == *id) {
    viewer.first_contact.reset();
  }
  if (auto saved = save_pins(viewer); !saved) return std::unexpected(saved.error());
  return outcome;
}

// The log gets the path and the cause, while the caller gets the general user text, so those
// details do not cross the IPC boundary.
std::string map_viewer_error_for_ipc(const ViewerError& error) {
  core::log_error("security", "viewer error mapped for IPC",
                  {{"error", error.display()}, {"detail", error.debug()}});
  return std::string(error.user_text());
}

}  // namespace hv::desktop
