/*
 * Takes a tray through its life on a private session bus: refused while nobody owns the watcher's
 * name, built once the test owns it, then read and activated through its menu. The refusal has to
 * come first, because the test's own connection later plays the host.
 */
#include "platform/linux/gtk/gtk_tray.hpp"

#include <signal.h>

#include "testing/gtk_test_display.hpp"

namespace hv::platform::gtk {
namespace {

using hv::testing::command_output;
using hv::testing::GtkDisplayTest;

// The handler keeps a reference to `chosen`, so the vector has to outlive the tray.
platform::TraySpec spec_with(std::vector<std::string>& chosen) {
  platform::TraySpec spec;
  spec.id = "velmarot";
  spec.tooltip = "Velmarot — Bağlantı kodu: 123 456 789";
  spec.menu = {
      {"open", "Velmarot'i aç"}, {"copy", "Bağlantı kodunu kopyala"}, {"", ""}, {"quit", "Çıkış"}};
  spec.on_menu = [&chosen](std::string_view id) { chosen.emplace_back(id); };
  return spec;
}

// A private session bus for the test, stopped when it goes.
class SessionBus {
 public:
  SessionBus() {
    const std::string out = command_output(
        "timeout 10 dbus-daemon --session --fork --print-address=1 --print-pid=1 "
        "</dev/null 2>/dev/null");
    // The address comes on the first line and the pid on the second: a second line of 4321 gives
    // pid_ 4321. Without a newline address_ stays empty, which the test takes as a failed start.
    const auto newline = out.find('\n');
    if (newline == std::string::npos) return;
    address_ = out.substr(0, newline);
    pid_ = std::atoi(out.c_str() + newline + 1);
  }
  ~SessionBus() {
    // pid_ stays 0 when the bus did not start, and kill with 0 would signal the test's own process
    // group.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

TEST_F(GtkDisplayTest, TrayNeedsAnIndicatorHostAndWiresItsMenu) {
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // Set before the bus is asked for: GLib shares one session connection within the process, so
  // make_tray_icon gets the one opened here.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  // The process's shared connection to this bus must outlive the bus quietly (by default
  // GLib ends the process when the session bus goes).
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  std::vector<std::string> chosen;
  // Nobody shows indicators on this bus yet: no tray, and the reason says why.
  auto refused = make_tray_icon(gtk_, spec_with(chosen), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().unavailable);
  EXPECT_NE(refused.error().text.find("indicator host"), std::string::npos) << refused.error().text;

  // A host appears (this test takes the watcher's name).
  const guint owner =
      g_bus_own_name_on_connection(connection, "org.kde.StatusNotifierWatcher",
                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  // The name is requested asynchronously, so the bus is asked again until it reports an owner.
  ASSERT_TRUE(hv::testing::pump_until([&] {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean has_owner = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has_owner);
      g_variant_unref(reply);
    }
    return has_owner != FALSE;
  }));

  auto tray = make_tray_icon(gtk_, spec_with(chosen), std::nullopt);
  ASSERT_TRUE(tray) << tray.error().text;
  EXPECT_EQ((*tray)->menu_entries(),
            (std::vector<std::string>{"Velmarot'i aç", "Bağlantı kodunu kopyala", "", "Çıkış"}));
  // The unknown id must add nothing: four calls, three recorded choices, in the order of the
  // calls.
  for (const char* id : {"copy", "quit", "open", "unknown"}) (*tray)->activate(id);
  EXPECT_EQ(chosen, (std::vector<std::string>{"copy", "quit", "open"}));

  // The tray goes first, while the watcher's name and the bus are still there.
  tray->reset();
  g_bus_unown_name(owner);
  g_object_unref(connection);
}

}  // namespace
}  // namespace hv::platform::gtk
