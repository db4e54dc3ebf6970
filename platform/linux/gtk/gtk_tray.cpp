/*
 * Shows a menu behind an indicator icon and reports the chosen entry by its id. make_tray_icon
 * makes one hand-over to the GTK thread, in which it looks for a host on the session bus and, if
 * there is one, creates the tray and builds its menu and indicator. Each item with an id carries a
 * record pointing back to the tray's handlers, so the handlers have to outlive the menu. Reading,
 * activating and tearing down also go through GtkMainThread::run.
 */
#include "platform/linux/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

namespace hv::platform::gtk {

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr gint kBusCallTimeoutMs = 2000;

// Whether a StatusNotifier host is there to show the icon: the watcher's bus name has an
// owner on the session bus.
bool indicator_host_present() {
  // Blocks the calling thread, in the call below for at most kBusCallTimeoutMs. An unreachable
  // bus, a failed call and a name without an owner all give false.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  g_variant_unref(reply);
  return has_owner != FALSE;
}

// What the menu items' handlers reach; lives as long as the icon.
struct Handlers {
  platform::TraySpec spec;
  std::vector<std::pair<std::string, GtkWidget*>> items;  // owned by the menu
};

struct ItemData {
  Handlers* handlers;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->handlers->spec.on_menu) item->handlers->spec.on_menu(item->id);
}

// GLib calls this when it is done with the signal connection, as when the item is destroyed; the
// temporary unique_ptr deletes the record.
void drop_item_data(gpointer data, GClosure*) {
  std::unique_ptr<ItemData>(static_cast<ItemData*>(data));
}

class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(std::shared_ptr<GtkMainThread> gtk, platform::TraySpec spec)
      : gtk_(std::move(gtk)), handlers_(std::make_unique<Handlers>()) {
    handlers_->spec = std::move(spec);
  }

  // The body ends before the members are destroyed, so handlers_ is still there while the menu and
  // its items go. The null checks cover a tray whose build did not get that far.
  ~IndicatorTray() override {
    const std::function<void()> release = [this] {
      if (indicator_ != nullptr) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
      }
      if (menu_ != nullptr) gtk_widget_destroy(menu_);
    };
    gtk_->run(release);
  }

  std::vector<std::string> menu_entries() override {
    std::vector<std::string> entries;
    gtk_->run([&] {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
      for (GList* child = children; child != nullptr; child = child->next) {
        auto* widget = static_cast<GtkWidget*>(child->data);
        // Separators are menu items too, so they are picked out first and given as an empty
        // string, which keeps the positions equal to the menu's.
        const gchar* label = GTK_IS_SEPARATOR_MENU_ITEM(widget)
                                 ? nullptr
                                 : gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        entries.emplace_back(label != nullptr ? label : "");
      }
      g_list_free(children);
    });
    return entries;
  }

  void activate(std::string_view item_id) override {
    gtk_->run([&] {
      // An unknown id matches nothing and is ignored. Separators are not in `items`, so an empty
      // id matches nothing either.
      for (const auto& [id, item] : handlers_->items) {
        if (id == item_id) gtk_menu_item_activate(GTK_MENU_ITEM(item));
      }
    });
  }

  // On the GTK thread.
  void build(const std::optional<std::filesystem::path>& icon) {
    menu_ = gtk_menu_new();
    // The tray holds a reference of its own, so menu_ stays valid until the destructor, whatever
    // the indicator does with it.
    g_object_ref_sink(menu_);
    for (const auto& entry : handlers_->spec.menu) {
      GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(entry.label.c_str());
      if (!entry.id.empty()) {
        auto data = std::make_unique<ItemData>(ItemData{handlers_.get(), entry.id});
        // release() passes the record to the signal connection, which frees it through
        // drop_item_data.
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), data.release(),
                              drop_item_data, GConnectFlags{});
        handlers_->items.emplace_back(entry.id, item);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);

    // The indicator looks an icon up by name in a folder: /tmp/a/tray.png becomes the name "tray"
    // and the folder /tmp/a.
    const std::string icon_name = icon ? icon->stem().string() : "application-x-executable";
    const std::string icon_dir = icon ? icon->parent_path().string() : std::string();
    indicator_ = app_indicator_new_with_path(handlers_->spec.id.c_str(), icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon ? icon_dir.c_str() : nullptr);
    // Indicator hosts show the title where a tray shows its tooltip.
    app_indicator_set_title(indicator_, handlers_->spec.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

 private:
  std::shared_ptr<GtkMainThread> gtk_;
  std::unique_ptr<Handlers> handlers_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, platform::ShellError> make_tray_icon(
    std::shared_ptr<GtkMainThread> gtk, platform::TraySpec spec,
    const std::optional<std::filesystem::path>& icon) {
  std::unique_ptr<IndicatorTray> tray;
  bool host_present = false;
  const bool ran = gtk->run([&] {
    host_present = indicator_host_present();
    if (!host_present) return;
    tray = std::make_unique<IndicatorTray>(gtk, std::move(spec));
    tray->build(icon);
  });
  // Tested first, since host_present is also false when the work never ran: a stopped loop must
  // not be reported as a desktop without a host.
  if (!ran) return std::unexpected(platform::ShellError{"the window toolkit has stopped"});
  if (!host_present) {
    return std::unexpected(
        platform::ShellError{.text = "no indicator host on the session bus", .unavailable = true});
  }
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace hv::platform::gtk
