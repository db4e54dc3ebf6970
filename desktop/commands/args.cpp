#include "desktop/commands/args.hpp"

namespace hv::desktop {

namespace {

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
  return "value";
}

}  // namespace

std::string CommandArgs::wrong_type(std::string_view key, const core::JsonValue& found,
                                    std::string_view expected) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
         "`: invalid type: " + std::string(json_type_name(found)) + ", expected " +
         std::string(expected);
}

CommandArgs::Read<const core::JsonValue*> CommandArgs::required(std::string_view key) const {
  const core::JsonValue* member = payload_.is_object() ? payload_.find(key) : nullptr;
  if (member == nullptr || member->is_null()) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" +
                           std::string(command_) + "`: missing required key " + std::string(key));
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
  if (member == nullptr || member->is_null()) return std::optional<std::string>{};
  if (!member->is_string()) return std::unexpected(wrong_type(key, *member, "a string"));
  return member->text();
}

CommandArgs::Read<bool> CommandArgs::boolean(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_bool()) return std::unexpected(wrong_type(key, **member, "a boolean"));
  return (*member)->as_bool();
}

CommandArgs::Read<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_array()) return std::unexpected(wrong_type(key, **member, "a sequence"));
  std::vector<std::string> out;
  out.reserve((*member)->items().size());
  for (const auto& item : (*member)->items()) {
    if (!item.is_string()) return std::unexpected(wrong_type(key, item, "a string"));
    out.push_back(item.text());
  }
  return out;
}

CommandArgs::Read<std::vector<std::uint8_t>> CommandArgs::byte_list(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_array()) return std::unexpected(wrong_type(key, **member, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve((*member)->items().size());
  for (const auto& item : (*member)->items()) {
    auto byte = core::json_int<std::uint8_t>(item);
    if (!byte) return std::unexpected(wrong_type(key, item, "an integer from 0 to 255"));
    out.push_back(*byte);
  }
  return out;
}

}  // namespace hv::desktop
