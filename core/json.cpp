/*
 * Parses JSON text into a tree of values, renders such trees as text, and reads typed values out
 * of them with fixed refusal texts. Parsing runs nlohmann's SAX parser over a builder that hangs
 * each value on the innermost open container. Numbers stay text in the tree, so the typed readers
 * decide form and range themselves instead of receiving a rounded value. Failures travel as
 * JsonError results; the object reader keeps its first one until finish is called, which therefore
 * belongs after the last field.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace hv::core {

// ---------------------------------------------------------------- JsonValue

const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// A result above 1 reveals a repeated key, because the tree keeps duplicates.
std::size_t JsonValue::count(std::string_view key) const {
  return static_cast<std::size_t>(std::count_if(members_.begin(), members_.end(),
                                                [&](const JsonMember& m) { return m.key == key; }));
}

JsonValue JsonValue::null() { return JsonValue{}; }

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.boolean_ = b;
  return v;
}

JsonValue JsonValue::string(std::string_view s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.text_ = std::string(s);
  return v;
}

JsonValue JsonValue::number_text(std::string text) {
  JsonValue v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::array() {
  JsonValue v;
  v.kind_ = Kind::Array;
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

// Remainders come out lowest digit first, so the buffer fills from its end. The largest 128-bit
// value has 39 digits and fits in 40.
static std::string u128_to_string(uint128 v) {
  // The loop below writes nothing for zero.
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

JsonValue JsonValue::number(uint128 v) { return number_text(u128_to_string(v)); }

namespace {

// Shortest round-trip text of a float; "1" becomes "1.0" so it stays recognisably a
// float, and exponents lose their '+' and leading zeros ("1e-07" becomes "1e-7").
template <class F>
JsonValue float_number(F value) {
  // to_chars would write "nan" or "inf", which are not JSON.
  if (!std::isfinite(value)) return JsonValue::null();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  // An exponent already marks the text as a float, so no ".0" is added then. "1e+20" loses its
  // plus sign; in "1e-07" the index steps over the minus and the zero goes.
  if (auto e = s.find('e'); e != std::string::npos) {
    std::size_t digits = e + 1;
    if (digits < s.size() && s[digits] == '+')
      s.erase(digits, 1);
    else if (digits < s.size() && s[digits] == '-')
      ++digits;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  } else if (s.find('.') == std::string::npos) {
    s += ".0";
  }
  return JsonValue::number_text(std::move(s));
}

}  // namespace

JsonValue JsonValue::number(double d) { return float_number(d); }
JsonValue JsonValue::number(float f) { return float_number(f); }

// Does not look for an equal key: duplicates must survive here so that ObjectReader::field can
// refuse them.
JsonValue& JsonValue::set(std::string key, JsonValue value) {
  members_.push_back(JsonMember{std::move(key), std::move(value)});
  return *this;
}

JsonValue& JsonValue::push(JsonValue value) {
  items_.push_back(std::move(value));
  return *this;
}

// Numbers compare by their text, so 1 and 1.0 differ, and objects with the same members in another
// order differ too.
bool JsonValue::operator==(const JsonValue& o) const {
  return kind_ == o.kind_ && boolean_ == o.boolean_ && text_ == o.text_ && items_ == o.items_ &&
         members_ == o.members_;
}

// ---------------------------------------------------------------- parsing

namespace {

// Builds the tree from nlohmann's SAX events; refuses nesting beyond the limit.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return add(JsonValue::null()); }
  bool boolean(bool b) { return add(JsonValue::boolean(b)); }
  // Non-negative integers arrive as unsigned, so a signed zero here was written "-0".
  bool number_integer(number_integer_t v) {
    return add(JsonValue::number_text(v == 0 ? std::string("-0") : std::to_string(v)));
  }
  bool number_unsigned(number_unsigned_t v) {
    return add(JsonValue::number_text(std::to_string(v)));
  }
  // Integers too large for 64 bits arrive here as well; the raw text keeps all their digits for
  // json_u128, where the rounded float would lose some.
  bool number_float(number_float_t, const string_t& raw) {
    return add(JsonValue::number_text(raw));
  }
  bool string(string_t& s) { return add(JsonValue::string(s)); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(JsonValue::object()); }
  bool key(string_t& k) {
    // Held until the value follows. For a nested object, open() uses the key up through add()
    // before the inner keys arrive.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.N] " prefix; keep line and column.
    std::string what = ex.what();
    if (auto bracket = what.find("] "); what.starts_with("[") && bracket != std::string::npos) {
      what.erase(0, bracket + 2);
    }
    return fail(what);
  }

  const std::string& error() const { return error_; }
  JsonValue take() { return std::move(root_); }

 private:
  // The false goes back through the event handler and stops the parser; the first text wins.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool add(JsonValue v) {
    // Containers count as well as scalars, keys do not. The value numbered 1,048,576 is still
    // accepted and the next one is refused.
    if (++elements_ > kJsonMaxElements) return fail("too many values");
    // With no container open, this is the value of the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    JsonValue& top = *stack_.back();
    if (top.is_object())
      top.set(std::move(pending_key_), std::move(v));
    else
      top.push(std::move(v));
    return true;
  }
  // Puts the empty container into its final place first and only then takes its address, since the
  // argument itself is moved from. The container just added is the last one of its parent, or the
  // root.
  bool open(JsonValue v) {
    // The stack size is the number of containers already open: a limit of 127 admits 127 nested
    // ones and refuses the next. A limit of 0 still admits a lone scalar.
    if (static_cast<int>(stack_.size()) >= max_depth_) return fail("recursion limit exceeded");
    if (!add(std::move(v))) return false;
    JsonValue* placed;
    if (stack_.empty())
      placed = &root_;
    else {
      JsonValue& top = *stack_.back();
      placed = top.is_object() ? &top.mutable_members().back().value : &top.mutable_items().back();
    }
    stack_.push_back(placed);
    return true;
  }
  bool close() {
    // The parser reports an end only after its matching start, so the stack is not empty here.
    stack_.pop_back();
    return true;
  }

  int max_depth_;
  std::size_t elements_ = 0;
  JsonValue root_;
  // Open containers, outermost first, as pointers into the tree under root_. They stay valid
  // because only the innermost container grows; a parent's vector can reallocate only after its
  // child has been popped.
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

namespace {

// "parse error at line L, column C" of the byte at `offset`, counted as the parser counts.
std::string text_position(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (char c : text.substr(0, offset)) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

JsonResult<JsonValue> parse_json(std::string_view text, int max_depth) {
  // The underlying parser skips a UTF-8 byte-order mark; a document here is only the value
  // and white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        JsonError{"parse error at line 1, column 1: syntax error while parsing value - unexpected "
                  "byte-order mark"});
  }
  TreeBuilder builder(max_depth);
  bool ok = false;
  // Syntax errors come back as false through parse_error; this turns what is thrown on the way
  // into an ordinary result too.
  try {
    // The last argument is the strict flag, which makes the parser refuse anything but white space
    // after the value.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{std::string("invalid JSON: ") + e.what()});
  }
  if (!ok) {
    return std::unexpected(JsonError{builder.error().empty() ? "invalid JSON" : builder.error()});
  }
  // The underlying parser takes a NUL byte for the end of the input, so a document it
  // accepted that still holds one was cut short there. A NUL inside a string has already
  // been refused as an unescaped control character, so this one stands outside any string.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(JsonError{text_position(text, nul) +
                                     ": syntax error while parsing value - NUL byte outside a "
                                     "string"});
  }
  // Moves the tree out, which ends the use of the builder. Its stack must be empty by now, as its
  // pointers refer to the old root.
  return builder.take();
}

// ---------------------------------------------------------------- writing

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative, pass the control character test
  // below and are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Appends one value recursively. `indent` is the level of the value itself: its children go one
// level deeper and its closing bracket returns to this level.
void write_value(const JsonValue& v, std::string& out, bool pretty, bool sorted, int indent) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      break;
    case JsonValue::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case JsonValue::Kind::Number:
      // Goes out as stored, without any check, so a number parsed as 1.50 is written as 1.50
      // again.
      out += v.text();
      break;
    case JsonValue::Kind::String:
      out += json_quote(v.text());
      break;
    case JsonValue::Kind::Array: {
      // Leaves before any line break, so an empty container stays on one line in the pretty layout
      // too.
      if (v.items().empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(indent + 1);
        write_value(item, out, pretty, sorted, indent + 1);
      }
      newline(indent);
      out.push_back(']');
      break;
    }
    case JsonValue::Kind::Object: {
      if (v.members().empty()) {
        out += "{}";
        break;
      }
      // Sorting pointers leaves the tree in its own order and copies no keys or values.
      std::vector<const JsonMember*> members;
      members.reserve(v.members().size());
      for (const auto& m : v.members()) members.push_back(&m);
      if (sorted) {
        // Stable, so members with equal keys keep their order and the output is the same on each
        // run.
        std::stable_sort(members.begin(), members.end(),
                         [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
      }
      out.push_back('{');
      bool first = true;
      for (const JsonMember* m : members) {
        if (!first) out.push_back(',');
        first = false;
        newline(indent + 1);
        out += json_quote(m->key);
        out += pretty ? ": " : ":";
        write_value(m->value, out, pretty, sorted, indent + 1);
      }
      newline(indent);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string write_json(const JsonValue& value, JsonLayout layout, JsonKeyOrder order) {
  std::string out;
  write_value(value, out, layout == JsonLayout::Pretty, order == JsonKeyOrder::Sorted, 0);
  return out;
}

// ---------------------------------------------------------------- typed reading

namespace {

constexpr std::string_view kNegativeZero = "-0";

// Digits with an optional minus. Refusal texts name "-0" a float; the integer reads up to 64
// bits take it as zero, the u128 read refuses its minus sign.
bool is_plain_integer(std::string_view t) {
  if (t == kNegativeZero) return false;
  // A lone minus leaves an empty text, which the next line refuses.
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a JSON number text too far from 1 for a double lies below 1 in magnitude (it
// underflows) rather than above (it overflows): the decimal exponent of its first significant
// digit decides.
bool magnitude_below_one(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  const std::size_t e_at = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e_at);
  // Without a point, find gives npos and the minimum puts the point at the end of the mantissa, as
  // in "12".
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return true;  // all zeros
  // Decimal exponent of the first significant digit, before the written exponent.
  long long lead = first < point ? static_cast<long long>(point - first) - 1
                                 : -static_cast<long long>(first - point);
  long long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view digits = t.substr(e_at + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
    // Beyond a few thousand the written exponent alone decides; saturate there.
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000LL);
    // The cap above works on the magnitude, so the sign is applied last.
    if (negative) exponent = -exponent;
  }
  // "0.5e-400" has lead -1 and sum -401, hence below one; "12e400" has lead 1 and sum 401, hence
  // above.
  return lead + exponent < 0;
}

}  // namespace

std::string json_describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case JsonValue::Kind::Number:
      // The written form decides, not the value: 1e3 is named a floating point although it is
      // whole.
      return (is_plain_integer(v.text()) ? "integer `" : "floating point `") + v.text() + "`";
    case JsonValue::Kind::String:
      return "string " + json_quote(v.text());
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "value";
}

JsonError json_invalid_type(const JsonValue& v, std::string_view expected) {
  return JsonError{"invalid type: " + json_describe(v) + ", expected " + std::string(expected)};
}

JsonResult<bool> json_bool(const JsonValue& v) {
  if (!v.is_bool()) return std::unexpected(json_invalid_type(v, "a boolean"));
  return v.as_bool();
}

JsonResult<std::string> json_string(const JsonValue& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  return v.text();
}

JsonResult<double> json_f64(const JsonValue& v) {
  if (!v.is_number()) return std::unexpected(json_invalid_type(v, "f64"));
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.text().data(), v.text().data() + v.text().size(), d);
  // from_chars reports too large and too small with the same code and leaves `d` alone, so the
  // text has to tell them apart: "1e-400" gives zero, "1e400" is refused.
  if (ec == std::errc::result_out_of_range) {
    // Too small for any double: the nearest one is zero, with the written sign.
    if (magnitude_below_one(v.text())) return v.text().starts_with('-') ? -0.0 : 0.0;
    return std::unexpected(JsonError{"number out of range"});
  }
  if (ec != std::errc{}) return std::unexpected(json_invalid_type(v, "f64"));
  return d;
}

JsonResult<float> json_f32(const JsonValue& v) {
  if (!v.is_number()) return std::unexpected(json_invalid_type(v, "f32"));
  // Goes through double first: 1e39 still fits there and reaches the clamp below, while a text
  // beyond double has its error passed on.
  auto d = json_f64(v);
  if (!d) return std::unexpected(d.error());
  // Converting a double beyond the float range is undefined, and an infinity is no position,
  // size or rate any record can use: saturate to the largest float.
  constexpr float kMax = std::numeric_limits<float>::max();
  if (*d > static_cast<double>(kMax)) return kMax;
  if (*d < -static_cast<double>(kMax)) return -kMax;
  return static_cast<float>(*d);
}

JsonResult<std::size_t> json_variant(const JsonValue& v, std::span<const std::string_view> names,
                                     std::string_view expected) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, expected));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Case matters, and the earlier of two equal names wins. The index is what read_variant casts
    // to its enumeration, so reordering names changes meanings.
    if (names[i] == v.text()) return i;
  }
  std::string text = "unknown variant " + std::string("`") + v.text() + "`, expected ";
  if (names.empty()) {
    text += "nothing";
  } else if (names.size() == 1) {
    text += "`" + std::string(names[0]) + "`";
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += "`" + std::string(names[i]) + "`";
    }
  }
  return std::unexpected(JsonError{std::move(text)});
}

// Works on the digits themselves, because no standard text conversion is relied on for 128 bits.
// "-0" fails the first test and is refused as an invalid type, other negatives as an invalid
// value.
JsonResult<uint128> json_u128(const JsonValue& v) {
  if (!v.is_number() || !is_plain_integer(v.text()))
    return std::unexpected(json_invalid_type(v, "u128"));
  const std::string& t = v.text();
  if (t.front() == '-') {
    return std::unexpected(JsonError{"invalid value: integer `" + t + "`, expected u128"});
  }
  uint128 acc = 0;
  const uint128 max = ~static_cast<uint128>(0);
  for (char c : t) {
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With a maximum of
    // 255, 25 followed by 6 is refused since 25 > (255 - 6) / 10 = 24, while 25 followed by 5
    // passes since the quotient is 25.
    if (acc > (max - digit) / 10) {
      return std::unexpected(JsonError{"invalid value: integer `" + t + "`, expected u128"});
    }
    acc = acc * 10 + digit;
  }
  return acc;
}

JsonResult<__int128> json_integer_in(const JsonValue& v, __int128 min, __int128 max,
                                     std::string_view type_name) {
  // "-0" is an integer without fraction or exponent, and zero lies in every range.
  if (v.is_number() && v.text() == kNegativeZero) return 0;
  if (!v.is_number() || !is_plain_integer(v.text())) {
    return std::unexpected(json_invalid_type(v, type_name));
  }
  std::string_view t = v.text();
  bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  // Quotes the value's full text, as `t` has lost its minus sign by then.
  auto out_of_range = [&] {
    return std::unexpected(
        JsonError{"invalid value: integer `" + v.text() + "`, expected " + std::string(type_name)});
  };
  // Values handled here fit in 64 bits plus sign; more than 20 digits never do.
  if (t.size() > 20) return out_of_range();
  __int128 acc = 0;
  // At most 20 digits remain, far below the 128-bit limit, so neither this loop nor the negation
  // can overflow.
  for (char c : t) acc = acc * 10 + (c - '0');
  if (negative) acc = -acc;
  // Compared after negation, so the uneven ends work: for i8, -128 passes and 128 does not.
  if (acc < min || acc > max) return out_of_range();
  return acc;
}

// ---------------------------------------------------------------- ObjectReader

ObjectReader::ObjectReader(const JsonValue& v, std::string_view expected) : object_(&v) {
  // A wrong kind is stored, not thrown: the chained field calls then do nothing and finish reports
  // it. The reader keeps only a pointer, so `v` must outlive it.
  if (!v.is_object()) {
    error_ = json_invalid_type(v, expected);
    object_ = nullptr;
  }
}

ObjectReader::ObjectReader(const JsonValue& v, std::string_view expected, std::size_t field_count)
    : object_(&v) {
  // Exactly one of object_ and array_ is set unless an error is stored; field() picks its way of
  // reading by that.
  if (v.is_array()) {
    object_ = nullptr;
    array_ = &v;
    expected_ = std::string(expected);
    field_count_ = field_count;
  } else if (!v.is_object()) {
    error_ = json_invalid_type(v, expected);
    object_ = nullptr;
  }
}

JsonResult<void> ObjectReader::finish() const {
  if (error_) return std::unexpected(*error_);
  // Surplus items show only here, since field() looks at one position per call. An earlier error
  // takes precedence.
  if (array_ && array_->items().size() > field_count_) {
    return std::unexpected(JsonError{"invalid length " + std::to_string(array_->items().size()) +
                                     ", expected " + std::to_string(field_count_) +
                                     " elements in sequence"});
  }
  return {};
}

// Finds the value for one declared field. Null means absent or failed; callers then leave their
// output untouched, and error_ tells the two apart.
const JsonValue* ObjectReader::field(std::string_view key, bool required) {
  if (error_) return nullptr;
  if (array_) {
    // The key plays no part in the array form. The position advances even past the end, so fields
    // must be asked for in the record's order, once each.
    const std::size_t index = next_item_++;
    if (index < array_->items().size()) return &array_->items()[index];
    if (required) {
      fail(JsonError{"invalid length " + std::to_string(array_->items().size()) + ", expected " +
                     expected_ + " with " + std::to_string(field_count_) + " elements"});
    }
    return nullptr;
  }
  if (!object_) return nullptr;
  const JsonValue* found = nullptr;
  // Runs on after a match to catch a second one. Only keys that are asked for are checked, so
  // repeated unknown keys pass.
  for (const auto& m : object_->members()) {
    if (m.key != key) continue;
    if (found) {
      fail(JsonError{"duplicate field `" + std::string(key) + "`"});
      return nullptr;
    }
    found = &m.value;
  }
  if (!found && required) fail(JsonError{"missing field `" + std::string(key) + "`"});
  return found;
}

}  // namespace hv::core
