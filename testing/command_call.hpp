#pragma once
// Calls a registered command as the main window would, with a JSON payload text.
#include <memory>
#include <string_view>

#include "core/json.hpp"
#include "shell/bridge.hpp"

namespace hv::testing {

inline shell::CommandResult call_command(shell::CommandRegistry& registry, std::string_view name,
                                         const char* payload) {
  struct NoChannels : shell::ChannelDirectory {
    std::shared_ptr<shell::BinaryChannel> find_channel(std::string_view,
                                                       std::string_view) const override {
      return nullptr;
    }
  } channels;
  auto args = core::parse_json(payload);
  return registry.find(name)->handler(shell::CommandCall("main", *args, channels));
}

}  // namespace hv::testing
