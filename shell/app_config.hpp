#pragma once
// The program's identity, its main window and the security policy of its pages: fixed
// when the program is built, never read from a file.
#include <array>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"

namespace hv::shell {

inline constexpr std::string_view kPackageName = "velmarot";

struct LogicalSize {
  int width;
  int height;
};

struct WindowConfig {
  std::string_view label;
  std::string_view page;  // relative to the program's origin
  std::string_view title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool centered = true;
  bool decorations = false;
  bool transparent = true;
  bool shadow = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
};

// The one window that exists from the start.
inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .page = "index.html",
    .title = "Velmarot - %100 Yerli Yazılım",
    .inner_size = {1200, 780},
    .min_inner_size = {420, 620},
};

// The main window as the shell creates it at start. Its title is the initial one: the
// setup hook sets the builder's title, and a page's own title takes over once it has one.
platform::WindowSpec main_window_spec();

// Labels of the windows whose pages may use the window operations.
inline constexpr std::array<std::string_view, 5> kCapabilityWindows{"chat", "main", "notice",
                                                                    "request", "session"};

bool window_has_capability(std::string_view label);

// "http://127.0.0.1:<port>": the origin under which the bridge serves the front end.
std::string loopback_origin(unsigned short port);

// The four directives of every page, without the script directive that the page's
// answer adds (see page_security_policy). connect-src names the bridge's origin in its
// http and ws forms.
std::string content_security_policy(std::string_view ipc_origin);

}  // namespace hv::shell
