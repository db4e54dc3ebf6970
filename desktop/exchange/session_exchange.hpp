#pragma once
// What a session thread (the host's stream thread, the operator's receive thread) hands
// to the exchange of files, clipboard and chat: every incoming message its own kinds do
// not claim, a step on every pass of its loop, and the end of the session.
#include <atomic>
#include <chrono>
#include <optional>

#include "core/bytes.hpp"
#include "desktop/exchange/clipboard_share.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/state/session_state.hpp"

namespace hv::desktop {

class SessionExchange {
 public:
  // Takes the clipboard's baseline: what it holds now is never sent. `stop` is the
  // session thread's stop flag.
  SessionExchange(AppHandle app, SessionLink link, SharedFlag stop);

  // Offers one incoming message, in this order, to the clipboard ("RCB1"), the chat
  // signals ("RCS1"), the chat ("RCH1") and the file transfer, each with its live
  // permission. False when none of them takes it. Once the session has ended here, what
  // the peer sent before it heard of the end is taken and dropped: the end, not a
  // missing permission, stopped it.
  bool offer(core::ByteView message);
  // The file sender's step, then the clipboard watcher's. True when file data went out,
  // so that the next pass may come sooner.
  bool pass();
  // How soon the next pass is due: at the file sender's pace while a file goes out, when
  // the clipboard is next looked at while it may be shared, else not at all (max).
  std::chrono::steady_clock::duration next_pass_in() const;
  // Every transfer of the session ends.
  void end();

 private:
  // The live permission behind `flag` for a message handled now; none once the session
  // has ended here.
  std::optional<bool> permission(const std::atomic<bool>& flag) const;

  AppHandle app_;
  SessionLink link_;
  SharedFlag stop_;
  ClipboardWatch watch_;
};

}  // namespace hv::desktop
