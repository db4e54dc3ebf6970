#include "input_control/events.hpp"

#include <charconv>
#include <cmath>

namespace hv::input_control {
namespace {

constexpr std::string_view kMouseTypes[] = {"move",        "leftClick", "rightClick", "doubleClick",
                                            "middleClick", "wheel",     "drag"};
constexpr std::string_view kKeyboardTypes[] = {"keyDown", "keyUp", "text"};

// Fields after the tag: the array form's length.
std::size_t mouse_fields(MouseEventType t) {
  return t == MouseEventType::Wheel || t == MouseEventType::Drag ? 3 : 2;
}
std::size_t keyboard_fields(KeyboardEventType t) { return t == KeyboardEventType::Text ? 1 : 6; }

// A reader over an object, or over an array whose first item is the tag.
template <class E, class FieldCount>
core::ObjectReader tagged_reader(const core::JsonValue& v, std::string_view name,
                                 std::span<const std::string_view> names, FieldCount fields) {
  if (!v.is_array()) return core::ObjectReader(v, name);
  E type{};
  std::size_t count = 0;
  if (!v.items().empty() && core::read_variant(v.items()[0], names, type)) count = fields(type);
  return core::ObjectReader(v, name, 1 + count);
}

// Reads the variant tag, which may stand anywhere among the keys.
template <class E>
core::ObjectReader& read_tag(core::ObjectReader& reader, std::span<const std::string_view> names,
                             E& type) {
  return reader.custom(
      "type", true, [&](const core::JsonValue& v) { return core::read_variant(v, names, type); });
}

core::JsonValue position(float value) {
  if (!std::isfinite(value)) return core::JsonValue::null();
  return core::JsonValue::number_text(format_position(value));
}

}  // namespace

std::string format_position(float value) {
  if (!std::isfinite(value)) return {};
  if (value == 0.0f) return "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // e.g. "-2.5e-07"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (value > 0.0f && value < 0.000001f) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent < 0) {
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len)
    return out + digits + std::string(int_len - digits.size(), '0') + ".0";
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string_view mouse_event_type_name(MouseEventType t) {
  return kMouseTypes[static_cast<std::size_t>(t)];
}

std::string_view keyboard_event_type_name(KeyboardEventType t) {
  return kKeyboardTypes[static_cast<std::size_t>(t)];
}

core::JsonResult<void> read_json(const core::JsonValue& v, MouseEvent& out) {
  return core::read_whole(out, [&](MouseEvent& e) {
    auto reader = tagged_reader<MouseEventType>(v, "internally tagged enum MouseEvent", kMouseTypes,
                                                mouse_fields);
    if (!read_tag(reader, kMouseTypes, e.type).ok()) return reader.finish();
    reader.required("x", e.x).required("y", e.y);
    if (e.type == MouseEventType::Wheel) reader.required("delta", e.delta);
    if (e.type == MouseEventType::Drag) reader.required("down", e.down);
    return reader.finish();
  });
}

core::JsonResult<void> read_json(const core::JsonValue& v, KeyboardEvent& out) {
  return core::read_whole(out, [&](KeyboardEvent& e) {
    auto reader = tagged_reader<KeyboardEventType>(v, "internally tagged enum KeyboardEvent",
                                                   kKeyboardTypes, keyboard_fields);
    if (!read_tag(reader, kKeyboardTypes, e.type).ok()) return reader.finish();
    if (e.type == KeyboardEventType::Text) {
      reader.required("text", e.text);
    } else {
      reader.required("code", e.code)
          .defaulted("key", e.key)
          .defaulted("ctrl", e.ctrl)
          .defaulted("alt", e.alt)
          .defaulted("shift", e.shift)
          .defaulted("meta", e.meta);
    }
    return reader.finish();
  });
}

core::JsonValue to_json(const MouseEvent& e) {
  core::JsonValue v = core::JsonValue::object();
  v.set("type", core::JsonValue::string(mouse_event_type_name(e.type)))
      .set("x", position(e.x))
      .set("y", position(e.y));
  if (e.type == MouseEventType::Wheel) v.set("delta", core::JsonValue::number(e.delta));
  if (e.type == MouseEventType::Drag) v.set("down", core::JsonValue::boolean(e.down));
  return v;
}

core::JsonValue to_json(const KeyboardEvent& e) {
  core::JsonValue v = core::JsonValue::object();
  v.set("type", core::JsonValue::string(keyboard_event_type_name(e.type)));
  if (e.type == KeyboardEventType::Text) {
    v.set("text", core::JsonValue::string(e.text));
  } else {
    v.set("code", core::JsonValue::string(e.code))
        .set("key", core::JsonValue::string(e.key))
        .set("ctrl", core::JsonValue::boolean(e.ctrl))
        .set("alt", core::JsonValue::boolean(e.alt))
        .set("shift", core::JsonValue::boolean(e.shift))
        .set("meta", core::JsonValue::boolean(e.meta));
  }
  return v;
}

core::JsonResult<MouseEvent> mouse_event_from_value(const core::JsonValue& v) {
  return core::read_record<MouseEvent>(v);
}

core::JsonResult<KeyboardEvent> keyboard_event_from_value(const core::JsonValue& v) {
  return core::read_record<KeyboardEvent>(v);
}

core::JsonResult<MouseEvent> parse_mouse_event(std::string_view text) {
  return core::parse_record<MouseEvent>(text);
}

core::JsonResult<KeyboardEvent> parse_keyboard_event(std::string_view text) {
  return core::parse_record<KeyboardEvent>(text);
}

std::string mouse_event_to_json(const MouseEvent& e) { return core::write_json(to_json(e)); }

std::string keyboard_event_to_json(const KeyboardEvent& e) { return core::write_json(to_json(e)); }

}  // namespace hv::input_control
