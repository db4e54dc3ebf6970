#pragma once
// The operator's commands about the host's screen stream: the capture choice (monitor,
// resolution limit, frame rate) that is stored and sent to the host, and the window's
// binary channel that screen and sound messages are pushed to.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/book/book_records.hpp"
#include "desktop/state/app_handle.hpp"
#include "screen_capture/capture_settings.hpp"

namespace hv::shell {
class BinaryChannel;
}

namespace hv::desktop {

// The front end's texts of one choice; `monitor` may be absent.
struct CaptureChoice {
  std::string resolution;
  std::string fps;
  std::optional<std::string> monitor;
};

// The record a choice gives: unknown texts fall back to automatic, automatic and
// "primary"; quality 55 and scale 100 (the host's stream owns those).
screen_capture::CaptureSettings capture_settings_from_choice(const CaptureChoice& choice);

// Stores the choice, sends it to the host when an encrypted channel is up, emits
// `viewer-status` and answers it. Fails only when the operator state cannot be locked
// (the settings have been stored and sent then).
std::expected<ViewerState, std::string> set_capture_settings(const AppHandle& app,
                                                             const CaptureChoice& choice);

// The note a page's screen channel gets when another page's channel takes its place.
inline constexpr std::string_view kScreenMovedNote = "moved";

// The operator's receive thread pushes screen and sound messages to `channel` from now
// on; the channel held before is released, and told so with `kScreenMovedNote` when its
// page is still open. During an operator session the new page is brought up to date: the
// host's last monitor list is emitted again and the host is asked for its whole picture
// (the capture settings in force are sent again).
void attach_screen_channel(const AppHandle& app, std::shared_ptr<shell::BinaryChannel> channel);

}  // namespace hv::desktop
