/*
 * Filters each event by level and target, then writes it twice: as a text line on standard error
 * and as a JSON line in one of three files. init_logging builds a complete Logger and publishes it
 * through g_logger; from then on log_event takes a snapshot of that pointer, asks the filter,
 * formats the event and lets classify_log_target pick the file. The filter and colour choice are
 * no longer changed once published, so threads read them without a lock. What does change is
 * inside LogFile, which guards its descriptor and size with its own mutex.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/file_io.hpp"
#include "core/json.hpp"

namespace hv::core {

namespace {

// Indexed by the numeric value of LogLevel, so the order must follow the enum. A new level needs
// an entry here and in kColors.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

// Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Maximum level per target prefix; the longest matching prefix wins.
struct LevelFilter {
  struct Directive {
    std::string target;
    std::optional<LogLevel> max;  // nullopt: off
  };
  std::optional<LogLevel> default_max = LogLevel::Info;
  std::vector<Directive> directives;

  // The prefix is compared as plain, case-sensitive text. With hv=warn and hv::net=trace, the
  // target hv::net::tcp matches both; the second prefix has 7 characters against 2, so trace
  // applies.
  bool enabled(LogLevel level, std::string_view target) const {
    const std::optional<LogLevel>* max = &default_max;
    std::size_t best = 0;
    for (const auto& d : directives) {
      // With >= instead of >, the later of two directives for the same target wins.
      if (target.starts_with(d.target) && d.target.size() >= best) {
        best = d.target.size();
        max = &d.max;
      }
    }
    // Levels rise from TRACE to ERROR; "max" is the most verbose level let through.
    return max->has_value() && level >= **max;
  }
};

// A level word: "trace" .. "error" give that level, "off" gives nullopt (nothing passes).
struct ParsedLevel {
  // Tells "off" from an unrecognised word, since both leave max empty.
  bool known = false;
  std::optional<LogLevel> max;
};
ParsedLevel parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, LogLevel> kWords[] = {{"trace", LogLevel::Trace},
                                                                     {"debug", LogLevel::Debug},
                                                                     {"info", LogLevel::Info},
                                                                     {"warn", LogLevel::Warn},
                                                                     {"error", LogLevel::Error}};
  const std::string w = lower_ascii(word);
  if (w == "off") return {true, std::nullopt};
  for (const auto& [name, level] : kWords)
    if (w == name) return {true, level};
  return {};
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A level name or a comma-separated list of target=level directives with an optional
// bare level; anything else gives the "info" filter.
LevelFilter parse_filter(std::string_view setting) {
  // One bad part discards the whole setting, including parts already read: "warn,hv_relay=debug"
  // gives warn with one directive, while "warn,hv_relay=loud" gives plain info.
  LevelFilter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    std::string_view part = trim_ascii(setting.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Moving past size() is what ends the loop. For "info," the comma is at 4, so start becomes 5,
    // the empty last part is skipped, and start becomes 6.
    start = comma == std::string_view::npos ? setting.size() + 1 : comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level.known) return LevelFilter{};
      filter.default_max = level.max;
    } else {
      std::string_view target = trim_ascii(part.substr(0, eq));
      auto level = parse_level(trim_ascii(part.substr(eq + 1)));
      if (target.empty() || !level.known) return LevelFilter{};
      filter.directives.push_back({std::string(target), level.max});
    }
    any = true;
  }
  return any ? filter : LevelFilter{};
}

// Used at start-up and again after a rotation, so both open the file in the same way.
std::expected<UniqueFd, std::string> open_log_file(const std::filesystem::path& path) {
  auto fd = open_private_append(path);
  if (!fd) return std::unexpected(fd.error().message());
  return std::move(*fd);
}

// An append-only log file; one write per line under its own lock, which also covers the
// rotation.
class LogFile {
 public:
  LogFile(UniqueFd fd, std::filesystem::path path, LogRotation rotation)
      : fd_(std::move(fd)), path_(std::move(path)), rotation_(rotation) {
    // Content left by an earlier run counts towards the cap. If fstat fails, counting starts from
    // 0.
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }

  void write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    // The size_ > 0 test lets an empty file take a line longer than the cap instead of rotating
    // for nothing. With a cap of 100 and 90 bytes written, a line of 10 still fits, but one of 20
    // rotates first.
    if (size_ > 0 && size_ + line.size() > rotation_.max_bytes) rotate();
    if (auto ec = write_all(fd_.get(), line)) {
      // Reported straight to standard error: going through log_event could lead back to this file
      // while its mutex is held.
      std::fprintf(stderr, "log write to %s failed: %s\n", path_.c_str(), ec.message().c_str());
      return;
    }
    size_ += line.size();
  }

 private:
  std::filesystem::path numbered(int n) const {
    std::filesystem::path p = path_;
    // += extends the file name itself, giving app.log.1; /= would add a path component.
    p += "." + std::to_string(n);
    return p;
  }

  // Shifts the old files up by one, moves the current one to `.1` and opens a new one. When
  // a step fails the current file stays open and goes on growing until the next cap: no
  // line is lost.
  void rotate() {
    // Reset before the renames, so that a failed rotation is not retried on every following line.
    size_ = 0;
    // Works from the highest number down so that no rename overwrites a file still to be moved.
    // With keep = 3, .2 replaces .3 and then .1 becomes .2. ENOENT is normal while fewer old files
    // exist.
    for (int n = std::max(rotation_.keep, 1); n > 1; --n) {
      if (::rename(numbered(n - 1).c_str(), numbered(n).c_str()) != 0 && errno != ENOENT) {
        return report("rotate");
      }
    }
    if (::rename(path_.c_str(), numbered(1).c_str()) != 0) return report("rotate");
    // fd_ still refers to the renamed file here, so lines reach path_ again only once a new
    // descriptor replaces it.
    auto fresh = open_log_file(path_);
    if (!fresh) {
      std::fprintf(stderr, "log reopen of %s failed: %s\n", path_.c_str(), fresh.error().c_str());
      return;
    }
    fd_ = std::move(*fresh);
  }

  // Reads errno, so call it directly after the failing call.
  void report(const char* step) const {
    std::fprintf(stderr, "log %s of %s failed: %s\n", step, path_.c_str(), std::strerror(errno));
  }

  // Guards fd_ and size_. rotate() does not lock and relies on write_line already holding it.
  std::mutex mutex_;
  UniqueFd fd_;
  std::filesystem::path path_;
  LogRotation rotation_;
  std::uint64_t size_ = 0;
};

struct Logger {
  LevelFilter filter;
  // Indexed by the value of LogCategory.
  std::unique_ptr<LogFile> files[3];
  bool color = true;
};

// Null until a logger is installed. Each reader loads its own shared_ptr, which keeps the logger
// and its files alive until that event is finished, even if the pointer is cleared meanwhile.
std::atomic<std::shared_ptr<Logger>> g_logger;

std::string timestamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Seconds and microseconds come from the same reading of the clock. Rounding down keeps the
  // remainder between 0 and 999999: 12.345678 s splits into 12 and 345678.
  auto secs = floor<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

JsonValue field_json(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> JsonValue {
        using T = std::decay_t<decltype(x)>;
        // T drops the const reference of x so that these comparisons can match. The last branch
        // takes both integer types and double.
        if constexpr (std::is_same_v<T, std::string>)
          return JsonValue::string(x);
        else if constexpr (std::is_same_v<T, bool>)
          return JsonValue::boolean(x);
        else
          return JsonValue::number(x);
      },
      v.storage());
}

std::string field_text(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Doubles take their text from JsonValue because std::to_string would turn 0.5 into
        // 0.500000.
        if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          return JsonValue::number(x).text();
        else
          return std::to_string(x);
      },
      v.storage());
}

void write_console(const Logger& logger, const std::string& ts, LogLevel level,
                   std::string_view target, std::string_view message, LogFields fields) {
  // One colour per level, in the order of LogLevel.
  static constexpr const char* kColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                            "\x1b[31m"};
  std::string line;
  auto idx = static_cast<std::size_t>(level);
  std::string level_text(kLevelNames[idx]);
  // Pads to the longest level name, so INFO gets one space and the targets line up.
  level_text.resize(5, ' ');
  if (logger.color)
    line += "\x1b[2m" + ts + "\x1b[0m " + kColors[idx] + level_text + "\x1b[0m ";
  else
    line += ts + " " + level_text + " ";
  line += std::string(target) + ": " + std::string(message);
  for (const auto& f : fields) line += " " + std::string(f.name) + "=" + field_text(f.value);
  line += "\n";
  // One fwrite under the stream's own lock; a detached stderr just fails.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Security is tested before network, so a target that fits both goes to the security file:
// hv_relay::auth contains hv_relay but also ::auth.
LogCategory classify_log_target(std::string_view target) {
  const std::string t = lower_ascii(target);
  if (t == "security" || t.starts_with("security::") || contains(t, "hv_security") ||
      contains(t, "authentication") || contains(t, "::auth") || t.ends_with("::identity") ||
      contains(t, "presence") || contains(t, "lockout") || contains(t, "user_error")) {
    return LogCategory::Security;
  }
  // Entries must be lower case, because they are searched for in the lowered target.
  static constexpr std::string_view kNetworkParts[] = {"networking", "::signal",    "hv_signaling",
                                                       "hv_relay",   "relaybridge", "::channel",
                                                       "::stream",   "::directory", "libcurl"};
  if (t == "network" || t.starts_with("network::") ||
      std::any_of(std::begin(kNetworkParts), std::end(kNetworkParts),
                  [&](std::string_view p) { return contains(t, p); })) {
    return LogCategory::Network;
  }
  return LogCategory::App;
}

bool console_colours(const char* no_color, bool terminal) {
  return terminal && !(no_color && *no_color);
}

std::expected<void, StartupError> init_logging(const std::filesystem::path& logs_dir,
                                               std::string_view app_name,
                                               std::string_view level_setting,
                                               LogRotation rotation) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) return std::unexpected(StartupError::log_directory(logs_dir, ec.message()));

  auto logger = std::make_shared<Logger>();
  // The order must match LogCategory, since the index carries over to logger->files.
  const std::filesystem::path paths[3] = {logs_dir / (std::string(app_name) + ".log"),
                                          logs_dir / "network.log", logs_dir / "security.log"};
  for (int i = 0; i < 3; ++i) {
    auto fd = open_log_file(paths[i]);
    if (!fd) {
      // The files opened so far close with `logger`.
      return std::unexpected(StartupError::log_directory(paths[i], fd.error()));
    }
    logger->files[i] = std::make_unique<LogFile>(std::move(*fd), paths[i], rotation);
  }
  logger->filter = parse_filter(level_setting);
  logger->color = console_colours(std::getenv("NO_COLOR"), ::isatty(STDERR_FILENO) == 1);

  std::shared_ptr<Logger> expected_empty;
  // Installs the logger only if none is present, as one atomic step, so of two concurrent calls
  // just one succeeds. The loser's files close with its logger.
  if (!g_logger.compare_exchange_strong(expected_empty, logger)) {
    return std::unexpected(StartupError::logging("a process-wide logger is already installed"));
  }
  // Must follow the installation, because log_info finds the logger through g_logger. The level
  // setting can filter this event out too.
  log_info("hv_core::logging", "structured logging started",
           {{"app", app_name},
            {"phase", 36},
            {"app_log", paths[0]},
            {"network_log", paths[1]},
            {"security_log", paths[2]}});
  return {};
}

// Lets a caller avoid building costly fields; log_event makes the same check itself.
bool log_enabled(LogLevel level, std::string_view target) {
  auto logger = g_logger.load();
  return logger && logger->filter.enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               LogFields fields) {
  auto logger = g_logger.load();
  if (!logger || !logger->filter.enabled(level, target)) return;

  // Taken once so that the console line and the JSON line carry the same time.
  const std::string ts = timestamp_now();
  JsonValue field_object = JsonValue::object();
  field_object.set("message", JsonValue::string(message));
  for (const auto& f : fields) field_object.set(std::string(f.name), field_json(f.value));
  JsonValue line = JsonValue::object();
  line.set("timestamp", JsonValue::string(ts))
      .set("level", JsonValue::string(kLevelNames[static_cast<std::size_t>(level)]))
      .set("fields", std::move(field_object))
      .set("target", JsonValue::string(target));
  std::string text = write_json(line);
  // Added before the write so that the text and its line end go out together under the file's
  // lock.
  text.push_back('\n');

  write_console(*logger, ts, level, target, message, fields);
  // The pointer is never null here: init_logging fills all three entries before it publishes the
  // logger.
  logger->files[static_cast<std::size_t>(classify_log_target(target))]->write_line(text);
}

// Events already under way finish on the logger they loaded; its files close when the last of them
// lets go.
void reset_logging_for_tests() { g_logger.store(nullptr); }

}  // namespace hv::core
