#pragma once
// Reading a command's arguments from its payload object: one member per parameter, by
// its lower-camel-case key, with strict JSON types (no conversions). A refusal is the
// bridge's invalid-argument text naming the command, the key and the reason.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace hv::shell {
class BinaryChannel;
class CommandCall;
}  // namespace hv::shell

namespace hv::desktop {

class CommandArgs {
 public:
  // `call`: the bridge's call, through which binary channels are found; none in tests
  // of the plain readers.
  CommandArgs(std::string_view command, const core::JsonValue& payload,
              const shell::CommandCall* call = nullptr)
      : command_(command), payload_(payload), call_(call) {}

  template <class T>
  using Read = std::expected<T, std::string>;

  Read<std::string> text(std::string_view key) const;
  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<bool> boolean(std::string_view key) const;
  // A record read by `read` (a JSON reader of the records); none when absent or null.
  template <class T, class Reader>
  Read<std::optional<T>> optional_record(std::string_view key, Reader read) const {
    const core::JsonValue* member = payload_.is_object() ? payload_.find(key) : nullptr;
    if (member == nullptr || member->is_null()) return std::optional<T>{};
    core::JsonResult<T> value = read(*member);
    if (!value) return std::unexpected(invalid(key, value.error().text));
    return std::optional<T>(std::move(*value));
  }
  template <class T, class Reader>
  Read<T> record(std::string_view key, Reader read) const {
    auto member = required(key);
    if (!member) return std::unexpected(member.error());
    core::JsonResult<T> value = read(**member);
    if (!value) return std::unexpected(invalid(key, value.error().text));
    return std::move(*value);
  }
  Read<std::vector<std::string>> text_list(std::string_view key) const;
  Read<std::vector<std::uint8_t>> byte_list(std::string_view key) const;
  // A record read from the member by its own JSON reader; the reader's text names why.
  template <class T>
  Read<T> record(std::string_view key,
                 core::JsonResult<T> (*reader)(const core::JsonValue&)) const {
    auto member = required(key);
    if (!member) return std::unexpected(member.error());
    auto value = reader(**member);
    if (!value) return std::unexpected(invalid(key, value.error().text));
    return std::move(*value);
  }
  // The binary channel that the calling window's page created, by the id under `key`.
  Read<std::shared_ptr<shell::BinaryChannel>> channel(std::string_view key) const;

 private:
  // The member, or the refusal when it is absent or null.
  Read<const core::JsonValue*> required(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string wrong_type(std::string_view key, const core::JsonValue& found,
                         std::string_view expected) const;
  // A sequence whose every item `read_item` accepts; the first refused item names
  // `item_kind` as what was expected.
  template <class T, class ItemReader>
  Read<std::vector<T>> list_of(std::string_view key, std::string_view item_kind,
                               ItemReader read_item) const;

  std::string_view command_;
  const core::JsonValue& payload_;
  const shell::CommandCall* call_;
};

}  // namespace hv::desktop
