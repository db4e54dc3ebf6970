#pragma once
// Test helper: installs the logger into a fresh folder for one test and reads back the
// events of one target.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"

namespace hv::testing_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "info") {
    core::reset_logging_for_tests();
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("hv-links-log-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir_);
    ok_ = core::init_logging(dir_, "test", level).has_value();
  }
  ~LogCapture() {
    core::reset_logging_for_tests();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

  // Events as {"message": ..., fields...} objects, of one target, from every log file.
  std::vector<core::JsonValue> events(std::string_view target) const {
    std::vector<core::JsonValue> out;
    for (auto& line : lines(target)) out.push_back(*line.find("fields"));
    return out;
  }
  // The first event with this message, or nullptr.
  std::optional<core::JsonValue> find(std::string_view target, std::string_view message) const {
    for (auto& e : events(target)) {
      const auto* m = e.find("message");
      if (m && m->text() == message) return e;
    }
    return std::nullopt;
  }
  // "LEVEL message" of each event in one log file ("test.log", "network.log" or
  // "security.log"), in order.
  std::vector<std::string> lines_in(std::string_view file) const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / file);
    for (std::string line; std::getline(in, line);) {
      auto v = core::parse_json(line);
      const auto* level = v ? v->find("level") : nullptr;
      const auto* fields = v ? v->find("fields") : nullptr;
      const auto* message = fields ? fields->find("message") : nullptr;
      out.push_back(level && message ? level->text() + " " + message->text() : line);
    }
    return out;
  }
  // The levels ("INFO", "WARN", …) of the events with this message, in order.
  std::vector<std::string> levels(std::string_view target, std::string_view message) const {
    std::vector<std::string> out;
    for (auto& line : lines(target)) {
      const auto* m = line.find("fields")->find("message");
      if (m && m->text() == message) out.push_back(line.find("level")->text());
    }
    return out;
  }

 private:
  // Whole log lines (level, target, fields) of one target, from every log file.
  std::vector<core::JsonValue> lines(std::string_view target) const {
    std::vector<core::JsonValue> out;
    for (const char* file : {"test.log", "network.log", "security.log"}) {
      std::ifstream in(dir_ / file);
      for (std::string line; std::getline(in, line);) {
        auto v = core::parse_json(line);
        if (!v) continue;
        const auto* t = v->find("target");
        if (t && t->text() == target && v->find("fields") && v->find("level")) {
          out.push_back(std::move(*v));
        }
      }
    }
    return out;
  }

  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace hv::testing_support
