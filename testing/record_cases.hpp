#pragma once
// Table helpers for tests of JSON record readers.
#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>

namespace hv::core::testing {

struct ReadCase {
  std::string doc;
  // nullptr: the document reads; otherwise a text the refusal must contain.
  const char* error = nullptr;
};

// Runs `parse` (text -> JsonResult<T>) on every case.
template <class Parse>
void expect_reads(Parse&& parse, std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parse(c.doc);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else if (r.has_value()) {
      ADD_FAILURE() << "accepted, expected refusal containing: " << c.error;
    } else {
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    }
  }
}

template <class Parse>
void expect_reads(Parse&& parse, std::initializer_list<ReadCase> cases) {
  expect_reads(parse, std::span<const ReadCase>(cases.begin(), cases.size()));
}

// `depth` nested arrays under an unknown key of a record holding `fields`.
inline std::string nested_unknown(const std::string& fields, int depth) {
  return "{" + fields + (fields.empty() ? "" : ",") + "\"zz\":" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

}  // namespace hv::core::testing
