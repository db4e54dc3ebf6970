/*
 * Pins down the chat's wire format and its limits: how text is normalized, how new messages get
 * their ids, how frames and signals are encoded and decoded, and what the history keeps. Most
 * tests walk a table and name the running case with `SCOPED_TRACE`, so a failure tells which row
 * broke. The expected bytes and most error texts are written out literally, so a change to either
 * shows up here.
 */
#include "desktop/exchange/chat_frames.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "testing/byte_strings.hpp"

namespace hv::desktop {
namespace {
using hv::testing::repeated;
using hv::testing::text_bytes;

TEST(ChatFrames, NormalizedTextTable) {
  // The length is given because a string built from the literal alone would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  // `nullopt` means that no text is left to send. The limit counts characters, not bytes: 2000
  // emoji of four bytes each, 8000 bytes, stay whole. Trimming comes before the cut, not after it:
  // 1998 letters, two spaces and "yz" are 2002 characters, and the 2000 kept end in the two
  // spaces. Of an escape sequence only the control character goes, so "[2J" remains.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> normalized;
  } cases[] = {
      {"white space and NUL only", " \t\r\n" + nul + "\u3000\u00a0\u2028", std::nullopt},
      {"empty", "", std::nullopt},
      {"NUL inside removed", "a" + nul + "b", "ab"},
      {"other controls and direction overrides removed, line breaks and tabs kept",
       "a\x1b[2J\a\u202Eb\u2066c\r\n\td\u0085", "a[2Jbc\r\n\td"},
      {"trimmed both ends", "\u00a0 merhaba\n\u205f", "merhaba"},
      {"inner white space kept", "a \n b", "a \n b"},
      {"2000 letters whole", std::string(2000, 'x'), std::string(2000, 'x')},
      {"2001 letters cut", std::string(2001, 'x'), std::string(2000, 'x')},
      {"2000 four-byte characters whole", repeated("😀", 2000), repeated("😀", 2000)},
      {"spaces at the cut stay", std::string(1998, 'x') + "  yz", std::string(1998, 'x') + "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_chat_text(c.text), c.normalized);
  }
}

TEST(ChatFrames, NewMessagesBoundTheSessionIdInBytes) {
  // The limit of 64 bytes applies after trimming: the second id has 67 bytes with its white space
  // and passes. Forty "ş" are only 40 characters but two bytes each, so they are refused.
  const struct {
    std::string session_id;
    std::optional<std::string> kept;
  } cases[] = {
      {std::string(64, 's'), std::string(64, 's')},
      {"  " + std::string(64, 's') + "\n", std::string(64, 's')},
      {std::string(65, 's'), std::nullopt},
      {repeated("ş", 40), std::nullopt},  // 80 bytes
      {" \t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session_id);
    auto m = new_chat_message(c.session_id, relay::Role::Viewer, "selam", 7);
    ASSERT_EQ(m.has_value(), c.kept.has_value());
    // The assertion above has already ended the test on a mismatch, so only refusals that were
    // expected get here.
    if (!m) continue;
    EXPECT_EQ(m->session_id, *c.kept);
    // A random UUID in lower case: the third group starts with the version 4, the fourth with the
    // variant digit 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        m->message_id,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(m->text, "selam");
    EXPECT_EQ(m->sender, relay::Role::Viewer);
  }
  // The session id is fine here; the text, blank once trimmed, is what refuses the message.
  EXPECT_FALSE(new_chat_message("s", relay::Role::Client, " \n ", 1));
}

TEST(ChatFrames, EncodesTheFiveKeysInOrder) {
  const ChatMessage m{"m-1", "s-1", relay::Role::Viewer, "a\"b/ş\n\x01", 1'700'000'000'123};
  auto frame = encode_chat_frame(m);
  ASSERT_TRUE(frame);
  EXPECT_EQ(core::as_text(*frame),
            "RCH1{\"messageId\":\"m-1\",\"sessionId\":\"s-1\",\"sender\":\"viewer\","
            "\"text\":\"a\\\"b/ş\\n\\u0001\",\"timestampUnixMs\":1700000000123}");
  // Read back, the text loses the control character and then the white space it ended in.
  ChatMessage read = m;
  read.text = "a\"b/ş";
  EXPECT_EQ(*decode_chat_frame(*frame), read);
}

TEST(ChatFrames, DecodeTable) {
  // The shared end of an object whose first keys each row supplies, closing brace included.
  const std::string ok_tail = R"("sender":"client","text":"hi","timestampUnixMs":5})";
  // The largest unsigned 128-bit number, 2^128 - 1, which a timestamp may reach; -1 and 1.5 are
  // refused below.
  const std::string max128 = "340282366920938463463374607431768211455";
  // An error of "*" asks only for a refusal and leaves its wording open. The accepted rows show
  // that unknown keys are skipped, that an array in field order may replace the object, and that
  // the sender may be an object with a null value. A repeated key is refused rather than settled
  // by the last one. A session id passes at 64 bytes and fails at 65.
  const struct {
    std::string frame;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"(RCH1{"messageId":"m","sessionId":"s",)" + ok_tail, ""},
      {R"(RCH1{"extra":[1],"messageId":"m","sessionId":"s",)" + ok_tail, ""},
      {R"(RCH1["m","s","viewer","hi",5])", ""},
      {R"(RCH1["m","s",{"viewer":null},"hi",)" + max128 + "]", ""},
      {"RCH1", "sohbet çerçevesi değil"},
      {"", "sohbet çerçevesi değil"},
      {R"(rch1{"messageId":"m","sessionId":"s",)" + ok_tail, "sohbet çerçevesi değil"},
      {R"(RCH1{"messageId":"m","messageId":"n","sessionId":"s",)" + ok_tail,
       "duplicate field `messageId`"},
      {R"(RCH1{"messageId":"m","sessionId":"s","sender":"client","timestampUnixMs":5})",
       "missing field `text`"},
      {R"(RCH1{"messageId":"m","sessionId":"s",)" + ok_tail + "{}", "*"},
      {R"(RCH1{"messageId":"m","sessionId":"s","sender":"Client","text":"hi","timestampUnixMs":5})",
       "*"},
      {R"(RCH1{"messageId":"m","sessionId":"s","sender":"host","text":"hi","timestampUnixMs":5})",
       "*"},
      {R"(RCH1{"messageId":"m","sessionId":"s","sender":"client","text":"hi","timestampUnixMs":-1})",
       "*"},
      {R"(RCH1{"messageId":"m","sessionId":"s","sender":"client","text":"hi","timestampUnixMs":1.5})",
       "*"},
      {R"(RCH1{"messageId":"m","sessionId":"s","sender":"client","text":" \u0000 ","timestampUnixMs":5})",
       "boş mesaj"},
      {R"(RCH1{"messageId":"  ","sessionId":"s",)" + ok_tail, "eksik kimlik"},
      {R"(RCH1{"messageId":"abc","sessionId":")" + std::string(64, 's') + "\"," + ok_tail, ""},
      {R"(RCH1{"messageId":"abc","sessionId":")" + std::string(65, 's') + "\"," + ok_tail,
       "kimlik çok uzun"},
      {R"(RCH1{"messageId":")" + std::string(500, 'm') + R"(","sessionId":"s",)" + ok_tail,
       "kimlik çok uzun"},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes so that the rows with very long ids stay readable in a failure.
    SCOPED_TRACE(c.frame.substr(0, 80));
    auto decoded = decode_chat_frame(text_bytes(c.frame));
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      if (c.error != "*") {
        EXPECT_EQ(decoded.error(), c.error);
      }
    }
  }
  // Decoding normalizes the text but leaves the ids alone, unlike `new_chat_message`, which trims
  // the session id.
  auto decoded = decode_chat_frame(text_bytes(R"(RCH1[" m ","s","viewer","  hi  ",5])"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->message_id, " m ") << "ids are kept as sent";
  EXPECT_EQ(decoded->text, "hi");
}

TEST(ChatFrames, SignalsAreExactlyFiveBytes) {
  EXPECT_EQ(core::as_text(encode_chat_signal(ChatSignal::Typing)), "RCS1T");
  EXPECT_EQ(core::as_text(encode_chat_signal(ChatSignal::Idle)), "RCS1I");
  EXPECT_EQ(core::as_text(encode_chat_signal(ChatSignal::Open)), "RCS1O");
  for (auto signal : {ChatSignal::Typing, ChatSignal::Idle, ChatSignal::Open}) {
    EXPECT_EQ(decode_chat_signal(encode_chat_signal(signal)), signal);
  }
  // One deviation each: a lower-case letter, a byte too many, a byte too few, an unknown letter,
  // and the tag of a chat message.
  for (std::string_view other : {"RCS1t", "RCS1TT", "RCS1", "RCS1X", "RCH1T"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(decode_chat_signal(text_bytes(other)));
  }
}

TEST(ChatFrames, HistoryKeepsTheNewestHundredWithoutRepeatedIds) {
  std::vector<ChatMessage> history;
  auto message = [](int i, std::string text = "t") {
    return ChatMessage{"id-" + std::to_string(i), "s", relay::Role::Client, std::move(text), 0};
  };
  EXPECT_TRUE(record_chat_message(history, message(0, "first")));
  // A known id is refused even with another text, and the text recorded first stays.
  EXPECT_FALSE(record_chat_message(history, message(0, "changed")));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "first");
  // Together with id 0 this makes 150 messages, so the oldest 50 fall out and ids 50 to 149
  // remain.
  for (int i = 1; i < 150; ++i) EXPECT_TRUE(record_chat_message(history, message(i)));
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().message_id, "id-50");
  EXPECT_EQ(history.back().message_id, "id-149");
  // Id 120 is still among those kept and counts as a repeat. Id 0 is not, so it is added at the
  // end and pushes out id 50.
  EXPECT_FALSE(record_chat_message(history, message(120)));
  EXPECT_TRUE(record_chat_message(history, message(0))) << "an id that fell out is new again";
  EXPECT_EQ(history.front().message_id, "id-51");
}

}  // namespace
}  // namespace hv::desktop
