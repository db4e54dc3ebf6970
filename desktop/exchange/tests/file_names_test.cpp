/*
 * Checks, with tables of input and expected result, how a text becomes one file name and how a
 * name or a relative path is placed under a folder. Table rows pass the path grammar explicitly,
 * so the Windows and POSIX rules are both tested whatever platform runs them. An empty optional
 * means refusal, so one comparison covers results and refusals alike. The tests work on strings
 * only and create no files.
 */
#include "desktop/exchange/file_names.hpp"

#include <gtest/gtest.h>

#include "testing/byte_strings.hpp"

namespace hv::desktop {
namespace {
using hv::testing::repeated;

struct NameCase {
  std::string text;
  // The two columns differ only for device names: CON, nul.txt and com1.log get a leading
  // underscore here, while COM10 and console stay as they are.
  std::optional<std::string> windows;  // none: refused
  std::optional<std::string> posix;
};

TEST(FileNames, SanitizeTable) {
  // Two bytes per character, so 400 bytes; the expected 120 characters show that the 240 limit
  // counts bytes.
  const std::string e200 = repeated("é", 200);
  const std::string long_with_ext = repeated("a", 296) + ".pdf";  // 300 bytes
  // A colon separates like a slash when text follows it: "x:y" gives "y", but "C:" gives "C_". A
  // short extension survives a cut (236 + 4 = 240 bytes); a 60-byte one is cut itself (200 + 1 +
  // 39 = 240).
  const NameCase cases[] = {
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"...", std::nullopt, std::nullopt},
      {" . ", std::nullopt, std::nullopt},
      {". .", std::nullopt, std::nullopt},
      {"report.pdf", "report.pdf", "report.pdf"},
      {"C:\\Users\\a\\report.pdf", "report.pdf", "report.pdf"},
      {"/tmp/report.pdf", "report.pdf", "report.pdf"},
      {"..\\..\\report.pdf", "report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd", "passwd"},
      {"docs/notes/", "notes", "notes"},
      {"docs/notes/.", "notes", "notes"},
      {"a/..", "a_", "a_"},
      {".hidden", "hidden", "hidden"},
      {"name.", "name", "name"},
      {" .x", "x", "x"},
      {"x<y>z?.txt", "x_y_z_.txt", "x_y_z_.txt"},
      {"a\tb\nc", "a_b_c", "a_b_c"},
      {"C:", "C_", "C_"},
      {"x:y", "y", "y"},
      // Right-to-left override and zero-width marks hide a name's real ending.
      {"invoice\u202Etxt.exe", "invoice_txt.exe", "invoice_txt.exe"},
      {"a\u200Bb\uFEFF.txt", "a_b_.txt", "a_b_.txt"},
      {"CON", "_CON", "CON"},
      {"nul.txt", "_nul.txt", "nul.txt"},
      {"com1.log", "_com1.log", "com1.log"},
      {"COM10", "COM10", "COM10"},
      {"console", "console", "console"},
      {repeated("é", 100), repeated("é", 100), repeated("é", 100)},
      {e200, repeated("é", 120), repeated("é", 120)},
      {repeated("a", 241), repeated("a", 240), repeated("a", 240)},
      {long_with_ext, repeated("a", 236) + ".pdf", repeated("a", 236) + ".pdf"},
      {repeated("a", 200) + "." + repeated("b", 60), repeated("a", 200) + "." + repeated("b", 39),
       repeated("a", 200) + "." + repeated("b", 39)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitize_file_name(c.text, PathGrammar::Windows), c.windows);
    EXPECT_EQ(sanitize_file_name(c.text, PathGrammar::Posix), c.posix);
  }
  // A cut never splits a character and leaves room for " (999)".
  for (std::string_view piece : {"é", "€", "😀"}) {
    // With 240 bytes allowed, 236 remain before ".txt". The three-byte piece does not divide that
    // evenly, so its cut must fall back to 234.
    auto cut = sanitize_file_name(repeated(piece, 300) + ".txt");
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->size() + 6, 255u);
    EXPECT_TRUE(cut->ends_with(".txt"));
    EXPECT_EQ((cut->size() - 4) % piece.size(), 0u);
  }
}

struct JoinCase {
  PathGrammar grammar;
  std::string folder;
  // The resolve table puts a whole relative path here, not a single name.
  std::string name;
  std::optional<std::string> joined;
};

TEST(FileNames, JoinConfinedTable) {
  // Climbing parts in the name are dropped with its other folders, but ".." in the folder itself
  // refuses the join.
  const JoinCase cases[] = {
      {PathGrammar::Windows, "D:\\in", "..\\..\\evil.exe", "D:\\in\\evil.exe"},
      {PathGrammar::Windows, "D:\\in\\..\\x", "a.txt", std::nullopt},
      {PathGrammar::Windows, "D:\\in", "..", std::nullopt},
      {PathGrammar::Windows, "D:\\in\\", "a", "D:\\in\\a"},
      {PathGrammar::Windows, "", "a", "a"},
      {PathGrammar::Posix, "/home/u/in", "../../.ssh/authorized_keys",
       "/home/u/in/authorized_keys"},
      {PathGrammar::Posix, "/home/u/in", "/etc/passwd", "/home/u/in/passwd"},
      {PathGrammar::Posix, "/home/u/in/../x", "a", std::nullopt},
      {PathGrammar::Posix, "/home/u/in/", "a\\b", "/home/u/in/b"},
      {PathGrammar::Posix, "/", "a", "/a"},
      {PathGrammar::Posix, "/in", "...", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " + " + c.name);
    EXPECT_EQ(join_confined(c.folder, c.name, c.grammar), c.joined);
  }
}

TEST(FileNames, ResolveConfinedRelativeTable) {
  // Unlike a join, this keeps the folders of the path. Empty parts vanish, one dot part refuses
  // the whole path, and each remaining part is cleaned alone: "a:b/<c>" becomes "b/_c_".
  const JoinCase cases[] = {
      {PathGrammar::Windows, "D:\\in", "x//y\\z/", "D:\\in\\x\\y\\z"},
      {PathGrammar::Windows, "D:\\in", "x/../y", std::nullopt},
      {PathGrammar::Windows, "D:\\in", "./x", std::nullopt},
      {PathGrammar::Windows, "D:\\in", " .. ", std::nullopt},
      {PathGrammar::Windows, "D:\\in", "", "D:\\in"},
      {PathGrammar::Windows, "D:\\in", "//\\", "D:\\in"},
      {PathGrammar::Posix, "/tmp/b", "a/b\\c", "/tmp/b/a/b/c"},
      {PathGrammar::Posix, "/tmp/b", "a/../../x", std::nullopt},
      {PathGrammar::Posix, "/tmp/b", "a:b/<c>", "/tmp/b/b/_c_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " + " + c.name);
    EXPECT_EQ(resolve_confined_relative(c.folder, c.name, c.grammar), c.joined);
  }
}

}  // namespace
}  // namespace hv::desktop
