/*
 * Drives the viewer's device book through real files in a temporary folder and checks it from
 * three sides: the runtime in memory, the text on disk, and a second load that stands for a
 * restart. A load yields a runtime holding the book, the pinned host keys and the state of the
 * current request or session; the commands under test change that runtime and save it. Times come
 * from a fake clock and the password form from a data protector, both handed to the load. Order
 * matters in the request tests: a request is recorded first, then it is cancelled, answered or
 * redeemed.
 */
#include "desktop/book/viewer_book.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/hex.hpp"
#include "desktop/book/session_thumbs.hpp"
#include "platform/fake/fake_data_protector.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

namespace fs = std::filesystem;
using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;

// Holds non-ASCII letters and blanks, so a round trip also shows that the text survives cleaning
// and encoding byte for byte. Tests search files and log lines for exactly these bytes.
constexpr std::string_view kSecret = "gizli şifre 42";

// Pastes its arguments into the JSON as they are. Entries must already be JSON objects joined by
// commas, and the password must hold no quote or backslash, or the result is no longer valid JSON.
std::string book_text(std::string_view entries, std::string_view password = "") {
  return R"({"version":1,"username":"op","deviceName":"Masa","password":")" +
         std::string(password) + R"(","entries":[)" + std::string(entries) + "]}";
}

// The text ends with the closing brace of the object. A test that adds a key relies on this and
// inserts just before the last character.
std::string entry_text(std::string_view id, std::uint64_t at, bool favorite = false,
                       std::string_view status = "online") {
  return R"({"displayId":")" + std::string(id) + R"(","favorite":)" +
         (favorite ? "true" : "false") + R"(,"lastAttemptUnixMs":)" + std::to_string(at) +
         R"(,"lastStatus":")" + std::string(status) + R"("})";
}

// Gives nine digits with no leading zero for n from 0 to 899999999, which is the form the book
// accepts: code(0) is "100000000" and code(39) is "100000039".
std::string code(int n) { return std::to_string(100000000 + n); }

// Gives a test its own folder, protector and clock. Calling load() again within a test acts as a
// restart: the new runtime knows just what the files hold, while the protector and the clock carry
// on.
class ViewerBookTest : public ::testing::Test {
 protected:
  // The fixture does not create the data folder. A test that writes no file beforehand therefore
  // also checks that the load makes the folder itself.
  fs::path book_path() const { return dir_ / "data" / "viewer-book.json"; }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. After a failed load the test goes on with an empty runtime, so the first
  // reported failure is the one to read.
  ViewerRuntime load() {
    auto viewer = load_viewer_book(book_path(), protector_, clock_);
    EXPECT_TRUE(viewer.has_value()) << (viewer ? "" : viewer.error().display());
    return viewer ? std::move(*viewer) : ViewerRuntime{};
  }
  // Parses the text on disk without going through a load, which would expire requests, drop
  // unknown keys and write the file again. The result shows what the last save left there.
  ViewerBook file_book() {
    auto book = parse_viewer_book(read_file(book_path()));
    EXPECT_TRUE(book.has_value());
    return book ? *book : ViewerBook{};
  }

  TempDir dir_;
  // Shared with the runtimes that load() creates, so a failure switched on here after a load also
  // hits the saves of a runtime that already exists.
  std::shared_ptr<platform::FakeDataProtector> protector_ =
      std::make_shared<platform::FakeDataProtector>();
  // Stands still until a test moves it. Two actions without a step in between get the same time,
  // so tests that depend on newest-first order advance it explicitly.
  core::FakeClock clock_;
};

// ---- loading and saving ----

TEST_F(ViewerBookTest, NoFileGivesAFreshBookThatIsWrittenAtOnce) {
  auto viewer = load();
  EXPECT_EQ(viewer.book.version, 1u);
  EXPECT_EQ(viewer.book.username, "");
  EXPECT_EQ(viewer.book.password, "");
  EXPECT_EQ(viewer.book.device_name, default_device_name());
  EXPECT_TRUE(viewer.book.entries.empty());
  // No command has run yet, so this equality can hold only if the load itself wrote the fresh
  // book.
  EXPECT_EQ(file_book(), viewer.book);
  struct stat st {};
  ASSERT_EQ(::stat(book_path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0600 means that the owner can read
  // and write the book and nobody else can.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ViewerBookTest, RoundTripThroughTheFileKeepsEverything) {
  auto viewer = load();
  ASSERT_TRUE(update_operator_profile(viewer, "operatör", "Ofis PC", std::string(kSecret)));
  ASSERT_TRUE(save_favorite_entry(viewer, "123 456 789", "Sunucu"));
  ASSERT_TRUE(record_device_lookup(viewer, "987-654-321", PeerStatus::Offline));
  ASSERT_TRUE(record_connection_request(viewer, "555555555", "req-1", "claim"));
  // The key goes in with capital letters and is read back in small ones after the reload, so keys
  // are compared in a normalised form and not as typed.
  ASSERT_EQ(check_host_key_pin(viewer, "123456789", std::string(64, 'C')),
            HostKeyCheck::FirstContact);

  auto again = load();
  // The request in flight cannot be followed without its claim secret: it ended.
  ViewerBook want = viewer.book;
  auto request = std::ranges::find(want.entries, "555555555", &DeviceEntry::display_id);
  ASSERT_NE(request, want.entries.end());
  request->active_request_id.reset();
  request->last_status = PeerStatus::RequestExpired;
  // Expiring a request at load also stamps its entry with the current time. The clock has not
  // moved since the request was recorded, so that stamp equals the old one and two edits to the
  // copy are enough.
  EXPECT_EQ(again.book, want);
  EXPECT_EQ(again.book.password, kSecret);
  EXPECT_EQ(pinned_host_key(again, "123 456 789"), std::string(64, 'c'));
  // Memory-only parts do not survive.
  EXPECT_FALSE(again.claim_secret.has_value());
  // Nothing is left beside the file by the writes.
  std::vector<std::string> names;
  // Lists the whole folder so that a temporary file left by a save would show up. The pinned keys
  // have a file of their own next to the book.
  for (const auto& e : fs::directory_iterator(book_path().parent_path())) {
    names.push_back(e.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"host-pins.json", "viewer-book.json"}));
}

TEST_F(ViewerBookTest, UnknownKeysAreDroppedWhenTheBookIsRewrittenAtStart) {
  // This book has no password key. Its absence is accepted and read as an empty password, unlike a
  // missing deviceName, which makes a book count as corrupt.
  write_file(book_path(), R"({"extra":[1],"version":1,"username":"op","deviceName":"d",)"
                          R"("entries":[{"displayId":"123456789","favorite":false,)"
                          R"("lastAttemptUnixMs":5,"lastStatus":"online","note":{}}]})");
  auto viewer = load();
  ASSERT_EQ(viewer.book.entries.size(), 1u);
  const std::string text = read_file(book_path());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  // The rewritten book carries the password key although the input had none. The search text
  // includes the blank after the colon, so it depends on the indented layout the writer uses.
  EXPECT_NE(text.find("\"password\": \"\""), std::string::npos);
}

TEST_F(ViewerBookTest, UnreadableBooksAreMovedAsideWithoutReplacingAnEarlierBackup) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Each content must be refused by the parser for a different reason. The bad UTF-8 bytes sit in
  // an ordinary literal between two raw ones, because a raw literal would keep the backslashes as
  // text.
  const Case cases[] = {
      {"invalid JSON", "{\"version\":1,"},
      {"missing key", R"({"version":1,"username":"u","entries":[]})"},
      {"other version", R"({"version":2,"username":"u","deviceName":"d","entries":[]})"},
      {"invalid UTF-8", R"({"version":1,"username":"op)"
                        "\xff\xfe"
                        R"(","deviceName":"d","entries":[]})"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case makes the backup names start again at .bak; in a shared folder
    // the second case would already find two backups.
    TempDir dir;
    const fs::path path = dir / "viewer-book.json";
    const fs::path first_backup = dir / "viewer-book.json.bak";
    // Two corrupt starts in a row: the second keeps the first one's backup.
    for (int start = 0; start < 2; ++start) {
      // The blank added at the second start leaves the content just as corrupt but makes it differ
      // from the first. The two backups can then be told apart: .bak must hold the text without
      // the blank, .bak.1 the text with it.
      write_file(path, c.content + (start == 0 ? "" : " "));
      // Created inside the loop, so the warning found below belongs to this start and not to the
      // one before.
      testing_support::LogCapture log;
      auto viewer = load_viewer_book(path, protector_, clock_);
      ASSERT_TRUE(viewer.has_value()) << viewer.error().display();
      EXPECT_TRUE(viewer->book.entries.empty());
      // The corrupt text is gone from the book's own path, and a valid empty book has taken its
      // place within the same load.
      EXPECT_TRUE(parse_viewer_book(read_file(path)).has_value());
      auto warning = log.find("hv_desktop::viewer", "viewer book bozuktu, yedeklenip sıfırlandı");
      ASSERT_TRUE(warning.has_value());
      EXPECT_EQ(warning->find("path")->text(), path.string());
    }
    EXPECT_EQ(read_file(first_backup), c.content);
    EXPECT_EQ(read_file(dir / "viewer-book.json.bak.1"), c.content + " ");
  }
}

TEST_F(ViewerBookTest, AStartThatCannotWriteTheBookFails) {
  fs::create_directories(book_path().parent_path());
  // A folder where the book should be: no regular file, so a fresh book is tried, and
  // writing it fails without touching the folder.
  fs::create_directory(book_path());
  auto viewer = load_viewer_book(book_path(), protector_, clock_);
  ASSERT_FALSE(viewer.has_value());
  EXPECT_EQ(viewer.error().kind, ViewerError::Kind::Io);
  // The error names the book itself, since its parent folder exists and the failure comes from the
  // book's own path. When the parent cannot be used, the error names the parent, as the
  // failed-save test shows.
  EXPECT_EQ(viewer.error().path, book_path().string());
  EXPECT_TRUE(fs::is_directory(book_path()));
}

TEST_F(ViewerBookTest, AFailedSaveKeepsTheChangeInMemoryForTheNextSave) {
  auto viewer = load();
  const fs::path blocked = dir_ / "blocked";
  // A regular file stands where the parent folder should be. The folder can then be neither
  // created nor used, which makes the save fail whatever rights the test runs with.
  write_file(blocked, "a file, not a folder");
  viewer.book_path = blocked / "viewer-book.json";
  auto saved = save_favorite_entry(viewer, "123456789", "Ofis");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, ViewerError::Kind::Io);
  EXPECT_EQ(saved.error().path, blocked.string());
  // The command changes the book before it saves, and a failed save does not undo the change. A
  // caller that gets an error must not assume that the entry is absent.
  ASSERT_EQ(viewer.book.entries.size(), 1u);

  viewer.book_path = book_path();
  // A save writes the whole book, not just the latest change. This toggle adds the second entry
  // and carries the one from the failed save along, hence two entries in the file.
  ASSERT_TRUE(toggle_favorite_entry(viewer, "987654321"));
  EXPECT_EQ(file_book().entries.size(), 2u);
}

// ---- the password ----

TEST_F(ViewerBookTest, ThePasswordIsStoredOnlyInItsProtectedForm) {
  // The real protector of this platform, with its key in a folder of its own.
  auto real =
      std::shared_ptr<platform::DataProtector>(platform::make_user_key_protector(dir_ / "keys"));
  // A raw pointer type cannot be mixed up here: the load takes the general protector interface, so
  // the real one goes through the same path as the fake. Its key folder lies outside the book's
  // folder.
  auto viewer = load_viewer_book(book_path(), real, clock_);
  ASSERT_TRUE(viewer.has_value());
  ASSERT_TRUE(update_operator_profile(*viewer, "op", "pc", std::string(kSecret)));

  const std::string text = read_file(book_path());
  // The hex search needs the password as unsigned bytes. Finding neither the text nor its hex form
  // shows that the value was not merely re-encoded on its way to the file.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kSecret.data());
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(core::hex_encode(std::span(bytes, kSecret.size()))), std::string::npos);
  EXPECT_NE(text.find("\"password\": \"dpapi:"), std::string::npos);

  // Uses the same protector, since what one key protected can only be opened with that key. The
  // load must give back the clear password in memory although the file does not hold it.
  auto again = load_viewer_book(book_path(), real, clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->book.password, kSecret);
  EXPECT_EQ(operator_credentials(*again).password, kSecret);
  EXPECT_TRUE(viewer_state_snapshot(*again, ViewerStatus::Idle).has_password);
}

TEST_F(ViewerBookTest, AClearPasswordOfAnOlderFileIsReadAndRewrittenProtected) {
  // The password has no marker in front, which is how the load tells clear text from a protected
  // value. The load has to accept it once and replace it on disk without waiting for a command.
  write_file(book_path(), book_text("", "eski-şifre"));
  testing_support::LogCapture log;
  auto viewer = load();
  EXPECT_EQ(viewer.book.password, "eski-şifre");
  const std::string text = read_file(book_path());
  EXPECT_EQ(text.find("eski-şifre"), std::string::npos);
  EXPECT_NE(text.find("dpapi:"), std::string::npos);
  EXPECT_TRUE(log.find("hv_desktop::viewer",
                       "operator password was saved in clear; it is stored protected now"));
}

TEST_F(ViewerBookTest, AProtectedPasswordThatCannotBeOpenedIsDroppedAndTheStartGoesOn) {
  auto first = load();
  ASSERT_TRUE(update_operator_profile(first, "op", "pc", std::string(kSecret)));
  // The two passes reach the same result by different ways. The first keeps the file saved above
  // and makes unprotecting fail; the second writes a marked value that does not open although the
  // protector works again.
  for (const auto* stored : {"", "plain:zz"}) {
    SCOPED_TRACE(stored);
    if (*stored != '\0') write_file(book_path(), book_text("", stored));
    protector_->fail_unprotect(*stored == '\0' ? std::optional<std::string>("lost key")
                                               : std::nullopt);
    auto viewer = load();
    // Were "plain:zz" taken for clear text, it would turn up here as the password. The user name
    // checked next shows that just the password is lost and the book is not reset as corrupt.
    EXPECT_EQ(viewer.book.password, "");
    EXPECT_EQ(viewer.book.username, "op");
  }
}

TEST_F(ViewerBookTest, AProtectionFailureFailsTheSaveInsteadOfWritingTheClearText) {
  auto viewer = load();
  // Switched on after the load, so the fresh book is already on disk and the failure hits the
  // update alone.
  protector_->fail_protect("no key");
  auto saved = update_operator_profile(viewer, "op", "pc", std::string(kSecret));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, ViewerError::Kind::Io);
  // The file is searched even though the save failed, because a fallback that wrote the clear text
  // and then reported the error would pass the checks above.
  EXPECT_EQ(read_file(book_path()).find(kSecret), std::string::npos);
}

TEST_F(ViewerBookTest, NoPasswordReachesTheLogs) {
  // Captures from debug level up and starts before the load, so the messages about the clear
  // password in the old file are covered too.
  testing_support::LogCapture log("debug");
  write_file(book_path(), book_text(entry_text("123456789", 1), "düz-şifre"));
  auto viewer = load();
  ASSERT_TRUE(update_operator_profile(viewer, "op", "pc", std::string(kSecret)));
  ASSERT_TRUE(record_connection_request(viewer, "123456789", "req-1", "claim-secret"));
  ASSERT_TRUE(cancel_pending_request(viewer));
  (void)map_viewer_error_for_ipc(ViewerError::io(book_path(), "denied"));
  for (const auto* target : {"hv_desktop::viewer", "security"}) {
    for (const auto& event : log.events(target)) {
      // Turns the whole event into text, so a secret is found in whichever field it hides, not
      // just in the message.
      const std::string line = core::write_json(event);
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(line.find("düz-şifre"), std::string::npos) << line;
      EXPECT_EQ(line.find("claim-secret"), std::string::npos) << line;
    }
  }
}

// ---- the profile ----

TEST_F(ViewerBookTest, ProfileFieldsAreCleanedAndThePasswordFollowsItsRules) {
  // A row gives the profile as typed and the values expected after cleaning. An absent password
  // and an empty one both mean "keep", so "-" is the way to remove it and cannot itself be set as
  // a password.
  struct Case {
    const char* name;
    std::string username;
    std::string device_name;
    std::optional<std::string> password;
    std::string want_username;
    std::string want_device;
    std::string want_password;
  };
  const std::string stored = "eski";
  // 200 characters in total. The cut at 128 leaves the two leading blanks and 126 letters: a
  // password is shortened but not trimmed, since blanks may be part of it.
  const std::string long_password = "  " + std::string(198, 'p');
  // The first 64 characters are the two blanks and the 62 letters. Trimming then takes the blanks
  // away and leaves the 62 letters the case expects.
  const std::string long_user = "  " + std::string(62, 'u') + "      ";  // 70 characters
  const Case cases[] = {
      {"dash removes", "op", "pc", "-", "op", "pc", ""},
      {"empty keeps", "op", "pc", "", "op", "pc", stored},
      {"absent keeps", "op", "pc", std::nullopt, "op", "pc", stored},
      {"long password cut, blanks kept", "op", "pc", long_password, "op", "pc",
       long_password.substr(0, 128)},
      {"controls dropped from the password", "op", "pc", "a\tb\x01", "op", "pc", "ab"},
      {"control-only device name", "op", " \t\x01\x7f ", std::nullopt, "op", default_device_name(),
       stored},
      {"long user name cut then trimmed", long_user, "pc", std::nullopt, std::string(62, 'u'), "pc",
       stored},
      {"multi-byte user name counted in characters", std::string(70, 'x') + "ğ", "pc", std::nullopt,
       std::string(64, 'x'), "pc", stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto viewer = load();
    // Set in memory because the file still holds whatever the previous case saved. Without this
    // line the "keep" cases would depend on the order of the table.
    viewer.book.password = stored;
    std::optional<std::string_view> password;
    // Only a view of the text in the table, which outlives the call. When the case has no password
    // the optional stays empty, and the update sees "absent" rather than "empty".
    if (c.password) password = *c.password;
    auto state = update_operator_profile(viewer, c.username, c.device_name, password);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(viewer.book.username, c.want_username);
    EXPECT_EQ(viewer.book.device_name, c.want_device);
    EXPECT_EQ(viewer.book.password, c.want_password);
    EXPECT_EQ(state->status, ViewerStatus::Idle);
    EXPECT_EQ(state->has_password, !c.want_password.empty());
    // Loads again to show that the result was saved, including the removal: after "-" the old
    // password must not come back at the next start.
    EXPECT_EQ(load().book.password, c.want_password);
  }
}

// ---- entries ----

TEST_F(ViewerBookTest, CodesAreNormalisedAndBadOnesChangeNothing) {
  auto viewer = load();
  // Three spellings of one code: blanks, dashes and a stray letter are dropped before the lookup.
  // The toggles therefore hit the same entry and the book keeps a size of one.
  for (const auto* good : {"123 456 789", "123-456-789", "x123456789"}) {
    SCOPED_TRACE(good);
    ASSERT_TRUE(toggle_favorite_entry(viewer, good));
    ASSERT_EQ(viewer.book.entries.size(), 1u);
    EXPECT_EQ(viewer.book.entries[0].display_id, "123456789");
  }
  const std::string before = read_file(book_path());
  // A leading zero, eight digits, ten digits, nothing, and no digits at all. What is left after
  // cleaning must be exactly nine digits that do not start with zero.
  for (const auto* bad : {"012345678", "12345678", "1234567890", "", "abc"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(save_favorite_entry(viewer, bad, "x").error(), ViewerError::invalid_id());
    EXPECT_EQ(toggle_favorite_entry(viewer, bad).error(), ViewerError::invalid_id());
    EXPECT_EQ(remove_book_entry(viewer, bad).error(), ViewerError::invalid_id());
    EXPECT_EQ(record_device_lookup(viewer, bad, PeerStatus::Online).error(),
              ViewerError::invalid_id());
    EXPECT_EQ(record_connection_request(viewer, bad, "r", "c").error(), ViewerError::invalid_id());
    EXPECT_EQ(check_host_key_pin(viewer, bad, std::string(64, 'a')).error(),
              ViewerError::invalid_id());
    // This lookup returns an optional and has no error to give, so a bad code looks the same as a
    // code without a pin.
    EXPECT_FALSE(pinned_host_key(viewer, bad).has_value());
  }
  EXPECT_EQ(viewer.book.entries.size(), 1u);
  EXPECT_EQ(read_file(book_path()), before);
}

TEST_F(ViewerBookTest, FavouritesToggleSaveAndRemove) {
  auto viewer = load();
  auto state = toggle_favorite_entry(viewer, "123456789");
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(viewer.book.entries.size(), 1u);
  EXPECT_EQ(viewer.book.entries[0].last_status, PeerStatus::Saved);
  // A time of zero marks an entry that was saved but not tried. It is what keeps the entry out of
  // the recent list below.
  EXPECT_EQ(viewer.book.entries[0].last_attempt_unix_ms, 0u);
  ASSERT_EQ(state->favorites.size(), 1u);
  EXPECT_EQ(state->favorites[0].display_id, "123 456 789");
  EXPECT_TRUE(state->recent.empty());

  state = toggle_favorite_entry(viewer, "123456789");
  ASSERT_TRUE(state.has_value());
  // Taking the star away leaves the entry in the book. With a time of zero and no star it appears
  // in neither list, so the lists alone do not tell what the book holds.
  EXPECT_EQ(viewer.book.entries.size(), 1u);
  EXPECT_TRUE(state->favorites.empty());
  EXPECT_TRUE(state->recent.empty());

  ASSERT_TRUE(save_favorite_entry(viewer, "123456789", "  Ofis\n"));
  EXPECT_EQ(viewer.book.entries[0].name, "Ofis");
  EXPECT_TRUE(viewer.book.entries[0].favorite);
  // A name of blanks is trimmed to nothing and clears the old name, while the entry stays a
  // favourite.
  ASSERT_TRUE(save_favorite_entry(viewer, "123456789", "   "));
  EXPECT_EQ(viewer.book.entries[0].name, "");

  // Removal takes every entry of the code (a loaded file may repeat one).
  viewer.book.entries.push_back(viewer.book.entries[0]);
  ASSERT_TRUE(record_device_lookup(viewer, "987654321", PeerStatus::Online));
  ASSERT_TRUE(remove_book_entry(viewer, "123 456 789"));
  // The duplicate and the original are both gone from the file, which leaves just the entry added
  // by the lookup.
  ASSERT_EQ(file_book().entries.size(), 1u);
  EXPECT_EQ(file_book().entries[0].display_id, "987654321");

  const std::string before = read_file(book_path());
  // The pins and the entries hold nothing for this code any more, so the command reports that and
  // leaves the file as it was.
  EXPECT_EQ(remove_book_entry(viewer, "123456789").error(), ViewerError::not_found());
  EXPECT_EQ(read_file(book_path()), before);
}

TEST_F(ViewerBookTest, LoadingKeepsEveryEntryAndTheNextAdditionCompacts) {
  std::string entries;
  for (int i = 0; i < 40; ++i) {
    // Entry i gets the time 1000 + i, so a higher number is newer. The first two are favourites
    // and at the same time the oldest, which makes the compaction choose between age and star.
    entries += (i ? "," : "") + entry_text(code(i), static_cast<std::uint64_t>(1000 + i), i < 2);
  }
  write_file(book_path(), book_text(entries));
  auto viewer = load();
  ASSERT_EQ(viewer.book.entries.size(), 40u);
  EXPECT_EQ(viewer.book.entries[0].display_id, code(0));
  // Forty entries are above the limit, yet neither the load nor its rewrite trims them.
  EXPECT_EQ(file_book().entries.size(), 40u);

  ASSERT_TRUE(record_device_lookup(viewer, code(50), PeerStatus::NotFound));
  const auto& kept = viewer.book.entries;
  // The lookup makes 41 entries, cut to 30: the favourites code(1) and code(0), then 28 others by
  // age. Those are code(50), stamped with the current time, and code(39) down to code(13).
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept[0].display_id, code(1));
  EXPECT_EQ(kept[1].display_id, code(0));
  EXPECT_EQ(kept[2].display_id, code(50));
  EXPECT_EQ(kept[3].display_id, code(39));
  EXPECT_EQ(file_book().entries, kept);
}

TEST(ViewerBookCompaction, KeepsThirtyFavouritesFirstNewestFirst) {
  struct Case {
    const char* name;
    int favorites;
    int others;
    int want_favorites;  // -1: only sorted, nothing cut
    int want_others;
  };
  const Case cases[] = {
      {"thirty or fewer are only sorted", 4, 26, -1, -1},
      {"31 with 3 favourites", 3, 28, 3, 27},
      {"35 favourites and 5 others", 35, 5, 30, 0},
      {"exactly 30 favourites and more others", 30, 3, 30, 0},
      {"41 others", 0, 41, 0, 30},
  };
  auto ids = [](const std::vector<DeviceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.display_id);
    return out;
  };
  // Computes the expected order separately from the code under test. The minimum keeps resize from
  // adding blank entries when fewer than the wanted number are there.
  auto newest_first = [](std::vector<DeviceEntry> entries, std::size_t keep) {
    std::ranges::stable_sort(entries, std::ranges::greater{}, &DeviceEntry::last_attempt_unix_ms);
    entries.resize(std::min(keep, entries.size()));
    return entries;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Favourites and others interleaved in time, in no sorted order.
    std::vector<DeviceEntry> entries, favorites, others;
    const int total = c.favorites + c.others;
    for (int i = 0; i < total; ++i) {
      DeviceEntry e;
      e.display_id = code(i);
      // 37 and 101 share no factor and there are at most 41 entries, so no two times are equal and
      // the expected order is unique. The first times are 0, 1037, 2074 and 10, which is not a
      // sorted sequence.
      e.last_attempt_unix_ms = static_cast<core::uint128>((i * 37) % 101 + 1000 * (i % 3));
      // Alternates the two kinds until the smaller group is used up, then gives the rest to the
      // larger one. With 3 favourites and 28 others, entries 0, 2 and 4 are favourites and those
      // from 6 on are others.
      e.favorite = i < 2 * std::min(c.favorites, c.others) ? i % 2 == 0 : c.favorites > c.others;
      (e.favorite ? favorites : others).push_back(e);
      entries.push_back(e);
    }
    // Checks the generator above, not the compaction: a wrong split would make the expected lists
    // meaningless.
    ASSERT_EQ(favorites.size(), static_cast<std::size_t>(c.favorites));
    std::vector<DeviceEntry> want;
    if (c.want_favorites < 0) {
      // At 30 entries or fewer the result is sorted by time alone, so favourites and others stay
      // mixed. Favourites come first only when something has to be cut.
      want = newest_first(entries, entries.size());
    } else {
      want = newest_first(favorites, static_cast<std::size_t>(c.want_favorites));
      auto kept_others = newest_first(others, static_cast<std::size_t>(c.want_others));
      want.insert(want.end(), kept_others.begin(), kept_others.end());
    }
    compact_viewer_entries(entries);
    EXPECT_EQ(ids(entries), ids(want));
  }
}

TEST_F(ViewerBookTest, SnapshotListsRecentByTimeAndFavouritesByCode) {
  auto viewer = load();
  viewer.book.password = "x";
  auto add = [&](std::string id, std::uint64_t at, bool favorite, PeerStatus status) {
    DeviceEntry e;
    e.display_id = std::move(id);
    e.last_attempt_unix_ms = at;
    e.favorite = favorite;
    e.last_status = status;
    viewer.book.entries.push_back(e);
  };
  // The entries go straight into memory, which allows a code such as "12345" that the commands
  // would refuse. A snapshot must cope with it, as it shows the code without grouping.
  add("300000000", 5, true, PeerStatus::Online);
  add("100000000", 0, true, PeerStatus::Saved);
  add("200000000", 9, false, PeerStatus::Offline);
  add("400000000", 5, false, PeerStatus::RequestClosed);
  add("12345", 1, true, PeerStatus::NotFound);
  const auto state = viewer_state_snapshot(viewer, ViewerStatus::NotFound);

  auto ids = [](const std::vector<DeviceSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.display_id);
    return out;
  };
  // Newest first: times 9, 5, 5 and 1. The code 100000000 is missing because its time is zero,
  // while 300000000 appears in both lists as a favourite that was also tried.
  EXPECT_EQ(ids(state.recent),
            (std::vector<std::string>{"200 000 000", "300 000 000", "400 000 000", "12345"}));
  // Codes are compared as text and not as numbers, so "12345" falls between "100000000" and
  // "300000000".
  EXPECT_EQ(ids(state.favorites),
            (std::vector<std::string>{"100 000 000", "12345", "300 000 000"}));
  EXPECT_EQ(state.status, ViewerStatus::NotFound);
  EXPECT_TRUE(state.signaling_ready);
  EXPECT_TRUE(state.has_password);
  const std::string json = viewer_state_to_json(state);
  EXPECT_EQ(json.find("\"x\""), std::string::npos);
  // The search minds the case, so a key ending in "Password" with a capital letter does not match.
  // What must not appear is a key ending in the plain word.
  EXPECT_EQ(json.find("password\""), std::string::npos);
  EXPECT_NE(json.find(R"("sessionId":null,"sessionExpiresUnixMs":0)"), std::string::npos);
}

// ---- requests and sessions ----

TEST_F(ViewerBookTest, ANewRequestIsTheOnlyActiveOne) {
  auto viewer = load();
  ASSERT_TRUE(record_connection_request(viewer, "111111111", "req-a", "claim-a"));
  // Makes the second request newer, so that its entry sorts to the front and index 0 below is the
  // new one.
  clock_.advance(std::chrono::seconds(1));
  auto state = record_connection_request(viewer, "222222222", "req-b", "claim-b");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, ViewerStatus::RequestPending);
  int active = 0;
  // Counts in the file, where the first entry must have lost its request id when the second
  // request was recorded.
  for (const auto& e : file_book().entries) active += e.active_request_id.has_value();
  EXPECT_EQ(active, 1);
  EXPECT_EQ(viewer.book.entries[0].active_request_id, "req-b");
  EXPECT_EQ(viewer.book.entries[0].last_attempt_unix_ms, clock_.unix_ms());
  // The runtime holds a single claim secret, which is why two requests cannot be in flight
  // together: the new secret replaces the old.
  EXPECT_EQ(viewer.claim_secret, "claim-b");
}

// With a book full of favourites, a request to another device keeps its entry for as
// long as it is in flight: the operator loop follows the request through it. Once it is
// over, favourites come first again.
TEST_F(ViewerBookTest, ARequestInFlightKeepsItsEntryInABookFullOfFavourites) {
  auto viewer = load();
  // Thirty favourites fill the book up to its limit, so by the normal rule a plain entry would be
  // the one to go.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(save_favorite_entry(viewer, code(i), "fav"));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(record_connection_request(viewer, code(99), "req-99", "claim"));
  for (const auto& book : {viewer.book, file_book()}) {
    // The entry in flight is kept on top of the 30, not in place of a favourite, so code must not
    // rely on 30 as a hard upper bound.
    ASSERT_EQ(book.entries.size(), 31u);
    auto it = std::ranges::find(book.entries, code(99), &DeviceEntry::display_id);
    ASSERT_NE(it, book.entries.end());
    EXPECT_EQ(it->active_request_id, "req-99");
  }
  // Other additions meanwhile keep it too.
  ASSERT_TRUE(toggle_favorite_entry(viewer, code(98)));
  EXPECT_NE(std::ranges::find(viewer.book.entries, code(99), &DeviceEntry::display_id),
            viewer.book.entries.end());

  ASSERT_TRUE(apply_request_status(viewer, "req-99", "rejected"));
  // The rejection ends the protection, but this addition is what runs the trimming that brings the
  // book back to 30.
  ASSERT_TRUE(toggle_favorite_entry(viewer, code(97)));
  EXPECT_EQ(viewer.book.entries.size(), 30u);
  EXPECT_FALSE(pinned_host_key(viewer, code(99)));
}

TEST(ViewerBookCompaction, AnswersTheDroppedCodesAndKeepsARequestInFlight) {
  std::vector<DeviceEntry> entries;
  for (int i = 0; i < 32; ++i) {
    DeviceEntry e;
    e.display_id = code(i);
    e.last_attempt_unix_ms = static_cast<core::uint128>(100 - i);  // code(0) newest
    entries.push_back(e);
  }
  // Without the request this entry would be dropped along with code(30), as the 30 newest are
  // code(0) to code(29).
  entries[31].active_request_id = "req";  // the oldest of all
  const auto dropped = compact_viewer_entries(entries);
  // The dropped codes are returned so that the caller can clean up what belongs to them, such as
  // thumbnails.
  EXPECT_EQ(dropped, (std::vector<std::string>{code(30)}));
  ASSERT_EQ(entries.size(), 31u);
  EXPECT_EQ(entries.back().display_id, code(31));
  // A second run must leave the 31 entries alone. If the entry in flight counted towards the
  // limit, a favourite or newer entry would be lost at every call.
  EXPECT_TRUE(compact_viewer_entries(entries).empty()) << "nothing more to drop";
}

// ---- thumbnails of the book's entries ----

std::vector<std::uint8_t> small_jpeg() { return {0xFF, 0xD8, 0xFF, 0x01}; }

TEST_F(ViewerBookTest, OnlyCodesInTheBookKeepAThumbnail) {
  auto viewer = load();
  const fs::path data = dir_ / "data";
  ASSERT_TRUE(record_device_lookup(viewer, code(0), PeerStatus::Online));
  EXPECT_TRUE(save_entry_thumb(viewer, "100 000 000", small_jpeg()));
  EXPECT_TRUE(fs::exists(*thumb_path(data, code(0))));
  for (const char* other : {"100000001", "012345678", "12345"}) {
    SCOPED_TRACE(other);
    auto saved = save_entry_thumb(viewer, other, small_jpeg());
    ASSERT_FALSE(saved.has_value());
    // A well-formed code that is not in the book and a malformed code get the same error.
    EXPECT_EQ(saved.error(), kThumbInvalidId);
    // A malformed code has no path at all, so the check for a stray file applies just where a path
    // exists.
    if (auto path = thumb_path(data, other)) {
      EXPECT_FALSE(fs::exists(*path));
    }
  }

  // Entries that compaction drops take their thumbnails with them.
  for (int i = 1; i < 31; ++i) {
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(record_device_lookup(viewer, code(i), PeerStatus::Online));
    ASSERT_TRUE(save_entry_thumb(viewer, code(i), small_jpeg()));
  }
  EXPECT_FALSE(fs::exists(*thumb_path(data, code(0))));
  EXPECT_TRUE(fs::exists(*thumb_path(data, code(1))));
  ASSERT_TRUE(remove_book_entry(viewer, code(1)));
  EXPECT_FALSE(fs::exists(*thumb_path(data, code(1))));
  EXPECT_TRUE(fs::exists(*thumb_path(data, code(2))));
}

// Thumbnails left by an earlier run for codes that are not in the book go at start;
// files of other names stay.
TEST_F(ViewerBookTest, LoadingDeletesThumbnailsOfCodesNotInTheBook) {
  write_file(book_path(), book_text(entry_text(code(1), 5)));
  const fs::path thumbs = thumbs_folder(dir_ / "data");
  // Nine digits followed by .jpg or .tmp count as thumbnail files, even when the digits are no
  // valid code, as with the leading zero. The ten-digit name and the text file do not fit the
  // pattern and stay.
  for (const char* name : {"100000001.jpg", "100000002.jpg", "100000003.tmp", "012345678.jpg",
                           "notes.txt", "1000000041.jpg"}) {
    write_file(thumbs / name, "x");
  }
  auto viewer = load();
  ASSERT_EQ(viewer.book.entries.size(), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(thumbs)) left.push_back(e.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"100000001.jpg", "1000000041.jpg", "notes.txt"}));
}

// The claim secret of a request lives in memory only: a request recorded by an earlier
// run cannot be followed and ends as expired at start.
TEST_F(ViewerBookTest, ARequestOfAnEarlierRunEndsAsExpiredAtStart) {
  std::string first = entry_text(code(1), 5, false, "requestPending");
  // Inserted before the closing brace, so the key lands inside the object.
  first.insert(first.size() - 1, R"(,"activeRequestId":"req-old")");
  write_file(book_path(), book_text(first + "," + entry_text(code(2), 6)));
  auto viewer = load();
  for (const auto& book : {viewer.book, file_book()}) {
    for (const auto& e : book.entries) EXPECT_FALSE(e.active_request_id.has_value());
    auto it = std::ranges::find(book.entries, code(1), &DeviceEntry::display_id);
    ASSERT_NE(it, book.entries.end());
    EXPECT_EQ(it->last_status, PeerStatus::RequestExpired);
    EXPECT_EQ(it->last_attempt_unix_ms, clock_.unix_ms());
  }
  // In the file code(2) is newer, with time 6 against 5. Expiring the request stamps code(1) with
  // the current time, which moves it to the front of the recent list.
  EXPECT_EQ(viewer_state_snapshot(viewer, ViewerStatus::Idle).recent.front().last_status,
            PeerStatus::RequestExpired);
}

TEST_F(ViewerBookTest, ACancelledRequestIsResumedOnlyForTheSameCodeWithinItsWindow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    const char* code;
    bool resumed;
  };
  // The window ends at 57 seconds: 56,999 ms still resumes and 57,000 ms no longer does. A clock
  // set back gives a negative age, which must count as inside the window and not wrap to a huge
  // one.
  const Case cases[] = {
      {"10 s, same code", std::chrono::seconds(10), "123 456 789", true},
      {"just inside", std::chrono::milliseconds(56'999), "123456789", true},
      {"at the limit", std::chrono::milliseconds(57'000), "123456789", false},
      {"60 s", std::chrono::seconds(60), "123456789", false},
      {"other code", std::chrono::seconds(1), "987654321", false},
      {"clock went back", std::chrono::milliseconds(-5'000), "123456789", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto viewer = load_viewer_book(dir / "b.json", protector_, clock_);
    ASSERT_TRUE(viewer.has_value());
    ASSERT_TRUE(record_connection_request(*viewer, "123456789", "req-1", "claim-1"));
    auto cancelled = cancel_pending_request(*viewer);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->status, ViewerStatus::Idle);
    EXPECT_EQ(viewer->book.entries[0].last_status, PeerStatus::RequestCancelled);
    EXPECT_FALSE(viewer->book.entries[0].active_request_id.has_value());
    // Cancelling takes the claim secret out of the runtime's active state and keeps what a resume
    // needs in last_cancelled. A successful resume puts the same id and secret back.
    EXPECT_FALSE(viewer->claim_secret.has_value());

    // The cast turns -5000 into 2^64 - 5000. In 64-bit unsigned arithmetic the sum wraps round to
    // five seconds before the present time.
    clock_.set_unix_ms(clock_.unix_ms() + static_cast<std::uint64_t>(c.wait.count()));
    auto resumed = resume_cancelled_request(*viewer, c.code);
    ASSERT_TRUE(resumed.has_value());
    // Two layers: the outer result reports errors, the inner optional says whether there was
    // something to resume. Not being able to resume is a normal answer, not an error.
    EXPECT_EQ(resumed->has_value(), c.resumed);
    // A refused attempt leaves the cancelled request where it is; a successful one uses it up.
    EXPECT_EQ(viewer->last_cancelled.has_value(), !c.resumed);
    if (c.resumed) {
      EXPECT_EQ((*resumed)->status, ViewerStatus::RequestPending);
      EXPECT_EQ(viewer->book.entries[0].active_request_id, "req-1");
      EXPECT_EQ(viewer->claim_secret, "claim-1");
      // Taken once only.
      EXPECT_FALSE(resume_cancelled_request(*viewer, c.code)->has_value());
    }
  }
}

TEST_F(ViewerBookTest, RequestStatusWordsFollowTheirTable) {
  // A row says what a status word does to a request, with or without a session already running.
  // The snapshot column is compared just for words that apply, so V::Idle in the other rows is a
  // filler.
  struct Case {
    const char* word;
    bool in_session;
    bool applies;
    PeerStatus status;
    ViewerStatus snapshot;
    bool ends_request;
    bool ends_session;
  };
  using P = PeerStatus;
  using V = ViewerStatus;
  // Words are matched with their exact case, so "Accepted" is ignored. During a session "pending"
  // and "accepted" are ignored as well, while "rejected" and "disconnected" also end the session
  // and "session" leaves it open.
  const Case cases[] = {
      {"accepted", false, true, P::RequestAccepted, V::RequestAccepted, true, false},
      {"rejected", false, true, P::RequestRejected, V::RequestRejected, true, false},
      {"busy", false, true, P::RequestBusy, V::RequestBusy, true, false},
      {"expired", false, true, P::RequestExpired, V::RequestExpired, true, false},
      {"missing", false, true, P::RequestExpired, V::RequestExpired, true, false},
      {"disconnected", false, true, P::RequestClosed, V::RequestClosed, true, false},
      {"session", false, true, P::SessionOpen, V::SessionOpen, true, false},
      {"pending", true, false, P::RequestPending, V::Idle, false, false},
      {"accepted", true, false, P::RequestPending, V::Idle, false, false},
      {"rejected", true, true, P::RequestRejected, V::RequestRejected, true, true},
      {"disconnected", true, true, P::RequestClosed, V::RequestClosed, true, true},
      {"session", true, true, P::SessionOpen, V::SessionOpen, true, false},
      {"Accepted", false, false, P::RequestPending, V::Idle, false, false},
      {"closed", false, false, P::RequestPending, V::Idle, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + (c.in_session ? " in session" : ""));
    TempDir dir;
    auto viewer = load_viewer_book(dir / "b.json", protector_, clock_);
    ASSERT_TRUE(viewer.has_value());
    ASSERT_TRUE(record_connection_request(*viewer, "123456789", "req-1", "claim"));
    // Sets the session by hand and leaves the request active. That is the state in which a status
    // word for the request arrives while the session already runs.
    if (c.in_session) {
      viewer->session_id = "sid";
      viewer->channel_encrypted = true;
      viewer->granted.mouse = true;
    }
    clock_.advance(std::chrono::seconds(1));
    auto result = apply_request_status(*viewer, "req-1", c.word);
    ASSERT_TRUE(result.has_value());
    // Must stop the case on a mismatch, because the optional is dereferenced further down.
    ASSERT_EQ(result->has_value(), c.applies);
    const auto& entry = viewer->book.entries[0];
    EXPECT_EQ(entry.last_status, c.status);
    EXPECT_EQ(entry.active_request_id.has_value(), !c.ends_request);
    EXPECT_EQ(viewer->claim_secret.has_value(), !c.ends_request);
    if (c.in_session) {
      EXPECT_EQ(viewer->session_id.has_value(), !c.ends_session);
    }
    if (!c.applies) continue;
    EXPECT_EQ((*result)->status, c.snapshot);
    EXPECT_EQ(entry.last_attempt_unix_ms, clock_.unix_ms());
    EXPECT_EQ(parse_viewer_book(read_file(dir / "b.json"))->entries[0].last_status, c.status);
  }
}

TEST_F(ViewerBookTest, RepeatedPendingAndUnknownRequestsChangeNothing) {
  auto viewer = load();
  ASSERT_TRUE(record_connection_request(viewer, "123456789", "req-1", "claim"));
  const std::string before = read_file(book_path());
  // Moves the time so that a needless save with a fresh stamp would change the file and be
  // noticed.
  clock_.advance(std::chrono::seconds(3));
  EXPECT_FALSE(apply_request_status(viewer, "req-1", "pending")->has_value());
  EXPECT_FALSE(apply_request_status(viewer, "req-other", "rejected")->has_value());
  EXPECT_FALSE(apply_request_status(viewer, "", "rejected")->has_value());
  EXPECT_EQ(read_file(book_path()), before);
}

TEST_F(ViewerBookTest, ARedeemedSessionShowsItsPermissionsOnlyOnceTheChannelIsUp) {
  auto viewer = load();
  ASSERT_TRUE(record_connection_request(viewer, "123456789", "req-1", "claim"));
  // The flags are given by position, so reordering the fields of Permissions changes the meaning
  // of this line while it still compiles. Mixed values make a mix-up show in the checks below.
  authentication::Permissions granted{true, true, false, true, false, true, false};
  auto state = record_session_redeemed(viewer, "req-1", "sid-1", 5000, granted);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, ViewerStatus::SessionOpen);
  EXPECT_EQ(state->session_id, "sid-1");
  EXPECT_EQ(state->session_expires_unix_ms, 5000u);
  // Mouse control was granted, but the snapshot hides it until the channel is encrypted. The front
  // end thus cannot offer control over a channel that is not up.
  EXPECT_FALSE(state->mouse_enabled);
  EXPECT_FALSE(state->channel_encrypted);
  EXPECT_EQ(viewer.book.entries[0].last_status, PeerStatus::SessionOpen);
  // Redeeming finishes the request: its id and claim secret have served their purpose, and the
  // session id takes over.
  EXPECT_FALSE(viewer.book.entries[0].active_request_id.has_value());
  EXPECT_FALSE(viewer.claim_secret.has_value());

  // Set directly, in place of a live channel and stream. The snapshot combines these flags with
  // the granted permissions each time it is built.
  viewer.channel_encrypted = true;
  viewer.screen_sharing = true;
  state = viewer_state_snapshot(viewer, ViewerStatus::SessionOpen);
  EXPECT_TRUE(state->remote_desktop_ready);
  EXPECT_TRUE(state->screen_sharing);
  EXPECT_TRUE(state->mouse_enabled);
  EXPECT_FALSE(state->keyboard_enabled);
  EXPECT_TRUE(state->files_enabled);
  EXPECT_TRUE(state->chat_enabled);
  EXPECT_FALSE(state->admin_enabled);

  // The host withdrew screen sharing (and so everything else): the stream runs on, but
  // the screen is not shared.
  viewer.granted = {};
  state = viewer_state_snapshot(viewer, ViewerStatus::SessionOpen);
  EXPECT_TRUE(state->channel_encrypted);
  EXPECT_FALSE(state->screen_sharing || state->remote_desktop_ready);

  state = record_session_closed(viewer);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, ViewerStatus::RequestClosed);
  EXPECT_FALSE(state->session_id.has_value());
  EXPECT_EQ(state->session_expires_unix_ms, 0u);
  for (bool flag : {state->channel_encrypted, state->screen_sharing, state->mouse_enabled,
                    state->files_enabled, state->chat_enabled, state->remote_desktop_ready}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_EQ(file_book().entries[0].last_status, PeerStatus::RequestClosed);
}

// ---- pinned host keys ----

TEST_F(ViewerBookTest, TheFirstKeyIsPinnedAndOnlyThatKeyPassesLater) {
  auto viewer = load();
  const std::string key = "AB" + std::string(62, '0');
  const std::string other(64, '1');
  EXPECT_FALSE(pinned_host_key(viewer, "123456789").has_value());
  // One digit short, a letter outside hex, two digits too many, and no text. None of them may be
  // pinned, or the first real key would later be refused.
  for (const auto& bad :
       {std::string(63, 'a'), std::string(64, 'g'), std::string(66, 'a'), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(check_host_key_pin(viewer, "123456789", bad).error(), ViewerError::invalid_id());
  }
  EXPECT_EQ(check_host_key_pin(viewer, "123-456-789", key), HostKeyCheck::FirstContact);
  EXPECT_EQ(pinned_host_key(viewer, "123 456 789"), "ab" + std::string(62, '0'));
  // A refusal must leave the pin as it is. The next check proves it, since the first key still
  // matches after the other one was turned away.
  EXPECT_EQ(check_host_key_pin(viewer, "123456789", other), HostKeyCheck::Refused);
  EXPECT_EQ(check_host_key_pin(viewer, "123456789", key), HostKeyCheck::Matched);
  // A pin needs no entry: nothing is listed for it.
  auto state = viewer_state_snapshot(viewer, ViewerStatus::Idle);
  EXPECT_TRUE(state.recent.empty());
  EXPECT_TRUE(viewer.book.entries.empty());

  auto again = load();
  EXPECT_EQ(check_host_key_pin(again, "123456789", other), HostKeyCheck::Refused);
  EXPECT_EQ(pinned_host_key(again, "123456789"), "ab" + std::string(62, '0'));
}

// The attack that evicted pins from the book: made-up codes looked up until the book
// trims its entries. The pin store is not the book, so the pin stays.
TEST_F(ViewerBookTest, PinsSurviveLookupsOfMadeUpCodesAndACompaction) {
  auto viewer = load();
  const std::string key(64, 'a');
  // Tests just that the call gave a result, not which one; the key itself is checked at the end of
  // the test.
  ASSERT_TRUE(check_host_key_pin(viewer, code(0), key));
  ASSERT_TRUE(record_device_lookup(viewer, code(0), PeerStatus::Online));
  // Each lookup is a second newer than the last, so code(0) is the oldest and is pushed out once
  // 30 made-up codes have followed it.
  for (int i = 1; i <= 100; ++i) {
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(record_device_lookup(viewer, code(i), PeerStatus::NotFound));
  }
  for (int i = 200; i < 240; ++i) ASSERT_TRUE(save_favorite_entry(viewer, code(i), "f"));
  // The additions have already trimmed the book, so an extra run finds nothing to drop.
  EXPECT_EQ(compact_viewer_entries(viewer.book.entries).size(), 0u);
  ASSERT_EQ(viewer.book.entries.size(), kMaxBookEntries);
  EXPECT_EQ(std::ranges::find(viewer.book.entries, code(0), &DeviceEntry::display_id),
            viewer.book.entries.end());

  EXPECT_EQ(pinned_host_key(viewer, code(0)), key);
  EXPECT_EQ(check_host_key_pin(viewer, code(0), std::string(64, 'b')), HostKeyCheck::Refused);
  auto again = load();
  EXPECT_EQ(check_host_key_pin(again, code(0), std::string(64, 'b')), HostKeyCheck::Refused);
}

// Books of the earlier layout held the pin in the entry: it moves to the pin store on
// load, and the book no longer carries it. A pin already in the store is not replaced.
TEST_F(ViewerBookTest, PinsInBookEntriesMoveToThePinStoreOnLoad) {
  {
    auto loaded = HostPinStore::load(book_path().parent_path() / "host-pins.json");
    ASSERT_TRUE(loaded);
    // Pinned before the load with a key that differs from the one in the book entry for the same
    // code. After the load the store's "e" key must win over the book's "f" key.
    loaded->pin("987654321", std::string(64, 'e'), 5);
    ASSERT_TRUE(loaded->save());
  }
  const std::string with_pin = R"({"displayId":"123456789","favorite":false,)"
                               R"("lastAttemptUnixMs":7,"lastStatus":"online","hostKeyHex":")" +
                               std::string(64, 'C') + R"("})";
  const std::string with_other_pin = R"({"displayId":"987654321","favorite":false,)"
                                     R"("lastAttemptUnixMs":8,"lastStatus":"online",)"
                                     R"("hostKeyHex":")" +
                                     std::string(64, 'f') + R"("})";
  write_file(book_path(), book_text(with_pin + "," + with_other_pin));

  auto viewer = load();
  EXPECT_EQ(pinned_host_key(viewer, "123456789"), std::string(64, 'c'));
  EXPECT_EQ(pinned_host_key(viewer, "987654321"), std::string(64, 'e'));
  EXPECT_EQ(read_file(book_path()).find("hostKeyHex"), std::string::npos);
  auto again = load();
  EXPECT_EQ(pinned_host_key(again, "123456789"), std::string(64, 'c'));
  // The moved pin has no first-seen time of its own, so it takes the entry's last attempt, 7. It
  // is read after a second load, which shows that the value was saved with the pins.
  EXPECT_EQ(again.pins.find("123456789")->first_seen_unix_ms, 7u);
}

TEST_F(ViewerBookTest, RemovingAnEntryRemovesItsPinnedKey) {
  auto viewer = load();
  ASSERT_TRUE(record_device_lookup(viewer, "123456789", PeerStatus::Online));
  ASSERT_TRUE(check_host_key_pin(viewer, "123456789", std::string(64, 'a')));
  // This code gets a pin but no entry, since only the lookup above adds one.
  ASSERT_TRUE(check_host_key_pin(viewer, "987654321", std::string(64, 'b')));
  ASSERT_TRUE(remove_book_entry(viewer, "123 456 789"));
  EXPECT_FALSE(pinned_host_key(viewer, "123456789").has_value());
  // A pin whose entry is gone is removed by the same command.
  ASSERT_TRUE(remove_book_entry(viewer, "987654321"));
  EXPECT_EQ(remove_book_entry(viewer, "987654321").error(), ViewerError::not_found());
  auto again = load();
  EXPECT_EQ(again.pins.size(), 0u);
  // With the pin gone, a different key is accepted as a first contact. Removing a device is thus
  // the way to accept a host whose key has changed.
  EXPECT_EQ(check_host_key_pin(again, "123456789", std::string(64, 'c')),
            HostKeyCheck::FirstContact);
}

// The front end learns the pinned key's fingerprint of each listed entry and of the
// host of the current request, and whether that request was the first contact.
TEST_F(ViewerBookTest, SnapshotsCarryTheFingerprintAndTheFirstContact) {
  auto viewer = load();
  const std::string key(64, 'a');
  const auto fingerprint = host_key_fingerprint(key);
  ASSERT_TRUE(fingerprint);
  // Must come before the request is recorded: the snapshot takes its first-contact flag from the
  // outcome of this check.
  ASSERT_EQ(check_host_key_pin(viewer, code(1), key), HostKeyCheck::FirstContact);
  auto state = record_connection_request(viewer, code(1), "req-1", "claim");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->host_fingerprint, fingerprint);
  EXPECT_TRUE(state->host_first_contact);
  ASSERT_EQ(state->recent.size(), 1u);
  EXPECT_EQ(state->recent[0].host_fingerprint, fingerprint);
  const std::string json = viewer_state_to_json(*state);
  EXPECT_NE(json.find(R"("hostFingerprint":")" + *fingerprint + '"'), std::string::npos);
  EXPECT_NE(json.find(R"("hostFirstContact":true)"), std::string::npos);

  // The same host again: its key matches the pin, no longer a first contact.
  ASSERT_EQ(check_host_key_pin(viewer, code(1), key), HostKeyCheck::Matched);
  state = record_connection_request(viewer, code(1), "req-2", "claim");
  EXPECT_EQ(state->host_fingerprint, fingerprint);
  EXPECT_FALSE(state->host_first_contact);
  // A host without a pin shows none.
  state = record_connection_request(viewer, code(2), "req-3", "claim");
  // Code(2) was not checked, so neither the fingerprint nor the first-contact flag of the earlier
  // host may leak into its snapshot.
  EXPECT_FALSE(state->host_fingerprint.has_value());
  EXPECT_FALSE(state->host_first_contact);
}

TEST_F(ViewerBookTest, ARefusedHostKeyEndsTheSessionWithItsOwnStatus) {
  auto viewer = load();
  ASSERT_TRUE(record_connection_request(viewer, code(1), "req-1", "claim"));
  ASSERT_TRUE(record_session_redeemed(viewer, "req-1", "sess-1", 99, {}));
  auto state = record_host_key_refused(viewer);
  ASSERT_TRUE(state);
  // A status of its own, apart from RequestClosed, lets the front end tell a refused key from an
  // ordinary end of the session. The session id is cleared in both cases.
  EXPECT_EQ(state->status, ViewerStatus::HostKeyRefused);
  EXPECT_FALSE(state->session_id.has_value());
  EXPECT_EQ(file_book().entries[0].last_status, PeerStatus::HostKeyRefused);
  EXPECT_NE(viewer_state_to_json(*state).find(R"("status":"hostKeyRefused")"), std::string::npos);
}

// ---- errors ----

TEST(ViewerBookErrors, TextsAndTheirMappingForTheFrontEnd) {
  // Three texts for one error: display and debug go to the log, and user is what the front end
  // receives.
  struct Case {
    ViewerError error;
    const char* display;
    const char* debug;
    const char* user;
  };
  const Case cases[] = {
      {ViewerError::invalid_id(), "invalid id", "InvalidId", "Bağlantı kodu geçersiz."},
      {ViewerError::not_viewer(), "not viewer", "NotViewer",
       "Bu işlem yalnızca Viewer uygulamasında geçerlidir."},
      {ViewerError::io("/d/b.json", "Permission denied"), "io /d/b.json: Permission denied",
       R"(Io { path: "/d/b.json", source: "Permission denied" })", "İşlem şu an tamamlanamadı."},
      {ViewerError::not_found(), "not found", "NotFound", "Kayıt bulunamadı."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    testing_support::LogCapture log;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The user text for an I/O error names neither the path nor the system's reason. Both are kept
    // in the log event checked next, so the details are not lost.
    EXPECT_EQ(map_viewer_error_for_ipc(c.error), c.user);
    auto logged = log.find("security", "viewer error mapped for IPC");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->find("error")->text(), c.display);
    EXPECT_EQ(logged->find("detail")->text(), c.debug);
  }
}

}  // namespace
}  // namespace hv::desktop
