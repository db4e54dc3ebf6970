#pragma once
// One running program per user and data folder; later starts bring its window forward.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "platform/single_instance.hpp"
#include "platform/window_shell.hpp"

namespace hv::desktop {

inline constexpr std::string_view kBackgroundSwitch = "--background";
inline constexpr std::string_view kRelaunchSwitch = "--relaunch";
inline constexpr auto kRelaunchWait = std::chrono::seconds(15);
inline constexpr auto kRelaunchRetry = std::chrono::milliseconds(200);

// SipHash-c-d of `data` with the 128-bit key (k0, k1).
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data);

// 16 lower-case hex digits naming the instance of a data folder: SipHash-1-3 (keys 0)
// of the folder's text, fully lower-cased, followed by the byte 0xFF.
std::string instance_key(const std::filesystem::path& data_dir);

// Whether `name` is one whole argument of the command line (the program included).
bool has_switch(std::span<const std::string> args, std::string_view name);
// Whether this process was started with "--background".
bool started_in_background();

struct SingleInstanceDeps {
  platform::InstanceRegistry& registry;
  const core::Clock& clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// What a second start heard from the running copy.
enum class RunningCopyReply {
  NotAsked,  // started with "--background"
  Answered,
  Silent,  // nothing to reach, or no whole answer in time
};

struct InstanceOutcome {
  bool is_instance = false;
  // The waiter's end of the show requests; empty for a second start and when the
  // claim failed for a reason other than another instance.
  std::unique_ptr<platform::InstanceSignal> signal;
  // A second start's.
  RunningCopyReply reply = RunningCopyReply::NotAsked;
  // A second start's: the address of the running copy's main page, when that copy has
  // no window of its own and answered with it.
  std::string running_address;
};

// Whether a running copy's answer is the address of a page on this machine
// ("http://127.0.0.1:<port>/..." of URL characters only): it is printed to a terminal.
bool is_local_page_address(std::string_view text);

// Claims the instance `key`. With "--relaunch" retries every 200 ms for up to 15 s
// while another instance still runs. A second start signals the running instance
// unless started with "--background", and keeps whether it answered in time, and its
// answer when that is a local page address. A claim that fails for any other reason is logged and
// this process goes on as the instance.
InstanceOutcome acquire_single_instance(const SingleInstanceDeps& deps, std::string_view key,
                                        std::span<const std::string> args);

// The process-wide instance signal; stored once, never replaced.
void set_instance_event(std::unique_ptr<platform::InstanceSignal> signal);
std::shared_ptr<platform::InstanceSignal> instance_event();

// Shows, un-minimises and focuses the main window; each failure is ignored.
void show_main_window(platform::WindowShell& shell);
// The waiter: shows the main window for every show request until waiting fails.
void wait_for_show_requests(platform::InstanceSignal& signal, platform::WindowShell& shell);
// Runs the waiter on a detached thread when this process holds the instance event.
void spawn_show_main_waiter(std::shared_ptr<platform::WindowShell> shell);

}  // namespace hv::desktop
