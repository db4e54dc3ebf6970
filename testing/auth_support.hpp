#pragma once
// Shared pieces of the authentication tests: the core temporary-folder helpers and a
// logger whose JSON lines the test can read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "testing/temp_dir.hpp"

namespace hv::authentication::testing {

namespace fs = std::filesystem;

using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;

// Installs the process logger into `dir/logs` for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(const fs::path& dir) : dir_(dir / "logs") {
    core::reset_logging_for_tests();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(core::init_logging(dir_, "velmarot", "info").has_value());
  }
  ~LogCapture() {
    ::testing::internal::GetCapturedStderr();
    core::reset_logging_for_tests();
  }
  // The `fields` objects of the events in one file, first event first.
  std::vector<core::JsonValue> fields(const char* file) const {
    std::vector<core::JsonValue> out;
    std::ifstream in(dir_ / file);
    for (std::string line; std::getline(in, line);) {
      auto v = core::parse_json(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.push_back(*v->find("fields"));
    }
    return out;
  }
  // Messages of the events in one file, in order.
  std::vector<std::string> messages(const char* file) const {
    std::vector<std::string> out;
    for (const auto& f : fields(file)) out.push_back(f.find("message")->text());
    return out;
  }

 private:
  fs::path dir_;
};

}  // namespace hv::authentication::testing
