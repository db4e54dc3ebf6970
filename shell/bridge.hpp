#pragma once
// The loopback web bridge between the program and its windows' pages: one HTTP server
// on 127.0.0.1 that serves the embedded front end and carries, over WebSockets, named
// commands (JSON in, JSON or a Turkish error text out), broadcast events and binary
// channels that a page creates and a command attaches by id.
//
// Synchronous commands run one at a time on a serial executor, in the order their
// calls arrived; asynchronous commands run on a pool. The bridge knows no command by
// name: the components that own commands register them with the CommandRegistry.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "shell/asset_table.hpp"

namespace hv::shell {

// A push channel to one page; messages arrive in the order they were sent. The page says
// how many messages it has taken (a text message of decimal digits), so that a sender can
// keep what waits for the page small.
class BinaryChannel {
 public:
  virtual ~BinaryChannel() = default;
  // False when the page has gone or too much is still queued for it.
  virtual bool send(std::span<const std::uint8_t> message) = 0;
  // Messages sent that the page has not yet said it took.
  virtual std::size_t waiting() const { return 0; }
  // A short text for the page between the messages, not counted as waiting; false when
  // the page has gone.
  virtual bool send_note(std::string_view) { return false; }
  virtual bool is_open() const = 0;
  virtual const std::string& window() const = 0;
};

class ChannelDirectory {
 public:
  virtual ~ChannelDirectory() = default;
  // The channel with this id, when the given window created it and it is still open.
  virtual std::shared_ptr<BinaryChannel> find_channel(std::string_view id,
                                                      std::string_view window) const = 0;
};

// One call of a command, as its handler sees it.
class CommandCall {
 public:
  CommandCall(std::string_view window, const core::JsonValue& args,
              const ChannelDirectory& channels)
      : window_(window), args_(args), channels_(channels) {}
  // The label of the window whose page made the call.
  std::string_view window() const { return window_; }
  // The argument object (an empty object when the page gave none).
  const core::JsonValue& args() const { return args_; }
  // A binary channel that this window's page created, by the id it passed.
  std::shared_ptr<BinaryChannel> channel(std::string_view id) const {
    return channels_.find_channel(id, window_);
  }

 private:
  std::string_view window_;
  const core::JsonValue& args_;
  const ChannelDirectory& channels_;
};

// A command's answer: its JSON result, or the user-facing text that rejects the call.
using CommandResult = std::expected<core::JsonValue, std::string>;
using CommandHandler = std::function<CommandResult(const CommandCall&)>;

enum class CommandMode : std::uint8_t { Sync, Async };

// Who may call a command: the program's own commands are open to every window of the
// program; the shell's window operations only to the windows that hold the capability
// (see window_has_capability), which also alone receive events.
enum class CommandAccess : std::uint8_t { EveryWindow, CapabilityWindows };

inline constexpr std::string_view kUnknownCommandText = "Bilinmeyen komut.";
inline constexpr std::string_view kBadRequestText = "Geçersiz komut isteği.";
inline constexpr std::string_view kCommandFailedText = "İşlem şu an tamamlanamadı.";
// The WebSocket close code by which a page learns that the program closed its window
// (the front end's bridge module knows the same number).
inline constexpr std::uint16_t kWindowClosedCode = 4001;

class CommandRegistry {
 public:
  struct Entry {
    CommandMode mode;
    CommandHandler handler;
    CommandAccess access;
  };
  // A command of the program, open to every window. False (and nothing changes) when the
  // name is already registered.
  bool add(std::string name, CommandMode mode, CommandHandler handler);
  // A window operation of the shell: synchronous, for the windows with the capability.
  bool add_window_operation(std::string name, CommandHandler handler);
  std::optional<Entry> find(std::string_view name) const;

 private:
  bool insert(std::string name, Entry entry);

  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

struct BridgeOptions {
  const EmbeddedFrontEnd* front_end = nullptr;
  // nullopt: the stable port of the current user; 0: any free port. When the wanted
  // port is taken the bridge falls back to any free port.
  std::optional<std::uint16_t> port;
  unsigned async_threads = 4;
  // Bytes a channel may have queued for its page before further messages are refused.
  std::size_t channel_queue_limit = 64u << 20;
};

// The per-user port the bridge tries first: the same for a user on every start.
std::uint16_t stable_port_for_user(unsigned uid);

class WebBridge {
 public:
  static std::expected<std::unique_ptr<WebBridge>, std::string> start(
      BridgeOptions options, std::shared_ptr<CommandRegistry> commands);
  ~WebBridge();
  WebBridge(const WebBridge&) = delete;
  WebBridge& operator=(const WebBridge&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  const std::string& origin() const;
  CommandRegistry& commands();

  // Gives the window a fresh secret token and answers the address its page opens:
  // origin + "/" + page path + "?t=<token>" + fragment. An earlier token of the same
  // label stops working.
  std::string open_window(std::string_view label, std::string_view page = "index.html");
  // Revokes the window's token and closes its pages' connections with kWindowClosedCode.
  void close_window(std::string_view label);

  // Sends the event to every open page of a window that holds the capability.
  void emit(std::string_view event, const core::JsonValue& payload);

  // Stops serving, closes every connection and waits for running commands.
  void stop();
  // The same, waiting at most `limit` for the running commands: false when one was
  // still running then (inside a call that cannot be cut short). It is left to end on
  // its own and keeps what of the bridge it uses; its answer goes nowhere.
  bool stop_within(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit WebBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace hv::shell
