// Two peers over a real loopback link with the in-test clipboards: copied text and
// copied files follow to the other side, and the two sides chat.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/message_tags.hpp"
#include "desktop/commands/exchange_commands.hpp"
#include "desktop/exchange/chat.hpp"
#include "desktop/exchange/clipboard_batches.hpp"
#include "desktop/exchange/clipboard_frames.hpp"
#include "desktop/exchange/tests/file_peers.hpp"
#include "testing/descriptors.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using core::test_support::read_file;
using core::test_support::write_file;
using testing::FilePeer;
using testing::FilePeers;

// The payloads of every event `name` a side emitted, parsed.
std::vector<core::JsonValue> events_named(const FilePeer& peer, std::string_view name) {
  std::vector<core::JsonValue> out;
  for (const auto& e : peer.app.events->events()) {
    if (e.name == name) out.push_back(*core::parse_json(e.payload));
  }
  return out;
}

// The `clipboard-share` events as "direction status preview".
std::vector<std::string> shares(const FilePeer& peer) {
  std::vector<std::string> out;
  for (const auto& e : events_named(peer, "clipboard-share")) {
    out.push_back(e.find("direction")->text() + " " + e.find("status")->text() + " " +
                  e.find("preview")->text());
  }
  return out;
}

// Runs passes until the host's clipboard holds files: one, with `content`.
void expect_host_pastes(FilePeers& p, const std::string& content) {
  ASSERT_TRUE(p.run_until([&] { return !p.host.app.clipboard->files().empty(); }));
  const auto pasted = p.host.app.clipboard->files();
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_TRUE(read_file(pasted[0]) == content);
}

// Two peers that both permit the clipboard, for tests that need fresh ones per case.
struct ClipboardPeers : FilePeers {
  ClipboardPeers() {
    for (FilePeer* peer : {&host, &viewer}) peer->app.s().session.clipboard_enabled->store(true);
  }
};

class ClipChatLink : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FilePeer* peer : {&p.host, &p.viewer}) {
      peer->app.s().session.clipboard_enabled->store(true);
      peer->app.s().session.chat_enabled->store(true);
    }
  }
  // Lets both watchers poll once more and runs the passes that carry what they sent.
  void poll_both(int passes = 20) {
    p.clock.advance(700ms);
    p.run_until([] { return false; }, passes);
  }

  FilePeers p;
};

TEST_F(ClipChatLink, CopiedTextIsAppliedOnTheOtherSideAndNotSentBack) {
  ASSERT_TRUE(p.host.app.clipboard->set_text("there before the session"));
  // The baseline: what the clipboard held when the session started is not sent.
  p.host.exchange = std::make_unique<SessionExchange>(
      p.host.app.handle(), SessionLink{p.host.handle, Role::Client}, p.host.stop);
  poll_both();
  EXPECT_TRUE(shares(p.host).empty());
  EXPECT_FALSE(p.viewer.app.clipboard->text());

  const std::string text = "merhaba\r\ndünya \t😀";
  ASSERT_TRUE(p.viewer.app.clipboard->set_text(text));
  p.clock.advance(700ms);
  ASSERT_TRUE(p.run_until([&] { return p.host.app.clipboard->text().value_or("") == text; }));
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send synced " + text});
  EXPECT_EQ(shares(p.host), std::vector<std::string>{"receive applied " + text});

  // The host's watcher sees its own write and sends nothing back.
  for (int i = 0; i < 3; ++i) poll_both();
  EXPECT_EQ(shares(p.viewer).size(), 1u);
  EXPECT_EQ(shares(p.host).size(), 1u);
  EXPECT_EQ(*p.viewer.app.clipboard->text(), text);
}

TEST_F(ClipChatLink, TheSameTextWithinThreeSecondsIsNotSentAgain) {
  auto applied = [&] { return events_named(p.host, "clipboard-share").size(); };
  ASSERT_TRUE(p.viewer.app.clipboard->set_text("bir"));
  p.clock.advance(700ms);
  ASSERT_TRUE(p.run_until([&] { return applied() == 1; }));
  // Copied again 1.4 s later: the same text is not sent.
  ASSERT_TRUE(p.viewer.app.clipboard->set_text("bir"));
  poll_both();
  EXPECT_EQ(applied(), 1u);
  // Another text goes at once; the first one again only 3 s after it was last sent.
  ASSERT_TRUE(p.viewer.app.clipboard->set_text("iki"));
  p.clock.advance(700ms);
  ASSERT_TRUE(p.run_until([&] { return applied() == 2; }));
  ASSERT_TRUE(p.viewer.app.clipboard->set_text("iki"));
  p.clock.advance(1500ms);
  poll_both();
  EXPECT_EQ(applied(), 2u) << "2.2 s after the share";
  ASSERT_TRUE(p.viewer.app.clipboard->set_text("iki"));
  p.clock.advance(1000ms);
  ASSERT_TRUE(p.run_until([&] { return applied() == 3; }));
  EXPECT_EQ(shares(p.host).back(), "receive applied iki");
}

TEST_F(ClipChatLink, AChangeThatCannotBeReadNowIsSentOnceItCan) {
  ASSERT_TRUE(p.viewer.app.clipboard->set_text("sonra"));
  p.viewer.app.clipboard->fail_with("held by another program");
  poll_both();
  EXPECT_TRUE(shares(p.viewer).empty());
  p.viewer.app.clipboard->recover();
  poll_both();
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send synced sonra"});
  EXPECT_EQ(p.host.app.clipboard->text().value_or(""), "sonra");
}

TEST_F(ClipChatLink, WhileNothingChangesOnlyTheChangeNumberIsRead) {
  auto& clipboard = *p.viewer.app.clipboard;
  // A picture: neither text nor files. Its change is looked at once.
  clipboard.set_other_content();
  poll_both();
  const auto seen = clipboard.reads();
  for (int i = 0; i < 10; ++i) poll_both();
  const auto later = clipboard.reads();
  EXPECT_EQ(later.text, seen.text);
  EXPECT_EQ(later.files, seen.files);
  EXPECT_EQ(later.change_number, seen.change_number + 10);
  EXPECT_TRUE(shares(p.viewer).empty());
  // A text copied after it is sent as usual.
  ASSERT_TRUE(clipboard.set_text("sonra"));
  poll_both();
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send synced sonra"});
}

TEST_F(ClipChatLink, PushAndRequestCommandsAndRefusedMessages) {
  ASSERT_TRUE(p.viewer.app.clipboard->set_text("istek"));
  auto requested = request_remote_clipboard(p.host.app.handle());
  ASSERT_TRUE(requested) << requested.error();
  EXPECT_EQ(requested->status, "requested");
  ASSERT_TRUE(p.run_until([&] { return p.host.app.clipboard->text().value_or("") == "istek"; }));
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send sent istek"});

  ASSERT_TRUE(p.host.app.clipboard->set_text(std::string(121, 'p')));
  auto pushed = push_clipboard_text(p.host.app.handle());
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(pushed->preview, std::string(120, 'p') + "…");
  EXPECT_EQ(pushed->chars, 121u);
  ASSERT_TRUE(p.run_until([&] { return p.viewer.app.clipboard->text()->size() == 121; }));

  // Not permitted: a valid message is denied, a bad one fails either way.
  p.viewer.app.s().session.clipboard_enabled->store(false);
  p.host.app.s().session.clipboard_enabled->store(false);
  EXPECT_EQ(push_clipboard_text(p.host.app.handle()).error(), "Pano paylaşımı izni yok.");
  ASSERT_TRUE(p.host.send(*encode_clipboard_frame(clipboard_message::Push{"x"})));
  ASSERT_TRUE(p.host.send(core::Bytes{'R', 'C', 'B', '1', '{', '}'}));
  const auto before = shares(p.viewer).size();
  ASSERT_TRUE(p.run_until([&] { return shares(p.viewer).size() == before + 2; }));
  auto seen = events_named(p.viewer, "clipboard-share");
  EXPECT_EQ(core::write_json(seen[before]),
            R"({"direction":"receive","status":"denied","preview":"","chars":0,)"
            R"("error":"Pano paylaşımı izni yok."})");
  EXPECT_EQ(seen[before + 1].find("error")->text(), "Geçersiz pano mesajı.");
  EXPECT_EQ(p.viewer.app.clipboard->text()->size(), 121u);
}

TEST_F(ClipChatLink, ARequestToAClipboardWithoutTextIsAnsweredAsEmptyAndLeavesTheOwnOne) {
  p.viewer.app.clipboard->set_other_content();  // a picture, say
  ASSERT_TRUE(p.host.app.clipboard->set_text("kendi"));
  auto requested = request_remote_clipboard(p.host.app.handle());
  ASSERT_TRUE(requested) << requested.error();
  ASSERT_TRUE(p.run_until([&] { return shares(p.host).size() == 2; }));
  EXPECT_EQ(shares(p.host), (std::vector<std::string>{"receive requested ", "receive empty "}));
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send sent "});
  EXPECT_EQ(p.host.app.clipboard->text().value_or(""), "kendi");

  // A clipboard that cannot be read is no empty one: nothing is answered.
  p.viewer.app.clipboard->fail_with("pano erişilemedi");
  ASSERT_TRUE(request_remote_clipboard(p.host.app.handle()));
  ASSERT_TRUE(p.run_until([&] { return shares(p.viewer).size() == 2; }));
  EXPECT_EQ(shares(p.viewer)[1], "send failed ");
  EXPECT_EQ(shares(p.host).size(), 3u);
}

// Files and folders as a batch.

std::string sha(const std::filesystem::path& file) { return testing::sha256_hex(read_file(file)); }

TEST_F(ClipChatLink, CopiedFolderArrivesAsABatchWithItsStructure) {
  const auto docs = p.root / "copy" / "Docs";
  write_file(docs / "a.txt", "alpha");
  write_file(docs / "Old" / "b.bin", testing::random_bytes(300'001, 3));
  write_file(docs / "empty.txt", "");
  std::filesystem::create_symlink("/etc/passwd", docs / "link");
  const std::vector<std::filesystem::path> copied{docs};
  ASSERT_TRUE(p.viewer.app.clipboard->set_files(copied));
  p.clock.advance(700ms);
  ASSERT_TRUE(p.run_until([&] { return !p.host.app.clipboard->files().empty(); }));

  const auto pasted = p.host.app.clipboard->files();
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0].filename(), "Docs");
  EXPECT_EQ(pasted[0].parent_path().parent_path(), p.root / "host-data-pano");
  EXPECT_EQ(sha(pasted[0] / "a.txt"), sha(docs / "a.txt"));
  EXPECT_EQ(sha(pasted[0] / "Old" / "b.bin"), sha(docs / "Old" / "b.bin"));
  EXPECT_EQ(testing::folder_names(pasted[0]), (std::vector<std::string>{"Old", "a.txt"}));
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send filesSent 2 dosya (0.3 MB): Docs"});
  EXPECT_EQ(shares(p.host), std::vector<std::string>{"receive filesApplied 1 öğe: Docs"});
  EXPECT_EQ(std::filesystem::status(p.root / "host-data-pano").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The files put on the host's clipboard are not offered back.
  for (int i = 0; i < 3; ++i) poll_both();
  EXPECT_EQ(shares(p.host).size(), 1u);
  p.viewer.with_manager([](TransferManager& m) {
    EXPECT_TRUE(m.incoming.empty());
    EXPECT_TRUE(m.clipboard_batches.empty());
  });
  p.host.with_manager([](TransferManager& m) { EXPECT_TRUE(m.clipboard_batches.empty()); });
}

// The clipboard permission withdrawn while a copied file moves, with the files permission
// kept: on the sending side nothing more of it leaves, whatever the receiver acknowledges;
// on the receiving side nothing more is taken. Given back, the batch arrives whole.
TEST_F(ClipChatLink, AWithdrawnClipboardPermissionStopsABatchFileOnEitherSide) {
  const auto copied = p.root / "copy" / "big.bin";
  write_file(copied, testing::random_bytes(3'000'017, 6));
  ASSERT_TRUE(p.viewer.app.clipboard->set_files(std::vector{copied}));
  p.clock.advance(700ms);
  std::string id;
  std::uint64_t written = 0;
  const auto look = [&] {
    p.host.with_manager([&](TransferManager& m) {
      id = m.incoming.empty() ? "" : m.incoming.begin()->first;
      written = m.incoming.empty() ? 0 : m.incoming.begin()->second.meter.done;
    });
  };
  ASSERT_TRUE(p.run_until([&] { return look(), written > 0; }));
  testing::ArrivalsAfterMark after;
  after.watch(p.host);
  // Withdrawn on the sender: the receiver acknowledges the whole file, in vain.
  p.viewer.app.s().session.clipboard_enabled->store(false);
  after.mark(p.viewer);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p.host.send(*encode_file_control(file_control::Progress{id, 3'000'017})));
    p.clock.advance(6s);
    p.run_until([] { return false; }, 3);
  }
  ASSERT_TRUE(after.all_arrived(p, p.viewer));
  EXPECT_EQ(after.chunks, 0);
  EXPECT_EQ(after.completes, 0);
  p.viewer.with_manager([&](TransferManager& m) { EXPECT_TRUE(m.outgoing.contains(id)); });
  // Withdrawn on the receiver: what the sender sends is not taken.
  p.viewer.app.s().session.clipboard_enabled->store(true);
  p.host.app.s().session.clipboard_enabled->store(false);
  look();
  const std::uint64_t held = written;
  for (int i = 0; i < 4; ++i) {
    p.clock.advance(6s);
    p.run_until([] { return false; }, 3);
  }
  ASSERT_TRUE(after.all_arrived(p, p.viewer));
  EXPECT_GT(after.chunks, 0) << "the sender sends again";
  look();
  EXPECT_EQ(written, held);
  // Given back: the sender sends again from the count the receiver confirmed once that
  // has stalled.
  p.host.app.s().session.clipboard_enabled->store(true);
  p.clock.advance(6s);
  ASSERT_TRUE(p.run_until([&] { return !p.host.app.clipboard->files().empty(); }));
  const auto pasted = p.host.app.clipboard->files();
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(sha(pasted[0]), sha(copied));
}

// The clipboard permission withdrawn on the receiving side between a copied file's last
// chunk and its Complete: the file is not finished, nor the batch put on the clipboard,
// while it is off; both rows say they are a clipboard batch's (the page shows what they
// wait for). Given back, the batch arrives whole and both rows read "completed". If the
// session ends first, the file (whole, and reported sent) is finished into the batch's
// folder and both rows read "completed", but the batch fails with the session and goes on
// no clipboard.
TEST(ClipBatchLink, AClipboardWithdrawnBeforeABatchFilesCompleteHoldsItUntilItIsBack) {
  for (const bool session_ends : {false, true}) {
    SCOPED_TRACE(session_ends ? "the session ends first" : "given back");
    ClipboardPeers p;
    const auto copied = p.root / "copy" / "last.bin";
    const std::string content = testing::random_bytes(1'000'003, 8);
    write_file(copied, content);
    ASSERT_TRUE(p.viewer.app.clipboard->set_files(std::vector{copied}));
    p.clock.advance(700ms);
    // The receiver's last count is held back: the sender has not sent the Complete yet.
    p.viewer.drop = testing::whole_file_count(content.size());
    std::string id;
    ASSERT_TRUE(p.run_until([&] {
      return p.host.with_manager([&](TransferManager& m) {
        if (m.incoming.empty()) return false;
        id = m.incoming.begin()->first;
        return m.incoming.begin()->second.meter.done == content.size();
      });
    }));
    p.viewer.drop = nullptr;
    p.host.app.s().session.clipboard_enabled->store(false);
    ASSERT_TRUE(p.host.send(*encode_file_control(file_control::Progress{id, content.size()})));
    ASSERT_TRUE(p.run_until([&] { return testing::kept_complete(p.host, id); }));
    for (int i = 0; i < 3; ++i) {
      p.clock.advance(6s);
      p.run_until([] { return false; }, 3);
    }
    EXPECT_TRUE(p.host.app.clipboard->files().empty());
    EXPECT_EQ(p.host.last_status(id), "transferring");
    for (const FilePeer* peer : {&p.host, &p.viewer}) {
      EXPECT_TRUE(peer->last_record(id).find("clipboard")->as_bool());
    }

    if (session_ends) {
      for (FilePeer* side : {&p.host, &p.viewer}) {
        side->stop->store(true);
        side->app.s().session.files_enabled->store(false);
        side->app.s().session.clipboard_enabled->store(false);
        side->exchange->end();
      }
      const auto received = p.host.last_record(id);
      ASSERT_EQ(received.find("status")->text(), "completed") << core::write_json(received);
      EXPECT_TRUE(read_file(received.find("path")->text()) == content);
      EXPECT_TRUE(p.host.app.clipboard->files().empty());
      ASSERT_EQ(shares(p.host), std::vector<std::string>{"receive failed 1 öğe: last.bin"});
      EXPECT_EQ(events_named(p.host, "clipboard-share")[0].find("error")->text(),
                "Oturum sona erdi.");
    } else {
      p.host.app.s().session.clipboard_enabled->store(true);
      expect_host_pastes(p, content);
      EXPECT_EQ(p.host.last_status(id), "completed");
    }
    EXPECT_EQ(p.viewer.last_status(id), "completed");
  }
}

// The clipboard permission withdrawn on the sending side after a send pass took a copied
// file's data and before it was written, the files permission kept: none of it leaves,
// neither the chunks nor the Complete, and the row waits. Given back, the batch arrives
// whole.
TEST(ClipBatchLink, AClipboardWithdrawnAfterAPassTookABatchFilesDataHoldsItBack) {
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "the Complete" : "chunks");
    ClipboardPeers p;
    const auto copied = p.root / "copy" / "data.bin";
    const std::string content = testing::random_bytes(3'000'017, 10);
    write_file(copied, content);
    ASSERT_TRUE(p.viewer.app.clipboard->set_files(std::vector{copied}));
    p.clock.advance(700ms);
    // For the Complete, the receiver's last count is held back until the pass below. For
    // chunks, every count is lost on the way: the sender fills its window and stalls, and
    // after the stall time its next pass takes chunks again from the start.
    p.viewer.drop =
        complete ? testing::whole_file_count(content.size()) : [](std::span<const std::uint8_t> m) {
          auto c = decode_file_control_frame(m);
          return c && std::holds_alternative<file_control::Progress>(*c);
        };
    std::string id;
    ASSERT_TRUE(p.run_until([&] {
      return p.viewer.with_manager([&](TransferManager& m) {
        if (m.outgoing.empty()) return false;
        id = m.outgoing.begin()->first;
        const OutgoingTransfer& e = m.outgoing.begin()->second;
        // Every byte sent; or the window full.
        return complete ? e.meter.done == e.size : e.meter.done - e.acked > kSendWindow;
      });
    }));
    if (complete) {
      ASSERT_TRUE(p.run_until([&] {
        return p.host.with_manager([&](TransferManager& m) {
          return m.incoming.contains(id) && m.incoming.at(id).meter.done == content.size();
        });
      }));
    } else {
      p.clock.advance(kAckStall + 1s);
    }
    p.viewer.drop = nullptr;
    testing::ArrivalsAfterMark after;
    after.watch(p.host);
    // A pass that takes file data: the Complete once the last count is in, or chunks.
    const auto last_ack = *encode_file_control(file_control::Progress{id, content.size()});
    FileStep step = p.viewer.with_manager([&](TransferManager& m) {
      if (complete) (void)handle_file_frame(m, last_ack, true);
      return run_transfer_pass(m, true);
    });
    ASSERT_TRUE(std::ranges::any_of(step.messages, [](const PeerMessage& m) {
      return m.clipboard_file && m.on_failure != PeerMessage::OnFailure::Nothing;
    }));
    p.viewer.app.s().session.clipboard_enabled->store(false);
    after.mark(p.viewer);
    finish_file_step(p.viewer.app.handle(), p.viewer.transfers, std::move(step),
                     SessionLink{p.viewer.handle, p.viewer.role});
    ASSERT_TRUE(after.all_arrived(p, p.viewer));
    EXPECT_EQ(after.chunks, 0);
    EXPECT_EQ(after.completes, 0);
    EXPECT_NE(p.viewer.last_status(id), "completed") << "the row waits";
    EXPECT_TRUE(p.host.app.clipboard->files().empty());

    p.viewer.app.s().session.clipboard_enabled->store(true);
    p.clock.advance(6s);
    expect_host_pastes(p, content);
    EXPECT_EQ(p.viewer.last_status(id), "completed");
    EXPECT_EQ(p.host.last_status(id), "completed");
  }
}

TEST_F(ClipChatLink, BatchesOverTheLimitsAreRefusedOnBothSides) {
  // Sending side: 1001 files are refused before anything is offered.
  for (int i = 0; i <= 1000; ++i) write_file(p.root / "many" / std::to_string(i), "x");
  const std::vector<std::filesystem::path> many{p.root / "many"};
  ASSERT_TRUE(p.viewer.app.clipboard->set_files(many));
  poll_both();
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send failed "});
  EXPECT_EQ(events_named(p.viewer, "clipboard-share")[0].find("error")->text(), kBatchTooBig);
  EXPECT_TRUE(p.host.records().empty());

  // Receiving side: a tag claiming 1001 files, and a batch whose sizes pass 2 GiB.
  write_file(p.root / "out" / "one", "1");
  write_file(p.root / "out" / "huge", "");
  std::filesystem::resize_file(p.root / "out" / "huge", kMaxBatchBytes);
  auto offer = [&](const std::string& file, ClipTag tag) {
    const std::string id = new_transfer_id();
    auto record = p.viewer.with_manager([&](TransferManager& m) {
      return prepare_outgoing_file(m, id, (p.root / "out" / file).string(), false);
    });
    EXPECT_TRUE(record) << record.error();
    EXPECT_TRUE(p.viewer.send(*offer_frame(id, record->name, record->size, std::nullopt, tag)));
    return id;
  };
  const std::string claimed = offer("one", {new_transfer_id(), "", 1001, {"one"}});
  const std::string batch = new_transfer_id();
  const std::string first = offer("one", {batch, "", 2, {"one", "huge"}});
  const std::string second = offer("huge", {batch, "", 2, {"one", "huge"}});
  ASSERT_TRUE(p.run_until([&] {
    return p.viewer.last_status(claimed) == "rejected" &&
           p.viewer.last_status(second) == "rejected" && p.viewer.last_status(first) == "completed";
  }));
  EXPECT_EQ(p.viewer.last_record(claimed).find("error")->text(), kBatchTooBig);
  EXPECT_EQ(p.viewer.last_record(second).find("error")->text(), kBatchTooBig);
  // The batch ended with one of its files refused: nothing of it is on the clipboard.
  ASSERT_TRUE(p.run_until([&] { return !shares(p.host).empty(); }));
  EXPECT_EQ(shares(p.host), std::vector<std::string>{"receive failed 2 öğe: one, huge"});
  EXPECT_EQ(events_named(p.host, "clipboard-share")[0].find("error")->text(), kBatchTooBig);
  EXPECT_TRUE(p.host.app.clipboard->files().empty());
}

TEST_F(ClipChatLink, AThousandFilesUnderALowDescriptorLimitArriveWhole) {
  const auto many = p.root / "copy" / "Many";
  for (int i = 0; i < 1000; ++i) write_file(many / std::to_string(i), "f" + std::to_string(i));
  const std::vector<std::filesystem::path> copied{many};
  {
    // Far fewer descriptors than files: a sender that held every offered file open until
    // it was sent ran out of them and left files out.
    const core::test_support::DescriptorLimit limit(200);
    ASSERT_TRUE(limit.set());
    ASSERT_TRUE(p.viewer.app.clipboard->set_files(copied));
    p.clock.advance(700ms);
    ASSERT_TRUE(p.run_until([&] { return !p.host.app.clipboard->files().empty(); }));
  }
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send filesSent 1000 dosya (0.0 MB): Many"});
  const auto pasted = p.host.app.clipboard->files();
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pasted[0]), {}), 1000);
  EXPECT_EQ(read_file(pasted[0] / "999"), "f999");
}

TEST_F(ClipChatLink, ABatchWithAFileThatCannotBeOfferedFailsWhole) {
  write_file(p.root / "copy" / "a.txt", "a");
  // Listed and counted, but no name that may be offered.
  write_file(p.root / "copy" / "b\xff.txt", "b");
  const std::vector<std::filesystem::path> copied{p.root / "copy" / "a.txt",
                                                  p.root / "copy" / "b\xff.txt"};
  ASSERT_TRUE(p.viewer.app.clipboard->set_files(copied));
  poll_both();
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send failed "});
  EXPECT_EQ(events_named(p.viewer, "clipboard-share")[0].find("error")->text(),
            "Dosya adı geçersiz.");
  EXPECT_TRUE(p.viewer.records().empty());
  EXPECT_TRUE(p.host.records().empty());
  p.viewer.with_manager([](TransferManager& m) { EXPECT_TRUE(m.outgoing.empty()); });
}

TEST_F(ClipChatLink, ABatchWithACancelledFileFailsWhole) {
  write_file(p.root / "out" / "keep", "keep");
  write_file(p.root / "out" / "drop", testing::random_bytes(1'000'000, 5));
  for (const bool by_sender : {true, false}) {
    SCOPED_TRACE(by_sender ? "cancelled by the sender" : "cancelled by the receiver");
    const std::size_t before = shares(p.host).size();
    const std::string batch = new_transfer_id();
    const ClipTag tag{batch, "", 2, {"keep", "drop"}};
    std::vector<std::string> ids;
    for (const char* file : {"keep", "drop"}) {
      const std::string id = new_transfer_id();
      auto record = p.viewer.with_manager([&](TransferManager& m) {
        return prepare_outgoing_file(m, id, (p.root / "out" / file).string(), false);
      });
      ASSERT_TRUE(p.viewer.send(*offer_frame(id, record->name, record->size, std::nullopt, tag)));
      ids.push_back(id);
    }
    // The second file is cancelled as soon as the receiver took it.
    ASSERT_TRUE(p.run_until([&] { return p.host.last_status(ids[1]) == "transferring"; }));
    FilePeer& side = by_sender ? p.viewer : p.host;
    auto cancel =
        side.with_manager([&](TransferManager& m) { return cancel_local_transfer(m, ids[1]); });
    ASSERT_FALSE(cancel.frames.empty());
    for (const auto& frame : cancel.frames) ASSERT_TRUE(side.send(frame));
    ASSERT_TRUE(p.run_until([&] { return shares(p.host).size() > before; }));
    // The file already moving still arrives.
    ASSERT_TRUE(p.run_until([&] { return p.host.last_status(ids[0]) == "completed"; }));
    // The user hears once that the batch failed and why; the file that arrived stays out
    // of the clipboard.
    EXPECT_EQ(shares(p.host).size(), before + 1);
    EXPECT_EQ(shares(p.host).back(), "receive failed 2 öğe: keep, drop");
    EXPECT_EQ(events_named(p.host, "clipboard-share").back().find("error")->text(),
              kBatchFileCancelled);
    EXPECT_TRUE(p.host.app.clipboard->files().empty());
    p.host.with_manager([](TransferManager& m) {
      EXPECT_TRUE(m.clipboard_batches.empty());
      EXPECT_TRUE(m.batch_of_transfer.empty());
    });
  }
}

TEST_F(ClipChatLink, AFileWithdrawnWhileItsOfferWaitsFailsTheBatchAtOnce) {
  const auto many = p.root / "copy" / "Many";
  const std::size_t files = 2 * kMaxIncomingTransfers + 8;
  for (std::size_t i = 0; i < files; ++i) {
    write_file(many / std::to_string(i), testing::random_bytes(1000 + i, i));
  }
  const std::vector<std::filesystem::path> copied{many};
  ASSERT_TRUE(p.viewer.app.clipboard->set_files(copied));
  p.clock.advance(700ms);
  p.viewer.pass();  // the watcher offers every file
  const auto offered = p.viewer.records();
  ASSERT_EQ(offered.size(), files);
  // The sender withdraws the last two files at once: the receiver, writing as many files
  // as it may, still holds their offers.
  std::vector<std::string> withdrawn;
  for (std::size_t i = files - 2; i < files; ++i) {
    withdrawn.push_back(offered[i].find("transferId")->text());
    auto cancel = p.viewer.with_manager(
        [&](TransferManager& m) { return cancel_local_transfer(m, withdrawn.back()); });
    ASSERT_TRUE(cancel.record);
    for (const auto& frame : cancel.frames) ASSERT_TRUE(p.viewer.send(frame));
  }
  ASSERT_TRUE(p.run_until([&] { return !shares(p.host).empty(); }));
  // Told once, with the reason, before any file of the batch has even arrived.
  ASSERT_EQ(shares(p.host), std::vector<std::string>{"receive failed 1 öğe: Many"});
  EXPECT_EQ(events_named(p.host, "clipboard-share")[0].find("error")->text(), kBatchFileCancelled);
  for (const auto& r : p.host.records()) EXPECT_NE(r.find("status")->text(), "completed");
  // The second withdrawn offer was refused with the rest before its Cancel came.
  EXPECT_EQ(p.host.last_status(withdrawn[0]), "cancelled");

  // The files being written end as they end; the offers still waiting are refused with the
  // batch's reason. Nothing is left waiting on either side.
  ASSERT_TRUE(p.run_until([&] {
    return p.viewer.with_manager([](TransferManager& m) { return m.outgoing.empty(); }) &&
           p.host.with_manager([](TransferManager& m) {
             return m.incoming.empty() && m.clipboard_batches.empty() &&
                    m.queued_batch_offers.empty() && m.batch_of_transfer.empty();
           });
  }));
  std::size_t completed = 0;
  for (const auto& r : offered) {
    const std::string id = r.find("transferId")->text();
    if (std::ranges::find(withdrawn, id) != withdrawn.end()) continue;
    const std::string status = p.viewer.last_status(id);
    if (status == "completed") {
      ++completed;
    } else {
      EXPECT_EQ(status, "rejected");
      EXPECT_EQ(p.viewer.last_record(id).find("error")->text(), kBatchFileCancelled);
    }
  }
  EXPECT_EQ(completed, kMaxIncomingTransfers);
  EXPECT_EQ(shares(p.host).size(), 1u);
  EXPECT_TRUE(p.host.app.clipboard->files().empty());
}

TEST_F(ClipChatLink, ABatchStillOpenWhenTheSessionEndsIsReportedFailed) {
  write_file(p.root / "out" / "one", "1");
  const std::string id = new_transfer_id();
  auto record = p.viewer.with_manager([&](TransferManager& m) {
    return prepare_outgoing_file(m, id, (p.root / "out" / "one").string(), false);
  });
  ASSERT_TRUE(record) << record.error();
  // The first of two files; the second is never offered.
  const ClipTag tag{new_transfer_id(), "", 2, {"one", "two"}};
  ASSERT_TRUE(p.viewer.send(*offer_frame(id, record->name, record->size, std::nullopt, tag)));
  ASSERT_TRUE(p.run_until([&] { return p.host.last_status(id) == "completed"; }));
  p.run_until([] { return false; }, 20);
  EXPECT_TRUE(shares(p.host).empty());
  p.host.exchange->end();
  ASSERT_EQ(shares(p.host), std::vector<std::string>{"receive failed 2 öğe: one, two"});
  EXPECT_EQ(events_named(p.host, "clipboard-share")[0].find("error")->text(), "Oturum sona erdi.");
  EXPECT_TRUE(p.host.app.clipboard->files().empty());
}

TEST_F(ClipChatLink, AThousandFilesThatTheReceiverCannotAllWriteFailWhole) {
  const auto many = p.root / "copy" / "Many";
  for (int i = 0; i < 1000; ++i) write_file(many / std::to_string(i), "f" + std::to_string(i));
  const std::vector<std::filesystem::path> copied{many};
  {
    // Room for a few of the files being written at once, not for sixteen: most of the
    // receiver's files fail for want of descriptors.
    const core::test_support::DescriptorLimit limit(64);
    ASSERT_TRUE(limit.set());
    std::vector<core::UniqueFd> taken;
    while (true) {
      core::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) break;
      taken.push_back(std::move(fd));
    }
    taken.resize(taken.size() - 8);
    ASSERT_TRUE(p.viewer.app.clipboard->set_files(copied));
    p.clock.advance(700ms);
    ASSERT_TRUE(p.run_until([&] { return !shares(p.host).empty(); }));
  }
  EXPECT_EQ(shares(p.viewer), std::vector<std::string>{"send filesSent 1000 dosya (0.0 MB): Many"});
  const auto shared = events_named(p.host, "clipboard-share");
  ASSERT_EQ(shares(p.host), std::vector<std::string>{"receive failed 1 öğe: Many"});
  // The first file that failed: its folder could not be opened.
  EXPECT_EQ(shared[0].find("error")->text(), kNoBatchFolder);
  // The rest of the batch ends too, and the user is not told twice.
  EXPECT_TRUE(p.run_until([&] {
    return p.host.with_manager([](TransferManager& m) {
      return m.clipboard_batches.empty() && m.incoming.empty() && m.queued_batch_offers.empty();
    });
  }));
  EXPECT_EQ(shares(p.host).size(), 1u);
  EXPECT_TRUE(p.host.app.clipboard->files().empty());
}

// Chat.

TEST_F(ClipChatLink, ChatBothWaysWithHistoryAndTypingSignals) {
  auto sent = send_chat_message(p.viewer.app.handle(), "  selam \n");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->text, "selam");
  EXPECT_EQ(sent->sender, "viewer");
  EXPECT_EQ(sent->session_id, testing::kFileSession);
  ASSERT_TRUE(p.run_until([&] { return !events_named(p.host, "chat-message").empty(); }));
  auto received = events_named(p.host, "chat-message")[0];
  EXPECT_EQ(received.find("status")->text(), "received");
  EXPECT_EQ(received.find("sender")->text(), "viewer");
  EXPECT_EQ(received.find("messageId")->text(), sent->message_id);
  EXPECT_TRUE(p.host.app.shell->wait_for_call("create chat")) << "the message opens the window";

  auto answer = send_chat_message(p.host.app.handle(), "merhaba");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->sender, "client");
  ASSERT_TRUE(p.run_until([&] { return events_named(p.viewer, "chat-message").size() == 2; }));

  for (FilePeer* peer : {&p.viewer, &p.host}) {
    const auto history = list_chat_messages(peer->app.s());
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].text, "selam");
    EXPECT_EQ(history[0].sender, "viewer");
    EXPECT_EQ(history[1].text, "merhaba");
    EXPECT_EQ(history[1].sender, "client");
    EXPECT_EQ(history[1].status, "stored");
  }

  ASSERT_TRUE(send_chat_signal(p.viewer.app.handle(), "typing"));
  ASSERT_TRUE(p.run_until([&] { return events_named(p.host, "chat-typing").size() == 2; }));
  ASSERT_TRUE(send_chat_signal(p.viewer.app.handle(), "idle"));
  ASSERT_TRUE(p.run_until([&] { return events_named(p.host, "chat-typing").size() == 3; }));
  const auto typing = events_named(p.host, "chat-typing");
  // false after the message, then the two signals.
  EXPECT_FALSE(typing[0].find("active")->as_bool());
  EXPECT_TRUE(typing[1].find("active")->as_bool());
  EXPECT_FALSE(typing[2].find("active")->as_bool());
  EXPECT_EQ(send_chat_signal(p.viewer.app.handle(), "Typing").error(),
            "İşlem şu an tamamlanamadı.");

  clear_chat_history(p.host.app.s());
  EXPECT_TRUE(list_chat_messages(p.host.app.s()).empty());
}

TEST_F(ClipChatLink, AForgedSenderIsShownAsThePeerAndRepeatsAndStrangersAreNotKept) {
  auto frame = [](std::string id, std::string session, relay::Role sender) {
    return *encode_chat_frame({std::move(id), std::move(session), sender, "bak", 1});
  };
  // The operator claims to be the host.
  ASSERT_TRUE(p.viewer.send(frame("m-1", testing::kFileSession, relay::Role::Client)));
  ASSERT_TRUE(p.viewer.send(frame("m-1", testing::kFileSession, relay::Role::Client)));
  ASSERT_TRUE(p.viewer.send(frame("m-2", "another-session", relay::Role::Viewer)));
  ASSERT_TRUE(p.viewer.send(core::Bytes{'R', 'C', 'H', '1'}));
  ASSERT_TRUE(p.run_until([&] { return p.host.received == 4; }));
  std::vector<std::string> seen;
  for (const auto& e : events_named(p.host, "chat-message")) {
    seen.push_back(e.find("status")->text() + " " + e.find("sender")->text() + " " +
                   e.find("messageId")->text());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"received viewer m-1", "failed  ", "failed  "}));
  const auto history = list_chat_messages(p.host.app.s());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].sender, "viewer");

  // Not permitted: the message is denied, shown without its text, and not kept.
  p.host.app.s().session.chat_enabled->store(false);
  ASSERT_TRUE(p.viewer.send(frame("m-3", testing::kFileSession, relay::Role::Viewer)));
  ASSERT_TRUE(p.viewer.send(encode_chat_signal(ChatSignal::Open)));
  ASSERT_TRUE(p.run_until([&] { return p.host.received == 6; }));
  const auto denied = events_named(p.host, "chat-message").back();
  EXPECT_EQ(core::write_json(denied),
            R"({"messageId":"m-3","sessionId":")" + std::string(testing::kFileSession) +
                R"(","sender":"viewer","text":"","timestampUnixMs":1,"status":"denied",)"
                R"("error":"Sohbet izni yok."})");
  EXPECT_EQ(list_chat_messages(p.host.app.s()).size(), 1u);
  EXPECT_EQ(send_chat_message(p.host.app.handle(), "x").error(), "Sohbet izni yok.");
}

TEST_F(ClipChatLink, ABurstOfMessagesAsksForTheWindowOnce) {
  // A window request under way: further messages add none.
  p.host.app.s().chat->window_opening.store(true);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(send_chat_message(p.viewer.app.handle(), "m" + std::to_string(i)));
  }
  ASSERT_TRUE(p.run_until([&] { return events_named(p.host, "chat-message").size() == 5; }));
  EXPECT_TRUE(p.host.app.shell->calls().empty());
  p.host.app.s().chat->window_opening.store(false);
  ASSERT_TRUE(send_chat_message(p.viewer.app.handle(), "son"));
  EXPECT_TRUE(p.run_until([&] { return p.host.app.shell->has_window("chat"); }));
}

}  // namespace
}  // namespace hv::desktop
