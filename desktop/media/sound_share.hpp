#pragma once
// Sound sharing of a hosted session: "hv-audio-loopback" captures what the computer
// plays, turns it into HVA1 messages and queues them; "hv-audio-send" sends them to the
// operator over a direct or relay link. Log target "hv_desktop::audioshare".
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "desktop/link/channel.hpp"
#include "desktop/state/session_state.hpp"
#include "platform/sound_capture.hpp"
#include "screen_capture/sound_chunk_channel.hpp"

namespace hv::desktop {

class SignalingClient;

struct SoundShareStart {
  std::shared_ptr<ChannelHandle> channel;
  std::shared_ptr<const SignalingClient> signaling;
  // The session's stop flag: ends both threads.
  SharedFlag stop;
  // The session's screen permission, which covers sound: nothing is queued or sent
  // while it is off.
  SharedFlag sharing;
  // False while an unattended session waits for its credentials: nothing is queued or
  // sent.
  SharedFlag verified;
  // Where the sound comes from; the default PulseAudio sink's monitor when empty.
  std::shared_ptr<platform::SoundLoopbackSource> source;
  // The wait before a failed capture set-up is tried again.
  std::chrono::milliseconds restart_pause = std::chrono::seconds(2);
};

// Owns the two sound threads of one hosted stream. They end by themselves when the
// session's stop flag is set; destroying the owner also ends them, and joins them.
class SoundSharing {
 public:
  SoundSharing() = default;
  SoundSharing(SoundSharing&&) = default;
  SoundSharing& operator=(SoundSharing&&) = default;

  // Whether the threads were started (they may have ended since).
  bool started() const { return send_.joinable(); }

 private:
  friend SoundSharing start_sound_sharing(SoundShareStart start);
  // The capture thread is declared last so that it ends (and closes the channel's
  // sending side) before the send thread is joined.
  std::jthread send_;
  std::jthread capture_;
};

// Starts "hv-audio-send", then "hv-audio-loopback". A thread that cannot be created is
// logged; the stream goes on without sound.
SoundSharing start_sound_sharing(SoundShareStart start);

// The body of "hv-audio-loopback": capture set-ups and passes until the stop flag (or
// `halt`) is seen or the mix format is not supported. Drops `sender` when it returns.
struct AudioLoopbackRun {
  platform::SoundLoopbackSource& source;
  const std::atomic<bool>& stop;
  const std::atomic<bool>& sharing;
  const std::atomic<bool>& verified;
  screen_capture::SoundChunkSender sender;
  std::chrono::milliseconds restart_pause = std::chrono::seconds(2);
  std::stop_token halt = {};
};
void run_audio_loopback(AudioLoopbackRun run);

// The body of "hv-audio-send": until the channel is finished (or `halt`), sends each
// message while a direct or relay link is up, the session is verified and sharing is on,
// and drops it otherwise.
struct AudioSendRun {
  std::shared_ptr<screen_capture::SoundChunkChannel> chunks;
  std::shared_ptr<ChannelHandle> channel;
  std::shared_ptr<const SignalingClient> signaling;
  SharedFlag sharing;
  SharedFlag verified;
  std::stop_token halt = {};
};
void run_audio_send(AudioSendRun run);

}  // namespace hv::desktop
