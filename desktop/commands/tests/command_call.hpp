/*
 * Parses a payload, looks a command up and runs its handler directly in the caller, whatever mode
 * it was registered with.
 */
#pragma once
// Calls one registered command as the main window's page would, with a JSON payload.
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "core/json.hpp"
#include "shell/bridge.hpp"

namespace hv::desktop::testing {

inline shell::CommandResult call(shell::CommandRegistry& registry, std::string_view name,
                                 std::string_view payload) {
  // Answers every lookup with null, so a command called this way never gets a binary channel.
  struct NoChannels : shell::ChannelDirectory {
    std::shared_ptr<shell::BinaryChannel> find_channel(std::string_view,
                                                       std::string_view) const override {
      return nullptr;
    }
  } channels;
  auto args = core::parse_json(payload);
  EXPECT_TRUE(args.has_value()) << payload;
  auto entry = registry.find(name);
  EXPECT_TRUE(entry.has_value()) << name;
  // EXPECT does not stop the function, so this return keeps a missing value from being
  // dereferenced.
  if (!args || !entry) return std::unexpected(std::string("no call"));
  return entry->handler(shell::CommandCall("main", *args, channels));
}

}  // namespace hv::desktop::testing
