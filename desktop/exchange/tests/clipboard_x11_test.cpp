// The host's side on the real X clipboard through the GTK back end, with xclip as the
// other programs of that desktop; the operator's side on the in-test clipboard.
#include <gtest/gtest.h>

#include <cstdio>

#include "desktop/exchange/tests/file_peers.hpp"
#include "platform/linux/gtk/gtk_clipboard.hpp"
#include "testing/gtk_test_display.hpp"

namespace hv::desktop {
namespace {

using namespace std::chrono_literals;
using core::test_support::read_file;
using core::test_support::write_file;
using hv::testing::GtkDisplayTest;
using hv::testing::while_pumping;
using hv::testing::xclip_read;
using hv::testing::xclip_write;

// Whether the side emitted `clipboard-share` with this status.
bool shared(const testing::FilePeer& peer, std::string_view status) {
  for (const auto& e : peer.app.events->events()) {
    // The payload is searched as text, so this relies on JSON written without spaces. The quotes
    // around the status keep "applied" from matching "filesApplied".
    if (e.name == "clipboard-share" &&
        e.payload.find("\"status\":\"" + std::string(status) + "\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Fixture that joins two linked peers to the X display: the host uses the GTK clipboard, the
// viewer keeps its in-test one. Tests change one side's clipboard and then call run_until to let
// the change cross.
class ClipboardX11 : public GtkDisplayTest {
 protected:
  // The base SetUp has to come first, as gtk_ is used right after it. The host's clipboard is
  // replaced before the exchanges are built anew, so that the new SessionExchange starts with the
  // X clipboard in place.
  void SetUp() override {
    GtkDisplayTest::SetUp();
    p.host.app.use_clipboard(platform::gtk::make_gtk_clipboard(gtk_));
    for (auto* peer : {&p.host, &p.viewer}) {
      peer->exchange = std::make_unique<SessionExchange>(
          peer->app.handle(), SessionLink{peer->handle, peer->role}, peer->stop);
      peer->app.s().session.clipboard_enabled->store(true);
    }
  }
  // Passes of both sides on a worker thread, each after the watchers' next poll is due,
  // while this (the GTK) thread serves the X clipboard.
  bool run_until(const std::function<bool()>& done) {
    auto reached = while_pumping<bool>(
        [&] {
          // At most 400 rounds, which move the test clock by 280 s. The condition is checked
          // before each round, hence once more after the loop for the last one. It runs on the
          // worker thread, not on the GTK thread.
          for (int i = 0; i < 400; ++i) {
            if (done()) return true;
            p.clock.advance(700ms);
            p.viewer.pass();
            p.host.pass();
          }
          return done();
        },
        60s);
    // No result from the worker counts as a condition that was not reached.
    return reached.value_or(false);
  }

  testing::FilePeers p;
};

TEST_F(ClipboardX11, TextCrossesBothWaysThroughTheXClipboard) {
  xclip_write("UTF8_STRING", "X'ten gelen\nmetin ş");
  ASSERT_TRUE(run_until(
      [&] { return p.viewer.app.clipboard->text().value_or("") == "X'ten gelen\nmetin ş"; }));

  ASSERT_TRUE(p.viewer.app.clipboard->set_text("operatörden"));
  ASSERT_TRUE(run_until([&] { return shared(p.host, "applied"); }));
  // xclip asks this process for the content, so the read runs on a worker while this thread keeps
  // answering X. Called directly, it would wait for an answer that this thread is not free to
  // give.
  auto seen = while_pumping<std::string>([] { return xclip_read("UTF8_STRING"); });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "operatörden");
}

TEST_F(ClipboardX11, CopiedFilesCrossBothWaysThroughTheXClipboard) {
  const auto host_file = p.root / "host-files" / "rapor.txt";
  write_file(host_file, "host'un dosyası");
  // The path is absolute, so the URI gets its third slash from the path itself. Entries of a
  // text/uri-list end in CR LF.
  xclip_write("text/uri-list", "file://" + host_file.string() + "\r\n");
  ASSERT_TRUE(run_until([&] { return !p.viewer.app.clipboard->files().empty(); }));
  const auto arrived = p.viewer.app.clipboard->files();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].filename(), "rapor.txt");
  EXPECT_EQ(read_file(arrived[0]), "host'un dosyası");

  const auto viewer_file = p.root / "viewer-files" / "not.md";
  write_file(viewer_file, "operatörün dosyası");
  const std::vector<std::filesystem::path> copied{viewer_file};
  ASSERT_TRUE(p.viewer.app.clipboard->set_files(copied));
  ASSERT_TRUE(run_until([&] { return shared(p.host, "filesApplied"); }));
  auto uris = while_pumping<std::string>([] { return xclip_read("text/uri-list"); });
  ASSERT_TRUE(uris);
  // The files must be offered from the host's own received-files folder, not from the viewer's
  // path, which exists on the same disk here and would read just as well.
  const std::string prefix = "file://" + (p.root / "host-data-pano").string() + "/";
  ASSERT_EQ(uris->rfind(prefix, 0), 0u) << *uris;
  const std::string path = uris->substr(7, uris->find("\r\n") - 7);
  EXPECT_EQ(std::filesystem::path(path).filename(), "not.md");
  EXPECT_EQ(read_file(path), "operatörün dosyası");
}

}  // namespace
}  // namespace hv::desktop
