#pragma once
// The application handle through which threads reach the one application state together
// with what the window shell lends the program.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "desktop/frontend/event_emitter.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/elevation.hpp"
#include "platform/file_dialog.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen.hpp"
#include "platform/sound_capture.hpp"
#include "platform/window_shell.hpp"

namespace hv::desktop {

class AppState;

// Sends the statistics of a finished session to the account server: the members
// "role", "seconds" and "peer" with the device's display ID. The failure's text on
// failure or refusal.
class SessionStatsPoster {
 public:
  virtual ~SessionStatsPoster() = default;
  virtual std::expected<void, std::string> post(std::string_view display_id,
                                                const core::JsonValue& members) = 0;
};

// What the window shell lends the program besides the state.
struct ShellServices {
  std::shared_ptr<platform::WindowShell> shell;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Elevation> elevation;
  // None: no native file dialog can be shown (no display).
  std::shared_ptr<platform::FileDialog> file_dialog;
  // None: autostart is unknown (off) and cannot be changed.
  std::shared_ptr<platform::AutostartStore> autostart;
  // None: session statistics are not sent.
  std::shared_ptr<SessionStatsPoster> session_stats;
  // Opens the desktop's screen for a hosted session's stream; none: nothing is captured.
  platform::ScreenOpener open_screen;
  // Opens the desktop's input for a hosted session's receive thread; none: no input is
  // applied.
  platform::InjectorOpener open_injector;
  // Where a hosted session's sound comes from; none: no sound is shared.
  std::shared_ptr<platform::SoundLoopbackSource> sound_source;
  // The application package's release version ("1.4.2").
  std::string package_version;
};

// The application handle: the state and the shell's services. Cheap to copy; a copy is
// what a thread takes with it.
class AppHandle {
 public:
  AppHandle(std::shared_ptr<AppState> state, std::shared_ptr<const ShellServices> services);

  AppState& state() const { return *state_; }
  const ShellServices& services() const { return *services_; }
  platform::WindowShell& shell() const { return *services_->shell; }
  EventEmitter& events() const { return *services_->events; }

 private:
  friend class WeakAppHandle;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const ShellServices> services_;
};

// A handle that does not keep the state alive; for what the state itself holds.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) : state_(app.state_), services_(app.services_) {}
  // The handle, or none once the state is gone.
  std::optional<AppHandle> lock() const;

 private:
  std::weak_ptr<AppState> state_;
  std::shared_ptr<const ShellServices> services_;
};

}  // namespace hv::desktop
