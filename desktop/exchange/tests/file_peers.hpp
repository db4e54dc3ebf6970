#pragma once
// A host and an operator application state joined by a real direct link on loopback with
// one session key, each with its own file-transfer state on a fake clock. The test runs
// the two session threads' passes itself, one after the other, so every step is seen.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authentication/secret.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "desktop/exchange/session_exchange.hpp"
#include "desktop/signaling/signal.hpp"
#include "testing/link_pair.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop::testing {

inline constexpr const char* kFileSession = "4b7e1c2a-9d3f-4a5b-8c6d-7e8f9a0b1c2d";

struct FilePeer {
  // `server`: the signalling server's address, or none. `private_folders`: none, the data
  // folder and the configuration folder beside it.
  FilePeer(Role own_role, const std::filesystem::path& data, const core::Clock& test_clock,
           const std::string& server, ProgramFolderSource private_folders = {})
      : role(own_role),
        clock(test_clock),
        transfers(init_transfer_state(
            data, own_role == Role::Client,
            private_folders ? std::move(private_folders)
                            : [data] {
                                return std::make_shared<const PrivateFolders>(
                                    std::vector{data, data.parent_path() / "config"});
                              },
            clock)),
        app(own_role == Role::Client ? core::AppKind::Client : core::AppKind::Viewer, nullptr,
            nullptr, data, [&](AppStateInit& init) {
              init.transfers = transfers;
              init.clock = &clock;
              init.config.network.signaling_url = server;
            }) {
    app.s().session.files_enabled->store(true);
    // Clipboard batches of each test land in a folder of its own, beside the data folder
    // (inside it, a peer's batch would be refused).
    (*transfers->lock())->clipboard_root = data.string() + "-pano";
  }

  void connect(std::shared_ptr<relay::PeerLink> link) {
    auto bridge = app.s().session.relay_bridge;
    ASSERT_TRUE(bridge->install_relay_link(std::move(link)));
    auto channel = new_secure_channel(kFileSession, authentication::generate_ephemeral_keypair(),
                                      bridge, role);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x3c);
    channel.key = authentication::Secret32(std::span<const std::uint8_t, 32>(key));
    channel.peer_ready = true;
    **app.s().session.secure_channel.lock() = std::move(channel);
    handle = current_channel_handle(app.s());
    ASSERT_TRUE(handle);
    exchange = std::make_unique<SessionExchange>(app.handle(), SessionLink{handle, role}, stop);
  }

  // One pass of a session thread: the messages that arrived, then the sender step and
  // the clipboard watcher. A message that `drop` claims is lost on the way.
  void pass(std::chrono::microseconds wait = std::chrono::microseconds(2000)) {
    highest = channel_receive_each(*handle, *app.s().signaling, peer_of(role), highest, wait,
                                   [&](std::uint64_t, std::span<const std::uint8_t> message) {
                                     if (drop && drop(message)) return;
                                     ++received;
                                     (void)exchange->offer(message);
                                   });
    (void)exchange->pass();
  }

  bool send(const core::Bytes& frame) {
    return send_on_current_channel(app.s(), role, frame, true);
  }

  template <class F>
  auto with_manager(F&& f) {
    auto locked = transfers->lock();
    EXPECT_TRUE(locked);
    return f(**locked);
  }

  // The `file-transfer` records emitted so far, as (status, compact JSON).
  std::vector<core::JsonValue> records() const {
    std::vector<core::JsonValue> out;
    for (const auto& e : app.events->events()) {
      if (e.name == "file-transfer") out.push_back(*core::parse_json(e.payload));
    }
    return out;
  }
  // The last record of the transfer, or a null value.
  core::JsonValue last_record(const std::string& id) const {
    core::JsonValue last;
    for (auto& r : records()) {
      if (r.find("transferId")->text() == id) last = r;
    }
    return last;
  }
  std::string last_status(const std::string& id) const {
    auto r = last_record(id);
    return r.is_null() ? "" : r.find("status")->text();
  }

  Role role;
  const core::Clock& clock;
  SharedTransferState transfers;
  TestApp app;
  std::shared_ptr<ChannelHandle> handle;
  std::uint64_t highest = 0;
  std::size_t received = 0;
  std::function<bool(std::span<const std::uint8_t>)> drop;
  // The session thread's stop flag.
  SharedFlag stop = make_shared_flag(false);
  std::unique_ptr<SessionExchange> exchange;
};

class FilePeers {
 public:
  // `server`: the signalling server both sides post their session events to, or none.
  // `host_folders`: the host's private folders (see FilePeer).
  explicit FilePeers(const std::string& server = {}, ProgramFolderSource host_folders = {})
      : host(Role::Client, root / "host-data", clock, server, std::move(host_folders)),
        viewer(Role::Viewer, root / "viewer-data", clock, server) {
    auto pair = direct_pair(kFileSession);
    if (!pair.host || !pair.viewer) {
      ADD_FAILURE() << "no direct link";
      return;
    }
    host.connect(pair.host);
    viewer.connect(pair.viewer);
  }

  // Runs passes of both sides until `done` holds; false after `limit` passes.
  bool run_until(const std::function<bool()>& done, int limit = 4000) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      viewer.pass();
      host.pass();
    }
    return done();
  }

  core::test_support::TempDir root;
  core::FakeClock clock;
  FilePeer host;
  FilePeer viewer;
};

// Whether the receiver keeps a Complete for the file, which came while it was not permitted.
inline bool kept_complete(FilePeer& receiver, const std::string& id) {
  return receiver.with_manager([&](TransferManager& m) {
    auto it = m.incoming.find(id);
    return it != m.incoming.end() && it->second.kept_complete.has_value();
  });
}

// A receiver's count of every byte of a file of `size` bytes: held back on the way, it
// keeps the sender from sending the Complete.
inline std::function<bool(std::span<const std::uint8_t>)> whole_file_count(std::uint64_t size) {
  return [size](std::span<const std::uint8_t> m) {
    auto c = decode_file_control_frame(m);
    auto* progress = c ? std::get_if<file_control::Progress>(&*c) : nullptr;
    return progress && progress->bytes_done == size;
  };
}

// What reaches a receiver after a mark its peer sent: data chunks and Completes. The
// link keeps order, so they are exactly what the peer sent after the mark.
struct ArrivalsAfterMark {
  void watch(FilePeer& receiver) {
    receiver.drop = [this](std::span<const std::uint8_t> m) {
      const auto kind = file_frame_kind(m);
      if (kind == FileFrameKind::Chunk && marks_arrived > 0) ++chunks;
      if (kind != FileFrameKind::Control) return false;
      auto c = decode_file_control_frame(m);
      if (!c) return false;
      if (auto* cancel = std::get_if<file_control::Cancel>(&*c)) {
        if (cancel->transfer_id != mark_id) return false;
        ++marks_arrived;
        return true;
      }
      if (std::holds_alternative<file_control::Complete>(*c) && marks_arrived > 0) ++completes;
      return false;
    };
  }
  // Sends the mark: a Cancel of a transfer that does not exist, taken out on arrival.
  void mark(FilePeer& sender) {
    EXPECT_TRUE(sender.send(*encode_file_control(file_control::Cancel{mark_id})));
    ++marks_sent;
  }
  // Sends another mark and runs passes until every mark arrived: so has everything the
  // sender sent before it. False when they did not within the passes.
  bool all_arrived(FilePeers& peers, FilePeer& sender) {
    mark(sender);
    return peers.run_until([this] { return marks_arrived == marks_sent; });
  }

  std::string mark_id = new_transfer_id();
  int marks_sent = 0;
  int marks_arrived = 0;
  int chunks = 0;
  int completes = 0;
};

inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  core::SeededRandom random(seed);
  std::string bytes(n, '\0');
  random.fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), n));
  return bytes;
}

inline std::string sha256_hex(std::string_view bytes) {
  return core::hex_encode(core::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hv::desktop::testing
