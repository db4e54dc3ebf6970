/*
 * Turns members of a command's JSON payload into C++ values, or into one text that says why a
 * member was refused. Mandatory values pass through `required`, which settles absence, then a kind
 * check, then the copy out; `optional_text` does its own lookup because absence is a valid answer
 * there. The list readers share `list_of` and differ only in their item test. The readers keep no
 * state between calls, so arguments can be read in any order.
 */
#include "desktop/commands/args.hpp"

#include "shell/bridge.hpp"

namespace hv::desktop {

namespace {

// Supplies the "found" half of a type refusal: only the kind is named, so the value itself does
// not get into the text.
std::string_view json_type_name(const core::JsonValue& v) {
  switch (v.kind()) {
    case core::JsonValue::Kind::Null:
      return "null";
    case core::JsonValue::Kind::Bool:
      return "boolean";
    case core::JsonValue::Kind::Number:
      return "number";
    case core::JsonValue::Kind::String:
      return "string";
    case core::JsonValue::Kind::Array:
      return "array";
    case core::JsonValue::Kind::Object:
      return "object";
  }
  // Reached only for a kind outside the enumerators above; without it control would run off the
  // end of a function that must return a value.
  return "value";
}

}  // namespace

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
         "`: " + std::string(reason);
}

std::string CommandArgs::wrong_type(std::string_view key, const core::JsonValue& found,
                                    std::string_view expected) const {
  return invalid(key, "invalid type: " + std::string(json_type_name(found)) + ", expected " +
                          std::string(expected));
}

CommandArgs::Read<const core::JsonValue*> CommandArgs::required(std::string_view key) const {
  // The object check comes first, so a payload that is an array or null is refused as a missing
  // key instead of being searched. The pointer handed back points into the payload and is valid
  // only while that lives.
  const core::JsonValue* member = payload_.is_object() ? payload_.find(key) : nullptr;
  if (member == nullptr || member->is_null()) {
    return std::unexpected(invalid(key, "missing required key " + std::string(key)));
  }
  return member;
}

CommandArgs::Read<std::string> CommandArgs::text(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_string()) return std::unexpected(wrong_type(key, **member, "a string"));
  return (*member)->text();
}

CommandArgs::Read<std::optional<std::string>> CommandArgs::optional_text(
    std::string_view key) const {
  const core::JsonValue* member = payload_.is_object() ? payload_.find(key) : nullptr;
  // Null counts as not given, but a wrong type is still an error: null gives an empty optional, 5
  // a refusal.
  if (member == nullptr || member->is_null()) return std::optional<std::string>{};
  if (!member->is_string()) return std::unexpected(wrong_type(key, *member, "a string"));
  return member->text();
}

CommandArgs::Read<std::shared_ptr<shell::BinaryChannel>> CommandArgs::channel(
    std::string_view key) const {
  auto id = text(key);
  if (!id) return std::unexpected(id.error());
  // Without a call there is nothing to search, so every id ends in the same refusal as an unknown
  // one.
  auto found = call_ != nullptr ? call_->channel(*id) : nullptr;
  if (!found) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" +
                           std::string(command_) + "`: no open channel of this window named " +
                           *id);
  }
  return found;
}

CommandArgs::Read<bool> CommandArgs::boolean(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_bool()) return std::unexpected(wrong_type(key, **member, "a boolean"));
  return (*member)->as_bool();
}

// The first refused item discards what was read so far. For example, ["a", 5, true] read as text
// stops at 5 with "invalid type: number, expected a string"; an empty array gives an empty vector.
template <class T, class ItemReader>
CommandArgs::Read<std::vector<T>> CommandArgs::list_of(std::string_view key,
                                                       std::string_view item_kind,
                                                       ItemReader read_item) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_array()) return std::unexpected(wrong_type(key, **member, "a sequence"));
  std::vector<T> out;
  out.reserve((*member)->items().size());
  for (const auto& item : (*member)->items()) {
    std::optional<T> value = read_item(item);
    if (!value) return std::unexpected(wrong_type(key, item, item_kind));
    out.push_back(std::move(*value));
  }
  return out;
}

CommandArgs::Read<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return list_of<std::string>(key, "a string", [](const core::JsonValue& item) {
    return item.is_string() ? std::optional<std::string>(item.text()) : std::nullopt;
  });
}

CommandArgs::Read<std::vector<std::uint8_t>> CommandArgs::byte_list(std::string_view key) const {
  return list_of<std::uint8_t>(key, "an integer from 0 to 255", [](const core::JsonValue& item) {
    // The range test is left to `json_int` through its target type. A number it refuses is still
    // reported as "number", so the expected text has to carry the range.
    auto byte = core::json_int<std::uint8_t>(item);
    return byte ? std::optional<std::uint8_t>(*byte) : std::nullopt;
  });
}

}  // namespace hv::desktop
