#include "shell/bridge.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/headless_shell.hpp"
#include "shell/tests/fake_front_end.hpp"
#include "testing/bridge_client.hpp"

namespace hv::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::JsonValue;

using Client = testing::BridgeClient;
using testing::read_text;
using testing::token_of;

// The bridge's end of the loopback connection whose other end is `client`: the descriptor
// of this process with the client's addresses swapped.
std::optional<int> bridge_end_of(const tcp::socket& client) {
  const auto near = client.local_endpoint();
  const auto far = client.remote_endpoint();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in own{}, peer{};
    socklen_t own_size = sizeof own, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        own.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(own.sin_port) == far.port() && ntohs(peer.sin_port) == near.port()) return fd;
  }
  return std::nullopt;
}

class ShellBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    commands_ = std::make_shared<CommandRegistry>();
    auto started =
        WebBridge::start({.front_end = &front_end_.get(), .port = std::uint16_t{0}}, commands_);
    ASSERT_TRUE(started) << started.error();
    bridge_ = std::move(*started);
    main_url_ = bridge_->open_window("main");
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(bridge_->port()); }

  testing::FakeFrontEnd front_end_ = testing::FakeFrontEnd::standard();
  std::shared_ptr<CommandRegistry> commands_;
  std::unique_ptr<WebBridge> bridge_;
  std::string main_url_;
  Client client_;
};

TEST_F(ShellBridge, ServesPagesWithPolicyOnlyToItsOwnHost) {
  EXPECT_EQ(main_url_.substr(0, bridge_->origin().size() + 14),
            bridge_->origin() + "/index.html?t=");
  auto page = client_.get(bridge_->port(), "/?t=" + token_of(main_url_), host());
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page[http::field::content_type], "text/html");
  EXPECT_EQ(page[http::field::access_control_allow_origin], bridge_->origin());
  EXPECT_EQ(page["Content-Security-Policy"],
            "default-src 'self'; connect-src ipc: " + bridge_->origin() + " ws://" + host() +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                "script-src 'self' 'sha256-app' 'sha256-en' 'sha256-tr'");
  auto script = client_.get(bridge_->port(), "/assets/index-AbCd1234.js", host());
  EXPECT_EQ(script.body(), "console.log(1)");
  EXPECT_FALSE(script.count("Content-Security-Policy"));

  for (const std::string& wrong : {"localhost:" + std::to_string(bridge_->port()),
                                   std::string("127.0.0.1"), std::string("evil.example")}) {
    SCOPED_TRACE(wrong);
    auto refused = client_.get(bridge_->port(), "/", wrong);
    EXPECT_EQ(refused.result_int(), 403u);
    EXPECT_TRUE(refused.body().find("html") == std::string::npos);
  }
}

TEST_F(ShellBridge, SocketsNeedOwnOriginHostAndAWindowToken) {
  const std::string token = token_of(main_url_);
  const std::string origin = bridge_->origin();
  EXPECT_EQ(client_.upgrade_status(bridge_->port(), "/ipc?t=" + token, host(), origin), 101u);
  EXPECT_EQ(client_.upgrade_status(bridge_->port(), "/channel?t=" + token, host(), origin), 101u);
  EXPECT_EQ(
      client_.upgrade_status(bridge_->port(), "/ipc?t=" + std::string(64, 'a'), host(), origin),
      403u);
  EXPECT_EQ(client_.upgrade_status(bridge_->port(), "/ipc", host(), origin), 403u);
  EXPECT_EQ(
      client_.upgrade_status(bridge_->port(), "/ipc?t=" + token, host(), "http://evil.example"),
      403u);
  EXPECT_EQ(client_.upgrade_status(bridge_->port(), "/ipc?t=" + token, host(), ""), 403u);
  EXPECT_EQ(client_.upgrade_status(bridge_->port(), "/ipc?t=" + token, "evil.example", origin),
            403u);
  EXPECT_EQ(client_.upgrade_status(bridge_->port(), "/other?t=" + token, host(), origin), 404u);

  bridge_->close_window("main");
  EXPECT_EQ(client_.upgrade_status(bridge_->port(), "/ipc?t=" + token, host(), origin), 403u);
}

// A window the program closes tells its page so in the close frame (its token is gone: a
// page that tried again would only be refused); the other windows' sockets stay.
TEST_F(ShellBridge, ClosingAWindowTellsItsPagesTheWindowIsClosed) {
  auto chat =
      client_.open(*bridge_, "/ipc?t=" + token_of(bridge_->open_window("chat", "index.html#chat")));
  auto main = client_.open(*bridge_, "/ipc?t=" + token_of(main_url_));
  bridge_->close_window("chat");
  beast::flat_buffer buffer;
  beast::error_code ec;
  chat->read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(chat->reason().code, kWindowClosedCode);

  commands_->add("who", CommandMode::Sync, [](const CommandCall& call) -> CommandResult {
    return JsonValue::string(call.window());
  });
  main->write(asio::buffer(std::string(R"({"id":1,"cmd":"who"})")));
  EXPECT_NE(read_text(*main).find(R"("main")"), std::string::npos);
}

TEST_F(ShellBridge, SyncCommandsRunOneAtATimeInCallOrder) {
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int overlap = 0;
  commands_->add("record", CommandMode::Sync, [&](const CommandCall& call) -> CommandResult {
    {
      std::lock_guard lock(mutex);
      if (++running > 1) ++overlap;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    std::lock_guard lock(mutex);
    --running;
    order.push_back(std::stoi(call.args().find("n")->text()));
    return JsonValue::string(call.window());
  });
  auto main = client_.open(*bridge_, "/ipc?t=" + token_of(main_url_));
  auto chat =
      client_.open(*bridge_, "/ipc?t=" + token_of(bridge_->open_window("chat", "index.html#chat")));
  // Main's calls 0..39 and chat's 100..119, interleaved on two sockets.
  auto call = [](websocket::stream<tcp::socket>& ws, int n) {
    ws.write(asio::buffer(R"({"id":)" + std::to_string(n) + R"(,"cmd":"record","args":{"n":)" +
                          std::to_string(n) + "}}"));
  };
  for (int i = 0; i < 40; ++i) {
    call(*main, i);
    if (i % 2) call(*chat, 100 + i / 2);
  }
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(read_text(*main), R"({"id":)" + std::to_string(i) + R"(,"ok":"main"})");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(read_text(*chat), R"({"id":)" + std::to_string(100 + i) + R"(,"ok":"chat"})");

  std::vector<int> main_order, chat_order, expected_main(40), expected_chat(20);
  for (int n : order) (n < 100 ? main_order : chat_order).push_back(n);
  for (int i = 0; i < 40; ++i) expected_main[i] = i;
  for (int i = 0; i < 20; ++i) expected_chat[i] = 100 + i;
  EXPECT_EQ(main_order, expected_main);
  EXPECT_EQ(chat_order, expected_chat);
  EXPECT_EQ(overlap, 0);
}

// Quitting must not wait for a command stuck in a call that cannot be cut short: the
// bridge stops serving at once, and the command ends on its own later.
TEST_F(ShellBridge, StopWithinLeavesAStuckCommandBehind) {
  for (const auto mode : {CommandMode::Sync, CommandMode::Async}) {
    SCOPED_TRACE(mode == CommandMode::Sync ? "sync" : "async");
    if (!bridge_) SetUp();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    commands_->add("stuck", mode, [&](const CommandCall&) -> CommandResult {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return JsonValue::null();
    });
    auto main = client_.open(*bridge_, "/ipc?t=" + token_of(main_url_));
    main->write(asio::buffer(std::string(R"({"id":1,"cmd":"stuck"})")));
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return entered; });
    }
    EXPECT_FALSE(bridge_->stop_within(std::chrono::milliseconds(50)));
    beast::flat_buffer buffer;
    beast::error_code closed;
    main->read(buffer, closed);
    EXPECT_TRUE(closed) << "the page's connection is closed";
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    bridge_.reset();  // waits for the released command
  }
}

TEST_F(ShellBridge, StopWithinAnswersTrueOnceNoCommandRuns) {
  commands_->add("quick", CommandMode::Sync,
                 [](const CommandCall&) -> CommandResult { return JsonValue::null(); });
  auto main = client_.open(*bridge_, "/ipc?t=" + token_of(main_url_));
  main->write(asio::buffer(std::string(R"({"id":1,"cmd":"quick"})")));
  EXPECT_EQ(read_text(*main), R"({"id":1,"ok":null})");
  EXPECT_TRUE(bridge_->stop_within(std::chrono::seconds(30)));
  bridge_->stop();  // a second stop has nothing left to do
}

TEST_F(ShellBridge, ErrorsAnswerWithTheirTextAndBadRequestsWithFixedOnes) {
  commands_->add("fails", CommandMode::Async, [](const CommandCall&) -> CommandResult {
    return std::unexpected(std::string("Kayıt bulunamadı."));
  });
  commands_->add("throws", CommandMode::Sync, [](const CommandCall&) -> CommandResult {
    throw std::runtime_error("/home/x: boom");
  });
  EXPECT_FALSE(commands_->add("fails", CommandMode::Sync, nullptr));
  auto ws = client_.open(*bridge_, "/ipc?t=" + token_of(main_url_));
  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"fails","args":{}})", R"({"id":1,"err":"Kayıt bulunamadı."})"},
      {R"({"id":2,"cmd":"throws"})", R"({"id":2,"err":"İşlem şu an tamamlanamadı."})"},
      {R"({"id":3,"cmd":"nope"})", R"({"id":3,"err":"Bilinmeyen komut."})"},
      {R"({"id":4,"cmd":7})", R"({"id":4,"err":"Geçersiz komut isteği."})"},
      {R"({"id":5,"cmd":"fails","args":[1]})", R"({"id":5,"err":"Geçersiz komut isteği."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    ws->write(asio::buffer(c.request));
    EXPECT_EQ(read_text(*ws), c.reply);
  }
}

TEST_F(ShellBridge, EventsReachEveryPageAndChannelsOnlyTheirWindowWhichSaysWhatItTook) {
  std::shared_ptr<BinaryChannel> attached;
  commands_->add("attach", CommandMode::Sync, [&](const CommandCall& call) -> CommandResult {
    attached = call.channel(call.args().find("channel")->text());
    return JsonValue::boolean(attached != nullptr);
  });
  const std::string chat_url = bridge_->open_window("chat", "index.html#chat");
  auto main = client_.open(*bridge_, "/ipc?t=" + token_of(main_url_));
  auto chat = client_.open(*bridge_, "/ipc?t=" + token_of(chat_url));
  auto channel = client_.open(*bridge_, "/channel?t=" + token_of(main_url_));
  auto hello = core::parse_json(read_text(*channel));
  ASSERT_TRUE(hello);
  const std::string id = hello->find("channel")->text();

  // Another window cannot attach the main window's channel.
  chat->write(asio::buffer(R"({"id":1,"cmd":"attach","args":{"channel":")" + id + "\"}}"));
  EXPECT_EQ(read_text(*chat), R"({"id":1,"ok":false})");
  main->write(asio::buffer(R"({"id":2,"cmd":"attach","args":{"channel":")" + id + "\"}}"));
  EXPECT_EQ(read_text(*main), R"({"id":2,"ok":true})");

  for (std::uint8_t i = 0; i < 100; ++i) {
    const std::uint8_t message[] = {i, static_cast<std::uint8_t>(~i)};
    ASSERT_TRUE(attached->send(message));
  }
  for (std::uint8_t i = 0; i < 100; ++i) {
    beast::flat_buffer buffer;
    channel->read(buffer);
    EXPECT_TRUE(channel->got_binary());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string({char(i), char(~i)}));
  }
  // The page says how many it took; anything but one to seven digits is not a count.
  EXPECT_EQ(attached->waiting(), 100u);
  const auto page_says = [&](std::string_view text, std::size_t then) {
    channel->text(true);
    channel->write(asio::buffer(text));
    for (int i = 0; i < 400 && attached->waiting() != then; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(attached->waiting(), then) << "after \"" << text << "\"";
  };
  page_says("60", 40);
  for (const std::string_view bad : {"x1", "12345678", "-3", "", " 5"}) {
    channel->text(true);
    channel->write(asio::buffer(bad));
  }
  page_says("1", 39);
  page_says("1000", 0);
  // A note reaches the page as text between the messages and is not counted as waiting.
  ASSERT_TRUE(attached->send_note("kept"));
  EXPECT_EQ(read_text(*channel), "kept");
  EXPECT_EQ(attached->waiting(), 0u);

  bridge_->emit("status", JsonValue::object().set("n", JsonValue::number(1)));
  EXPECT_EQ(read_text(*main), R"({"event":"status","payload":{"n":1}})");
  EXPECT_EQ(read_text(*chat), R"({"event":"status","payload":{"n":1}})");

  channel->close(websocket::close_code::normal);
  for (int i = 0; i < 200 && attached->is_open(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(attached->is_open());
  const std::uint8_t late[] = {1};
  EXPECT_FALSE(attached->send(late));
  bridge_->stop();
  EXPECT_FALSE(attached->send(late));
}

// The shell's window operations and its events are for the windows with the capability;
// a page's window is the one its token names, whatever the page says. The program's own
// commands are open to every window of the program.
TEST_F(ShellBridge, WindowOperationsAndEventsOnlyForWindowsWithTheCapability) {
  auto shell = std::make_shared<HeadlessShell>(*bridge_);
  register_headless_window_commands(*commands_, shell);
  commands_->add("whose_call", CommandMode::Sync, [](const CommandCall& call) -> CommandResult {
    return JsonValue::string(call.window());
  });
  for (const std::string label : {"chat", "other"}) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.url = "index.html#" + label;
    ASSERT_TRUE(shell->create_window(spec));
  }
  auto chat = client_.open(*bridge_, "/ipc?t=" + token_of(*shell->address("chat")));
  auto other = client_.open(*bridge_, "/ipc?t=" + token_of(*shell->address("other")));

  struct Case {
    websocket::stream<tcp::socket>* page;
    std::string_view request;
    std::string_view reply;
  };
  const Case cases[] = {
      {other.get(), R"({"id":1,"cmd":"get_browser_windows"})",
       R"({"id":1,"err":"Bilinmeyen komut."})"},
      {other.get(), R"({"id":2,"cmd":"window_close","args":{"window":"main","label":"main"}})",
       R"({"id":2,"err":"Bilinmeyen komut."})"},
      {other.get(), R"({"id":3,"cmd":"whose_call","args":{"window":"main"}})",
       R"({"id":3,"ok":"other"})"},
      {chat.get(), R"({"id":4,"cmd":"window_is_maximized"})", R"({"id":4,"ok":false})"},
      {chat.get(), R"({"id":5,"cmd":"whose_call"})", R"({"id":5,"ok":"chat"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    c.page->write(asio::buffer(c.request));
    EXPECT_EQ(read_text(*c.page), c.reply);
  }
  EXPECT_TRUE(shell->has_window("other")) << "a refused close closes nothing";

  // An event reaches the chat window; the other page's next message is the answer to a
  // call it made after the event was sent.
  bridge_->emit("status", JsonValue::number(1));
  EXPECT_EQ(read_text(*chat), R"({"event":"status","payload":1})");
  other->write(asio::buffer(std::string_view(R"({"id":6,"cmd":"whose_call"})")));
  EXPECT_EQ(read_text(*other), R"({"id":6,"ok":"other"})");
}

// Without a display there is no tray and a browser's page cannot be minimised (the
// program then hides the window it would minimise); the shown handler hears each change
// of a window's visibility once.
TEST_F(ShellBridge, HeadlessShellHasNoTrayNorMinimisingAndTellsVisibilityChanges) {
  HeadlessShell shell(*bridge_);
  std::vector<std::string> told;
  shell.set_shown_handler([&](std::string_view label) { told.emplace_back(label); });
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = "index.html";
  ASSERT_TRUE(shell.create_window(spec));
  EXPECT_FALSE(shell.has_tray());
  const auto minimised = shell.minimize("main");
  ASSERT_FALSE(minimised);
  EXPECT_TRUE(minimised.error().unavailable);
  EXPECT_FALSE(shell.minimize("chat").has_value());
  for (const bool shown : {true, false, false, true}) {
    ASSERT_TRUE(shown ? shell.show("main") : shell.hide("main"));
  }
  EXPECT_EQ(told, (std::vector<std::string>{"main", "main"}));
  EXPECT_EQ(shell.is_visible("main").value_or(false), true);
}

// A message leaves as soon as it is written: with Nagle's algorithm a small one (a tile, an
// event) would wait for the page's acknowledgement of the one before, which the page's
// system may hold back for 40 ms.
TEST_F(ShellBridge, ConnectionsSendEachMessageAtOnce) {
  auto channel = client_.open(*bridge_, "/channel?t=" + token_of(main_url_));
  auto ipc = client_.open(*bridge_, "/ipc?t=" + token_of(main_url_));
  for (auto* ws : {channel.get(), ipc.get()}) {
    // The handshake was answered, so the bridge has accepted the connection.
    const auto fd = bridge_end_of(ws->next_layer());
    ASSERT_TRUE(fd);
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_NE(on, 0);
  }
}

TEST(ShellBridgePort, StableForAUserAndFallsBackWhenTaken) {
  EXPECT_EQ(stable_port_for_user(1000), stable_port_for_user(1000));
  EXPECT_NE(stable_port_for_user(1000), stable_port_for_user(1001));
  for (unsigned uid : {0u, 1000u, 65534u, 4000000000u}) {
    EXPECT_GE(stable_port_for_user(uid), 20000);
    EXPECT_LT(stable_port_for_user(uid), 30000);
  }

  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = taken.local_endpoint().port();
  testing::FakeFrontEnd fe = testing::FakeFrontEnd::standard();
  auto bridge = WebBridge::start({.front_end = &fe.get(), .port = port}, nullptr);
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_NE((*bridge)->port(), port);
  EXPECT_EQ((*bridge)->origin(), "http://127.0.0.1:" + std::to_string((*bridge)->port()));
}

}  // namespace
}  // namespace hv::shell
