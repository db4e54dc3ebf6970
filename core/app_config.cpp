/*
 * Turns TOML text into an AppConfig, or into a single error that points at the faulty place. The
 * TOML library does the syntax; the mapping is driven by layout tables that pair each key with a
 * pointer to the member it fills. read_section, read_field, read_table and read_array call one
 * another down these tables and stop at the first Fault. reader_message then adds the quoted line
 * and carets to the reason. load_app_config chooses between the file and the built-in text and
 * sends both through the same parser.
 */
#include "core/app_config.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <variant>
#include <vector>

#include "core/embedded_config.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace hv::core {

namespace {

// A mapping fault: the reason, and the node it belongs to when it has a place.
struct Fault {
  std::string reason;
  std::optional<toml::source_region> where;
};

// Declared ahead because the two layout types refer to each other: a field may point to a section,
// and a section holds fields.
struct SectionLayout;

// One key of a section: where its value goes and what it must be.
struct FieldLayout {
  std::string_view key;
  bool required;
  // The alternative held here also selects the check: a byte target wants an integer from 0 to
  // 255, a string target a string, a layout a nested section.
  std::variant<std::uint8_t*, std::string*, const SectionLayout*> out;
};

struct SectionLayout {
  std::string_view record;        // "struct AppSection"; empty for the document root
  std::string_view array_record;  // for too-short arrays; empty when every key has a default
  // The order matters: it is the order of the values when a section is written as an array, and
  // the order in which missing keys are looked for.
  std::vector<FieldLayout> fields;
};

// Shortest text that reads back as the same number. Whole values get ".0" so that they don't look
// like integers: 3 becomes "3.0". Text with an exponent, "inf" and "nan" contain one of the
// searched letters and stay as they are.
std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// How a value is named in "invalid type" reasons.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + json_quote(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "datetime";
  }
}

// For phase = true this gives "invalid type: boolean `true`, expected u8", placed at the value
// rather than at its key.
Fault invalid_type(const toml::node& node, std::string_view expected) {
  return {"invalid type: " + describe(node) + ", expected " + std::string(expected), node.source()};
}

bool earlier(const toml::source_region& a, const toml::source_region& b) {
  if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
  return a.begin.column < b.begin.column;
}

std::optional<Fault> read_section(const toml::node& node, const SectionLayout& layout);

// Writes to the target only after the value has passed its checks, so a refused value leaves the
// default in place.
std::optional<Fault> read_field(const toml::node& node, const FieldLayout& field) {
  if (auto* section = std::get_if<const SectionLayout*>(&field.out))
    return read_section(node, **section);
  if (auto* text = std::get_if<std::string*>(&field.out)) {
    if (!node.is_string()) return invalid_type(node, "a string");
    **text = node.as_string()->get();
    return std::nullopt;
  }
  std::uint8_t* byte = std::get<std::uint8_t*>(field.out);
  if (!node.is_integer()) return invalid_type(node, "u8");
  std::int64_t v = node.as_integer()->get();
  // Checked on the full 64-bit value, before the cast: 256 would otherwise turn into 0 unnoticed.
  if (v < 0 || v > 255) {
    return Fault{"invalid value: integer `" + std::to_string(v) + "`, expected u8", node.source()};
  }
  *byte = static_cast<std::uint8_t>(v);
  return std::nullopt;
}

std::optional<Fault> read_table(const toml::table& table, const SectionLayout& layout) {
  // Values are checked in document order, missing keys afterwards in declared order.
  std::vector<std::pair<const FieldLayout*, const toml::node*>> present;
  // Only keys named in the layout are looked up, so an unknown key in the file is ignored without
  // an error.
  for (const auto& field : layout.fields) {
    if (const toml::node* value = table.get(field.key)) present.emplace_back(&field, value);
  }
  std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
    return earlier(a.second->source(), b.second->source());
  });
  for (const auto& [field, value] : present) {
    if (auto fault = read_field(*value, *field)) return fault;
  }
  for (const auto& field : layout.fields) {
    if (field.required && !table.contains(field.key)) {
      Fault fault{"missing field `" + std::string(field.key) + "`", std::nullopt};
      // The document root has no record name, so a missing [app] gives the plain "missing field
      // `app`". A key missing inside a section is placed at that section's table.
      if (!layout.record.empty()) fault.where = table.source();
      return fault;
    }
  }
  return std::nullopt;
}

// A section written as an array lists its values in member order.
std::optional<Fault> read_array(const toml::array& array, const SectionLayout& layout) {
  // Positions past the end of the array matter only for required fields. An app array of two
  // values fails at the third with "invalid length 2, expected struct AppSection with 4 elements";
  // a network array of one value leaves the other two empty.
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if (i < array.size()) {
      if (auto fault = read_field(*array.get(i), layout.fields[i])) return fault;
    } else if (layout.fields[i].required) {
      return Fault{"invalid length " + std::to_string(array.size()) + ", expected " +
                       std::string(layout.array_record),
                   array.source()};
    }
  }
  // Comes after the loop, so a wrong type among the expected elements is reported before the
  // surplus ones.
  if (array.size() > layout.fields.size()) {
    return Fault{"invalid length " + std::to_string(array.size()) + ", expected " +
                     std::to_string(layout.fields.size()) + " elements in sequence",
                 array.source()};
  }
  return std::nullopt;
}

std::optional<Fault> read_section(const toml::node& node, const SectionLayout& layout) {
  if (const toml::table* table = node.as_table()) return read_table(*table, layout);
  if (const toml::array* array = node.as_array()) return read_array(*array, layout);
  return invalid_type(node, layout.record);
}

// Lines count from 1. A number past the last line gives an empty view, and the '\r' of a CRLF
// ending is cut off so that it does not get into the message.
std::string_view line_of(std::string_view text, std::size_t line) {
  for (std::size_t n = 1; n < line; ++n) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// "TOML parse error at line L, column C", the line with carets under the fault, then
// the reason; the reason alone for a fault without a place.
std::string reader_message(std::string_view text, const std::optional<toml::source_region>& where,
                           std::string_view reason) {
  if (!where || where->begin.line == 0) return std::string(reason);
  const auto line = static_cast<std::size_t>(where->begin.line);
  const auto column = std::max<std::size_t>(where->begin.column, 1);
  // At least one caret is drawn. A fault from column 9 up to column 12 on one line gets three; one
  // that runs over several lines gets a single caret at its start.
  std::size_t width = 1;
  if (where->end.line == where->begin.line && where->end.column > where->begin.column) {
    width = where->end.column - where->begin.column;
  }
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  std::string out =
      "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + std::string(line_of(text, line)) + "\n";
  out += gutter + " | " + std::string(column - 1, ' ') + std::string(width, '^') + "\n";
  out += reason;
  return out;
}

}  // namespace

std::string_view default_update_channel() { return "stable"; }

bool is_beta_channel(std::string_view channel) {
  return equal_ignoring_ascii_case(channel, "beta");
}

std::expected<AppConfig, StartupError> parse_app_config(std::string_view text) {
  toml::table root;
  try {
    // toml++ reports bad syntax by throwing; the exception is turned into an error value here and
    // does not leave this function.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(StartupError::config(reader_message(text, e.source(), e.description())));
  }

  AppConfig config;
  // Set before the mapping, so a channel in the file overwrites it and an [update] table without
  // one keeps it.
  config.update.channel = std::string(default_update_channel());
  // The layouts hold pointers into config, and document points to the other three, so all of them
  // must stay where they are until read_table has returned.
  const SectionLayout app{"struct AppSection",
                          "struct AppSection with 4 elements",
                          {{"phase", true, &config.app.phase},
                           {"default_locale", true, &config.app.default_locale},
                           {"default_theme", true, &config.app.default_theme},
                           {"log_level", true, &config.app.log_level}}};
  const SectionLayout network{"struct NetworkSection",
                              {},
                              {{"signaling_url", false, &config.network.signaling_url},
                               {"api_url", false, &config.network.api_url},
                               {"relay_url", false, &config.network.relay_url}}};
  const SectionLayout update{"struct UpdateSection",
                             {},
                             {{"manifest_url", false, &config.update.manifest_url},
                              {"channel", false, &config.update.channel},
                              {"public_key_hex", false, &config.update.public_key_hex}}};
  const SectionLayout document{{},
                               {},
                               {{"app", true, &app},
                                {"network", false, &network},
                                {"update", false, &update},
                                {"account_url", false, &config.account_url}}};
  if (auto fault = read_table(root, document)) {
    return std::unexpected(StartupError::config(reader_message(text, fault->where, fault->reason)));
  }
  // Without an [update] table every update key is empty, the channel included.
  if (!root.contains("update")) config.update = UpdateSection{};
  return config;
}

std::expected<LoadedAppConfig, StartupError> load_app_config(
    const std::optional<std::filesystem::path>& path) {
  // Three outcomes: an error, no text because there is no file to read, or the text itself. Only
  // the second leads to the built-in settings; an unreadable file is not silently replaced by
  // them.
  auto content = read_optional_text_file(path);
  if (!content) return std::unexpected(StartupError::config(content.error()));
  auto config = parse_app_config(*content ? std::string_view(**content) : builtin_app_toml());
  if (!config) return std::unexpected(config.error());
  // path is dereferenced only when text was read, which needs a path to have been given.
  return LoadedAppConfig{std::move(*config),
                         *content ? path->string() : std::string(kBuiltinAppConfigSource)};
}

}  // namespace hv::core
