#pragma once
// The operator's receive thread of one session: fetches the host's messages and hands
// each to its consumer (the page's screen channel, events, the live permission flags),
// measures the link, acknowledges screen frames and sends the stream feedback that
// steers the host. It never ends the session itself: the host's bye only raises the
// link activity's flag, which the worker loop acts on.
#include <memory>

#include "desktop/link/channel.hpp"
#include "desktop/state/app_handle.hpp"
#include "desktop/state/session_state.hpp"

namespace hv::desktop {

struct ViewerReceiveStart {
  AppHandle app;
  std::shared_ptr<ChannelHandle> channel;
  // Set by `stop_session_worker`; seen at the start of the next pass.
  SharedFlag stop;
};

// The thread body; returns once the stop flag is set.
void run_viewer_receive(ViewerReceiveStart start);

}  // namespace hv::desktop
