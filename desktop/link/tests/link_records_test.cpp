/*
 * Pins the JSON form of the login record: the exact text written, what the reader tolerates, and
 * what it refuses without revealing the password.
 */
#include "desktop/link/link_records.hpp"

#include <gtest/gtest.h>

#include "testing/record_cases.hpp"

namespace hv::desktop {
namespace {

using core::testing::ReadCase;

TEST(LinkRecords, AuthMessageRoundTrip) {
  AuthMessage m{"yönetici", "p\"w\\\n"};
  // The password's quote, backslash and newline must each come out escaped, while the ö stays as
  // plain UTF-8.
  const std::string golden = R"({"username":"yönetici","password":"p\"w\\\n"})";
  EXPECT_EQ(auth_message_to_json(m), golden);
  auto back = parse_auth_message(golden);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, m);
  // Key order is free, the unknown key `x` is skipped, empty strings count as present and a
  // trailing space is accepted.
  auto reordered = parse_auth_message(R"({"password":"","x":1,"username":""} )");
  ASSERT_TRUE(reordered.has_value()) << reordered.error().text;
}

TEST(LinkRecords, AuthMessageRefusals) {
  // A null is a type error, not a missing field, and a repeated key is refused even when both
  // values agree.
  const ReadCase cases[] = {
      {R"({"username":"u"})", "missing field `password`"},
      {R"({"password":"p"})", "missing field `username`"},
      {R"({"username":"u","password":"p","password":"p"})", "duplicate field `password`"},
      {R"({"username":null,"password":"p"})", "invalid type: null"},
      {R"({"username":"u","password":1})", "invalid type: integer `1`"},
      {R"(["u","p"])", "expected struct AuthMessage"},
      {R"({"username":"u","password":"p"}p)", "syntax error"},
      {core::testing::nested_unknown(R"("username":"u","password":"p")", 127), "recursion limit"},
  };
  core::testing::expect_reads(parse_auth_message, cases);
}

TEST(LinkRecords, AuthMessageErrorsDoNotQuoteThePassword) {
  // A raw control character makes the string invalid JSON; the error must not echo it.
  auto r = parse_auth_message("{\"username\":\"u\",\"password\":\"secret\x01\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.find("secret"), std::string::npos) << r.error().text;
  // Without this check an empty error text would pass the one above.
  EXPECT_NE(r.error().text.find("line 1"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace hv::desktop
