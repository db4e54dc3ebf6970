/*
 * Places, opens, re-shows and closes three small auxiliary windows through the window shell. A
 * fixed table gives each one its size and flags; the geometry functions turn a monitor's work area
 * into a logical position, and both meet in the spec handed to the shell. No window handle is
 * kept: the shell is asked by label whether a window exists. What is kept is process-wide: the
 * chat's compact flag and the toast counters, which make detached toast threads run in turn and
 * let the newest request win.
 */
#include "desktop/frontend/aux_windows.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/threads.hpp"

namespace hv::desktop {
namespace {

// Width and height are logical pixels, because they are subtracted from a corner that is already
// divided by the monitor's scale.
struct AuxLayout {
  const char* label;
  const char* url;
  const char* title_suffix;
  double width;
  double height;
  bool minimizable;
  bool skip_taskbar;
  bool moves_above_notice;
};

const AuxLayout& layout_of(AuxWindow which) {
  static const AuxLayout kChat{"chat", "index.html#chat", " — Sohbet", 360, 480, true, true, true};
  static const AuxLayout kNotice{
      "notice", "index.html#notice", " — Bağlantı sağlandı", 390, 124, false, false, false};
  static const AuxLayout kRequest{
      "request", "index.html#request", " — Bağlantı isteği", 380, 118, false, true, true};
  switch (which) {
    case AuxWindow::Chat:
      return kChat;
    case AuxWindow::Notice:
      return kNotice;
    case AuxWindow::Request:
      return kRequest;
  }
  // Reached only by a value outside the enumerators; the chat's layout then serves as the
  // fallback.
  return kChat;
}

void emit_chat_window(EventEmitter& events, bool open) {
  // A refused event changes nothing for the caller.
  (void)events.emit("chat-window",
                    core::JsonValue::object().set("open", core::JsonValue::boolean(open)));
}

platform::ShellResult<> create_aux(platform::WindowShell& shell, AuxWindow which,
                                   std::string_view short_name) {
  // Asked just before creation, so a chat or toast opened while the notice is up starts above it.
  // For the notice itself the answer has no effect.
  bool notice_open = shell.has_window("notice");
  return shell.create_window(
      aux_window_spec(which, short_name, work_area_corner(shell), notice_open));
}

}  // namespace

WorkAreaCorner corner_of(const platform::MonitorInfo& m) {
  // A scale that is zero, negative or NaN counts as 1, which keeps the division defined. Left
  // 2880, width 2880 and scale 1.5 give right = 5760 / 1.5 = 3840.
  const double s = m.scale > 0 ? m.scale : 1.0;
  return {(static_cast<double>(m.left) + m.width) / s, (static_cast<double>(m.top) + m.height) / s};
}

platform::LogicalPosition aux_window_position(AuxWindow which, WorkAreaCorner corner,
                                              bool notice_open) {
  const AuxLayout& l = layout_of(which);
  double bottom = corner.bottom;
  // The shift of 136 is the notice's height of 124 plus one margin of 12, so it has to change
  // together with that height.
  if (l.moves_above_notice && notice_open) bottom -= kAboveNotice;
  return {corner.right - l.width - kAuxMargin, bottom - l.height - kAuxMargin};
}

platform::WindowSpec aux_window_spec(AuxWindow which, std::string_view short_name,
                                     std::optional<WorkAreaCorner> corner, bool notice_open) {
  const AuxLayout& l = layout_of(which);
  platform::WindowSpec spec;
  spec.label = l.label;
  spec.url = l.url;
  spec.title = std::string(short_name) + l.title_suffix;
  spec.width = l.width;
  spec.height = l.height;
  if (corner) spec.position = aux_window_position(which, *corner, notice_open);
  spec.decorations = false;
  spec.shadow = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.resizable = false;
  spec.minimizable = l.minimizable;
  spec.skip_taskbar = l.skip_taskbar;
  spec.focused = false;
  return spec;
}

std::optional<WorkAreaCorner> work_area_corner(platform::WindowShell& shell) {
  if (shell.has_window("main")) {
    // The result wraps an optional: a failed query and an answer of "no monitor" both fall through
    // to the primary monitor.
    if (auto m = shell.current_monitor("main"); m && *m) return corner_of(**m);
  }
  if (auto m = shell.primary_monitor(); m && *m) return corner_of(**m);
  return std::nullopt;
}

std::atomic<bool>& chat_compact_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

platform::ShellResult<> show_chat_window(platform::WindowShell& shell, EventEmitter& events,
                                         std::string_view short_name) {
  if (shell.has_window("chat")) {
    // Any failure returns before the event, so the front end is not told that the chat is open
    // when it may not be.
    if (auto r = shell.unminimize("chat"); !r) return r;
    if (auto r = shell.show("chat"); !r) return r;
    emit_chat_window(events, true);
    return {};
  }
  // Only a new window resets the flag; a re-shown one keeps its size. The flag is cleared even if
  // the creation then fails.
  chat_compact_flag().store(false);
  if (auto r = create_aux(shell, AuxWindow::Chat, short_name); !r) return r;
  emit_chat_window(events, true);
  return {};
}

std::expected<void, std::string> hide_chat_window(platform::WindowShell& shell,
                                                  EventEmitter& events) {
  if (shell.has_window("chat")) {
    if (auto r = shell.hide("chat"); !r) return std::unexpected(r.error().text);
  }
  // Sent also when there was no window to hide, but not after a failed hide, which has returned
  // above.
  emit_chat_window(events, false);
  return {};
}

platform::ShellResult<> open_notice_window(platform::WindowShell& shell,
                                           std::string_view short_name) {
  if (shell.has_window("notice")) {
    if (auto r = shell.unminimize("notice"); !r) return r;
    return shell.show("notice");
  }
  if (auto r = create_aux(shell, AuxWindow::Notice, short_name); !r) return r;
  // A chat or toast already open stands where the notice now is: move it up, as it would
  // have opened with the notice there, so that the notice covers none of it.
  if (const auto corner = work_area_corner(shell)) {
    for (const AuxWindow which : {AuxWindow::Chat, AuxWindow::Request}) {
      const char* label = layout_of(which).label;
      if (!shell.has_window(label)) continue;
      // A failed move is only logged: the notice is open by now, and that is what the caller is
      // told.
      if (auto moved = shell.set_position(label, aux_window_position(which, *corner, true));
          !moved) {
        core::log_warn("hv_desktop", "pencere göstergenin üstüne taşınamadı",
                       {{"window", label}, {"error", moved.error().text}});
      }
    }
  }
  return {};
}

void open_notice_thread(platform::WindowShell& shell, std::string_view short_name) {
  if (auto opened = open_notice_window(shell, short_name); !opened) {
    core::log_warn("hv_desktop", "gözetimsiz bağlantı göstergesi açılamadı",
                   {{"error", opened.error().text}});
  }
}

platform::ShellResult<> open_request_window(platform::WindowShell& shell,
                                            std::string_view short_name) {
  // Does not check for an existing toast; `request_toast` does so before it calls this.
  return create_aux(shell, AuxWindow::Request, short_name);
}

bool main_window_shown(platform::WindowShell& shell) {
  if (!shell.has_window("main")) return false;
  auto visible = shell.is_visible("main");
  if (!visible || !*visible) return false;
  auto minimized = shell.is_minimized("main");
  return minimized && !*minimized;
}

bool main_window_in_front(platform::WindowShell& shell) {
  if (!main_window_shown(shell)) return false;
  auto focused = shell.is_focused("main");
  return focused && *focused;
}

// Destroys the toast if there is one and drops the shell's answer. With the window gone, a later
// request creates a new one.
void open_request_from_toast(platform::WindowShell& shell) {
  if (shell.has_window("request")) (void)shell.destroy("request");
}

void request_toast(platform::WindowShell& shell, std::string_view short_name, bool open) {
  if (!open) {
    open_request_from_toast(shell);
    return;
  }
  if (shell.has_window("request") || main_window_in_front(shell)) return;
  if (auto r = open_request_window(shell, short_name); !r) {
    core::log_warn("hv_desktop", "bağlantı isteği bildirimi açılamadı",
                   {{"error", r.error().text}});
  }
}

namespace {

// Orders the toast threads: each request gets the next number; only the newest request
// at the time a thread has its turn is carried out.
struct ToastTurns {
  // Held for the whole of `request_toast`, so one thread's existence check and creation cannot
  // interleave with another's.
  std::mutex turn;
  std::atomic<std::uint64_t> newest{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> opens_in_flight{0};
};

ToastTurns& toast_turns() {
  static ToastTurns turns;
  return turns;
}

}  // namespace

void start_request_toast_thread(std::shared_ptr<platform::WindowShell> shell,
                                std::string short_name, bool open) {
  ToastTurns& turns = toast_turns();
  // Numbered on the caller's thread, so the order of calls decides and not the order in which
  // threads run. If "open" gets 1 and "close" gets 2 but 2 runs first, thread 1 later finds
  // `newest` at 2 and does nothing.
  const std::uint64_t mine = ++turns.newest;
  ++turns.in_flight;
  if (open) ++turns.opens_in_flight;
  // Runs once per request, at the thread's end or below when no thread started. The captured
  // reference stays valid because it refers to a static.
  auto done = [&turns, open] {
    if (open) --turns.opens_in_flight;
    --turns.in_flight;
  };
  const bool started = core::spawn_detached(
      "request toast", [shell = std::move(shell), name = std::move(short_name), open, mine, done] {
        {
          std::lock_guard g(toast_turns().turn);
          if (toast_turns().newest.load() == mine) request_toast(*shell, name, open);
        }
        done();
      });
  if (!started) done();
}

bool request_toast_may_exist(platform::WindowShell& shell) {
  // The count is read first: a thread creates the window before it lowers the count, so a toast
  // finished in between is still found by the second test.
  return toast_turns().opens_in_flight.load() > 0 || shell.has_window("request");
}

bool request_toasts_idle() { return toast_turns().in_flight.load() == 0; }

}  // namespace hv::desktop
