#include "input_control/frames.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace hv::input_control {

namespace {

using core::JsonError;
using core::JsonResult;
using core::JsonValue;

constexpr std::array<std::string_view, 7> kMouseTags = {"move",        "leftClick", "rightClick", "doubleClick",
                                                        "middleClick", "wheel",     "drag"};
constexpr std::array<std::string_view, 3> kKeyboardTags = {"keyDown", "keyUp", "text"};

float clamp_position(float v) {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v == 0.0f ? 0.0f : v;  // also turns -0 into 0
}

Frame framed(const char (&magic)[5], const std::string& body) {
  Frame out(4 + body.size());
  std::memcpy(out.data(), magic, 4);
  std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

// ---- reading

JsonResult<void> refuse(std::string text) { return std::unexpected(JsonError{std::move(text)}); }

JsonResult<void> read_position(const JsonValue& v, float& out) {
  double d = 0;
  if (auto r = core::read_json(v, d); !r) return r;
  out = static_cast<float>(d);
  return {};
}

template <std::size_t N>
JsonResult<std::size_t> read_tag(const JsonValue& v, const std::array<std::string_view, N>& tags) {
  if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, "a variant tag"));
  for (std::size_t i = 0; i < N; ++i) {
    if (v.text() == tags[i]) return i;
  }
  return std::unexpected(JsonError{"unknown variant " + core::json_quote(v.text())});
}

// Fields of a variant in writing order, with whether each may be left out.
struct FieldSpec {
  std::string_view name;
  bool required;
};

template <class Event, class ReadField>
JsonResult<void> read_fields(const JsonValue& v, std::span<const FieldSpec> fields, Event& e,
                             ReadField read_field) {
  if (v.is_array()) {
    const auto& items = v.items();  // items[0] is the tag
    if (items.size() - 1 > fields.size()) return refuse("too many elements");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i + 1 >= items.size()) {
        if (fields[i].required) return refuse("missing field `" + std::string(fields[i].name) + "`");
        continue;
      }
      if (auto r = read_field(items[i + 1], i, e); !r) return r;
    }
    return {};
  }
  core::ObjectReader reader(v);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    reader.custom(fields[i].name, fields[i].required,
                  [&](const JsonValue& f) { return read_field(f, i, e); });
  }
  return reader.finish();
}

// The tag of an object (anywhere among its members, exactly once) or of an array.
template <std::size_t N>
JsonResult<std::size_t> variant_of(const JsonValue& v, const std::array<std::string_view, N>& tags) {
  if (v.is_array()) {
    if (v.items().empty()) return std::unexpected(JsonError{"empty sequence"});
    return read_tag(v.items()[0], tags);
  }
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "an event"));
  std::optional<std::size_t> found;
  core::ObjectReader reader(v);
  reader.custom("type", true, [&](const JsonValue& t) -> JsonResult<void> {
    auto r = read_tag(t, tags);
    if (!r) return std::unexpected(r.error());
    found = *r;
    return {};
  });
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return *found;
}

JsonResult<MouseEvent> read_mouse(const JsonValue& v) {
  auto tag = variant_of(v, kMouseTags);
  if (!tag) return std::unexpected(tag.error());
  MouseEvent e;
  e.type = static_cast<MouseEventType>(*tag);
  static constexpr FieldSpec kPlain[] = {{"x", true}, {"y", true}};
  static constexpr FieldSpec kWheel[] = {{"x", true}, {"y", true}, {"delta", true}};
  static constexpr FieldSpec kDrag[] = {{"x", true}, {"y", true}, {"down", true}};
  std::span<const FieldSpec> fields = e.type == MouseEventType::Wheel  ? std::span<const FieldSpec>(kWheel)
                                      : e.type == MouseEventType::Drag ? std::span<const FieldSpec>(kDrag)
                                                                       : std::span<const FieldSpec>(kPlain);
  auto r = read_fields(v, fields, e, [](const JsonValue& f, std::size_t i, MouseEvent& m) -> JsonResult<void> {
    switch (i) {
      case 0: return read_position(f, m.x);
      case 1: return read_position(f, m.y);
      default:
        return m.type == MouseEventType::Wheel ? core::read_json(f, m.delta) : core::read_json(f, m.down);
    }
  });
  if (!r) return std::unexpected(r.error());
  return e;
}

JsonResult<KeyboardEvent> read_keyboard(const JsonValue& v) {
  auto tag = variant_of(v, kKeyboardTags);
  if (!tag) return std::unexpected(tag.error());
  KeyboardEvent e;
  e.type = static_cast<KeyboardEventType>(*tag);
  static constexpr FieldSpec kKey[] = {{"code", true}, {"key", false},   {"ctrl", false},
                                       {"alt", false}, {"shift", false}, {"meta", false}};
  static constexpr FieldSpec kText[] = {{"text", true}};
  const bool text = e.type == KeyboardEventType::Text;
  auto r = read_fields(v, text ? std::span<const FieldSpec>(kText) : std::span<const FieldSpec>(kKey), e,
                       [text](const JsonValue& f, std::size_t i, KeyboardEvent& k) -> JsonResult<void> {
                         if (text) return core::read_json(f, k.text);
                         switch (i) {
                           case 0: return core::read_json(f, k.code);
                           case 1: return core::read_json(f, k.key);
                           case 2: return core::read_json(f, k.ctrl);
                           case 3: return core::read_json(f, k.alt);
                           case 4: return core::read_json(f, k.shift);
                           default: return core::read_json(f, k.meta);
                         }
                       });
  if (!r) return std::unexpected(r.error());
  return e;
}

std::optional<std::string_view> body_after(std::span<const std::uint8_t> frame, std::string_view magic) {
  if (frame.size() < 5 || std::memcmp(frame.data(), magic.data(), 4) != 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4);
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
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::optional<std::string> sanitize_key_code(std::string_view code) {
  std::string_view trimmed = core::utf8_trim(code);
  if (trimmed.empty() || trimmed.size() > 32) return std::nullopt;
  for (char c : trimmed) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<KeyboardEvent> sanitize_keyboard_event(const KeyboardEvent& event) {
  KeyboardEvent out = event;
  if (event.type == KeyboardEventType::Text) {
    out.text = std::string(core::utf8_take(event.text, 32));
    if (out.text.empty()) return std::nullopt;
    return out;
  }
  auto code = sanitize_key_code(event.code);
  if (!code) return std::nullopt;
  out.code = std::move(*code);
  out.key = std::string(core::utf8_take(event.key, 8));
  return out;
}

std::expected<Frame, std::string> encode_mouse_frame(const MouseEvent& event) {
  const std::string x = format_position(clamp_position(event.x));
  const std::string y = format_position(clamp_position(event.y));
  if (x.empty() || y.empty()) return std::unexpected("mouse json");
  auto v = JsonValue::object()
               .set("type", JsonValue::string(kMouseTags[static_cast<std::size_t>(event.type)]))
               .set("x", JsonValue::number_text(x))
               .set("y", JsonValue::number_text(y));
  if (event.type == MouseEventType::Wheel) v.set("delta", JsonValue::number(event.delta));
  if (event.type == MouseEventType::Drag) v.set("down", JsonValue::boolean(event.down));
  return framed("HVM1", core::write_json(v));
}

std::expected<Frame, std::string> encode_keyboard_frame(const KeyboardEvent& event) {
  auto clean = sanitize_keyboard_event(event);
  if (!clean) return std::unexpected("klavye olayı geçersiz");
  auto v = JsonValue::object().set("type", JsonValue::string(kKeyboardTags[static_cast<std::size_t>(clean->type)]));
  if (clean->type == KeyboardEventType::Text) {
    v.set("text", JsonValue::string(clean->text));
  } else {
    v.set("code", JsonValue::string(clean->code))
        .set("key", JsonValue::string(clean->key))
        .set("ctrl", JsonValue::boolean(clean->ctrl))
        .set("alt", JsonValue::boolean(clean->alt))
        .set("shift", JsonValue::boolean(clean->shift))
        .set("meta", JsonValue::boolean(clean->meta));
  }
  return framed("HVK1", core::write_json(v));
}

std::expected<MouseEvent, std::string> decode_mouse_frame(std::span<const std::uint8_t> frame) {
  auto body = body_after(frame, "HVM1");
  if (!body) return std::unexpected("mouse başlığı yok");
  auto v = core::parse_json(*body);
  if (!v) return std::unexpected("mouse gövdesi bozuk");
  auto e = read_mouse(*v);
  if (!e) return std::unexpected("mouse gövdesi bozuk");
  e->x = clamp_position(e->x);
  e->y = clamp_position(e->y);
  return *e;
}

std::expected<KeyboardEvent, std::string> decode_keyboard_frame(std::span<const std::uint8_t> frame) {
  auto body = body_after(frame, "HVK1");
  if (!body) return std::unexpected("keyboard başlığı yok");
  auto v = core::parse_json(*body);
  if (!v) return std::unexpected("keyboard gövdesi bozuk");
  auto e = read_keyboard(*v);
  if (!e) return std::unexpected("keyboard gövdesi bozuk");
  auto clean = sanitize_keyboard_event(*e);
  if (!clean) return std::unexpected("keyboard gövdesi geçersiz");
  return *clean;
}

}  // namespace hv::input_control
