#pragma once
// Strict JSON reading and writing shared by every record of the program.
//
// Reading: `parse_json` turns a document into a small tree (`JsonValue`) and refuses
// anything but one value surrounded by white space, deeper nesting than the limit, and
// invalid UTF-8. Numbers keep their source text, so integer fields take plain digits
// only and unsigned values up to 128 bits. `ObjectReader` reads declared fields out of
// an object with the fixed texts "missing field `x`" and "duplicate field `x`";
// unknown keys are skipped.
//
// Writing: build a `JsonValue` with the factories below (members keep insertion order)
// and render it compactly or in the two-space pretty layout, in declared or byte-sorted
// key order, without a final newline.
//
// Records: a record that is both read and written names each field once, in a
// `JsonFields` table that drives its reader and its writer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace hv::core {

struct JsonError {
  std::string text;
  bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

using uint128 = unsigned __int128;

struct JsonMember;

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_bool() const { return kind_ == Kind::Bool; }

  bool as_bool() const { return boolean_; }
  // String contents, or a number's source text.
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<JsonMember>& members() const { return members_; }

  // First member with this key, or nullptr.
  const JsonValue* find(std::string_view key) const;
  std::size_t count(std::string_view key) const;

  // Building.
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue string(std::string_view s);
  static JsonValue number_text(std::string text);  // already valid JSON number text
  static JsonValue array();
  static JsonValue object();
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)static JsonValue number(T v) {
    if constexpr (std::is_signed_v<T>)
      return number_text(std::to_string(static_cast<long long>(v)));
    else
      return number_text(std::to_string(static_cast<unsigned long long>(v)));
  }
  static JsonValue number(uint128 v);
  // Shortest text that reads back to the same value; integral values keep ".0";
  // NaN and infinities become null.
  static JsonValue number(double v);
  static JsonValue number(float v);

  // Appends a member (objects) or an item (arrays); returns *this for chaining.
  JsonValue& set(std::string key, JsonValue value);
  JsonValue& push(JsonValue value);

  std::vector<JsonValue>& mutable_items() { return items_; }
  std::vector<JsonMember>& mutable_members() { return members_; }

  bool operator==(const JsonValue& other) const;

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline constexpr int kJsonMaxDepth = 127;
// Values one document may hold, so that a long flat list cannot make its tree many
// times the size of the text.
inline constexpr std::size_t kJsonMaxElements = std::size_t{1} << 20;

// One JSON document of at most `kJsonMaxElements` values; nothing but white space may
// follow it.
JsonResult<JsonValue> parse_json(std::string_view text, int max_depth = kJsonMaxDepth);

enum class JsonLayout { Compact, Pretty };
enum class JsonKeyOrder { Declared, Sorted };
std::string write_json(const JsonValue& value, JsonLayout layout = JsonLayout::Compact,
                       JsonKeyOrder order = JsonKeyOrder::Declared);

// Quoted and escaped JSON string.
std::string json_quote(std::string_view s);

// How a value is named in "invalid type" texts: "null", "boolean `true`", "string \"x\"",
// "integer `5`", "floating point `1.5`", "sequence", "map".
std::string json_describe(const JsonValue& v);
JsonError json_invalid_type(const JsonValue& v, std::string_view expected);

// ---- typed reading of one value ----
JsonResult<bool> json_bool(const JsonValue& v);
JsonResult<std::string> json_string(const JsonValue& v);
JsonResult<double> json_f64(const JsonValue& v);
// Any JSON number, rounded to the nearest 32-bit float (beyond its range: the largest float of
// that sign).
JsonResult<float> json_f32(const JsonValue& v);
// Digits only: any minus sign, "-0" included, refuses the value.
JsonResult<uint128> json_u128(const JsonValue& v);
// A plain integer (digits with an optional minus, no fraction or exponent) in [min, max]; "-0"
// is zero;
// `type_name` ("u64", "i32", ...) names the type in the refusal text.
JsonResult<__int128> json_integer_in(const JsonValue& v, __int128 min, __int128 max,
                                     std::string_view type_name);

template <class T>
constexpr std::string_view json_int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)JsonResult<T> json_int(const JsonValue& v) {
  auto r =
      json_integer_in(v, static_cast<__int128>(std::numeric_limits<T>::min()),
                      static_cast<__int128>(std::numeric_limits<T>::max()), json_int_name<T>());
  if (!r) return std::unexpected(r.error());
  return static_cast<T>(*r);
}

// For records whose integers carry no sign at all: as `json_int`, and a minus sign refuses
// the value, "-0" included. A field is read so with `read_by(core::read_json_digits)`.
template <class T>
requires std::is_unsigned_v<T> &&
    (!std::is_same_v<T, bool>)JsonResult<void> read_json_digits(const JsonValue& v, T& out) {
  auto r = json_int<T>(v);
  if (!r) return std::unexpected(r.error());
  // Every other negative value is out of range already.
  if (v.text().starts_with('-')) {
    return std::unexpected(JsonError{"invalid value: integer `" + v.text() + "`, expected " +
                                     std::string(json_int_name<T>())});
  }
  out = *r;
  return {};
}

// A string naming one of `names`; gives its index. Another string is refused with
// "unknown variant `x`, expected one of `a`, `b`", any other value as an invalid type
// described by `expected`.
JsonResult<std::size_t> json_variant(const JsonValue& v, std::span<const std::string_view> names,
                                     std::string_view expected = "variant identifier");
// The same into an enumeration whose values are the positions of `names`.
template <class E>
requires std::is_enum_v<E> JsonResult<void> read_variant(const JsonValue& v,
                                                         std::span<const std::string_view> names,
                                                         E& out) {
  auto index = json_variant(v, names);
  if (!index) return std::unexpected(index.error());
  out = static_cast<E>(*index);
  return {};
}

// Overload set used by ObjectReader; records add their own `read_json` next to their type.
inline JsonResult<void> read_json(const JsonValue& v, bool& out) {
  auto r = json_bool(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}
inline JsonResult<void> read_json(const JsonValue& v, std::string& out) {
  auto r = json_string(v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}
inline JsonResult<void> read_json(const JsonValue& v, double& out) {
  auto r = json_f64(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}
inline JsonResult<void> read_json(const JsonValue& v, float& out) {
  auto r = json_f32(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}
inline JsonResult<void> read_json(const JsonValue& v, uint128& out) {
  auto r = json_u128(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}
template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)JsonResult<void> read_json(const JsonValue& v, T& out) {
  auto r = json_int<T>(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}
template <class T>
JsonResult<void> read_json(const JsonValue& v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.items().size());
  for (const auto& item : v.items()) {
    T t{};
    if (auto r = read_json(item, t); !r) return r;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return {};
}

// Reads declared fields of one object; keeps the first error and ignores later calls.
class ObjectReader {
 public:
  // `expected` names the record in the "invalid type" text when `v` is no object.
  explicit ObjectReader(const JsonValue& v, std::string_view expected = "a map");
  // Also takes an array listing the values of the record's `field_count` fields in the
  // order they are read: a value missing at the end takes the field's default, or
  // fails with "invalid length {i}, expected {expected} with {field_count} elements"
  // for a required one; extra values fail too.
  ObjectReader(const JsonValue& v, std::string_view expected, std::size_t field_count);

  template <class T>
  ObjectReader& required(std::string_view key, T& out) {
    if (const JsonValue* v = field(key, true)) apply(read_json(*v, out));
    return *this;
  }
  // Absent or null leaves nullopt.
  template <class T>
  ObjectReader& optional(std::string_view key, std::optional<T>& out) {
    const JsonValue* v = field(key, false);
    if (v && !v->is_null()) {
      T t{};
      if (apply(read_json(*v, t))) out = std::move(t);
    }
    return *this;
  }
  // Absent keeps the value `out` already holds; null is refused.
  template <class T>
  ObjectReader& defaulted(std::string_view key, T& out) {
    if (const JsonValue* v = field(key, false)) apply(read_json(*v, out));
    return *this;
  }
  // A field read by a custom function; absent is "missing field" when `required`.
  template <class F>
  ObjectReader& custom(std::string_view key, bool required, F&& read) {
    if (const JsonValue* v = field(key, required)) apply(read(*v));
    return *this;
  }

  bool ok() const { return !error_.has_value(); }
  JsonResult<void> finish() const;
  // Records the first error from outside (for rules across fields).
  void fail(JsonError e) {
    if (!error_) error_ = std::move(e);
  }

 private:
  const JsonValue* field(std::string_view key, bool required);
  bool apply(const JsonResult<void>& r) {
    if (!r) fail(r.error());
    return r.has_value();
  }

  const JsonValue* object_;
  std::optional<JsonError> error_;
  // Sequence form: the array, the record's name and size, and the next item to read.
  const JsonValue* array_ = nullptr;
  std::string expected_;
  std::size_t field_count_ = 0;
  std::size_t next_item_ = 0;
};

// Fills a fresh record and hands it over only when `fill` succeeds, so that a refused
// document never leaves a half-read record behind and defaults come from `T{}`.
template <class T, class F>
JsonResult<void> read_whole(T& out, F&& fill) {
  T fresh{};
  auto r = fill(fresh);
  if (r) out = std::move(fresh);
  return r;
}

namespace json_detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
}  // namespace json_detail

// ---- writing one value ----
// bool, strings, numbers, optional (null when empty) and vector (an array) directly; any
// other type through the `to_json` declared next to it.
template <class T>
JsonValue json_value(const T& v) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return JsonValue::boolean(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return JsonValue::string(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, uint128>) {
    return JsonValue::number(v);
  } else if constexpr (json_detail::kIsOptional<T>) {
    return v ? json_value(*v) : JsonValue::null();
  } else if constexpr (json_detail::kIsVector<T>) {
    JsonValue items = JsonValue::array();
    for (const auto& item : v) items.push(json_value(item));
    return items;
  } else {
    return to_json(v);
  }
}

// ---- field tables ----
// A record that is read and written lists its fields once, in order:
//
//   constexpr core::JsonFields kEntryFields{
//       core::field("displayId", &Entry::display_id),        // required
//       core::defaulted_field("name", &Entry::name),         // absent: keeps Entry{}'s value
//       core::field("requestId", &Entry::request_id)};       // std::optional: absent or null
//   kEntryFields.read(v, out, "struct Entry");  kEntryFields.write(entry);
//
// Members are read with `read_json` and written with `json_value`, or by the functions a
// field names with `read_by` / `written_by`. The writer puts every field in table order.
template <class Record, class Member>
struct JsonField {
  using Reader = JsonResult<void> (*)(const JsonValue&, Member&);
  using Writer = JsonValue (*)(const Member&);
  static constexpr bool kOptional = json_detail::kIsOptional<Member>;

  std::string_view key;
  Member Record::*member;
  bool required = true;
  Reader read = nullptr;
  Writer write = nullptr;

  constexpr JsonField read_by(Reader r) const {
    static_assert(!kOptional, "optional fields are read with read_json");
    JsonField f = *this;
    f.read = r;
    return f;
  }
  constexpr JsonField written_by(Writer w) const {
    JsonField f = *this;
    f.write = w;
    return f;
  }

  void read_into(ObjectReader& reader, Record& record) const {
    Member& out = record.*member;
    if constexpr (kOptional) {
      reader.optional(key, out);
    } else if (read != nullptr) {
      reader.custom(key, required, [&](const JsonValue& v) { return read(v, out); });
    } else if (required) {
      reader.required(key, out);
    } else {
      reader.defaulted(key, out);
    }
  }
  void write_into(JsonValue& object, const Record& record) const {
    const Member& value = record.*member;
    object.set(std::string(key), write != nullptr ? write(value) : json_value(value));
  }
};

// Required; a std::optional member is read as `ObjectReader::optional` reads it.
template <class Record, class Member>
constexpr JsonField<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, !JsonField<Record, Member>::kOptional};
}
// Absent keeps the value the fresh record holds; null is refused.
template <class Record, class Member>
constexpr JsonField<Record, Member> defaulted_field(std::string_view key, Member Record::*member) {
  return {key, member, false};
}

// Whether a record also reads from an array listing its field values in table order
// (see ObjectReader's sequence form).
enum class JsonShape : std::uint8_t { Object, ObjectOrArray };

template <class... Fields>
class JsonFields {
 public:
  constexpr explicit JsonFields(Fields... fields) : fields_(fields...) {}

  static constexpr std::size_t size() { return sizeof...(Fields); }

  // A whole record; `name` names it in "invalid type" texts ("struct Entry").
  template <class Record>
  JsonResult<void> read(const JsonValue& v, Record& out, std::string_view name,
                        JsonShape shape = JsonShape::Object) const {
    return read_whole(out, [&](Record& fresh) {
      ObjectReader reader =
          shape == JsonShape::Object ? ObjectReader(v, name) : ObjectReader(v, name, size());
      read_into(reader, fresh);
      return reader.finish();
    });
  }
  JsonValue write(const auto& record) const {
    JsonValue object = JsonValue::object();
    write_into(object, record);
    return object;
  }

  // The fields as part of a larger record (tagged variants read and write the tag first).
  void read_into(ObjectReader& reader, auto& record) const {
    std::apply([&](const auto&... f) { (f.read_into(reader, record), ...); }, fields_);
  }
  void write_into(JsonValue& object, const auto& record) const {
    std::apply([&](const auto&... f) { (f.write_into(object, record), ...); }, fields_);
  }

 private:
  std::tuple<Fields...> fields_;
};

// Reads an already parsed value into a record type that has `read_json`.
template <class T>
JsonResult<T> read_record(const JsonValue& v) {
  T out{};
  if (auto r = read_json(v, out); !r) return std::unexpected(r.error());
  return out;
}

// Parses a whole document into a record type that has `read_json`.
template <class T>
JsonResult<T> parse_record(std::string_view text, int max_depth = kJsonMaxDepth) {
  auto v = parse_json(text, max_depth);
  if (!v) return std::unexpected(v.error());
  return read_record<T>(*v);
}

}  // namespace hv::core
