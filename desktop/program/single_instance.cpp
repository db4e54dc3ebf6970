/*
 * Decides whether this process is the one instance for a data folder, and lets later starts bring
 * its window forward. The folder's path is hashed to a key, the key is claimed in the registry,
 * and a start that loses the claim signals the holder and checks its answer. The winner's signal
 * has to be stored with set_instance_event before spawn_show_main_waiter runs, because without a
 * stored signal no thread is started. The waiter thread then turns incoming requests into calls on
 * the window shell.
 */
#include "desktop/program/single_instance.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "platform/process.hpp"

namespace hv::desktop {
namespace {

// `b` must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Mixes the four state words in place. Each step uses results of earlier ones, so their order is
// part of the hash value; the additions wrap on overflow.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// The waiter thread keeps its own reference, so the signal outlives the process's
// static destruction while that thread still waits on it.
std::shared_ptr<platform::InstanceSignal>& instance_slot() {
  static std::shared_ptr<platform::InstanceSignal> slot;
  return slot;
}
// Lets the slot be filled a single time, even if two threads try together.
std::once_flag instance_once;

}  // namespace

// Absorbs whole 8-byte words, then one closing word with the leftover bytes and the length, and
// folds the state to 64 bits after `d_rounds` more rounds.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  // For 21 bytes this is 16: two words go through the loop and 5 bytes are left for the closing
  // word.
  const std::size_t full = data.size() / 8 * 8;
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) sip_round(v0, v1, v2, v3);
    v0 ^= m;
  };
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // The lowest byte comes first whatever the machine's byte order, so a key is the same on each
    // platform.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
    compress(m);
  }
  // The top byte holds the length modulo 256. At most 7 bytes are left over, so they cannot reach
  // it. This word is absorbed even when none are left, which also covers empty input.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t b = 0; b < data.size() - full; ++b) {
    last |= static_cast<std::uint64_t>(data[full + b]) << (8 * b);
  }
  compress(last);
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Works on the path's text alone: spellings that differ in case share a key, while a link and its
// target do not.
std::string instance_key(const std::filesystem::path& data_dir) {
  // Ill-formed bytes become U+FFFD on the way in; lower-casing is the full,
  // locale-independent mapping.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(data_dir.native());
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  std::vector<std::uint8_t> bytes(lowered.begin(), lowered.end());
  bytes.push_back(0xFF);
  // Room for 16 digits and the terminator; the zero padding keeps the key's length fixed.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(siphash(1, 3, 0, 0, bytes)));
  return hex;
}

bool has_switch(std::span<const std::string> args, std::string_view name) {
  return std::ranges::find(args, name) != args.end();
}

bool started_in_background() {
  return has_switch(platform::process_arguments(), kBackgroundSwitch);
}

// Tries to claim first, repeatedly with "--relaunch", and contacts the running copy after the
// claim has finally been lost.
InstanceOutcome acquire_single_instance(const SingleInstanceDeps& deps, std::string_view key,
                                        std::span<const std::string> args) {
  // True once the claim is settled: this process is the instance (with or without a
  // signal); false while another instance holds it.
  InstanceOutcome outcome;
  auto try_claim = [&] {
    auto claimed = deps.registry.claim(key);
    if (claimed) {
      outcome = {true, std::move(*claimed), RunningCopyReply::NotAsked, {}};
      return true;
    }
    // The one failure that counts as losing; it leads to a retry or to the second-start path.
    if (claimed.error().kind == platform::InstanceClaimError::Kind::AlreadyRunning) return false;
    core::log_warn("hv_desktop", "single-instance lock could not be created",
                   {{"error", claimed.error().detail}});
    // Said where the person who started it sees it too: a second start will not find this one.
    std::fprintf(stderr, "velmarot: single-instance lock could not be created (%s)\n",
                 claimed.error().detail.c_str());
    outcome = {true, nullptr, RunningCopyReply::NotAsked, {}};
    return true;
  };

  if (has_switch(args, kRelaunchSwitch)) {
    // Measured on the monotonic clock, so setting the system time does not change the wait. The
    // time is checked before the pause, so the last attempt can fall slightly after the deadline.
    // When time runs out, this start is treated like any other second start.
    const auto deadline = deps.clock.monotonic() + kRelaunchWait;
    if (try_claim()) return outcome;
    while (deps.clock.monotonic() < deadline) {
      deps.sleep(kRelaunchRetry);
      if (try_claim()) return outcome;
    }
  } else if (try_claim()) {
    return outcome;
  }

  // Returns before signalling, so a background start does not bring the running copy's window up.
  if (has_switch(args, kBackgroundSwitch)) return {false, nullptr, RunningCopyReply::NotAsked, {}};
  auto answer = deps.registry.signal(key);
  if (!answer) return {false, nullptr, RunningCopyReply::Silent, {}};
  // The reply stays Answered, since the copy was reached; just the text is dropped.
  if (!is_local_page_address(*answer)) answer->clear();
  return {false, nullptr, RunningCopyReply::Answered, std::move(*answer)};
}

bool is_local_page_address(std::string_view text) {
  constexpr std::string_view kLocalOrigin = "http://127.0.0.1:";
  if (!text.starts_with(kLocalOrigin)) return false;
  const std::string_view rest = text.substr(kLocalOrigin.size());
  const auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_url_char = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("/?#=&%._~-").find(c) != std::string_view::npos;
  };
  return std::ranges::all_of(rest.substr(0, slash), is_digit) &&
         std::ranges::all_of(rest.substr(slash), is_url_char);
}

// A null signal returns before the once-flag is used, so a real one can still be stored later.
void set_instance_event(std::unique_ptr<platform::InstanceSignal> signal) {
  if (!signal) return;
  std::call_once(instance_once, [&] { instance_slot() = std::move(signal); });
}

std::shared_ptr<platform::InstanceSignal> instance_event() {
  // Written once before any other thread exists (start-up), read-only afterwards.
  return instance_slot();
}

void show_main_window(platform::WindowShell& shell) {
  if (!shell.has_window("main")) return;
  (void)shell.show("main");
  (void)shell.unminimize("main");
  (void)shell.set_focus("main");
}

// Blocks the calling thread until a wait fails.
void wait_for_show_requests(platform::InstanceSignal& signal, platform::WindowShell& shell) {
  while (signal.wait()) show_main_window(shell);
}

// The thread shares ownership of both objects, so they stay alive for as long as it runs.
void spawn_show_main_waiter(std::shared_ptr<platform::WindowShell> shell) {
  std::shared_ptr<platform::InstanceSignal> signal = instance_event();
  if (!signal) return;
  core::spawn_detached("show-main waiter", [signal = std::move(signal), shell = std::move(shell)] {
    wait_for_show_requests(*signal, *shell);
  });
}

}  // namespace hv::desktop
