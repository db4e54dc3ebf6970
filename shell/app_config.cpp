#include "shell/app_config.hpp"

#include <algorithm>

namespace hv::shell {

bool window_has_capability(std::string_view label) {
  return std::ranges::find(kCapabilityWindows, label) != kCapabilityWindows.end();
}

platform::WindowSpec main_window_spec() {
  const WindowConfig& c = kMainWindow;
  platform::WindowSpec spec;
  spec.label = std::string(c.label);
  spec.url = std::string(c.page);
  spec.title = std::string(c.title);
  spec.width = c.inner_size.width;
  spec.height = c.inner_size.height;
  spec.min_width = c.min_inner_size.width;
  spec.min_height = c.min_inner_size.height;
  spec.centered = c.centered;
  spec.decorations = c.decorations;
  spec.shadow = c.shadow;
  spec.transparent = c.transparent;
  spec.resizable = c.resizable;
  spec.maximizable = c.maximizable;
  spec.minimizable = c.minimizable;
  spec.closable = c.closable;
  spec.visible = c.visible;
  spec.focused = c.focused;
  return spec;
}

std::string loopback_origin(unsigned short port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string content_security_policy(std::string_view ipc_origin) {
  std::string policy = "default-src 'self'; connect-src ipc: ";
  policy += ipc_origin;
  // Commands, events and channels travel over WebSockets to the same origin; an http
  // source does not admit ws addresses, so the ws form is named too.
  if (ipc_origin.starts_with("http://")) {
    policy += " ws://";
    policy += ipc_origin.substr(7);
  }
  policy += "; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  return policy;
}

}  // namespace hv::shell
