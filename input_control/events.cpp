#include "input_control/events.hpp"

namespace hv::input_control {
namespace {

constexpr std::string_view kMouseTypes[] = {"move",        "leftClick", "rightClick", "doubleClick",
                                            "middleClick", "wheel",     "drag"};
constexpr std::string_view kKeyboardTypes[] = {"keyDown", "keyUp", "text"};

// Reads the variant tag, which may stand anywhere among the keys.
template <class E>
core::ObjectReader& read_tag(core::ObjectReader& reader, std::span<const std::string_view> names,
                             E& type) {
  return reader.custom(
      "type", true, [&](const core::JsonValue& v) { return core::read_variant(v, names, type); });
}

}  // namespace

std::string_view mouse_event_type_name(MouseEventType t) {
  return kMouseTypes[static_cast<std::size_t>(t)];
}

std::string_view keyboard_event_type_name(KeyboardEventType t) {
  return kKeyboardTypes[static_cast<std::size_t>(t)];
}

core::JsonResult<void> read_json(const core::JsonValue& v, MouseEvent& out) {
  return core::read_whole(out, [&](MouseEvent& e) {
    core::ObjectReader reader(v, "internally tagged enum MouseEvent");
    if (!read_tag(reader, kMouseTypes, e.type).ok()) return reader.finish();
    reader.required("x", e.x).required("y", e.y);
    if (e.type == MouseEventType::Wheel) reader.required("delta", e.delta);
    if (e.type == MouseEventType::Drag) reader.required("down", e.down);
    return reader.finish();
  });
}

core::JsonResult<void> read_json(const core::JsonValue& v, KeyboardEvent& out) {
  return core::read_whole(out, [&](KeyboardEvent& e) {
    core::ObjectReader reader(v, "internally tagged enum KeyboardEvent");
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
      .set("x", core::JsonValue::number(e.x))
      .set("y", core::JsonValue::number(e.y));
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
