#pragma once
// The built-in config/app.toml and config/branding.json, embedded at build time.
#include <string_view>

namespace hv::core {

std::string_view builtin_app_toml();
std::string_view builtin_branding_json();

}  // namespace hv::core
