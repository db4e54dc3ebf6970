/*
 * Runs the file commands in an application that has no peer, so that each call ends in a refusal,
 * an empty answer or a change to local state. Commands sets up that application in a temporary
 * folder, with the files permission on, and the tests then take away one condition at a time or
 * hand over unusable arguments. What a call left behind is read back through list_file_transfers,
 * the transfers folder and the recorded events. The exact error texts matter, since they show
 * which check answered first.
 */
#include "desktop/commands/file_commands.hpp"

#include <gtest/gtest.h>

#include "desktop/exchange/file_transfers.hpp"
#include "platform/fake/fake_file_dialog.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

using core::test_support::TempDir;
using core::test_support::write_file;
using testing::TestApp;

// An application of `kind` with its own transfer state and, for the operator kinds, an
// open operator session; nothing to send on.
struct Commands {
  explicit Commands(core::AppKind kind = core::AppKind::Viewer)
      : app(kind, nullptr, nullptr, dir / "data", [&](AppStateInit& init) {
          init.transfers = init_transfer_state(
              dir / "data", kind == core::AppKind::Client, [data = dir / "data"] {
                return std::make_shared<const PrivateFolders>(std::vector{data});
              });
        }) {
    // Permission is on from the start, so a test of its refusal has to switch it off itself.
    app.s().session.files_enabled->store(true);
    if (auto viewer = lock_viewer_state(app.s())) (*viewer)->session_id = "s";
  }
  // The handle with a file dialog that answers `file`.
  AppHandle with_dialog(std::optional<std::filesystem::path> file) {
    // The services are copied, so the fake dialog is seen through the returned handle while the
    // application's own handle keeps what it had. All handles made here share one dialog, and its
    // shown() count runs across them.
    auto services = std::make_shared<ShellServices>(app.handle().services());
    dialog->answer_file(std::move(file));
    services->file_dialog = dialog;
    return AppHandle(app.state, services);
  }
  // Declared before app, whose constructor already builds paths from it; it is also destroyed
  // after app, so the folder outlives the application.
  TempDir dir;
  TestApp app;
  std::shared_ptr<platform::FakeFileDialog> dialog = std::make_shared<platform::FakeFileDialog>();
};

TEST(FileCommands, OperatorOnlyCommandsAndPermission) {
  // The permission is on here, so the refusal comes from the kind of program.
  Commands host(core::AppKind::Client);
  host.app.s().session.files_enabled->store(true);
  EXPECT_EQ(upload_files(host.app.handle(), {}, "/x").error(), "Bu izin oturumda kapalı.");
  EXPECT_EQ(download_files(host.app.handle(), {}, "/x").error(), "Bu izin oturumda kapalı.");
  EXPECT_EQ(list_remote_dir(host.app.handle(), "").error(), "Bu izin oturumda kapalı.");

  Commands op;
  op.app.s().session.files_enabled->store(false);
  // An empty list of files would otherwise succeed, as the next test shows; the permission is
  // checked before that.
  EXPECT_EQ(upload_files(op.app.handle(), {}, "/x").error(), "Dosya transferi izni yok.");
  auto handle = op.with_dialog(op.dir / "a");
  EXPECT_EQ(start_file_send(handle).error(), "Dosya transferi izni yok.");
  // The refusal comes before the user is asked to pick a file.
  EXPECT_EQ(op.dialog->shown(), 0);
}

TEST(FileCommands, UploadChecksItsArgumentsAndForgetsWhatCannotBeSent) {
  Commands op;
  write_file(op.dir / "file.txt", "abc");
  write_file(op.dir / "empty.txt", "");
  std::filesystem::create_directories(op.dir / "folder");
  const auto& h = op.app.handle();
  // A folder name of nothing but white space counts as no folder opened.
  EXPECT_EQ(upload_files(h, {(op.dir / "file.txt").string()}, " \t").error(),
            "Önce uzak cihazda bir klasör açın.");
  EXPECT_TRUE(upload_files(h, {}, "/remote")->empty());
  EXPECT_EQ(
      upload_files(h, {(op.dir / "folder").string(), (op.dir / "folder").string()}, "/r").error(),
      "Klasörler aktarılamaz; içindeki dosyaları seçin.");
  // The text is about the missing second path, though empty.txt stands first in the list.
  EXPECT_EQ(
      upload_files(h, {(op.dir / "empty.txt").string(), (op.dir / "none").string()}, "/r").error(),
      "Bulunamadı.");
  // No channel: the prepared transfer is forgotten again.
  EXPECT_EQ(upload_files(h, {(op.dir / "file.txt").string()}, "/r").error(),
            "Şifreli kanal henüz hazır değil.");
  // Covers the failed uploads above as well: none of them left a record.
  EXPECT_TRUE(list_file_transfers(h)->empty());
  // With nothing to fetch the answer is an empty list, whatever the folder; with a file asked for,
  // the local folder is checked before the channel, hence the folder's text below.
  EXPECT_TRUE(download_files(h, {}, "/nowhere")->empty());
  EXPECT_EQ(download_files(h, {"/a"}, (op.dir / "nowhere").string()).error(),
            "Yerel hedef klasör bulunamadı.");
}

TEST(FileCommands, SendAcceptRejectCancelWithoutAPeer) {
  Commands op;
  // No file from the dialog stands for a user who closed it without choosing.
  EXPECT_EQ(start_file_send(op.with_dialog(std::nullopt)).error(), "Dosya seçilmedi.");
  write_file(op.dir / "file.txt", "abc");
  // Same error as upload_files gives without a channel, but here the prepared transfer is kept.
  EXPECT_EQ(start_file_send(op.with_dialog(op.dir / "file.txt")).error(),
            "Şifreli kanal henüz hazır değil.");
  // The registration stays, unannounced, until it is cancelled.
  ASSERT_EQ(list_file_transfers(op.app.handle())->size(), 1u);
  const std::string id = (*list_file_transfers(op.app.handle()))[0].transfer_id;
  ASSERT_TRUE(cancel_file_transfer(op.app.handle(), id));
  EXPECT_TRUE(list_file_transfers(op.app.handle())->empty());

  (*op.app.s().transfers->lock())->pending_offers["o"] = {"in.txt", 3};
  // The first accept takes the offer out of pending_offers even though it fails for want of a
  // channel, so the second finds no offer.
  EXPECT_EQ(accept_file_transfer(op.app.handle(), "o").error(), "Şifreli kanal yok.");
  EXPECT_EQ(accept_file_transfer(op.app.handle(), "o").error(), "Teklif bulunamadı.");
  // The accepted file waits in the transfers folder; cancelling it removes it.
  EXPECT_EQ(list_file_transfers(op.app.handle())->at(0).status, "transferring");
  ASSERT_TRUE(cancel_file_transfer(op.app.handle(), "o"));
  EXPECT_TRUE(std::filesystem::is_empty(op.dir / "data" / "transfers"));
  // Rejecting an unknown id succeeds and still reports a "rejected" event, which is the last one
  // checked below.
  ASSERT_TRUE(reject_file_transfer(op.app.handle(), "nothing"));
  const auto events = op.app.events->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_NE(events[events.size() - 2].payload.find(R"("direction":"receive","status":"cancelled")"),
            std::string::npos);
  EXPECT_NE(events.back().payload.find(R"("direction":"receive","status":"rejected")"),
            std::string::npos);

  // Poisoning comes last, because every later use of the transfer state answers with the lock's
  // text.
  op.app.s().transfers->poison();
  EXPECT_EQ(list_file_transfers(op.app.handle()).error(), "Transfer durumu kilitli.");
  EXPECT_EQ(cancel_file_transfer(op.app.handle(), "o").error(), "Transfer durumu kilitli.");
}

}  // namespace
}  // namespace hv::desktop
