// The transfer manager's records and the steps that change it, driven frame by frame
// without a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "desktop/exchange/clipboard_batches.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/exchange/folder_browsing.hpp"
#include "testing/descriptors.hpp"
#include "testing/temp_dir.hpp"

namespace hv::desktop {
namespace {

namespace fc = file_control;
using namespace std::chrono_literals;
using namespace std::string_literals;
using core::test_support::read_file;
using core::test_support::TempDir;
using core::test_support::write_file;

constexpr const char* kId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

core::Bytes frame(const FileControl& c) { return *encode_file_control(c); }

std::vector<FileControl> sent_controls(const FileStep& step) {
  std::vector<FileControl> out;
  for (const auto& m : step.messages) {
    if (auto c = decode_file_control_frame(m.frame)) out.push_back(*c);
  }
  return out;
}

class TransferSteps : public ::testing::Test {
 protected:
  TransferSteps() { std::filesystem::create_directories(dir / "inbox"); }
  TransferManager& m() { return *locked; }
  FileStep receive(const FileControl& c, bool files = true) {
    return handle_file_frame(m(), frame(c), files);
  }
  FileStep chunk(std::string_view id, std::uint64_t offset, std::string_view bytes) {
    auto f = encode_chunk_frame(
        id, offset,
        core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return handle_file_frame(m(), *f, true);
  }
  // One send pass, with the files permission as `files` says.
  FileStep send_pass(bool files = true) { return run_transfer_pass(m(), files); }
  // An accepted outgoing transfer of `content`.
  void sending(std::string_view content) {
    write_file(dir / "out" / "f.bin", content);
    ASSERT_TRUE(prepare_outgoing_file(m(), kId, (dir / "out" / "f.bin").string(), false));
    receive(fc::Accept{kId});
  }
  // An incoming upload into the inbox.
  void receiving(std::uint64_t size, std::string name = "f.bin") {
    auto step = receive(fc::Offer{kId, std::move(name), size, (dir / "inbox").string(), {}});
    ASSERT_EQ(step.records.size(), 1u);
    ASSERT_EQ(step.records[0].status, "transferring");
  }

  TempDir dir;
  core::FakeClock clock;
  SharedTransferState state = init_transfer_state(
      dir / "data", true,
      [data = dir / "data"] { return std::make_shared<const PrivateFolders>(std::vector{data}); },
      clock);
  TransferState::Lock locked = *state->lock();
};

TEST_F(TransferSteps, ListsOffersPullsOutgoingThenIncoming) {
  EXPECT_TRUE(list_transfers(m()).empty());
  write_file(dir / "out" / "a.txt", "abc");
  m().pending_offers["o"] = {"offer.txt", 4};
  m().pending_pulls["p"] = {"/dl", "pulled.txt"};
  ASSERT_TRUE(prepare_outgoing_file(m(), "s", (dir / "out" / "a.txt").string(), false));
  receiving(10);
  const auto records = list_transfers(m());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].status, "offered");
  EXPECT_FALSE(records[0].path);
  EXPECT_EQ(records[1].status, "pending");
  EXPECT_EQ(records[1].path, "/dl");
  EXPECT_EQ(records[1].size, 0u);
  EXPECT_EQ(records[2].status, "pending");
  EXPECT_EQ(records[2].direction, "send");
  EXPECT_EQ(records[3].status, "transferring");
  EXPECT_EQ(records[3].direction, "receive");
  receive(fc::Accept{"s"});
  EXPECT_EQ(list_transfers(m())[2].status, "transferring");
}

TEST_F(TransferSteps, AuditDetail) {
  auto r = new_transfer_record("0f1e2d3c-aaaa", "notes.txt", 3, "receive", "completed");
  EXPECT_EQ(transfer_audit_detail(r),
            "name=notes.txt;size=3;direction=receive;status=completed;transfer=0f1e2d3c;"
            "by_remote=false");
  r.name = "..";
  r.transfer_id = "short";
  r.by_remote = true;
  EXPECT_EQ(transfer_audit_detail(r),
            "name=file;size=3;direction=receive;status=completed;transfer=short;by_remote=true");
}

TEST_F(TransferSteps, PreparingRefusesWhatCannotBeSent) {
  write_file(dir / "out" / "empty", "");
  std::filesystem::create_directories(dir / "out" / "folder");
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {dir / "out" / "missing", "Bulunamadı."},
      {dir / "out" / "folder", "Klasörler aktarılamaz; içindeki dosyaları seçin."},
      {dir / "out" / "empty", "Boş dosya gönderilemez."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(prepare_outgoing_file(m(), kId, c.path.string(), false).error(), c.error);
  }
  // 4096 MB is the largest; a sparse file costs no room.
  for (std::uint64_t size : {kMaxTransferSize, kMaxTransferSize + 1}) {
    std::filesystem::resize_file(dir / "out" / "empty", size);
    auto r = prepare_outgoing_file(m(), kId, (dir / "out" / "empty").string(), false);
    EXPECT_EQ(r.has_value(), size == kMaxTransferSize);
    if (!r) {
      EXPECT_EQ(r.error(), "Dosya çok büyük (üst sınır 4096 MB).");
    }
  }
  EXPECT_EQ(m().outgoing.size(), 1u);
}

TEST_F(TransferSteps, SendsFourChunksAPassWithinTheWindow) {
  sending(std::string(1'000'000, 'x'));
  auto first = send_pass();
  ASSERT_EQ(first.messages.size(), 4u);
  EXPECT_EQ(first.messages[3].offset, 600'000u);
  auto second = send_pass();
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0].offset, 800'000u);
  // A bigger file without any acknowledgement stops at 1,600,000 bytes in flight.
  m().outgoing.clear();
  sending(std::string(3'000'000, 'y'));
  EXPECT_EQ(send_pass().messages.size(), 4u);
  EXPECT_EQ(send_pass().messages.size(), 4u);
  EXPECT_TRUE(send_pass().messages.empty());
  EXPECT_EQ(m().outgoing.at(kId).meter.done, 1'600'000u);
  // 4.9 s without progress is no stall; 5 s rewinds and sends again from the acknowledged.
  receive(fc::Progress{kId, 200'000});
  EXPECT_EQ(send_pass().messages.size(), 1u);  // the window opened by one chunk
  clock.advance(4900ms);
  EXPECT_TRUE(send_pass().messages.empty());
  clock.advance(100ms);
  auto again = send_pass();
  ASSERT_EQ(again.messages.size(), 4u);
  EXPECT_EQ(again.messages[0].offset, 200'000u);
}

// However fast chunks and acknowledgements come, each side shows a transfer's progress
// at most every 150 ms; the messages to the peer are not thinned out.
TEST_F(TransferSteps, ProgressIsShownAtMostEvery150Milliseconds) {
  receiving(1'000);
  EXPECT_EQ(chunk(kId, 0, std::string(100, 'r')).records.size(), 1u);  // the first at once
  for (std::uint64_t offset : {100u, 200u}) {
    auto step = chunk(kId, offset, std::string(100, 'r'));
    EXPECT_TRUE(step.records.empty());
    EXPECT_EQ(std::get<fc::Progress>(sent_controls(step)[0]).bytes_done, offset + 100);
  }
  clock.advance(149ms);
  EXPECT_TRUE(chunk(kId, 300, std::string(100, 'r')).records.empty());
  clock.advance(1ms);
  auto shown = chunk(kId, 400, std::string(100, 'r'));
  ASSERT_EQ(shown.records.size(), 1u);
  EXPECT_EQ(shown.records[0].bytes_done, 500u);

  m().incoming.clear();
  sending(std::string(1'000'000, 's'));
  EXPECT_EQ(send_pass().records.size(), 1u);
  EXPECT_TRUE(receive(fc::Progress{kId, 200'000}).records.empty());
  clock.advance(150ms);
  auto acknowledged = receive(fc::Progress{kId, 400'000});
  ASSERT_EQ(acknowledged.records.size(), 1u);
  EXPECT_EQ(acknowledged.records[0].bytes_done, 400'000u);
  auto pass = send_pass();
  EXPECT_FALSE(pass.messages.empty());
  EXPECT_TRUE(pass.records.empty());
}

TEST_F(TransferSteps, CompletesOnlyWhenEveryByteWasSentHashedAndAcknowledged) {
  sending("a");
  // An acknowledgement of bytes never sent counts for nothing.
  receive(fc::Progress{kId, 5});
  EXPECT_EQ(m().outgoing.at(kId).acked, 0u);
  auto pass = send_pass();
  ASSERT_EQ(pass.messages.size(), 1u);
  EXPECT_TRUE(send_pass().messages.empty());  // waits for the acknowledgement
  receive(fc::Progress{kId, 7});              // clamped to the size
  auto done = send_pass();
  ASSERT_EQ(done.records.size(), 1u);
  EXPECT_EQ(done.records[0].status, "completed");
  EXPECT_EQ(done.records[0].bytes_done, 1u);
  const auto controls = sent_controls(done);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(std::get<fc::Complete>(controls[0]).sha256_hex,
            "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  EXPECT_EQ(done.messages[0].on_failure, PeerMessage::OnFailure::FailRecord);
  EXPECT_TRUE(m().outgoing.empty());
}

// A receiver sends no Cancel once it has the Complete: a Cancel for a send whose Complete
// went out, however late, says that the receiver dropped the file. The row and the server,
// told of the completed send, then say both: every byte sent and acknowledged, then
// dropped. A Cancel before the Complete ends the send at the count the receiver confirmed.
TEST_F(TransferSteps, ACancelAfterTheCompleteSaysTheReceiverDroppedTheFile) {
  const std::string dropped =
      "Dosyanın tamamı gönderildi ve alındığı onaylandı; alıcı ardından iptal edip dosyayı sildi.";
  struct Case {
    const char* name;
    bool complete_sent;
    std::chrono::milliseconds after_complete;
  } cases[] = {
      {"before the Complete", false, 0ms},
      {"on the Complete's heels", true, 0ms},
      {"crossing it on a slow link", true, 6s},
      {"long after it", true, 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sending("abc");
    ASSERT_EQ(send_pass().messages.size(), 1u);
    receive(fc::Progress{kId, 3});
    if (c.complete_sent) {
      ASSERT_EQ(send_pass().records.at(0).status, "completed");
    }
    clock.advance(c.after_complete);
    const auto step = receive(fc::Cancel{kId});
    ASSERT_EQ(step.records.size(), 1u);
    const TransferRecord& r = step.records[0];
    EXPECT_EQ(r.status, "cancelled");
    EXPECT_EQ(r.direction, "send");
    EXPECT_EQ(r.bytes_done, 3u);
    if (c.complete_sent) {
      EXPECT_EQ(r.error, dropped);
      EXPECT_EQ(step.corrections, std::vector<std::size_t>{0});
      EXPECT_TRUE(transfer_audit_detail(r, true).ends_with(
          ";status=cancelled;transfer=0f1e2d3c;by_remote=false;sent=3;acknowledged=3;"
          "receiver=dropped"));
    } else {
      EXPECT_FALSE(r.error);
      EXPECT_TRUE(step.corrections.empty());
      EXPECT_TRUE(send_pass().messages.empty()) << "no Complete after the Cancel";
    }
    // A second Cancel changes nothing.
    EXPECT_TRUE(receive(fc::Cancel{kId}).records.empty());
  }
}

// While the files permission is off a send pass moves nothing, resends and the Complete
// included, and a count the receiver gives meanwhile opens no window: it is only noted.
TEST_F(TransferSteps, AWaitingSendTakesNoCountAsAcknowledged) {
  sending(std::string(1'000'000, 'w'));
  ASSERT_EQ(send_pass().messages.size(), 4u);
  receive(fc::Progress{kId, 200'000});
  receive(fc::Progress{kId, 1'000'000}, false);
  const auto& e = m().outgoing.at(kId);
  EXPECT_EQ(e.acked, 200'000u);
  EXPECT_EQ(e.receiver_count, 800'000u) << "never more than was sent";
  for (int i = 0; i < 3; ++i) {
    clock.advance(6s);
    EXPECT_TRUE(send_pass(false).messages.empty());
  }
  // Given back: on from the acknowledged count at once, without waiting for a stall.
  const auto resumed = send_pass();
  ASSERT_EQ(resumed.messages.size(), 4u);
  EXPECT_EQ(resumed.messages[0].offset, 200'000u);
  receive(fc::Progress{kId, 1'000'000});
  EXPECT_EQ(send_pass().records.at(0).status, "completed");
}

TEST_F(TransferSteps, AcknowledgementPastARewindMovesTheSenderOn) {
  sending(std::string(1'000'000, 'z'));
  send_pass();  // 0..800,000 sent
  clock.advance(5s);
  send_pass();  // rewound to 0 and sent 0..800,000 again
  // The receiver had everything of the first round and says so.
  receive(fc::Progress{kId, 800'000});
  const auto& e = m().outgoing.at(kId);
  EXPECT_EQ(e.acked, 800'000u);
  EXPECT_GE(e.meter.done, e.acked);
  auto next = send_pass();
  ASSERT_EQ(next.messages.size(), 1u);
  EXPECT_EQ(next.messages[0].offset, 800'000u);
}

TEST_F(TransferSteps, EachPassOpensTheOfferedFileAgainOrEndsTheTransfer) {
  const auto source = dir / "out" / "f.bin";
  struct Case {
    const char* what;
    bool pulled;
    std::function<void()> change;
    std::string error;  // empty: the pass sends
  } cases[] = {
      {"unchanged", false, [] {}, ""},
      {"shrunk", false, [&] { write_file(source, "short"); }, "Okunamadı veya yazılamadı."},
      {"grown", false, [&] { write_file(source, std::string(2'000, 'q')); },
       "Okunamadı veya yazılamadı."},
      {"replaced by another file of its size", false,
       [&] {
         write_file(dir / "out" / "other", std::string(1'000, 'o'));
         std::filesystem::rename(dir / "out" / "other", source);
       },
       "Okunamadı veya yazılamadı."},
      {"removed", false, [&] { std::filesystem::remove(source); }, "Bulunamadı."},
      {"pulled, replaced by a link to a file of its size", true,
       [&] {
         write_file(dir / "out" / "other", std::string(1'000, 'o'));
         std::filesystem::remove(source);
         std::filesystem::create_symlink(dir / "out" / "other", source);
       },
       "Erişim izni yok."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m().outgoing.clear();
    std::filesystem::remove_all(dir / "out");
    write_file(source, std::string(1'000, 'p'));
    if (c.pulled) {
      ASSERT_EQ(receive(fc::Pull{kId, source.string()}).records.size(), 1u);
    } else {
      ASSERT_TRUE(prepare_outgoing_file(m(), kId, source.string(), false));
    }
    receive(fc::Accept{kId});
    c.change();
    auto pass = send_pass();
    ASSERT_EQ(pass.records.size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(pass.records[0].status, "transferring");
      EXPECT_EQ(pass.messages.size(), 1u);
      continue;
    }
    EXPECT_EQ(pass.records[0].status, "failed");
    EXPECT_EQ(pass.records[0].error, c.error);
    // The peer is told why, then cancelled, so that it drops its unfinished file.
    EXPECT_EQ(sent_controls(pass),
              (std::vector<FileControl>{fc::Reject{kId, c.error}, fc::Cancel{kId}}));
    EXPECT_TRUE(m().outgoing.empty());
  }
}

TEST_F(TransferSteps, AThousandPullsHoldNoDescriptors) {
  write_file(dir / "files" / "a.txt", "abc");
  const std::size_t before = core::test_support::open_descriptors();
  std::vector<std::string> offered;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_transfer_id();
    const auto controls = sent_controls(receive(fc::Pull{id, (dir / "files" / "a.txt").string()}));
    ASSERT_EQ(controls.size(), 1u);
    if (std::holds_alternative<fc::Offer>(controls[0])) {
      offered.push_back(id);
    } else {
      EXPECT_EQ(std::get<fc::Reject>(controls[0]).reason, "Aynı anda alınan dosya sayısı sınırda.");
    }
  }
  // As many go to the peer at once as may come from it.
  EXPECT_EQ(offered.size(), kMaxIncomingTransfers);
  EXPECT_EQ(core::test_support::open_descriptors(), before);
  // Accepted and sent from: each pass opens a file only while it reads from it.
  for (const auto& id : offered) receive(fc::Accept{id});
  EXPECT_EQ(send_pass().messages.size(), kMaxIncomingTransfers);
  EXPECT_EQ(core::test_support::open_descriptors(), before);
  // Once one has ended, another may be pulled.
  receive(fc::Cancel{offered[0]});
  const auto again =
      sent_controls(receive(fc::Pull{new_transfer_id(), (dir / "files" / "a.txt").string()}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<fc::Offer>(again[0]));
}

TEST_F(TransferSteps, ReceiverWritesOnlyAtTheExpectedOffset) {
  receiving(6);
  auto first = chunk(kId, 0, "abc");
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(std::get<fc::Progress>(sent_controls(first)[0]).bytes_done, 3u);
  auto repeat = chunk(kId, 0, "abc");
  EXPECT_TRUE(repeat.records.empty());
  EXPECT_EQ(std::get<fc::Progress>(sent_controls(repeat)[0]).bytes_done, 3u);
  EXPECT_TRUE(chunk(kId, 3, "defg").messages.empty());  // past the announced size
  clock.advance(150ms);
  EXPECT_EQ(chunk(kId, 3, "").records.size(), 1u);  // empty chunk at the right place
  EXPECT_TRUE(chunk("11111111-2222-4333-8444-555555555555", 0, "x").messages.empty());
  chunk(kId, 3, "def");
  auto done = receive(
      fc::Complete{kId, "BBF3A1D0E5A1C0C3E9E8E0C82D42CA7B9C34D1C1B66DFCD7D44C1E3E4A0C5F8A"});
  ASSERT_EQ(done.records.size(), 1u);
  EXPECT_EQ(done.records[0].status, "failed");  // not the digest of "abcdef"
  EXPECT_EQ(done.records[0].error, "Dosya bütünlüğü doğrulanamadı.");
  EXPECT_FALSE(done.records[0].path);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "inbox"));
}

TEST_F(TransferSteps, DigestInUpperCasePassesAndAMissingByteFails) {
  const std::string digest = core::hex_encode(
      core::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>("abcdef"), 6)));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  receiving(6);
  chunk(kId, 0, "abcdef");
  auto ok = receive(fc::Complete{kId, upper});
  ASSERT_EQ(ok.records[0].status, "completed");
  EXPECT_EQ(read_file(dir / "inbox" / "f.bin"), "abcdef");
  EXPECT_TRUE(sent_controls(ok).empty());
  receiving(7, "g.bin");
  chunk(kId, 0, "abcdef");
  auto missing = receive(fc::Complete{kId, digest});
  EXPECT_EQ(missing.records[0].status, "failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "inbox" / "g.bin"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "inbox"), {}), 1);
  // The sender hears why.
  EXPECT_EQ(sent_controls(missing),
            std::vector<FileControl>{(fc::Reject{kId, "Dosya bütünlüğü doğrulanamadı."})});
}

// A receiver whose check of a whole file fails tells the sender why: the completed send's
// row fails with that reason, and the server, told of it as completed, hears of it again.
TEST_F(TransferSteps, ARejectAfterTheCompleteFailsTheSendWithTheReceiversReason) {
  for (const std::string reason : {"Dosya bütünlüğü doğrulanamadı.", ""}) {
    SCOPED_TRACE(reason);
    sending("abc");
    ASSERT_EQ(send_pass().messages.size(), 1u);
    receive(fc::Progress{kId, 3});
    ASSERT_EQ(send_pass().records.at(0).status, "completed");
    const auto step = receive(fc::Reject{kId, reason});
    ASSERT_EQ(step.records.size(), 1u);
    const TransferRecord& r = step.records[0];
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.direction, "send");
    EXPECT_EQ(r.error, reason.empty() ? "Dosya alınamadı." : reason);
    EXPECT_EQ(r.bytes_done, 3u);
    EXPECT_EQ(step.corrections, std::vector<std::size_t>{0});
    EXPECT_TRUE(transfer_audit_detail(r, true).ends_with(
        ";status=failed;transfer=0f1e2d3c;by_remote=false;sent=3;acknowledged=3;"
        "receiver=dropped"));
    EXPECT_TRUE(receive(fc::Reject{kId, reason}).records.empty());
    EXPECT_TRUE(receive(fc::Cancel{kId}).records.empty());
  }
}

// A Complete that comes while files are off is kept, not applied, and only at a digest's
// length: the first pass once files are back checks and finishes the file with it.
TEST_F(TransferSteps, ACompleteWhileFilesAreOffIsKeptUntilTheyAreBack) {
  const std::string digest = core::hex_encode(
      core::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>("abcdef"), 6)));
  for (const auto& [sent, status] :
       {std::pair{digest, "completed"}, {digest + std::string(100'000, 'a'), "failed"}}) {
    receiving(6);
    chunk(kId, 0, "abcdef");
    EXPECT_TRUE(receive(fc::Complete{kId, sent}, false).records.empty());
    ASSERT_TRUE(m().incoming.contains(kId));
    EXPECT_LE(m().incoming.at(kId).kept_complete->size(), digest.size());
    EXPECT_TRUE(send_pass(false).records.empty());
    auto back = send_pass(true);
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].status, status);
    EXPECT_FALSE(m().incoming.contains(kId));
  }
  EXPECT_EQ(read_file(dir / "inbox" / "f.bin"), "abcdef");
}

TEST_F(TransferSteps, OffersThatAreDroppedOrRefused) {
  // Bad name or size: dropped without an answer.
  for (const auto& offer : {fc::Offer{kId, "..", 1, {}, {}}, fc::Offer{kId, "a", 0, {}, {}},
                            fc::Offer{kId, "a", kMaxTransferSize + 1, {}, {}}}) {
    auto step = receive(offer);
    EXPECT_TRUE(step.records.empty());
    EXPECT_TRUE(step.messages.empty());
  }
  EXPECT_EQ(receive(fc::Offer{kId, "a", kMaxTransferSize, {}, {}}).records[0].status, "offered");
  receive(fc::Offer{kId, "b", 2, {}, {}});  // replaces the waiting offer
  ASSERT_EQ(m().pending_offers.size(), 1u);
  EXPECT_EQ(m().pending_offers.at(kId).name, "b");
  // A clipboard-tagged offer is refused.
  auto clip = receive(fc::Offer{"c", "a", 1, {}, ClipTag{"b", "", 1, {"a"}}});
  EXPECT_TRUE(clip.records.empty());
  EXPECT_EQ(std::get<fc::Reject>(sent_controls(clip)[0]).reason, "Pano paylaşımı izni yok.");
  // Permission off: a "denied" record for every frame, nothing else.
  auto denied = receive(fc::Offer{"d", "a", 1, {}, {}}, false);
  EXPECT_EQ(denied.records[0].status, "denied");
  EXPECT_TRUE(denied.messages.empty());
  // An upload while not hosting is dropped.
  m().hosting = false;
  EXPECT_TRUE(receive(fc::Offer{"e", "a", 1, (dir / "inbox").string(), {}}).messages.empty());
}

TEST_F(TransferSteps, AClipboardBatchIsNeverWrittenIntoAPrivateFolder) {
  m().clipboard_allowed = true;
  struct Case {
    std::filesystem::path root;
    bool taken;
  } cases[] = {{dir / "data" / "pano", false}, {dir / "pano", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    m().clipboard_root = c.root;
    const std::string id = new_transfer_id();
    auto step = receive(fc::Offer{id, "a", 1, {}, ClipTag{new_transfer_id(), "", 1, {"a"}}});
    ASSERT_EQ(sent_controls(step).size(), 1u);
    if (c.taken) {
      EXPECT_TRUE(std::holds_alternative<fc::Accept>(sent_controls(step)[0]));
    } else {
      EXPECT_EQ(std::get<fc::Reject>(sent_controls(step)[0]).reason, kNoBatchFolder);
    }
  }
}

TEST_F(TransferSteps, RepeatedOfferIdOfAMovingTransferIsRefused) {
  receiving(6);
  chunk(kId, 0, "abc");
  auto again = receive(fc::Offer{kId, "other.bin", 9, (dir / "inbox").string(), {}});
  EXPECT_TRUE(again.records.empty());
  EXPECT_TRUE(again.messages.empty());
  EXPECT_EQ(m().incoming.at(kId).meter.done, 3u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "inbox"), {}), 1);
}

TEST_F(TransferSteps, AtMostSixteenFilesAreReceivedAtOnce) {
  for (std::size_t i = 0; i < kMaxIncomingTransfers + 1; ++i) {
    const std::string id = new_transfer_id();
    auto step = receive(fc::Offer{id, "f" + std::to_string(i), 5, (dir / "inbox").string(), {}});
    ASSERT_EQ(step.records.size(), 1u);
    EXPECT_EQ(step.records[0].status, i < kMaxIncomingTransfers ? "transferring" : "failed");
  }
  EXPECT_EQ(m().incoming.size(), kMaxIncomingTransfers);
}

TEST_F(TransferSteps, PullsAnswerOnlyForRegularFilesOutsideOwnFolders) {
  write_file(dir / "data" / "device-identity.json", "secret");
  write_file(dir / "files" / "a.txt", "abc");
  std::filesystem::create_symlink(dir / "files" / "a.txt", dir / "files" / "link.txt");
  struct Case {
    std::filesystem::path path;
    std::string reason;  // empty: offered
  } cases[] = {
      {dir / "files" / "a.txt", ""},
      {dir / "files", "Klasörler aktarılamaz; içindeki dosyaları seçin."},
      {dir / "files" / "link.txt", "Erişim izni yok."},
      {dir / "data" / "device-identity.json", "Erişim izni yok."},
      {dir / "files" / "none.txt", "Bulunamadı."},
      {"/dev/null", "Seçilen yol bir dosya değil."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string id = new_transfer_id();
    auto step = receive(fc::Pull{id, c.path.string()});
    ASSERT_EQ(sent_controls(step).size(), 1u);
    if (c.reason.empty()) {
      EXPECT_EQ(std::get<fc::Offer>(sent_controls(step)[0]).name, "a.txt");
      EXPECT_TRUE(step.records[0].by_remote);
      // The same id again is dropped.
      EXPECT_TRUE(receive(fc::Pull{id, c.path.string()}).messages.empty());
    } else {
      EXPECT_EQ(std::get<fc::Reject>(sent_controls(step)[0]).reason, c.reason);
    }
  }
  EXPECT_TRUE(receive(fc::Pull{"not-an-id", (dir / "files" / "a.txt").string()}).messages.empty());
}

// A sender that cannot go on tells why: the file being written here fails with its reason
// (or, without one, as a file that was not received), goes from the disk, and the Cancel
// that follows changes nothing more.
TEST_F(TransferSteps, ARejectOfAFileBeingWrittenFailsItWithTheSendersReason) {
  for (const std::string reason : {"Okunamadı veya yazılamadı.", "", "rejected"}) {
    SCOPED_TRACE(reason);
    receiving(6);
    chunk(kId, 0, "abc");
    const auto step = receive(fc::Reject{kId, reason});
    ASSERT_EQ(step.records.size(), 1u);
    const auto& r = step.records[0];
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.direction, "receive");
    EXPECT_EQ(r.error, reason == "Okunamadı veya yazılamadı." ? reason : "Dosya alınamadı.");
    EXPECT_EQ(r.bytes_done, 3u);
    EXPECT_FALSE(r.path);
    EXPECT_TRUE(sent_controls(step).empty());
    EXPECT_TRUE(m().incoming.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir / "inbox"));
    EXPECT_TRUE(receive(fc::Cancel{kId}).records.empty());
  }
}

TEST_F(TransferSteps, CancelAndRejectAnswers) {
  // A Cancel of a transfer that ended here, or never was, changes no row.
  EXPECT_TRUE(receive(fc::Cancel{"x"}).records.empty());
  m().pending_pulls[kId] = {"/dl", "a.txt"};
  auto refused = receive(fc::Reject{kId, "rejected"});
  EXPECT_EQ(refused.records[0].status, "failed");
  EXPECT_EQ(refused.records[0].error, "Dosya alınamadı.");
  sending("abc");
  auto rejected = receive(fc::Reject{kId, "rejected"});
  EXPECT_EQ(rejected.records[0].status, "rejected");
  EXPECT_FALSE(rejected.records[0].error);
  sending("abc");
  EXPECT_EQ(receive(fc::Reject{kId, "Hedef klasör bulunamadı."}).records[0].error,
            "Hedef klasör bulunamadı.");
  // A local cancel names the direction of what it cancelled.
  receiving(3);
  EXPECT_EQ(cancel_local_transfer(m(), kId).record->direction, "receive");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "inbox"));
  const auto ended = cancel_local_transfer(m(), "none");
  EXPECT_FALSE(ended.record);
  EXPECT_TRUE(ended.frames.empty());
}

// A peer's Cancel removes the partial file this transfer made, never a file the user put
// at its name.
TEST_F(TransferSteps, ACancelRemovesOnlyThePartialFileItMade) {
  receiving(6);
  chunk(kId, 0, "abc");
  std::vector<std::filesystem::path> made(std::filesystem::directory_iterator(dir / "inbox"), {});
  ASSERT_EQ(made.size(), 1u);
  const auto partial = made[0];
  std::filesystem::rename(partial, dir / "inbox" / "moved");
  write_file(partial, "the user's own");
  ASSERT_EQ(receive(fc::Cancel{kId}).records.at(0).status, "cancelled");
  EXPECT_EQ(read_file(partial), "the user's own");
}

// A peer's reason is shown short and without control or direction override characters.
TEST_F(TransferSteps, AHostileRejectReasonIsShownCleaned) {
  std::string reason = "Disk\x1b[31m dolu\a\0\u202Etxt.exe "s;
  while (reason.size() < 30'000) reason += "uzun \x07";
  enum class Refused { Send, Download, FileBeingWritten };
  for (auto refused : {Refused::Send, Refused::Download, Refused::FileBeingWritten}) {
    SCOPED_TRACE(static_cast<int>(refused));
    if (refused == Refused::Download) {
      m().pending_pulls[kId] = {"/dl", "a.txt"};
    } else if (refused == Refused::Send) {
      sending("abc");
    } else {
      receiving(3);
    }
    const auto step = receive(fc::Reject{kId, reason});
    ASSERT_EQ(step.records.size(), 1u);
    const std::string shown = step.records[0].error.value_or("");
    EXPECT_TRUE(shown.starts_with("Disk[31m dolutxt.exe uzun uzun")) << shown;
    EXPECT_EQ(core::utf8_count(shown), 200u);
    EXPECT_EQ(core::utf8_remove_controls(shown), shown);
    EXPECT_EQ(shown.find("\u202E"), std::string::npos);
  }
}

// A peer's path or name as the page shows it: nothing that hides or turns the text around
// it, short, and something for a text that had something.
TEST(PeerTexts, PathsAndNamesAreShownCleaned) {
  std::string many_lines = "/tmp/";
  for (int i = 0; i < 1999; ++i) many_lines += "x\n";
  many_lines += "y";
  ASSERT_EQ(core::utf8_count(many_lines), 4004u);
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"kept as it is", "/home/ayşe/Belgeler 😀", "/home/ayşe/Belgeler 😀"},
      {"a right-to-left override", "/home/a/\u202Egpj.exe", "/home/a/gpj.exe"},
      {"embeddings and their pop", "/\u202Aa\u202Bb\u202Cc\u202Dd", "/abcd"},
      {"isolates", "/srv/\u2066x\u2067y\u2068z\u2069", "/srv/xyz"},
      {"direction marks", "/a\u200Eb\u200Fc\u061Cd", "/abcd"},
      {"escape and bell", "/tmp/\x1b]0;title\x07x\x1b[2J", "/tmp/]0;titlex[2J"},
      {"line breaks and tabs", "/a\nb\r\nc\td\u0085e", "/abcde"},
      {"ill-formed bytes", "/tmp/\xff\xfe", "/tmp/\uFFFD\uFFFD"},
      {"4,004 characters on 2,000 lines", many_lines,
       "/tmp/" + std::string(kMaxPeerTextChars - 6, 'x') + "\u2026"},
      {"only direction marks", "\u200E\u200F\u061C", "\uFFFD"},
      {"only controls", "\x1b\x07\n", "\uFFFD"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = shown_peer_text(c.in);
    EXPECT_EQ(shown, c.out);
    EXPECT_LE(core::utf8_count(shown), kMaxPeerTextChars);
  }
}

// The operator's page shows a host's listing cleaned and names it back exactly: each path
// comes as the host sent it, its shown form beside it.
TEST(PeerTexts, AHostListingKeepsItsExactPathsBesideTheShownOnes) {
  const std::string folder = "/srv/\u202Eevil\x1b[2J\n";
  const std::string marks = folder + "/\u200E\u200F";
  const std::string bell = folder + "/a\u2066b\x07";
  const DirListing listing{
      "r",    folder,
      "/srv", {{"\u200E\u200F", marks, true, 0, 0}, {"a\u2066b\x07", bell, false, 3, 4}},
      false,  "E\x1b[31mrr\u202E"};
  const core::JsonValue shown = remote_listing_payload(listing);
  EXPECT_EQ(shown.find("path")->text(), folder);
  EXPECT_EQ(shown.find("shownPath")->text(), "/srv/evil[2J");
  EXPECT_EQ(shown.find("parent")->text(), "/srv");
  EXPECT_EQ(shown.find("error")->text(), "E[31mrr");
  const auto& entries = shown.find("entries")->items();
  ASSERT_EQ(entries.size(), 2u);
  const struct {
    std::string name, path, shown_path;
  } expected[] = {{"\uFFFD", marks, "/srv/evil[2J/"}, {"ab", bell, "/srv/evil[2J/ab"}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(entries[i].find("name")->text(), expected[i].name);
    EXPECT_EQ(entries[i].find("path")->text(), expected[i].path);
    EXPECT_EQ(entries[i].find("shownPath")->text(), expected[i].shown_path);
    EXPECT_EQ(entries[i].find("isDir")->as_bool(), i == 0);
  }
  // The roots' listing has no path to show.
  EXPECT_EQ(remote_listing_payload(DirListing{}).find("shownPath")->text(), "");
}

TEST_F(TransferSteps, PrepareDownloadNamesTheFile) {
  auto dl = prepare_download(m(), "C:\\data\\logs\\", (dir / "inbox").string());
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->second.name, "logs");
  EXPECT_EQ(dl->second.path, (dir / "inbox").string());
  EXPECT_EQ(prepare_download(m(), "//\\", (dir / "inbox").string()).error(), "Dosya adı geçersiz.");
  EXPECT_EQ(prepare_download(m(), "/a", (dir / "nowhere").string()).error(),
            "Yerel hedef klasör bulunamadı.");
}

}  // namespace
}  // namespace hv::desktop
