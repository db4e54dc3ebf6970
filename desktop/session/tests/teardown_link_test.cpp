// The end of a hosted session drops its real peer link and its encrypted channel.
#include <gtest/gtest.h>

#include "authentication/channel_crypto.hpp"
#include "desktop/session/teardown.hpp"
#include "testing/link_pair.hpp"
#include "testing/test_app.hpp"

namespace hv::desktop {
namespace {

TEST(SessionTeardownLink, DropsThePeerLinkAndTheChannel) {
  const std::string session = "5b0e2a4c-1d3f-4a6b-9c8d-7e6f5a4b3c2d";
  testing::TestApp t;
  AppState& s = t.s();
  auto pair = testing::direct_pair(session);
  ASSERT_TRUE(pair.host);
  ASSERT_TRUE(s.session.relay_bridge->install_relay_link(pair.host));
  **s.session.secure_channel.lock() =
      new_secure_channel(session, authentication::generate_ephemeral_keypair(),
                         s.session.relay_bridge, relay::Role::Client);
  std::weak_ptr<relay::PeerLink> link = pair.host;
  pair.host.reset();

  reset_host_session(t.handle());
  EXPECT_FALSE(s.session.relay_bridge->relay_link_active());
  EXPECT_FALSE(**s.session.secure_channel.lock());
  EXPECT_TRUE(link.expired()) << "nothing keeps the link alive after the session";

  // A poisoned channel slot is skipped; the rest of the teardown goes on.
  **s.session.secure_channel.lock() =
      new_secure_channel(session, authentication::generate_ephemeral_keypair(),
                         s.session.relay_bridge, relay::Role::Client);
  s.session.secure_channel.poison();
  s.session.mouse_enabled->store(true);
  reset_host_session(t.handle());
  EXPECT_TRUE(s.session.secure_channel.lock_ignoring_poison()->has_value());
  EXPECT_FALSE(s.session.mouse_enabled->load());
}

}  // namespace
}  // namespace hv::desktop
