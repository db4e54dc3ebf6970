// The file commands between two peers over a real loopback link.
#include <gtest/gtest.h>

#include "desktop/commands/file_commands.hpp"
#include "desktop/exchange/tests/file_peers.hpp"
#include "testing/scripted_http_server.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;

using core::test_support::read_file;
using core::test_support::write_file;
using testing::FilePeers;

TEST(FileCommandsLink, OneFileEachWayThroughTheCommands) {
  FilePeers p;
  if (auto viewer = lock_viewer_state(p.viewer.app.s())) (*viewer)->session_id = "s";
  const std::string up = testing::random_bytes(300'007, 21);
  const std::string down = testing::random_bytes(500'009, 22);
  write_file(p.root / "op" / "up.bin", up);
  write_file(p.root / "host-files" / "down.bin", down);
  std::filesystem::create_directories(p.root / "host-inbox");
  std::filesystem::create_directories(p.root / "op-downloads");
  const auto& h = p.viewer.app.handle();
  auto uploaded =
      upload_files(h, {(p.root / "op" / "up.bin").string()}, (p.root / "host-inbox").string());
  ASSERT_TRUE(uploaded) << uploaded.error();
  auto downloaded = download_files(h, {(p.root / "host-files" / "down.bin").string()},
                                   (p.root / "op-downloads").string());
  ASSERT_TRUE(downloaded) << downloaded.error();
  const std::string up_id = (*uploaded)[0].transfer_id;
  const std::string down_id = (*downloaded)[0].transfer_id;
  ASSERT_TRUE(p.run_until([&] {
    return p.viewer.last_status(up_id) == "completed" &&
           p.viewer.last_status(down_id) == "completed" && p.host.last_status(up_id) == "completed";
  }));
  EXPECT_TRUE(read_file(p.root / "host-inbox" / "up.bin") == up);
  EXPECT_TRUE(read_file(p.root / "op-downloads" / "down.bin") == down);
  auto request = list_remote_dir(h, (p.root / "host-inbox").string());
  ASSERT_TRUE(request);
  EXPECT_TRUE(is_valid_transfer_id(*request));
}

// A transfer cancelled midway by the command, on either side, in either direction: the
// sender sends no chunk after it, the receiver's partial file is gone, and both sides end
// with a "cancelled" record of the same bytes done.
// A transfer in either direction, cancelled on either side.
struct CancelCase {
  const char* name;
  bool upload;   // the operator sends; else the operator pulls from the host
  bool on_host;  // the host presses Cancel; else the operator
};
constexpr CancelCase kCancelCases[] = {
    {"upload, cancelled on the host", true, true},
    {"upload, cancelled on the operator", true, false},
    {"download, cancelled on the host", false, true},
    {"download, cancelled on the operator", false, false},
};

// A file of 3,000,017 bytes started through the operator's commands as the case says, and
// the parts each side plays in it.
struct LargeTransfer {
  std::string id;
  std::filesystem::path folder;  // where the receiver writes it
  testing::FilePeer& sender;
  testing::FilePeer& receiver;
  testing::FilePeer& presser;
  testing::FilePeer& other;
};

LargeTransfer start_large_transfer(FilePeers& p, const CancelCase& c) {
  write_file(p.root / "op" / "big.bin", testing::random_bytes(3'000'017, 23));
  write_file(p.root / "host-files" / "big.bin", testing::random_bytes(3'000'017, 24));
  const auto folder = p.root / (c.upload ? "host-inbox" : "op-downloads");
  std::filesystem::create_directories(folder);
  const auto& h = p.viewer.app.handle();
  auto started =
      c.upload ? upload_files(h, {(p.root / "op" / "big.bin").string()}, folder.string())
               : download_files(h, {(p.root / "host-files" / "big.bin").string()}, folder.string());
  EXPECT_TRUE(started) << started.error();
  return {started && !started->empty() ? (*started)[0].transfer_id : std::string(),
          folder,
          c.upload ? p.viewer : p.host,
          c.upload ? p.host : p.viewer,
          c.on_host ? p.host : p.viewer,
          c.on_host ? p.viewer : p.host};
}

TEST(FileCommandsLink, CancelOnEitherSideStopsEitherDirection) {
  for (const auto& c : kCancelCases) {
    SCOPED_TRACE(c.name);
    FilePeers p;
    if (auto viewer = lock_viewer_state(p.viewer.app.s())) (*viewer)->session_id = "s";
    auto [id, folder, sender, receiver, presser, other] = start_large_transfer(p, c);
    ASSERT_FALSE(id.empty());
    // Chunks the receiver is handed after the Cancel came.
    bool cancel_came = false;
    int chunks_after_cancel = 0;
    receiver.drop = [&](std::span<const std::uint8_t> m) {
      if (file_frame_kind(m) == FileFrameKind::Chunk && cancel_came) ++chunks_after_cancel;
      if (file_frame_kind(m) == FileFrameKind::Control) {
        auto control = decode_file_control_frame(m);
        if (control && std::holds_alternative<file_control::Cancel>(*control)) cancel_came = true;
      }
      return false;
    };
    // The presser's row shows bytes moving, as time passes.
    ASSERT_TRUE(p.run_until([&] {
      p.clock.advance(150ms);
      auto r = presser.last_record(id);
      return !r.is_null() && r.find("status")->text() == "transferring" &&
             r.find("bytesDone")->text() != "0";
    }));
    ASSERT_TRUE(cancel_file_transfer(presser.app.handle(), id));
    EXPECT_EQ(presser.last_status(id), "cancelled");
    ASSERT_TRUE(p.run_until([&] { return other.last_status(id) == "cancelled"; }));
    for (int i = 0; i < 20; ++i) p.run_until([] { return false; }, 1);
    EXPECT_EQ(chunks_after_cancel, 0);
    sender.with_manager([](TransferManager& m) { EXPECT_TRUE(m.outgoing.empty()); });
    receiver.with_manager([](TransferManager& m) { EXPECT_TRUE(m.incoming.empty()); });
    EXPECT_TRUE(testing::folder_names(folder).empty());
    for (auto* side : {&p.host, &p.viewer}) {
      EXPECT_EQ(side->last_status(id), "cancelled") << (side == &p.host ? "host" : "operator");
    }
    const auto host_done = p.host.last_record(id).find("bytesDone")->text();
    EXPECT_EQ(host_done, p.viewer.last_record(id).find("bytesDone")->text());
    EXPECT_NE(host_done, "0");
    EXPECT_NE(host_done, "3000017");
    EXPECT_EQ(p.host.last_record(id).find("size")->text(), "3000017");
    EXPECT_EQ(p.viewer.last_record(id).find("size")->text(), "3000017");
  }
}

// The host takes the files permission away while a transfer moves: the transfer stalls with
// its partial file kept, and Cancel, on either side, still ends it on both and removes that
// file, though no other file message is taken any more.
TEST(FileCommandsLink, TransferStalledByAWithdrawnPermissionIsCancelledOnEitherSide) {
  for (const auto& c : kCancelCases) {
    SCOPED_TRACE(c.name);
    FilePeers p;
    auto [id, folder, sender, receiver, presser, other] = start_large_transfer(p, c);
    ASSERT_FALSE(id.empty());
    const auto written = [&] {
      return receiver.with_manager([&](TransferManager& m) {
        auto it = m.incoming.find(id);
        return it == m.incoming.end() ? std::uint64_t{0} : it->second.meter.done;
      });
    };
    ASSERT_TRUE(p.run_until([&] { return written() > 0; }));
    // The permission goes on both sides, as the host's permissions message takes it.
    p.host.app.s().session.files_enabled->store(false);
    p.viewer.app.s().session.files_enabled->store(false);
    const std::uint64_t stalled_at = written();
    for (int i = 0; i < 40; ++i) {
      p.clock.advance(500ms);
      p.run_until([] { return false; }, 1);
    }
    EXPECT_EQ(written(), stalled_at);
    EXPECT_LT(stalled_at, 3'000'017u);
    EXPECT_EQ(testing::folder_names(folder).size(), 1u) << "the partial file while it waits";

    ASSERT_TRUE(cancel_file_transfer(presser.app.handle(), id));
    EXPECT_EQ(presser.last_status(id), "cancelled");
    ASSERT_TRUE(p.run_until([&] { return other.last_status(id) == "cancelled"; }));
    sender.with_manager([](TransferManager& m) { EXPECT_TRUE(m.outgoing.empty()); });
    receiver.with_manager([](TransferManager& m) { EXPECT_TRUE(m.incoming.empty()); });
    EXPECT_TRUE(testing::folder_names(folder).empty());
    EXPECT_EQ(p.host.last_record(id).find("bytesDone")->text(),
              p.viewer.last_record(id).find("bytesDone")->text());
  }
}

// The status of each "file.transfer" session event the server was told of, for sends, and
// what an event adds after the fields every one has.
std::vector<std::string> sends_told(const networking::test_support::ScriptedHttpServer& server) {
  std::vector<std::string> statuses;
  for (const auto& request : server.requests()) {
    const auto& body = request.body;
    if (body.find("file.transfer") == std::string::npos ||
        body.find("direction=send") == std::string::npos) {
      continue;
    }
    const auto at = body.find("status=") + 7;
    std::string told = body.substr(at, body.find(';', at) - at);
    if (const auto added = body.find(";sent="); added != std::string::npos) {
      told += " " + body.substr(added + 1, body.find('"', added) - added - 1);
    }
    statuses.push_back(std::move(told));
  }
  return statuses;
}

// Cancel pressed as an upload ends: both rows end alike, as the file ended up, and so does
// what the server was told.
TEST(FileCommandsLink, CancelAsATransferEndsLeavesBothRowsAlike) {
  struct Case {
    const char* name;
    bool on_host;           // the receiver presses; else the sender
    bool complete_delayed;  // the sender's Complete has not reached the receiver at the press
    std::chrono::seconds cancel_takes;  // how long the receiver's Cancel is on its way
    const char* status;                 // both rows' end
    std::vector<std::string> told;      // the sender's session events at the server
  } cases[] = {
      {"the receiver, after it kept the file", true, false, 0s, "completed", {"completed"}},
      {"the sender, after its Complete went out", false, false, 0s, "completed", {"completed"}},
      {"the receiver, while the Complete is on its way",
       true,
       true,
       0s,
       "cancelled",
       {"completed", "cancelled sent=300007;acknowledged=300007;receiver=dropped"}},
      {"the receiver, while the Complete is on its way over a slow link",
       true,
       true,
       30s,
       "cancelled",
       {"completed", "cancelled sent=300007;acknowledged=300007;receiver=dropped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    networking::test_support::ScriptedHttpServer server([](const auto&) {
      return networking::test_support::ReplyScript{
          {{0ms, networking::test_support::http_reply(200, "", R"({"ok":true})")}}};
    });
    FilePeers p(server.base());
    if (auto viewer = lock_viewer_state(p.viewer.app.s())) (*viewer)->session_id = "s";
    write_file(p.root / "op" / "up.bin", testing::random_bytes(300'007, 25));
    const auto inbox = p.root / "host-inbox";
    std::filesystem::create_directories(inbox);
    if (c.complete_delayed) {
      p.host.drop = [](std::span<const std::uint8_t> m) {
        if (file_frame_kind(m) != FileFrameKind::Control) return false;
        auto control = decode_file_control_frame(m);
        return control && std::holds_alternative<file_control::Complete>(*control);
      };
    }
    auto started =
        upload_files(p.viewer.app.handle(), {(p.root / "op" / "up.bin").string()}, inbox.string());
    ASSERT_TRUE(started) << started.error();
    const std::string id = (*started)[0].transfer_id;
    ASSERT_TRUE(p.run_until([&] {
      return p.viewer.last_status(id) == "completed" &&
             (c.complete_delayed || p.host.last_status(id) == "completed");
    }));
    ASSERT_TRUE(cancel_file_transfer((c.on_host ? p.host : p.viewer).app.handle(), id));
    p.clock.advance(c.cancel_takes);
    for (int i = 0; i < 20; ++i) p.run_until([] { return false; }, 1);
    for (auto* side : {&p.host, &p.viewer}) {
      const auto r = side->last_record(id);
      EXPECT_EQ(r.find("status")->text(), c.status) << (side == &p.host ? "host" : "operator");
      EXPECT_EQ(r.find("bytesDone")->text(), "300007");
    }
    EXPECT_EQ(testing::folder_names(inbox).size(), c.complete_delayed ? 0u : 1u);
    EXPECT_EQ(sends_told(server), c.told);
  }
}

}  // namespace
}  // namespace hv::desktop
