/*
 * Stands in for the login entries with a map that tests can fill and inspect directly. Setting an
 * error text makes the matching call fail before it touches the map, until the test clears it
 * again.
 */
#pragma once
// Autostart entries in memory for tests.
#include <map>
#include <optional>
#include <string>

#include "platform/autostart.hpp"

namespace hv::platform {

class FakeAutostartStore final : public AutostartStore {
 public:
  // The transparent std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::vector<std::string>, std::less<>> entries;
  std::optional<std::string> write_error;   // every write fails with it
  std::optional<std::string> remove_error;  // every removal fails with it (entry kept)

  std::optional<std::vector<std::string>> read(std::string_view name) override {
    auto it = entries.find(name);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> write(std::string_view name,
                                         const std::vector<std::string>& command) override {
    if (write_error) return std::unexpected(*write_error);
    // Indexing needs a real string key, and it replaces an existing entry as the interface
    // demands.
    entries[std::string(name)] = command;
    return {};
  }
  std::expected<void, std::string> remove(std::string_view name) override {
    if (remove_error) return std::unexpected(*remove_error);
    auto it = entries.find(name);
    if (it == entries.end()) return std::unexpected(std::string("no such entry"));
    entries.erase(it);
    return {};
  }
};

}  // namespace hv::platform
