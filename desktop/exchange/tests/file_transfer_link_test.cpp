// Two peers over a real loopback link: files cross whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

#include "desktop/exchange/tests/file_peers.hpp"
#include "testing/scripted_http_server.hpp"

namespace hv::desktop {
namespace {

namespace fc = file_control;
using namespace std::chrono_literals;
using core::test_support::read_file;
using core::test_support::write_file;
using testing::FilePeers;

// Registers a file on the operator and offers it into `dest_dir` on the host, as the
// upload command does.
std::string upload(FilePeers& p, const std::filesystem::path& file, const std::string& dest_dir) {
  const std::string id = new_transfer_id();
  auto record = p.viewer.with_manager(
      [&](TransferManager& m) { return prepare_outgoing_file(m, id, file.string(), false); });
  EXPECT_TRUE(record) << record.error();
  EXPECT_TRUE(p.viewer.send(*offer_frame(id, record->name, record->size, dest_dir)));
  return id;
}

// The host has written some of the file.
bool bytes_arrived(FilePeers& p, const std::string& id) {
  auto r = p.host.last_record(id);
  return !r.is_null() && r.find("bytesDone")->text() != "0";
}

// A file of random bytes on its way between the peers into `folder`: the operator's
// uploaded to the host, or the host's pulled by the operator.
struct OneWay {
  // `server`: the signalling server both sides tell of completed transfers, or none.
  OneWay(bool is_upload, std::size_t size, std::uint64_t seed, const std::string& server = {})
      : p(server),
        content(testing::random_bytes(size, seed)),
        sender(is_upload ? p.viewer : p.host),
        receiver(is_upload ? p.host : p.viewer) {
    const auto file = p.root / "files" / "moved.bin";
    write_file(file, content);
    std::filesystem::create_directories(folder);
    if (is_upload) {
      id = upload(p, file, folder.string());
      return;
    }
    auto pulled = p.viewer.with_manager(
        [&](TransferManager& m) { return prepare_download(m, file.string(), folder.string()); });
    EXPECT_TRUE(pulled);
    if (!pulled) return;
    EXPECT_TRUE(p.viewer.send(pulled->first));
    id = pulled->second.transfer_id;
  }

  FilePeers p;
  std::string content;
  std::filesystem::path folder = p.root / "dest";
  testing::FilePeer& sender;
  testing::FilePeer& receiver;
  std::string id;
};

// The receiver's count so far of the file it is writing; 0 when it writes none.
std::uint64_t written(testing::FilePeer& receiver, const std::string& id) {
  return receiver.with_manager([&](TransferManager& m) {
    auto it = m.incoming.find(id);
    return it == m.incoming.end() ? std::uint64_t{0} : it->second.meter.done;
  });
}

// The listing the operator's page got for `request`; null while none came.
core::JsonValue remote_listing(FilePeers& p, const std::string& request) {
  for (const auto& e : p.viewer.app.events->events()) {
    if (e.name != "remote-dir") continue;
    auto l = *core::parse_json(e.payload);
    if (l.find("requestId")->text() == request) return l;
  }
  return core::JsonValue();
}

bool both_done(FilePeers& p, const std::string& id) {
  auto final = [](const std::string& s) {
    return s == "completed" || s == "failed" || s == "cancelled" || s == "rejected";
  };
  return final(p.viewer.last_status(id)) && final(p.host.last_status(id));
}

TEST(FileTransferLink, UploadArrivesWholeWithTheSameDigest) {
  FilePeers p;
  const std::string content = testing::random_bytes(1'000'003, 7);
  write_file(p.root / "out" / "data.bin", content);
  std::filesystem::create_directories(p.root / "inbox");
  const std::string id = upload(p, p.root / "out" / "data.bin", (p.root / "inbox").string());
  ASSERT_TRUE(p.run_until([&] { return both_done(p, id); }));
  EXPECT_EQ(p.viewer.last_status(id), "completed");
  ASSERT_EQ(p.host.last_status(id), "completed");
  const auto host_record = p.host.last_record(id);
  EXPECT_EQ(host_record.find("path")->text(), (p.root / "inbox" / "data.bin").string());
  EXPECT_TRUE(host_record.find("byRemote")->as_bool());
  EXPECT_EQ(host_record.find("bytesDone")->text(), "1000003");
  const std::string arrived = read_file(p.root / "inbox" / "data.bin");
  EXPECT_TRUE(arrived == content);  // cmp
  EXPECT_EQ(testing::sha256_hex(arrived), testing::sha256_hex(content));
  EXPECT_EQ(testing::folder_names(p.root / "inbox"), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(std::filesystem::status(p.root / "inbox" / "data.bin").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  p.viewer.with_manager([](TransferManager& m) { EXPECT_TRUE(m.outgoing.empty()); });
  p.host.with_manager([](TransferManager& m) { EXPECT_TRUE(m.incoming.empty()); });
}

TEST(FileTransferLink, PullDownloadsAHostFile) {
  FilePeers p;
  const std::string content = testing::random_bytes(450'001, 8);
  write_file(p.root / "host-files" / "report.pdf", content);
  std::filesystem::create_directories(p.root / "downloads");
  auto [frame, record] = *p.viewer.with_manager([&](TransferManager& m) {
    return prepare_download(m, (p.root / "host-files" / "report.pdf").string(),
                            (p.root / "downloads").string());
  });
  ASSERT_TRUE(p.viewer.send(frame));
  const std::string id = record.transfer_id;
  ASSERT_TRUE(p.run_until([&] { return both_done(p, id); }));
  EXPECT_EQ(p.host.last_status(id), "completed");
  EXPECT_TRUE(p.host.last_record(id).find("byRemote")->as_bool());
  ASSERT_EQ(p.viewer.last_status(id), "completed");
  EXPECT_TRUE(read_file(p.root / "downloads" / "report.pdf") == content);
}

TEST(FileTransferLink, PlainOfferWaitsForTheUserAndIsAcceptedLater) {
  FilePeers p;
  const std::string content = testing::random_bytes(3, 9);
  write_file(p.root / "out" / "notes.txt", content);
  const std::string plain_id = new_transfer_id();
  p.viewer.with_manager([&](TransferManager& m) {
    ASSERT_TRUE(prepare_outgoing_file(m, plain_id, (p.root / "out" / "notes.txt").string(), false));
  });
  ASSERT_TRUE(p.viewer.send(*offer_frame(plain_id, "notes.txt", 3, std::nullopt)));
  ASSERT_TRUE(p.run_until([&] { return p.host.last_status(plain_id) == "offered"; }));
  for (int i = 0; i < 5; ++i) p.run_until([] { return false; }, 1);
  EXPECT_EQ(p.viewer.last_status(plain_id), "");  // still pending, nothing sent
  auto accepted =
      p.host.with_manager([&](TransferManager& m) { return accept_pending_offer(m, plain_id); });
  ASSERT_TRUE(accepted) << accepted.error();
  ASSERT_TRUE(p.host.send(accepted->first));
  ASSERT_TRUE(p.run_until([&] { return both_done(p, plain_id); }));
  EXPECT_EQ(p.host.last_status(plain_id), "completed");
  EXPECT_TRUE(read_file(p.root / "host-data" / "transfers" / "notes.txt") == content);
  // Accepting it again finds nothing.
  p.host.with_manager([&](TransferManager& m) {
    EXPECT_EQ(accept_pending_offer(m, plain_id).error(), "Teklif bulunamadı.");
  });
}

TEST(FileTransferLink, DroppedChunkIsSentAgainAfterTheStall) {
  FilePeers p;
  const std::string content = testing::random_bytes(1'000'003, 10);
  write_file(p.root / "out" / "data.bin", content);
  std::filesystem::create_directories(p.root / "inbox");
  bool dropped = false;
  p.host.drop = [&](std::span<const std::uint8_t> m) {
    if (dropped || file_frame_kind(m) != FileFrameKind::Chunk) return false;
    if (decode_chunk_frame(m)->offset != 400'000) return false;
    dropped = true;
    return true;
  };
  const std::string id = upload(p, p.root / "out" / "data.bin", (p.root / "inbox").string());
  // Everything after the gap is answered with the count before it: the sender waits.
  ASSERT_TRUE(p.run_until([&] {
    return dropped && p.viewer.with_manager([&](TransferManager& m) {
      auto& e = m.outgoing.at(id);
      return e.meter.done == e.size && e.acked == 400'000;
    });
  }));
  for (int i = 0; i < 10; ++i) p.run_until([] { return false; }, 1);
  EXPECT_EQ(p.host.last_status(id), "transferring");
  p.clock.advance(4900ms);
  for (int i = 0; i < 5; ++i) p.run_until([] { return false; }, 1);
  p.viewer.with_manager(
      [&](TransferManager& m) { EXPECT_EQ(m.outgoing.at(id).meter.done, m.outgoing.at(id).size); });
  p.clock.advance(100ms);
  ASSERT_TRUE(p.run_until([&] { return both_done(p, id); }));
  ASSERT_EQ(p.host.last_status(id), "completed");
  EXPECT_TRUE(read_file(p.root / "inbox" / "data.bin") == content);
}

TEST(FileTransferLink, CancelMidwayRemovesTheReceiversFile) {
  FilePeers p;
  write_file(p.root / "out" / "data.bin", testing::random_bytes(1'000'003, 11));
  std::filesystem::create_directories(p.root / "inbox");
  const std::string id = upload(p, p.root / "out" / "data.bin", (p.root / "inbox").string());
  ASSERT_TRUE(p.run_until([&] { return bytes_arrived(p, id); }));
  EXPECT_EQ(testing::folder_names(p.root / "inbox").size(), 1u);  // the temporary file
  EXPECT_TRUE(testing::folder_names(p.root / "inbox")[0].starts_with("."));
  auto cancel =
      p.viewer.with_manager([&](TransferManager& m) { return cancel_local_transfer(m, id); });
  ASSERT_TRUE(cancel.record);
  EXPECT_EQ(cancel.record->direction, "send");
  for (const auto& frame : cancel.frames) ASSERT_TRUE(p.viewer.send(frame));
  ASSERT_TRUE(p.run_until([&] { return p.host.last_status(id) == "cancelled"; }));
  EXPECT_TRUE(testing::folder_names(p.root / "inbox").empty());
  p.host.with_manager([](TransferManager& m) { EXPECT_TRUE(m.incoming.empty()); });
}

// A send that cannot go on (its file changed on the way) ends "failed" with the same reason
// on both sides, and the receiver keeps nothing of it. Either direction.
TEST(FileTransferLink, ASenderFailureIsToldWithItsReasonOnBothSides) {
  for (const bool is_upload : {true, false}) {
    SCOPED_TRACE(is_upload ? "upload" : "download");
    OneWay way(is_upload, 3'000'017, 41);
    auto& [p, content, folder, sender, receiver, id] = way;
    ASSERT_TRUE(p.run_until([&] { return written(receiver, id) > 0; }));
    write_file(p.root / "files" / "moved.bin", "shorter now");
    ASSERT_TRUE(p.run_until([&] { return both_done(p, id); }));
    for (const auto* side : {&sender, &receiver}) {
      const auto r = side->last_record(id);
      EXPECT_EQ(r.find("status")->text(), "failed") << core::write_json(r);
      EXPECT_EQ(r.find("error")->text(), "Okunamadı veya yazılamadı.") << core::write_json(r);
    }
    EXPECT_TRUE(testing::folder_names(folder).empty());
    receiver.with_manager([](TransferManager& m) { EXPECT_TRUE(m.incoming.empty()); });
  }
}

TEST(FileTransferLink, FilesPermissionOffIsRefusedAndNothingIsWritten) {
  FilePeers p;
  p.host.app.s().session.files_enabled->store(false);
  write_file(p.root / "out" / "a.txt", "abc");
  std::filesystem::create_directories(p.root / "inbox");
  const std::string id = upload(p, p.root / "out" / "a.txt", (p.root / "inbox").string());
  ASSERT_TRUE(p.run_until([&] { return p.host.received > 0; }));
  const auto denied = p.host.records();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(core::write_json(denied[0]),
            R"({"transferId":"","name":"","size":0,"bytesDone":0,"direction":"receive",)"
            R"("status":"denied","speedBps":0,"etaSecs":0,"path":null,)"
            R"("error":"Dosya transferi izni yok.","byRemote":false,"clipboard":false})");
  EXPECT_TRUE(testing::folder_names(p.root / "inbox").empty());
  EXPECT_EQ(p.viewer.last_status(id), "");
}

// A session that ends here while the peer's file data is on its way: what arrives after
// the end is dropped, never refused as if the permission were missing; the transfer is
// told as cut short by the end.
TEST(FileTransferLink, DataArrivingAfterTheSessionEndedHereIsNoRefusal) {
  FilePeers p;
  write_file(p.root / "out" / "data.bin", testing::random_bytes(1'000'003, 13));
  std::filesystem::create_directories(p.root / "inbox");
  const std::string id = upload(p, p.root / "out" / "data.bin", (p.root / "inbox").string());
  ASSERT_TRUE(p.run_until([&] { return bytes_arrived(p, id); }));
  // The end's order: the session thread's stop, then the permissions.
  p.host.stop->store(true);
  p.host.app.s().session.files_enabled->store(false);
  const std::size_t heard = p.host.received;
  ASSERT_TRUE(p.run_until([&] { return p.host.received > heard; }));
  p.host.exchange->end();
  for (const auto& record : p.host.records()) {
    EXPECT_NE(record.find("status")->text(), "denied") << core::write_json(record);
  }
  EXPECT_EQ(p.host.last_record(id).find("error")->text(), "Oturum sona erdi.");
  EXPECT_TRUE(testing::folder_names(p.root / "inbox").empty());
}

// The sender's files permission is withdrawn mid-transfer while its receiver goes on
// acknowledging, bytes it never got too: from then on nothing of the file leaves, resends
// and the Complete included, however long it waits; the transfer waits; once the
// permission is given back the file arrives whole. Either direction.
TEST(FileTransferLink, AWithdrawnPermissionStopsASendWhateverTheReceiverAcknowledges) {
  for (const bool is_upload : {true, false}) {
    SCOPED_TRACE(is_upload ? "upload" : "download");
    OneWay way(is_upload, 3'000'017, 31);
    auto& [p, content, folder, sender, receiver, id] = way;
    const auto acked = [&] {
      return sender.with_manager([&](TransferManager& m) { return m.outgoing.at(id).acked; });
    };
    testing::ArrivalsAfterMark after;
    after.watch(receiver);
    ASSERT_TRUE(p.run_until([&] { return written(receiver, id) > 0; }));

    sender.app.s().session.files_enabled->store(false);
    after.mark(sender);
    const std::uint64_t acked_then = acked();
    for (std::uint64_t count = 200'000; count <= 3'000'017 + 200'000; count += 200'000) {
      ASSERT_TRUE(receiver.send(*encode_file_control(fc::Progress{id, count})));
      p.clock.advance(6s);
      p.run_until([] { return false; }, 3);
    }
    ASSERT_TRUE(after.all_arrived(p, sender));
    EXPECT_EQ(after.chunks, 0);
    EXPECT_EQ(after.completes, 0);
    EXPECT_EQ(acked(), acked_then);
    EXPECT_EQ(sender.last_status(id), "transferring") << "the row waits";

    sender.app.s().session.files_enabled->store(true);
    ASSERT_TRUE(p.run_until([&] { return both_done(p, id); }));
    EXPECT_EQ(sender.last_status(id), "completed");
    ASSERT_EQ(receiver.last_status(id), "completed");
    EXPECT_TRUE(read_file(folder / "moved.bin") == content);
  }
}

// The files permission withdrawn between the last chunk and the Complete, either direction,
// on either side. Withdrawn on the sender after a pass took the Complete: it does not
// leave, and the row waits. Withdrawn on the receiver before the Complete comes: the file
// is not finished then. Either way both rows end "completed" and the file arrives whole
// once the permission is back; or the waiting side cancels meanwhile, and both rows end
// "cancelled" with no partial file left.
TEST(FileTransferLink, APermissionWithdrawnBeforeTheCompleteHoldsItOnEitherSide) {
  for (const auto& [is_upload, on_sender, cancelled] : {std::tuple{true, true, false},
                                                        {true, false, false},
                                                        {false, true, false},
                                                        {false, false, false},
                                                        {true, true, true},
                                                        {false, false, true}}) {
    SCOPED_TRACE(std::string(is_upload ? "upload" : "download") +
                 (on_sender ? ", withdrawn on the sender" : ", withdrawn on the receiver") +
                 (cancelled ? ", cancelled there" : ""));
    OneWay way(is_upload, 1'000'003, 37);
    auto& [p, content, folder, sender, receiver, id] = way;
    // The receiver's last count is held back: the sender has not sent the Complete yet.
    sender.drop = testing::whole_file_count(content.size());
    ASSERT_TRUE(p.run_until([&] { return written(receiver, id) == content.size(); }));
    sender.drop = nullptr;
    testing::ArrivalsAfterMark after;
    after.watch(receiver);
    const auto last_ack = *encode_file_control(fc::Progress{id, content.size()});
    if (on_sender) {
      // A send pass takes the Complete; the permission goes before it is written.
      auto step = sender.with_manager([&](TransferManager& m) {
        (void)handle_file_frame(m, last_ack, true);
        return run_transfer_pass(m, true);
      });
      sender.app.s().session.files_enabled->store(false);
      after.mark(sender);
      finish_file_step(sender.app.handle(), sender.transfers, std::move(step),
                       SessionLink{sender.handle, sender.role});
    } else {
      receiver.app.s().session.files_enabled->store(false);
      after.mark(sender);
      ASSERT_TRUE(receiver.send(last_ack));
      ASSERT_TRUE(p.run_until([&] { return testing::kept_complete(receiver, id); }));
    }
    for (int i = 0; i < 3; ++i) {
      p.clock.advance(6s);
      p.run_until([] { return false; }, 3);
    }
    ASSERT_TRUE(after.all_arrived(p, sender));
    EXPECT_EQ(after.completes, on_sender ? 0 : 1);
    EXPECT_EQ(receiver.last_status(id), "transferring") << "the receiver's row waits";
    if (on_sender) {
      EXPECT_EQ(sender.last_status(id), "transferring") << "the row waits";
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "moved.bin"));

    testing::FilePeer& waiting = on_sender ? sender : receiver;
    if (cancelled) {
      auto cancel =
          waiting.with_manager([&](TransferManager& m) { return cancel_local_transfer(m, id); });
      ASSERT_TRUE(cancel.record);
      EXPECT_EQ(cancel.record->status, "cancelled");
      for (const auto& frame : cancel.frames) ASSERT_TRUE(waiting.send(frame));
      testing::FilePeer& other = on_sender ? receiver : sender;
      ASSERT_TRUE(p.run_until([&] { return other.last_status(id) == "cancelled"; }));
      EXPECT_TRUE(testing::folder_names(folder).empty());
      receiver.with_manager([](TransferManager& m) { EXPECT_TRUE(m.incoming.empty()); });
      continue;
    }
    waiting.app.s().session.files_enabled->store(true);
    ASSERT_TRUE(p.run_until([&] { return both_done(p, id); }));
    EXPECT_EQ(sender.last_status(id), "completed");
    ASSERT_EQ(receiver.last_status(id), "completed");
    EXPECT_TRUE(read_file(folder / "moved.bin") == content);
  }
}

// What the server was told of transfers, as "direction status", sorted.
std::vector<std::string> transfers_told(
    const networking::test_support::ScriptedHttpServer& server) {
  std::vector<std::string> told;
  for (const auto& request : server.requests()) {
    const std::string& body = request.body;
    if (body.find("file.transfer") == std::string::npos) continue;
    const auto field = [&](std::string_view key) {
      const auto at = body.find(key) + key.size();
      return body.substr(at, body.find(';', at) - at);
    };
    told.push_back(field("direction=") + " " + field("status="));
  }
  std::sort(told.begin(), told.end());
  return told;
}

// The files permission withdrawn on the receiver before the Complete comes, and the
// session ends before it is back: the sender has reported the file sent, to the server
// too, and the receiver holds every byte of it. The receiver finishes it at the end, so
// that both rows, the server's record and the file tell the same. Either direction.
TEST(FileTransferLink, ASessionEndingWhileTheReceiverKeepsTheCompleteFinishesTheFile) {
  for (const bool is_upload : {true, false}) {
    SCOPED_TRACE(is_upload ? "upload" : "download");
    networking::test_support::ScriptedHttpServer server([](const auto&) {
      return networking::test_support::ReplyScript{
          {{0ms, networking::test_support::http_reply(200, "", R"({"ok":true})")}}};
    });
    OneWay way(is_upload, 1'000'003, 41, server.base());
    auto& [p, content, folder, sender, receiver, id] = way;
    // The receiver's last count is held back until its permission is gone.
    sender.drop = testing::whole_file_count(content.size());
    ASSERT_TRUE(p.run_until([&] { return written(receiver, id) == content.size(); }));
    sender.drop = nullptr;
    receiver.app.s().session.files_enabled->store(false);
    ASSERT_TRUE(receiver.send(*encode_file_control(fc::Progress{id, content.size()})));
    ASSERT_TRUE(p.run_until([&] { return testing::kept_complete(receiver, id); }));
    EXPECT_EQ(sender.last_status(id), "completed");
    EXPECT_EQ(transfers_told(server), std::vector<std::string>{"send completed"});

    // Each side's end: its session thread's stop, its permissions, then its transfers.
    for (testing::FilePeer* side : {&receiver, &sender}) {
      side->stop->store(true);
      side->app.s().session.files_enabled->store(false);
      side->exchange->end();
    }
    EXPECT_EQ(sender.last_status(id), "completed");
    const auto r = receiver.last_record(id);
    EXPECT_EQ(r.find("status")->text(), "completed") << core::write_json(r);
    EXPECT_EQ(r.find("bytesDone")->text(), std::to_string(content.size()));
    EXPECT_EQ(testing::folder_names(folder), std::vector<std::string>{"moved.bin"});
    EXPECT_TRUE(read_file(folder / "moved.bin") == content);
    EXPECT_EQ(transfers_told(server),
              (std::vector<std::string>{"receive completed", "send completed"}));
  }
}

TEST(FileTransferLink, ExistingNameGetsTheNextNumber) {
  FilePeers p;
  write_file(p.root / "out" / "report.pdf", "new");
  write_file(p.root / "inbox" / "report.pdf", "old");
  write_file(p.root / "inbox" / "report (1).pdf", "older");
  const std::string id = upload(p, p.root / "out" / "report.pdf", (p.root / "inbox").string());
  ASSERT_TRUE(p.run_until([&] { return both_done(p, id); }));
  EXPECT_EQ(p.host.last_record(id).find("path")->text(),
            (p.root / "inbox" / "report (2).pdf").string());
  EXPECT_EQ(read_file(p.root / "inbox" / "report (2).pdf"), "new");
  EXPECT_EQ(read_file(p.root / "inbox" / "report.pdf"), "old");
  EXPECT_EQ(read_file(p.root / "inbox" / "report (1).pdf"), "older");
}

// The user on either side ends the session while a file moves, either way: both rows end
// cut short by the session's end at the same count, the one the receiver wrote, though
// chunks and their acknowledgements were on the way when it ended. The end waits for the
// acknowledgements while the session threads go on.
TEST(FileTransferLink, ASessionEndedByAUserLeavesBothRowsAtTheCountThatArrived) {
  for (const bool is_upload : {true, false}) {
    for (const bool host_ends : {true, false}) {
      SCOPED_TRACE(std::string(is_upload ? "upload" : "download") + ", ended on the " +
                   (host_ends ? "host" : "operator"));
      OneWay way(is_upload, 3'000'017, 43);
      auto& [p, content, folder, sender, receiver, id] = way;
      testing::FilePeer& ender = host_ends ? p.host : p.viewer;
      testing::FilePeer& other = host_ends ? p.viewer : p.host;
      ASSERT_TRUE(p.run_until([&] { return written(receiver, id) > 0; }));
      const auto [sent, confirmed] = sender.with_manager([&](TransferManager& m) {
        const auto& e = m.outgoing.at(id);
        return std::pair{e.meter.done, e.receiver_count};
      });
      ASSERT_GT(sent, confirmed) << "chunks on the way at the end";
      ASSERT_LT(sent, content.size());

      if (&ender == &sender) {
        // The end waits for the acknowledgements, which the passes bring: they run again
        // once it holds this side's sends back.
        std::atomic<bool> ended = false;
        std::thread ending([&] {
          end_session_transfers_here(ender.app.handle(), ender.role);
          ended = true;
        });
        while (ender.transfers->cancels_waiting.load() == 0 && !ended.load()) {
          std::this_thread::yield();
        }
        const bool ended_in_time = p.run_until([&] { return ended.load(); });
        ending.join();
        ASSERT_TRUE(ended_in_time);
      } else {
        end_session_transfers_here(ender.app.handle(), ender.role);
      }
      // The bye stands for a mark that follows everything the ender sent; on it the other
      // side's session ends too.
      const std::string bye = new_transfer_id();
      bool bye_came = false;
      other.drop = [&](std::span<const std::uint8_t> m) {
        auto c = decode_file_control_frame(m);
        auto* cancel = c ? std::get_if<fc::Cancel>(&*c) : nullptr;
        if (cancel && cancel->transfer_id == bye) bye_came = true;
        return bye_came;
      };
      ASSERT_TRUE(ender.send(*encode_file_control(fc::Cancel{bye})));
      ASSERT_TRUE(p.run_until([&] { return bye_came; }));
      other.exchange->end();
      ender.exchange->end();

      const auto host_row = p.host.last_record(id);
      const auto operator_row = p.viewer.last_record(id);
      for (const auto& r : {host_row, operator_row}) {
        EXPECT_EQ(r.find("status")->text(), "failed") << core::write_json(r);
        EXPECT_EQ(r.find("error")->text(), "Oturum sona erdi.") << core::write_json(r);
      }
      const std::string done = host_row.find("bytesDone")->text();
      EXPECT_EQ(done, operator_row.find("bytesDone")->text());
      EXPECT_NE(done, "0");
      EXPECT_NE(done, "3000017");
      EXPECT_TRUE(testing::folder_names(folder).empty());
    }
  }
}

// Acknowledgements that do not come hold a user's end of the session no longer than its
// bound: the send then ends at the count its receiver confirmed.
TEST(FileTransferLink, ASessionEndedByAUserWaitsForAcknowledgementsOnlySoLong) {
  OneWay way(true, 3'000'017, 47);
  auto& [p, content, folder, sender, receiver, id] = way;
  ASSERT_TRUE(p.run_until([&] { return written(receiver, id) > 0; }));
  const auto confirmed = sender.with_manager([&](TransferManager& m) {
    const auto& e = m.outgoing.at(id);
    EXPECT_GT(e.meter.done, e.receiver_count);
    return e.receiver_count;
  });
  end_session_transfers_here(sender.app.handle(), sender.role, 50ms);
  const auto r = sender.last_record(id);
  EXPECT_EQ(r.find("status")->text(), "failed") << core::write_json(r);
  EXPECT_EQ(r.find("bytesDone")->text(), std::to_string(confirmed));
  sender.with_manager([](TransferManager& m) { EXPECT_TRUE(m.outgoing.empty()); });
}

TEST(FileTransferLink, LinkCutMidTransferLeavesNoWholeLookingFile) {
  FilePeers p;
  write_file(p.root / "out" / "data.bin", testing::random_bytes(1'000'003, 12));
  std::filesystem::create_directories(p.root / "inbox");
  const std::string id = upload(p, p.root / "out" / "data.bin", (p.root / "inbox").string());
  ASSERT_TRUE(p.run_until([&] { return bytes_arrived(p, id); }));
  p.host.app.s().session.relay_bridge->clear_relay_link();
  p.viewer.app.s().session.relay_bridge->clear_relay_link();
  p.host.exchange->end();
  p.viewer.exchange->end();
  EXPECT_TRUE(testing::folder_names(p.root / "inbox").empty());
  EXPECT_EQ(p.host.last_status(id), "failed");
  EXPECT_EQ(p.host.last_record(id).find("error")->text(), "Oturum sona erdi.");
  EXPECT_EQ(p.viewer.last_status(id), "failed");
}

TEST(FileTransferLink, DestinationThroughALinkOrIntoOwnDataIsRefused) {
  FilePeers p;
  write_file(p.root / "out" / "a.txt", "abc");
  std::filesystem::create_directories(p.root / "inbox");
  std::filesystem::create_directory_symlink(p.root / "inbox", p.root / "via-link");
  struct Case {
    std::string dest;
    std::string reason;
  } cases[] = {
      {(p.root / "via-link").string(), "Erişim izni yok."},
      {(p.root / "host-data").string(), "Erişim izni yok."},
      {(p.root / "host-data" / "transfers").string(), "Erişim izni yok."},
      {(p.root / "inbox" / ".." / "inbox").string(), "Erişim izni yok."},
      {"inbox", "Erişim izni yok."},
      {(p.root / "missing").string(), "Hedef klasör bulunamadı."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    const std::string id = upload(p, p.root / "out" / "a.txt", c.dest);
    ASSERT_TRUE(p.run_until([&] { return p.viewer.last_status(id) == "rejected"; }));
    EXPECT_EQ(p.viewer.last_record(id).find("error")->text(), c.reason);
  }
  EXPECT_TRUE(testing::folder_names(p.root / "inbox").empty());
}

TEST(FileTransferLink, HostAnswersAListingRequestAndSaysWhatWasBrowsed) {
  FilePeers p;
  write_file(p.root / "shared" / "a.txt", "a");
  auto listing_of = [&](const std::string& request) { return remote_listing(p, request); };
  const std::string request = new_transfer_id();
  ASSERT_TRUE(p.viewer.send(*list_dir_frame(request, (p.root / "shared").string() + " ")));
  ASSERT_TRUE(p.run_until([&] { return !listing_of(request).is_null(); }));
  EXPECT_EQ(listing_of(request).find("entries")->items().size(), 1u);
  std::vector<std::string> browsed;
  for (const auto& e : p.host.app.events->events()) {
    if (e.name == "remote-browse") browsed.push_back(e.payload);
  }
  EXPECT_EQ(browsed, std::vector<std::string>{core::json_quote((p.root / "shared").string())});
  // The host's own data folder is refused.
  const std::string refused = new_transfer_id();
  ASSERT_TRUE(p.viewer.send(*list_dir_frame(refused, (p.root / "host-data").string())));
  ASSERT_TRUE(p.run_until([&] { return !listing_of(refused).is_null(); }));
  EXPECT_EQ(listing_of(refused).find("error")->text(), "Erişim izni yok.");
  EXPECT_TRUE(listing_of(refused).find("entries")->items().empty());
}

// Folder names that hide or turn text around them: the host's browse line and the
// operator's listing show them cleaned, and the operator names a folder back exactly.
TEST(FileTransferLink, HostilePathsAreShownCleanedAndNamedBackExactly) {
  FilePeers p;
  const std::string folder = (p.root / "shared\u202Eevil\n\x1b]0;x\x07").string();
  const std::string marks = folder + "/\u200E\u200F";
  write_file(std::filesystem::path(marks) / "inner.txt", "a");
  const std::string shown_folder = (p.root / "sharedevil]0;x").string();
  auto listing_of = [&](const std::string& request) { return remote_listing(p, request); };
  auto browsed = [&] {
    std::vector<std::string> lines;
    for (const auto& e : p.host.app.events->events()) {
      if (e.name == "remote-browse") lines.push_back(core::parse_json(e.payload)->text());
    }
    return lines;
  };
  const std::string request = new_transfer_id();
  ASSERT_TRUE(p.viewer.send(*list_dir_frame(request, folder)));
  ASSERT_TRUE(p.run_until([&] { return !listing_of(request).is_null(); }));
  const core::JsonValue listing = listing_of(request);
  EXPECT_EQ(listing.find("path")->text(), folder);
  EXPECT_EQ(listing.find("shownPath")->text(), shown_folder);
  ASSERT_EQ(listing.find("entries")->items().size(), 1u);
  const core::JsonValue& entry = listing.find("entries")->items()[0];
  EXPECT_EQ(entry.find("name")->text(), "\uFFFD");
  EXPECT_EQ(entry.find("path")->text(), marks);
  EXPECT_EQ(entry.find("shownPath")->text(), shown_folder + "/");
  EXPECT_EQ(browsed(), std::vector<std::string>{shown_folder});
  // Opened by the exact path it came with, the folder lists its file.
  const std::string inner = new_transfer_id();
  ASSERT_TRUE(p.viewer.send(*list_dir_frame(inner, entry.find("path")->text())));
  ASSERT_TRUE(p.run_until([&] { return !listing_of(inner).is_null(); }));
  ASSERT_EQ(listing_of(inner).find("entries")->items().size(), 1u);
  EXPECT_EQ(listing_of(inner).find("entries")->items()[0].find("path")->text(),
            marks + "/inner.txt");
  // A refused path is shown too, as asked, cleaned and cut.
  std::string many_lines = "x";
  for (int i = 0; i < 1999; ++i) many_lines += "\u202Ey\n";
  const std::string refused = new_transfer_id();
  ASSERT_TRUE(p.viewer.send(*list_dir_frame(refused, many_lines)));
  ASSERT_TRUE(p.run_until([&] { return !listing_of(refused).is_null(); }));
  EXPECT_EQ(listing_of(refused).find("error")->text(), "Erişim izni yok.");
  EXPECT_EQ(browsed().back(), "x" + std::string(kMaxPeerTextChars - 2, 'y') + "\u2026");
}

}  // namespace
}  // namespace hv::desktop
