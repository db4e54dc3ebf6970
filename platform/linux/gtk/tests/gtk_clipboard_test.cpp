/*
 * Checks the GTK clipboard against a second client, xclip, on the test display: text and file
 * lists go both ways, and the change number shows whether a write was noticed. The test's own
 * thread is the GTK thread, so work that needs its loop to turn runs under while_pumping or is
 * waited for with pump_until.
 */
#include "platform/linux/gtk/gtk_clipboard.hpp"

#include <fstream>

#include "testing/gtk_test_display.hpp"
#include "testing/temp_dir.hpp"

namespace hv::platform::gtk {
namespace {

using hv::testing::GtkDisplayTest;
using hv::testing::pump_until;
using hv::testing::while_pumping;
using hv::testing::xclip_read;
using hv::testing::xclip_write;

std::filesystem::path make_file(const std::filesystem::path& dir, const std::string& name) {
  std::ofstream(dir / name) << name;
  return dir / name;
}

class GtkClipboardTest : public GtkDisplayTest {
 protected:
  void SetUp() override {
    GtkDisplayTest::SetUp();
    clipboard_ = make_gtk_clipboard(gtk_);
  }
  // Waits for the owner-change notice of another client's write to arrive.
  bool number_moves_from(std::optional<std::uint32_t> before) {
    return pump_until([&] { return clipboard_->change_number() != before; },
                      std::chrono::seconds(5));
  }
  std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(GtkClipboardTest, TextTravelsBothWaysWithAnotherClient) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"ascii", "merhaba dünya"},
      {"line endings kept", "a\r\nb\n\tc "},
      {"non-BMP", "çay 😀 ğüşıöç"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = clipboard_->change_number();
    ASSERT_TRUE(before);
    ASSERT_TRUE(clipboard_->set_text(c.text));
    // Moves at once, before the desktop's notice of the change arrives.
    EXPECT_NE(clipboard_->change_number(), before);
    // xclip gets the text from this process, which has to answer from its loop; a direct call here
    // would block the thread that must answer.
    auto seen = while_pumping<std::string>([] { return xclip_read("UTF8_STRING"); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, c.text);

    // Taken before xclip writes, so that the wait compares with the number of our own write. The
    // suffix below makes a stale read of our text show.
    const auto ours = clipboard_->change_number();
    const std::string theirs = c.text + " (xclip)";
    xclip_write("UTF8_STRING", theirs);
    EXPECT_TRUE(number_moves_from(ours));
    auto read = clipboard_->text();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, theirs);
  }
}

TEST_F(GtkClipboardTest, OwnWriteMovesTheNumberOnce) {
  ASSERT_TRUE(clipboard_->set_text("first"));
  const auto after_write = clipboard_->change_number();
  // The desktop's notice of this program's own write does not move it again.
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(clipboard_->change_number(), after_write);
  auto read = clipboard_->text();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "first");
  // Text on the clipboard is not reported as files.
  EXPECT_TRUE(clipboard_->files().empty());
}

TEST_F(GtkClipboardTest, FileListTravelsBothWaysWithAnotherClient) {
  hv::core::test_support::TempDir dir;
  const auto a = make_file(dir.path(), "a b.txt");
  const auto b = make_file(dir.path(), "ş.txt");
  // The file in the middle is never created: set_files still succeeds and offers only the two
  // others, in their order.
  const std::filesystem::path paths[] = {a, dir.path() / "missing.txt", b};

  const auto before = clipboard_->change_number();
  ASSERT_TRUE(clipboard_->set_files(paths));
  EXPECT_NE(clipboard_->change_number(), before);
  auto listed = while_pumping<std::string>([] { return xclip_read("text/uri-list"); });
  ASSERT_TRUE(listed);
  // Names are percent-encoded byte by byte: the space becomes %20, and ş, in UTF-8 the two bytes
  // C5 9F, becomes %C5%9F. Each entry, the last included, ends with CR LF.
  EXPECT_EQ(*listed, "file://" + dir.path().string() + "/a%20b.txt\r\nfile://" +
                         dir.path().string() + "/%C5%9F.txt\r\n");
  const std::vector<std::filesystem::path> ours{a, b};
  EXPECT_EQ(clipboard_->files(), ours);
  // Only copied files on the clipboard: no text, which is not the empty text.
  EXPECT_EQ(clipboard_->text().error(), kNoClipboardText);

  const auto number = clipboard_->change_number();
  // A web address stands beside the file here, and files() must give back only the local path.
  xclip_write("text/uri-list", "file://" + b.string() + "\r\nhttps://example.invalid/x\r\n");
  EXPECT_TRUE(number_moves_from(number));
  const std::vector<std::filesystem::path> theirs{b};
  EXPECT_EQ(clipboard_->files(), theirs);
}

TEST_F(GtkClipboardTest, FileListWithoutExistingFileIsRefused) {
  hv::core::test_support::TempDir dir;
  ASSERT_TRUE(clipboard_->set_text("kept"));
  const auto number = clipboard_->change_number();
  const std::filesystem::path missing[] = {dir.path() / "gone.txt"};
  // Both refusals, for a list with only a missing file and for an empty list, must leave the text
  // and the number as they were.
  EXPECT_FALSE(clipboard_->set_files(missing));
  EXPECT_FALSE(clipboard_->set_files({}));
  EXPECT_EQ(clipboard_->change_number(), number);
  auto text = clipboard_->text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "kept");
}

TEST_F(GtkClipboardTest, CallsFromAnotherThreadReachTheClipboard) {
  // The lambda runs off the GTK thread while this one pumps, so both calls are handed over and
  // wait for their answers.
  auto read = while_pumping<std::string>([&] {
    if (!clipboard_->set_text("from a worker")) return std::string("set failed");
    return clipboard_->text().value_or("read failed");
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "from a worker");
}

}  // namespace
}  // namespace hv::platform::gtk
