#pragma once
// Clipboard sharing during a session, the same on both sides: a watcher step that each
// session thread runs once per pass sends a change of the local clipboard to the peer
// (a text as "RCB1", copied files as a clipboard batch), the peer's clipboard messages
// are applied or answered, and every outcome reaches the front end as `clipboard-share`.
// A change that cannot be sent at the moment (the channel not ready) is tried again at
// the next poll instead of being lost; while nothing changes, only the clipboard's change
// number is read. Clipboard texts are never
// logged. Module `hv_desktop::clipshare`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/state/exchange_state.hpp"

namespace hv::desktop {

class AppHandle;

inline constexpr auto kClipboardPollEvery = std::chrono::milliseconds(600);
inline constexpr std::string_view kNoClipboardPermission = "Pano paylaşımı izni yok.";

// One session thread's watcher, made when its session starts.
struct ClipboardWatch {
  // The last change decided to be shared: "t:" + text or "f:" + file list, and when.
  std::optional<std::string> last_fingerprint;
  std::chrono::steady_clock::time_point last_share_time{};
  // The clipboard's change number once the change it marks was dealt with.
  std::optional<std::uint32_t> sequence;
  std::chrono::steady_clock::time_point next_poll{};
};

// CR LF pairs become LF; for comparisons only.
std::string normalize_newlines(std::string_view text);
// The first 120 characters as the page may show them (controls but line breaks and tabs,
// and direction overrides, left out), and "…" when there were more.
std::string clipboard_preview(std::string_view text);
void remember_clipboard_text(ClipboardMemory& memory, std::string_view text);
void emit_clipboard_share(const AppHandle& app, const ClipboardShareEvent& event);

// What the clipboard holds when the session starts is the baseline: never sent.
void reset_clipboard_watch(const AppHandle& app, ClipboardWatch& watch);

// Whether a change is to be shared: without a change number when its content differs
// from the last known; with one when it is not this program's own write and its
// fingerprint differs from the last shared one or that was shared 3 s ago or more.
struct ClipboardChange {
  std::optional<std::uint32_t> number;
  bool own_write = false;
};
bool should_share_change(const ClipboardWatch& watch, const ClipboardChange& change,
                         bool content_changed, const std::string& fingerprint,
                         std::chrono::steady_clock::time_point now);

// The watcher step: at most once per 600 ms, and only while sharing is permitted.
void poll_clipboard_changes(ClipboardWatch& watch, const AppHandle& app, const SessionLink& link,
                            bool clipboard_allowed);

// One "RCB1" message of the peer: a push is written to the local clipboard (and never
// sent back), a request answered with the local text.
void handle_clipboard_frame(const AppHandle& app, const SessionLink& link, bool clipboard_allowed,
                            core::ByteView frame);

// A received clipboard batch is complete: its paths go on the local clipboard.
void apply_clipboard_files(const AppHandle& app, std::span<const std::filesystem::path> paths);
// A received clipboard batch lost files, the first for `reason`: the user is told, and the
// clipboard is left as it was.
void report_lost_clipboard_files(const AppHandle& app, std::span<const std::filesystem::path> roots,
                                 const std::string& reason);

}  // namespace hv::desktop
