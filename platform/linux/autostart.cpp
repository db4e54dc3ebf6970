/*
 * Keeps commands to start at login as .desktop files, one per name, in a single folder. Writing
 * puts the command through two layers in a fixed order: each argument is quoted for the Exec line,
 * then the whole line is escaped as a string value. Reading undoes them the other way round,
 * unescaping first and splitting into arguments second, so a change to one side needs its match on
 * the other. The store holds nothing but the folder's path and goes to the file anew on each call.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "core/file_io.hpp"
#include "platform/known_folders.hpp"

namespace hv::platform {
namespace {

// Characters that force an Exec argument into quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Doubles `%` because a single one starts a field code, and puts a backslash before the characters
// that stay special inside quotes. An empty argument is quoted too, or it would vanish between two
// spaces. Example: `a$5%` becomes `"a\$5%%"`.
std::string quote_exec_arg(std::string_view arg, bool always) {
  std::string out;
  bool quote = always || arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The escapes of a desktop-entry string value.
std::string escape_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works left to right in one pass, so `\\n` gives a backslash and an n, not a line break. An
// unknown escape, or a lone backslash at the end, stays as written.
std::string unescape_value(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

// The name becomes a file name under `dir_`: a slash could lead out of that folder, refusing a
// leading dot also refuses `..`, and a NUL would cut the path short in `unlink`.
bool valid_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string sys_error(std::string_view what, int err) {
  return std::string(what) + ": " + std::generic_category().message(err);
}

class XdgAutostartStore final : public AutostartStore {
 public:
  explicit XdgAutostartStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::optional<std::vector<std::string>> read(std::string_view name) override {
    if (!valid_name(name)) return std::nullopt;
    const auto path = file_of(name);
    auto content = core::read_regular_file(path, core::Links::Refuse);
    if (!content || !*content) return std::nullopt;
    std::istringstream in(**content);
    std::string line;
    bool in_entry = false;
    std::optional<std::string> exec;
    bool hidden = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with('[')) {
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string_view key(line.data(), eq);
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      std::string_view value(line.data() + eq + 1, line.size() - eq - 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // The first Exec counts, but the last Hidden does. Both are looked at in the [Desktop Entry]
      // group alone, so an Exec in another group cannot stand in for the command.
      if (key == "Exec" && !exec) exec = unescape_value(value);
      if (key == "Hidden") hidden = value == "true";
    }
    // A hidden entry is one that the desktop does not start.
    if (!exec || hidden) return std::nullopt;
    return parse_desktop_exec(*exec);
  }

  std::expected<void, std::string> write(std::string_view name,
                                         const std::vector<std::string>& command) override {
    if (!valid_name(name) || command.empty()) {
      return std::unexpected(std::string("invalid autostart entry"));
    }
    if (auto ec = core::create_private_folders(dir_)) {
      return std::unexpected(dir_.string() + ": " + ec.message());
    }
    // Quoting comes before escaping: the argument `a$b` is `"a\$b"` after the first step and
    // `"a\\$b"` in the file. A line break inside an argument becomes `\n` in the second step,
    // which keeps Exec on one line.
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_value(name) +
                             "\nExec=" + escape_value(desktop_exec_line(command)) +
                             "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    const auto path = file_of(name);
    if (auto w = core::write_file_atomically(path, text, core::Existing::Replace, 0644); !w) {
      return std::unexpected(path.string() + ": " + w.error().message());
    }
    return {};
  }

  std::expected<void, std::string> remove(std::string_view name) override {
    if (!valid_name(name)) return std::unexpected(std::string("invalid autostart entry"));
    const auto path = file_of(name);
    // An entry that does not exist is an error too: `unlink` then fails with ENOENT.
    if (::unlink(path.c_str()) != 0) return std::unexpected(sys_error(path.string(), errno));
    return {};
  }

 private:
  std::filesystem::path file_of(std::string_view name) const {
    return dir_ / (std::string(name) + ".desktop");
  }
  std::filesystem::path dir_;
};

}  // namespace

// The first argument is quoted even without a reserved character: {"/bin/a", "b"} gives `"/bin/a"
// b`.
std::string desktop_exec_line(const std::vector<std::string>& command) {
  std::string line;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) line += ' ';
    line += quote_exec_arg(command[i], i == 0);
  }
  return line;
}

// Takes the value after `unescape_value`, not the raw file text. `"/bin/a" %u 5%%` gives `/bin/a`
// and `5%`: the field code is dropped and the doubled sign becomes one. An unclosed quote, or no
// argument left at the end, gives nullopt.
std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < exec.size()) {
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i == exec.size()) break;
    std::string arg;
    bool field_code_only = false;
    if (exec[i] == '"') {
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        char c = exec[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // The character after a backslash is taken as it is, so `\"` does not end the argument.
        if (c == '\\' && i < exec.size()) c = exec[i++];
        arg += c;
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') arg += exec[i++];
      // A bare field code (%f, %u, ...) stands for arguments the desktop adds.
      field_code_only = arg.size() == 2 && arg[0] == '%' && arg[1] != '%';
    }
    // A literal `%f` comes from `quote_exec_arg` as `%%f`, three characters long, so it is not
    // mistaken for a field code here.
    if (field_code_only) continue;
    std::string plain;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      plain += arg[k];
      if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    args.push_back(std::move(plain));
  }
  if (args.empty()) return std::nullopt;
  return args;
}

std::optional<std::filesystem::path> default_autostart_dir() {
  auto config = XdgKnownFolders().user_config_home();
  if (!config) return std::nullopt;
  return *config / "autostart";
}

std::unique_ptr<AutostartStore> make_xdg_autostart_store(std::filesystem::path dir) {
  return std::make_unique<XdgAutostartStore>(std::move(dir));
}

}  // namespace hv::platform
