/*
 * Checks the permissions frame, a four-character prefix followed by JSON, in both directions.
 * Writing is compared byte for byte and then read back; reading runs a table of accepted and
 * refused messages; the last test decodes mutated frames. normalise_permissions ties them
 * together: what comes out of the decoder is compared with the normalised form of the input and
 * not with the raw input.
 */
#include "screen_capture/permissions_frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/byte_strings.hpp"
#include "testing/mutation.hpp"

namespace hv::screen_capture {
namespace {

using hv::testing::text_bytes;

TEST(PermissionsFrame, Writing) {
  // Positional values run screen, mouse, keyboard, files, clipboard, chat, admin. The second row
  // sets admin alone, yet screen is written as true, so the encoder normalises before it writes.
  struct Case {
    Permissions in;
    const char* want;
  } cases[] = {
      {{},
       R"(HVP1{"screen":false,"mouse":false,"keyboard":false,"files":false,"clipboard":false,"chat":false,"admin":false})"},
      {{.admin = true},
       R"(HVP1{"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false,"chat":false,"admin":true})"},
      {{true, true, false, false, true, true, false},
       R"(HVP1{"screen":true,"mouse":true,"keyboard":false,"files":false,"clipboard":true,"chat":true,"admin":false})"},
  };
  for (const auto& c : cases) {
    auto m = encode_permissions_frame(c.in);
    EXPECT_EQ(std::string(m.begin(), m.end()), c.want);
    EXPECT_EQ(decode_permissions_frame(m), normalise_permissions(c.in));
  }
}

TEST(PermissionsFrame, Reading) {
  // The first five permissions are required, while chat and admin may be absent and then read as
  // false. Absent is not the same as null, which is refused, as are numbers and strings in place
  // of booleans. Keys are case-sensitive and may not repeat. Arrays of five or seven values read;
  // four or eight do not. A mouse or keyboard permission turns screen on even when the message
  // says false.
  struct Case {
    std::string message;
    std::optional<Permissions> want;
  } cases[] = {
      {R"(HVP1{"screen":false,"mouse":true,"keyboard":false,"files":false,"clipboard":false})",
       Permissions{.screen = true, .mouse = true}},
      {"HVP1 "
       "{\"clipboard\":false,\"files\":false,\"keyboard\":true,\"mouse\":false,\"screen\":false,"
       "\"x\":[null,{}]}\r\n",
       Permissions{.screen = true, .keyboard = true}},
      {R"(HVP1{"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false,"chat":false,"admin":false})",
       Permissions{.screen = true}},
      {"HVP1[false,false,false,false,false]", Permissions{}},
      {"HVP1[false,false,false,false,false,false,true]",
       Permissions{.screen = true, .admin = true}},
      {"HVP1[false,false,false,false,false,false,true,false]", std::nullopt},
      {"HVP1[false,false,false,false]", std::nullopt},
      {R"(HVP1{"screen":true,"mouse":false,"keyboard":false,"files":false})", std::nullopt},
      {R"(HVP1{"screen":1,"mouse":false,"keyboard":false,"files":false,"clipboard":false})",
       std::nullopt},
      {R"(HVP1{"screen":"true","mouse":false,"keyboard":false,"files":false,"clipboard":false})",
       std::nullopt},
      {R"(HVP1{"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false,"chat":null})",
       std::nullopt},
      {R"(HVP1{"Screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false})",
       std::nullopt},
      {R"(HVP1{"screen":true,"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false})",
       std::nullopt},
      {R"(HVP1{"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false},)",
       std::nullopt},
      {R"(HVP1{"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false}{})",
       std::nullopt},
      {"HVP1", std::nullopt},
      {"HVP1 ", std::nullopt},
      {"HVP1true", std::nullopt},
      {"HVP2[false,false,false,false,false]", std::nullopt},
      {"HVP1{\"x\":" + std::string(130, '[') + std::string(130, ']') +
           R"(,"screen":true,"mouse":false,"keyboard":false,"files":false,"clipboard":false})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut short because the nested message alone is over 260 characters long.
    SCOPED_TRACE(c.message.substr(0, 80));
    EXPECT_EQ(decode_permissions_frame(text_bytes(c.message)), c.want);
  }
}

TEST(PermissionsMutation, DecoderSurvivesMutatedMessages) {
  core::testing::Mutator mutator(0x5EED0003);
  // This deduces a std::initializer_list, which has no operator[], hence the pointer arithmetic in
  // the loop. The second seed gives six array values, leaving out only admin.
  const auto seeds = {encode_permissions_frame({true, true, false, true, false, true, false}),
                      text_bytes("HVP1[true,false,false,false,true,true]")};
  for (int i = 0; i < 20000; ++i) {
    auto m = mutator.mutate(*(seeds.begin() + i % 2));
    if (auto p = decode_permissions_frame(m)) {
      // Decoded permissions must already be normalised, so normalising again changes nothing. The
      // round trip on the next line relies on that, since encoding normalises as well.
      EXPECT_EQ(*p, normalise_permissions(*p));
      EXPECT_EQ(decode_permissions_frame(encode_permissions_frame(*p)), *p);
    }
  }
}

}  // namespace
}  // namespace hv::screen_capture
