/*
 * Runs the thumbnail functions against real temporary folders, from the making of the path through
 * saving and reading to removal. The pictures are filler bytes behind a JPEG's opening bytes,
 * which is enough because the code looks only at size and beginning. Results are checked on disk
 * as well as through return values, so leftovers and unwanted changes show up too.
 */
#include "desktop/book/session_thumbs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/hex.hpp"
#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

namespace fs = std::filesystem;
using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;

// The copy is limited to `size`, so a request for two bytes gives FF D8 without writing past the
// end. The fill byte lets a test tell one picture from another.
std::vector<std::uint8_t> jpeg_of(std::size_t size, std::uint8_t fill = 0x11) {
  std::vector<std::uint8_t> bytes(size, fill);
  const std::uint8_t magic[] = {0xFF, 0xD8, 0xFF};
  std::copy_n(magic, std::min<std::size_t>(3, size), bytes.begin());
  return bytes;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// With the `error_code` form a missing folder gives an empty list instead of an exception, which
// the checks after refused saves rely on. Names are sorted because directory order is unspecified.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

TEST(SessionThumbs, OnlyNineDigitsOfTheCodeMakeThePath) {
  const fs::path data = "/data";
  // Characters other than digits are dropped, not refused: "../../12/34/56/789" comes down to
  // 123456789 and stays inside the folder. "../../etc/passwd" has no digits and so gives no path.
  const struct {
    const char* target;
    const char* file;  // nullptr: no path
  } cases[] = {
      {"123 456 789", "123456789.jpg"},
      {"012345678", "012345678.jpg"},
      {"../../12/34/56/789", "123456789.jpg"},
      {"123456789.jpg/../x", "123456789.jpg"},
      {"12345678", nullptr},
      {"1234567890", nullptr},
      {"", nullptr},
      {"../../etc/passwd", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto path = thumb_path(data, c.target);
    ASSERT_EQ(path.has_value(), c.file != nullptr);
    if (path) {
      EXPECT_EQ(*path, data / "thumbs" / c.file);
    }
  }
}

TEST(SessionThumbs, SaveChecksTheCodeAndThePicture) {
  // The sizes sit on both sides of each limit: 4 and 524288 bytes are stored, 3 and 524289 are
  // refused. The PNG is long enough, so only its first bytes can refuse it.
  const struct {
    const char* name;
    const char* target;
    std::vector<std::uint8_t> jpeg;
    std::string_view error;  // empty: stored
  } cases[] = {
      {"smallest", "123456789", jpeg_of(4), {}},
      {"largest", "123 456 789", jpeg_of(kMaxThumbBytes), {}},
      {"first digit 0", "012345678", jpeg_of(100), {}},
      {"one byte too many", "123456789", jpeg_of(kMaxThumbBytes + 1), kThumbInvalidImage},
      {"three bytes", "123456789", jpeg_of(3), kThumbInvalidImage},
      {"empty", "123456789", {}, kThumbInvalidImage},
      {"PNG", "123456789", {0x89, 'P', 'N', 'G', 0x0D, 0x0A}, kThumbInvalidImage},
      {"eight digits", "12345678", jpeg_of(100), kThumbInvalidId},
      {"ten digits", "1234567890", jpeg_of(100), kThumbInvalidId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the file lists below free of what earlier cases stored.
    TempDir dir;
    auto saved = save_session_thumb(dir.path(), c.target, c.jpeg);
    if (c.error.empty()) {
      ASSERT_TRUE(saved.has_value()) << saved.error();
      auto path = thumb_path(dir.path(), c.target);
      EXPECT_EQ(read_file(*path), as_text(c.jpeg));
      // Only the picture is left in the folder: the temporary file was renamed.
      EXPECT_EQ(files_in(thumbs_folder(dir.path())),
                std::vector<std::string>{path->filename().string()});
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), c.error);
      EXPECT_TRUE(files_in(thumbs_folder(dir.path())).empty());
    }
  }
}

TEST(SessionThumbs, ASecondSaveReplacesTheFirstAndAFailedOneKeepsIt) {
  TempDir dir;
  ASSERT_TRUE(save_session_thumb(dir.path(), "123456789", jpeg_of(10, 0x01)));
  // Hyphens drop out of the code, so this writes to the same file as the save before it. The
  // different length and fill show which picture is on disk.
  ASSERT_TRUE(save_session_thumb(dir.path(), "123-456-789", jpeg_of(20, 0x02)));
  const auto path = *thumb_path(dir.path(), "123456789");
  EXPECT_EQ(read_file(path), as_text(jpeg_of(20, 0x02)));
  // Two bytes fail the image check before anything is written, so the second picture must still be
  // there.
  EXPECT_FALSE(save_session_thumb(dir.path(), "123456789", jpeg_of(2)));
  EXPECT_EQ(read_file(path), as_text(jpeg_of(20, 0x02)));
}

TEST(SessionThumbs, SaveFailsWithItsTextWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A plain file under the folder's name makes creating the folder fail. The code and picture are
  // both valid, so the error can only come from the storing step.
  write_file(dir / "thumbs", "a file where the folder should be");
  auto saved = save_session_thumb(dir.path(), "123456789", jpeg_of(10));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), kThumbSaveFailed);
}

TEST(SessionThumbs, GetAnswersDataUrlsOfUsableFilesOnly) {
  TempDir dir;
  const auto small = jpeg_of(5, 0xAA);
  ASSERT_TRUE(save_session_thumb(dir.path(), "111111111", small));
  ASSERT_TRUE(save_session_thumb(dir.path(), "222222222", jpeg_of(64)));
  const fs::path folder = thumbs_folder(dir.path());
  // Files that no save could have made are left out: too large, not a JPEG, a link.
  write_file(folder / "333333333.jpg", as_text(jpeg_of(kMaxThumbBytes + 1)));
  write_file(folder / "444444444.jpg", "GIF89a");
  // The link points at a usable picture, so it is left out for being a link and not for its
  // content.
  fs::create_symlink(folder / "111111111.jpg", folder / "555555555.jpg");
  fs::create_directory(folder / "666666666.jpg");

  // Only the first two codes have usable files. "777777777" has no file, "bad" has no digits, and
  // the last code repeats the first with other separators, so it falls on the same key and the
  // count stays at two.
  const std::vector<std::string> asked = {"111 111 111", "222222222", "333333333",
                                          "444444444",   "555555555", "666666666",
                                          "777777777",   "bad",       "111-111-111"};
  auto thumbs = get_session_thumbs(dir.path(), asked);
  ASSERT_EQ(thumbs.size(), 2u);
  EXPECT_EQ(thumbs.at("111111111"), "data:image/jpeg;base64," + core::base64_encode(small));
  EXPECT_TRUE(thumbs.contains("222222222"));

  EXPECT_TRUE(get_session_thumbs(dir.path(), {}).empty());
}

TEST(SessionThumbs, GetLooksAtTheFirstThirtyTwoCodesOnly) {
  TempDir dir;
  std::vector<std::string> asked;
  // All 40 codes get a valid thumbnail, so the request limit alone can explain the missing ones:
  // indexes 0 to 31 are answered and 32 is the first left out.
  for (int i = 0; i < 40; ++i) {
    asked.push_back(std::to_string(100000000 + i));
    ASSERT_TRUE(save_session_thumb(dir.path(), asked.back(), jpeg_of(8)));
  }
  auto thumbs = get_session_thumbs(dir.path(), asked);
  EXPECT_EQ(thumbs.size(), kMaxThumbsPerRequest);
  EXPECT_TRUE(thumbs.contains(asked[31]));
  EXPECT_FALSE(thumbs.contains(asked[32]));
}

TEST(SessionThumbs, RemoveDeletesTheCodesFileAndNeverFails) {
  TempDir dir;
  ASSERT_TRUE(save_session_thumb(dir.path(), "123456789", jpeg_of(8)));
  ASSERT_TRUE(save_session_thumb(dir.path(), "987654321", jpeg_of(8)));
  remove_session_thumb(dir.path(), "123 456 789");
  // The file is already gone after the spaced form of the same code, so this covers removing
  // nothing. "bad" then covers a code that gives no path, and the other device's file must outlast
  // all three calls.
  remove_session_thumb(dir.path(), "123456789");
  remove_session_thumb(dir.path(), "bad");
  EXPECT_EQ(files_in(thumbs_folder(dir.path())), std::vector<std::string>{"987654321.jpg"});
}

}  // namespace
}  // namespace hv::desktop
