/*
 * Converts mouse and keyboard events to tagged JSON and back, with one set of field tables serving
 * both directions so that reading and writing cannot drift apart. On reading, the type is settled
 * first because it selects the tables for the remaining fields; on writing, the type goes in first
 * and the same tables follow. Positions take their own route through format_position, so the text
 * restores the same float. No state is kept between calls.
 */
#include "input_control/events.hpp"

#include <charconv>
#include <cmath>

namespace hv::input_control {
namespace {

// The order must match the enumerators of MouseEventType, because the enumerator's value is the
// index: Wheel is 5 and finds "wheel". A new type needs its name at the same place.
constexpr std::string_view kMouseTypes[] = {"move",        "leftClick", "rightClick", "doubleClick",
                                            "middleClick", "wheel",     "drag"};
constexpr std::string_view kKeyboardTypes[] = {"keyDown", "keyUp", "text"};

constexpr std::string_view kTagKey = "type";

// JSON has no form for NaN or infinity, and format_position returns an empty text for them, which
// is no number; null stands in.
core::JsonValue position(const float& value) {
  if (!std::isfinite(value)) return core::JsonValue::null();
  return core::JsonValue::number_text(format_position(value));
}

// The order within a table is also the order of the items in the array form, so swapping x and y
// would change what such a message means.
constexpr core::JsonFields kPointerFields{core::field("x", &MouseEvent::x).written_by(position),
                                          core::field("y", &MouseEvent::y).written_by(position)};
constexpr core::JsonFields kWheelFields{core::field("delta", &MouseEvent::delta)};
constexpr core::JsonFields kDragFields{core::field("down", &MouseEvent::down)};

constexpr core::JsonFields kTextFields{core::field("text", &KeyboardEvent::text)};
// Only the code is required; the key and the four modifiers fall back to their defaults when left
// out.
constexpr core::JsonFields kKeyFields{core::field("code", &KeyboardEvent::code),
                                      core::defaulted_field("key", &KeyboardEvent::key),
                                      core::defaulted_field("ctrl", &KeyboardEvent::ctrl),
                                      core::defaulted_field("alt", &KeyboardEvent::alt),
                                      core::defaulted_field("shift", &KeyboardEvent::shift),
                                      core::defaulted_field("meta", &KeyboardEvent::meta)};

// Calls `use` on each field table of the variant, in the order the fields follow the tag.
template <class Use>
void for_each_fields(MouseEventType type, Use&& use) {
  // Every mouse type carries a position, even clicks and the wheel, so an array for a wheel event
  // holds type, x, y, delta.
  use(kPointerFields);
  if (type == MouseEventType::Wheel) use(kWheelFields);
  if (type == MouseEventType::Drag) use(kDragFields);
}
template <class Use>
void for_each_fields(KeyboardEventType type, Use&& use) {
  if (type == KeyboardEventType::Text)
    use(kTextFields);
  else
    use(kKeyFields);
}

// A reader over an object, or over an array whose first item is the tag and the rest the
// variant's fields.
template <class E>
core::ObjectReader tagged_reader(const core::JsonValue& v, std::string_view name,
                                 std::span<const std::string_view> names) {
  // An object finds its fields by key and needs no expected length.
  if (!v.is_array()) return core::ObjectReader(v, name);
  // The length of an array depends on its variant, so the tag is read ahead here: a wheel event
  // expects 1 + 3 items, a key event 1 + 6. An empty array or an unknown tag leaves the count at
  // 0, and the reader is told to expect the tag alone.
  E type{};
  std::size_t count = 0;
  if (!v.items().empty() && core::read_variant(v.items()[0], names, type)) {
    for_each_fields(type, [&](const auto& fields) { count += fields.size(); });
  }
  return core::ObjectReader(v, name, 1 + count);
}

// Reads the tag, which may stand anywhere among the keys, then the variant's fields.
template <class Event>
core::JsonResult<void> read_tagged(const core::JsonValue& v, std::string_view name,
                                   std::span<const std::string_view> names, Event& out) {
  return core::read_whole(out, [&](Event& e) {
    auto reader = tagged_reader<decltype(e.type)>(v, name, names);
    reader.custom(kTagKey, true, [&](const core::JsonValue& tag) {
      return core::read_variant(tag, names, e.type);
    });
    // Without a valid tag the type does not say which tables apply, so the fields are not touched.
    if (!reader.ok()) return reader.finish();
    for_each_fields(e.type, [&](const auto& fields) { fields.read_into(reader, e); });
    return reader.finish();
  });
}

// The tag first, then the variant's fields.
template <class Event>
core::JsonValue write_tagged(const Event& e, std::string_view type_name) {
  core::JsonValue v = core::JsonValue::object();
  v.set(std::string(kTagKey), core::JsonValue::string(type_name));
  for_each_fields(e.type, [&](const auto& fields) { fields.write_into(v, e); });
  return v;
}

}  // namespace

// Splits the shortest scientific form into sign, digits and exponent, then lays the digits out
// anew. For 0.25 the form is "2.5e-01", so the digits are "25", the exponent is -1 and the result
// is "0.25".
std::string format_position(float value) {
  if (!std::isfinite(value)) return {};
  // Negative zero compares equal as well, so it is written without a sign.
  if (value == 0.0f) return "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that restore the float. The buffer is
  // far larger than that form can be, so the error code needs no test.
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
  // from_chars does not accept a leading plus; left in place, "+05" would leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // The threshold is the decimal 0.000001 itself, so the float nearest to it (a little below)
  // is written with an exponent; comparing with the float 0.000001f would let it through.
  if (value > 0.0f && static_cast<double>(value) < 0.000001) {
    // The point appears only when more digits follow: 2.5e-07 gives "2.5e-7" and 1e-07 gives
    // "1e-7", as std::to_string writes no padding zero.
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  // An exponent of -3 needs two zeros after the point, so 0.0025 keeps its place. Tiny negative
  // values come here too: -1e-07 becomes "-0.0000001".
  if (exponent < 0) {
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  // The number of digits before the point. For 1500 the digits "15" are padded to four places and
  // give "1500.0"; for 12.5 the digits "125" are split after two.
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
  return read_tagged(v, "internally tagged enum MouseEvent", kMouseTypes, out);
}

core::JsonResult<void> read_json(const core::JsonValue& v, KeyboardEvent& out) {
  return read_tagged(v, "internally tagged enum KeyboardEvent", kKeyboardTypes, out);
}

// The name comes from the table that read_json accepts, so a written type can be read back.
core::JsonValue to_json(const MouseEvent& e) {
  return write_tagged(e, mouse_event_type_name(e.type));
}

core::JsonValue to_json(const KeyboardEvent& e) {
  return write_tagged(e, keyboard_event_type_name(e.type));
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
