#pragma once
// What a session thread (the host's stream thread, the operator's receive thread) hands
// to the exchange of files, clipboard and chat: every incoming message its own kinds do
// not claim, a step on every pass of its loop, and the end of the session.
#include <chrono>

#include "core/bytes.hpp"
#include "desktop/exchange/clipboard_share.hpp"
#include "desktop/exchange/file_transfers.hpp"
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

class SessionExchange {
 public:
  // Takes the clipboard's baseline: what it holds now is never sent.
  SessionExchange(AppHandle app, SessionLink link);

  // Offers one incoming message, in this order, to the clipboard ("RCB1"), the chat
  // signals ("RCS1"), the chat ("RCH1") and the file transfer, each with its live
  // permission. False when none of them takes it.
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
  AppHandle app_;
  SessionLink link_;
  ClipboardWatch watch_;
};

}  // namespace hv::desktop
