// The file commands between two peers over a real loopback link.
#include <gtest/gtest.h>

#include "desktop/commands/file_commands.hpp"
#include "desktop/exchange/tests/file_peers.hpp"

namespace hv::desktop {
namespace {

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

}  // namespace
}  // namespace hv::desktop
