#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/linux/gtk/gtk_tray.hpp"
#include "shell/app_config.hpp"

namespace hv::shell {

namespace {

using platform::ShellError;
using platform::ShellResult;

constexpr std::string_view kTarget = "hv_shell";
constexpr char kWindowMessages[] = "hvWindow";
constexpr std::string_view kResizedEvent = "window-resized";
constexpr std::string_view kCoveredEvent = "window-covered";
// A press older than this no longer starts a drag (the page's message came too late).
constexpr guint32 kDragPressLimitMs = 2000;

// Reports a press on a drag region of the page (an element marked data-drag-region, not
// a control inside it): a single press starts moving the window, a double one toggles
// maximised.
constexpr char kDragRegionScript[] = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers.hvWindow;
  if (!handler) return;
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const target = event.target;
    if (!target.closest("[data-drag-region]")) return;
    if (target.closest("button, a, input, textarea, select, [contenteditable]")) return;
    handler.postMessage(event.detail === 2 ? "toggle-maximize" : "drag");
  }, true);
})();)JS";

// Under a window that cannot be seen through, the page's root takes its own background
// colour, so that its translucent layers look as they do over a dark desktop.
constexpr char kOpaquePageStyle[] = "html { background-color: var(--hv-bg) !important; }";

ShellError no_window(std::string_view label) { return {"window not found: " + std::string(label)}; }
ShellError stopped() { return {"the window host has stopped"}; }

}  // namespace

bool gpu_render_node_present(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool navigation_allowed(std::string_view origin, std::string_view uri) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

struct GtkWindowEntry;

struct GtkShell::Impl {
  std::shared_ptr<platform::gtk::GtkMainThread> gtk;
  WebBridge& bridge;
  GtkShellOptions options;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  std::optional<std::filesystem::path> icon_file;
  std::map<std::string, std::unique_ptr<GtkWindowEntry>, std::less<>> windows;
  std::function<bool(std::string_view)> close_handler;
  std::function<void(std::string_view)> shown_handler;
  std::unique_ptr<platform::gtk::TrayIcon> tray;
  WebKitUserStyleSheet* opaque_page = nullptr;
  gulong composited_handler = 0;
  std::atomic<int> exit_code{0};

  Impl(std::shared_ptr<platform::gtk::GtkMainThread> g, WebBridge& b, GtkShellOptions o)
      : gtk(std::move(g)), bridge(b), options(std::move(o)) {}
  ~Impl();

  GtkWindowEntry* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // `work` on the GTK thread with the window of `label`.
  template <class T, class F>
  ShellResult<T> with_window(std::string_view label, F&& work) {
    auto answer = gtk->call([&]() -> ShellResult<T> {
      GtkWindowEntry* entry = find(label);
      if (entry == nullptr) return std::unexpected(no_window(label));
      return work(*entry);
    });
    if (!answer) return std::unexpected(stopped());
    return std::move(*answer);
  }

  // On the GTK thread: a close request of the window, decided by the close handler.
  void request_close(std::string_view label);
  void remove_window(std::string_view label);
  ShellResult<> build_window(const platform::WindowSpec& spec);
  // Gives every window that asked to be see-through the background the screen allows now.
  void follow_compositing();
  // Tells each window's page when the part of its right side that the program's
  // always-on-top windows cover changed.
  void follow_cover();
};

// One window and what its signal handlers need; lives in the shell's table until the
// window is destroyed.
struct GtkWindowEntry {
  GtkShell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool maximized = false;
  bool minimized = false;
  bool always_on_top = false;
  // In view: shown and not minimised (as last told to the shown handler).
  bool shown = false;
  // Being destroyed: its last changes are no one's news.
  bool closing = false;
  // Asked for a see-through background, and has the visual for one.
  bool transparent = false;
  bool alpha_visual = false;
  // Whether the view is see-through now (none before it was first decided).
  std::optional<bool> see_through;
  int width = 0;
  int height = 0;
  // How far in from its right edge the shown always-on-top windows cover it (as last told).
  int covered_right = 0;
  // The address of the page the view shows (its last committed load).
  std::string page;
  // The title the program gave the window, shown while its page has none of its own.
  std::string given_title;
  // The last primary-button press on the view, for a drag that the page asks for.
  bool pressed = false;
  double press_root_x = 0;
  double press_root_y = 0;
  guint32 press_time = 0;
};

namespace {

void emit_resized(GtkWindowEntry& entry) {
  core::JsonValue payload = core::JsonValue::object();
  payload.set("label", core::JsonValue::string(entry.label));
  entry.shell->bridge.emit(kResizedEvent, payload);
}

// Tells the shown handler when the window came into view or left it.
void follow_shown(GtkWindowEntry& entry) {
  const bool shown = gtk_widget_get_visible(entry.window) != FALSE && !entry.minimized;
  if (shown == entry.shown || entry.closing) return;
  entry.shown = shown;
  entry.shell->follow_cover();
  if (entry.shell->shown_handler) entry.shell->shown_handler(entry.label);
}

void on_shown_or_hidden(GtkWidget*, gpointer data) {
  follow_shown(*static_cast<GtkWindowEntry*>(data));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  entry->shell->request_close(entry->label);
  return TRUE;  // the shell destroys the window itself when the close is allowed
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  entry->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  follow_shown(*entry);
  if (maximized != entry->maximized) {
    entry->maximized = maximized;
    emit_resized(*entry);
  }
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  const bool resized = event->width != entry->width || event->height != entry->height;
  entry->width = event->width;
  entry->height = event->height;
  if (resized) emit_resized(*entry);
  entry->shell->follow_cover();
  return FALSE;
}

// Windows that may not be minimised or maximised say so to the window manager.
void on_realize(GtkWidget* widget, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  int removed = 0;
  if (!entry->minimizable) removed |= GDK_FUNC_MINIMIZE;
  if (!entry->maximizable) removed |= GDK_FUNC_MAXIMIZE;
  if (removed != 0) {
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
  }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
    entry->pressed = true;
    entry->press_root_x = event->x_root;
    entry->press_root_y = event->y_root;
    entry->press_time = event->time;
  }
  return FALSE;  // the page gets the press as usual
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<GtkWindowEntry*>(data)->pressed = false;
  return FALSE;
}

void toggle_maximized(GtkWindowEntry& entry) {
  if (!entry.resizable || !entry.maximizable) return;
  if (entry.maximized) {
    gtk_window_unmaximize(GTK_WINDOW(entry.window));
  } else {
    gtk_window_maximize(GTK_WINDOW(entry.window));
  }
}

void on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const std::string message = text != nullptr ? text : "";
  g_free(text);
  if (message == "toggle-maximize") {
    toggle_maximized(*entry);
  } else if (message == "drag" && entry->pressed) {
    const guint32 now = gtk_get_current_event_time();
    if (now != GDK_CURRENT_TIME && now - entry->press_time > kDragPressLimitMs) return;
    gtk_window_begin_move_drag(GTK_WINDOW(entry->window), GDK_BUTTON_PRIMARY,
                               static_cast<gint>(entry->press_root_x),
                               static_cast<gint>(entry->press_root_y), entry->press_time);
  }
}

// Every navigation and new window is decided here: only the program's own origin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && navigation_allowed(entry->shell->bridge.origin(), uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  core::log_warn(kTarget, "navigation refused", {{"window", entry->label}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  static_cast<GtkWindowEntry*>(data)->page = uri != nullptr ? uri : "";
}

// A window shows its page's title (which follows the page's language) once the page has
// one, and the title it was given until then.
void show_title(GtkWindowEntry& entry) {
  const gchar* page_title = webkit_web_view_get_title(entry.view);
  const bool titled = page_title != nullptr && *page_title != '\0';
  gtk_window_set_title(GTK_WINDOW(entry.window), titled ? page_title : entry.given_title.c_str());
}

void on_title_changed(GObject*, GParamSpec*, gpointer data) {
  show_title(*static_cast<GtkWindowEntry*>(data));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  return static_cast<GtkWindowEntry*>(data)->shell->options.developer_tools ? FALSE : TRUE;
}

// A crashed page process leaves an empty window: the page is loaded again.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                   gpointer data) {
  core::log_warn(kTarget, "page process ended; reloading",
                 {{"window", static_cast<GtkWindowEntry*>(data)->label}});
  webkit_web_view_reload(view);
  return FALSE;
}

// A window asking for a see-through background has one only while a compositing manager
// runs: without one, partly transparent pixels are drawn over what the window showed
// before, so content that went away stays on the screen. Otherwise the view and its page
// are opaque.
void apply_backdrop(GtkWindowEntry& entry, WebKitUserStyleSheet* opaque_page) {
  if (!entry.transparent) return;
  const bool see_through =
      entry.alpha_visual && gdk_screen_is_composited(gtk_widget_get_screen(entry.window));
  if (entry.see_through == see_through) return;
  entry.see_through = see_through;
  const GdkRGBA clear{0, 0, 0, 0};
  const GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(entry.view, see_through ? &clear : &white);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(entry.view);
  if (see_through) {
    webkit_user_content_manager_remove_style_sheet(content, opaque_page);
  } else {
    webkit_user_content_manager_add_style_sheet(content, opaque_page);
  }
}

void on_composited_changed(GdkScreen*, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->follow_compositing();
}

// The folder of the views' data, created private to the user (an existing one is made
// private too).
std::optional<std::filesystem::path> private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::nullopt;
  if (::chmod(path.c_str(), S_IRWXU) != 0) return std::nullopt;
  return path;
}

WebKitWebContext* make_context(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return webkit_web_context_new_ephemeral();
  auto folder = private_folder(data_dir / "webview");
  if (!folder) {
    core::log_warn(kTarget, "webview data folder unavailable; nothing is kept");
    return webkit_web_context_new_ephemeral();
  }
  const std::string data = (*folder / "data").string();
  const std::string cache = (*folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// The settings every view is made with. Without a GPU render node the pages paint without
// GL compositing, which would run on the software rasteriser. The policy must hold from
// the view's making: a view related to an open one has its page in the running web
// process at once, and turning that page's compositing off afterwards crashes the process.
WebKitSettings* make_settings(bool developer_tools) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!gpu_render_node_present("/dev/dri")) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return settings;
}

std::optional<std::filesystem::path> write_icon(const GtkShellOptions& options) {
  if (options.icon_png.empty() || options.data_dir.empty()) return std::nullopt;
  auto folder = private_folder(options.data_dir / "webview");
  if (!folder) return std::nullopt;
  const auto file = *folder / "velmarot.png";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(options.icon_png.data(), static_cast<std::streamsize>(options.icon_png.size()));
  if (!out) return std::nullopt;
  return file;
}

std::optional<platform::MonitorInfo> monitor_info(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  platform::MonitorInfo info;
  info.left = area.x * scale;
  info.top = area.y * scale;
  info.width = static_cast<std::uint32_t>(area.width * scale);
  info.height = static_cast<std::uint32_t>(area.height * scale);
  info.scale = scale;
  return info;
}

// The primary monitor, or the first one where none is marked primary.
GdkMonitor* primary_gdk_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace

GtkShell::Impl::~Impl() {
  gtk->run([this] {
    if (composited_handler != 0) {
      g_signal_handler_disconnect(gdk_screen_get_default(), composited_handler);
    }
    tray.reset();
    for (auto& [label, entry] : windows) {
      entry->closing = true;
      gtk_widget_destroy(entry->window);
    }
    windows.clear();
    if (opaque_page != nullptr) webkit_user_style_sheet_unref(opaque_page);
    if (settings != nullptr) g_object_unref(settings);
    if (context != nullptr) g_object_unref(context);
  });
}

void GtkShell::Impl::follow_compositing() {
  for (auto& [label, entry] : windows) apply_backdrop(*entry, opaque_page);
}

namespace {

// Where the window lies on the screen now, in logical pixels; none before it is realised.
// (A window shown where it was made gets no configure event to tell it.)
std::optional<GdkRectangle> screen_area(const GtkWindowEntry& entry) {
  GdkWindow* window = gtk_widget_get_window(entry.window);
  if (window == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_window_get_origin(window, &area.x, &area.y);
  area.width = gdk_window_get_width(window);
  area.height = gdk_window_get_height(window);
  return area;
}

}  // namespace

void GtkShell::Impl::follow_cover() {
  std::vector<GdkRectangle> on_top;
  for (const auto& [label, entry] : windows) {
    if (!entry->always_on_top || !entry->shown || entry->closing) continue;
    if (auto area = screen_area(*entry)) on_top.push_back(*area);
  }
  for (auto& [label, under] : windows) {
    if (under->always_on_top) continue;
    int right = 0;
    if (auto area = screen_area(*under)) {
      for (const GdkRectangle& over : on_top) {
        // How far in from the window's right edge `over` lies on it.
        if (gdk_rectangle_intersect(&*area, &over, nullptr)) {
          right = std::max(right, std::min(area->x + area->width - over.x, area->width));
        }
      }
    }
    if (right == under->covered_right) continue;
    under->covered_right = right;
    bridge.emit(kCoveredEvent, core::JsonValue::object()
                                   .set("label", core::JsonValue::string(label))
                                   .set("right", core::JsonValue::number(right)));
  }
}

void GtkShell::Impl::request_close(std::string_view label) {
  const std::string name(label);
  // The handler may show, hide or destroy windows itself; no table entry is held meanwhile.
  if (close_handler && !close_handler(name)) return;
  remove_window(name);
}

void GtkShell::Impl::remove_window(std::string_view label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  auto entry = std::move(it->second);
  windows.erase(it);
  bridge.close_window(entry->label);
  entry->closing = true;
  gtk_widget_destroy(entry->window);
  if (entry->always_on_top) follow_cover();
}

ShellResult<> GtkShell::Impl::build_window(const platform::WindowSpec& spec) {
  if (windows.contains(spec.label)) return std::unexpected(ShellError{"window exists"});
  auto entry = std::make_unique<GtkWindowEntry>();
  entry->shell = this;
  entry->label = spec.label;
  entry->resizable = spec.resizable;
  entry->maximizable = spec.maximizable;
  entry->minimizable = spec.minimizable;
  entry->always_on_top = spec.always_on_top;
  entry->given_title = spec.title;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_default_size(w, static_cast<gint>(spec.width), static_cast<gint>(spec.height));
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(spec.min_width);
    hints.min_height = static_cast<gint>(spec.min_height);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.position) {
    gtk_window_move(w, static_cast<gint>(spec.position->x), static_cast<gint>(spec.position->y));
  } else if (spec.centered) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(w, spec.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(w, spec.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(w, spec.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(w, spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(w, spec.focused ? TRUE : FALSE);
  entry->transparent = spec.transparent;
  // Only a composited screen shows an alpha visual's transparency; a window made without
  // one stays opaque when a compositing manager starts later.
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (spec.transparent && gdk_screen_is_composited(screen)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
      entry->alpha_visual = true;
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Dragging and the maximise toggle of a drag region are window operations: only for
  // the windows with the capability.
  if (window_has_capability(spec.label)) {
    WebKitUserScript* script =
        webkit_user_script_new(kDragRegionScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, kWindowMessages);
    g_signal_connect(content, "script-message-received::hvWindow", G_CALLBACK(on_window_message),
                     entry.get());
  }

  // A page of its own in the web process of the windows already open: starting a web
  // process takes seconds, tens of them on a busy machine, and the window would stand
  // empty meanwhile. Every window shows the program's own origin.
  WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
  auto* view = WEBKIT_WEB_VIEW(
      related != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                        settings, "user-content-manager", content, nullptr)
                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                        settings, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  entry->view = view;
  apply_backdrop(*entry, opaque_page);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), entry.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), entry.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   entry.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), entry.get());
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), entry.get());
  // A web view asks for 200 x 200 of its own: a window of fixed size is the size it was
  // made, a shorter one too (the request toast, the notice), so that it ends where it was
  // placed to end.
  if (!spec.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<gint>(spec.width),
                                static_cast<gint>(spec.height));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), entry.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), entry.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), entry.get());
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), entry.get());
  g_signal_connect_after(window, "show", G_CALLBACK(on_shown_or_hidden), entry.get());
  g_signal_connect_after(window, "hide", G_CALLBACK(on_shown_or_hidden), entry.get());

  webkit_web_view_load_uri(view, bridge.open_window(spec.label, spec.url).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) gtk_widget_show(window);
  windows.emplace(spec.label, std::move(entry));
  return {};
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkShell::~GtkShell() = default;

std::expected<std::shared_ptr<GtkShell>, std::string> GtkShell::create(
    std::shared_ptr<platform::gtk::GtkMainThread> gtk, WebBridge& bridge, GtkShellOptions options) {
  auto impl = std::make_unique<Impl>(gtk, bridge, std::move(options));
  const bool ran = gtk->run([&] {
    impl->context = make_context(impl->options.data_dir);
    impl->settings = make_settings(impl->options.developer_tools);
    impl->opaque_page =
        webkit_user_style_sheet_new(kOpaquePageStyle, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    if (GdkScreen* screen = gdk_screen_get_default()) {
      impl->composited_handler = g_signal_connect(screen, "composited-changed",
                                                  G_CALLBACK(on_composited_changed), impl.get());
    }
    impl->icon_file = write_icon(impl->options);
    if (impl->icon_file) {
      gtk_window_set_default_icon_from_file(impl->icon_file->c_str(), nullptr);
    }
  });
  if (!ran) return std::unexpected(stopped().text);
  return std::shared_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_close_handler(std::function<bool(std::string_view)> handler) {
  impl_->gtk->run([&] { impl_->close_handler = std::move(handler); });
}

void GtkShell::set_shown_handler(std::function<void(std::string_view)> handler) {
  impl_->gtk->run([&] { impl_->shown_handler = std::move(handler); });
}

int GtkShell::run() {
  impl_->gtk->run_loop();
  return impl_->exit_code.load();
}

void GtkShell::request_exit(int code) {
  impl_->exit_code.store(code);
  impl_->gtk->quit();
}

bool GtkShell::has_window(std::string_view label) {
  return impl_->gtk->call([&] { return impl_->find(label) != nullptr; }).value_or(false);
}

ShellResult<> GtkShell::create_window(const platform::WindowSpec& spec) {
  auto made = impl_->gtk->call([&] { return impl_->build_window(spec); });
  if (!made) return std::unexpected(stopped());
  return *made;
}

ShellResult<> GtkShell::show(std::string_view label) {
  return impl_->with_window<void>(label, [](GtkWindowEntry& e) -> ShellResult<> {
    gtk_widget_show(e.window);
    return {};
  });
}

ShellResult<> GtkShell::hide(std::string_view label) {
  return impl_->with_window<void>(label, [](GtkWindowEntry& e) -> ShellResult<> {
    gtk_widget_hide(e.window);
    return {};
  });
}

ShellResult<> GtkShell::unminimize(std::string_view label) {
  return impl_->with_window<void>(label, [](GtkWindowEntry& e) -> ShellResult<> {
    gtk_window_deiconify(GTK_WINDOW(e.window));
    return {};
  });
}

ShellResult<> GtkShell::set_focus(std::string_view label) {
  return impl_->with_window<void>(label, [](GtkWindowEntry& e) -> ShellResult<> {
    gtk_window_present(GTK_WINDOW(e.window));
    return {};
  });
}

ShellResult<> GtkShell::set_title(std::string_view label, std::string_view title) {
  const std::string text(title);
  return impl_->with_window<void>(label, [&](GtkWindowEntry& e) -> ShellResult<> {
    e.given_title = text;
    show_title(e);
    return {};
  });
}

ShellResult<> GtkShell::set_size(std::string_view label, double width, double height) {
  return impl_->with_window<void>(label, [&](GtkWindowEntry& e) -> ShellResult<> {
    gtk_window_resize(GTK_WINDOW(e.window), static_cast<gint>(width), static_cast<gint>(height));
    return {};
  });
}

ShellResult<> GtkShell::set_position(std::string_view label, platform::LogicalPosition position) {
  return impl_->with_window<void>(label, [&](GtkWindowEntry& e) -> ShellResult<> {
    gtk_window_move(GTK_WINDOW(e.window), static_cast<gint>(position.x),
                    static_cast<gint>(position.y));
    return {};
  });
}

ShellResult<> GtkShell::close(std::string_view label) {
  const std::string name(label);
  auto answer = impl_->gtk->call([&]() -> ShellResult<> {
    if (impl_->find(name) == nullptr) return std::unexpected(no_window(name));
    impl_->request_close(name);
    return {};
  });
  if (!answer) return std::unexpected(stopped());
  return *answer;
}

ShellResult<> GtkShell::destroy(std::string_view label) {
  const std::string name(label);
  auto answer = impl_->gtk->call([&]() -> ShellResult<> {
    if (impl_->find(name) == nullptr) return std::unexpected(no_window(name));
    impl_->remove_window(name);
    return {};
  });
  if (!answer) return std::unexpected(stopped());
  return *answer;
}

ShellResult<bool> GtkShell::is_visible(std::string_view label) {
  return impl_->with_window<bool>(label, [](GtkWindowEntry& e) -> ShellResult<bool> {
    return gtk_widget_get_visible(e.window) != FALSE;
  });
}

ShellResult<bool> GtkShell::is_minimized(std::string_view label) {
  return impl_->with_window<bool>(
      label, [](GtkWindowEntry& e) -> ShellResult<bool> { return e.minimized; });
}

ShellResult<bool> GtkShell::is_focused(std::string_view label) {
  return impl_->with_window<bool>(label, [](GtkWindowEntry& e) -> ShellResult<bool> {
    return gtk_window_is_active(GTK_WINDOW(e.window)) != FALSE;
  });
}

ShellResult<bool> GtkShell::is_maximized(std::string_view label) {
  return impl_->with_window<bool>(
      label, [](GtkWindowEntry& e) -> ShellResult<bool> { return e.maximized; });
}

ShellResult<> GtkShell::minimize(std::string_view label) {
  return impl_->with_window<void>(label, [](GtkWindowEntry& e) -> ShellResult<> {
    if (e.minimizable) gtk_window_iconify(GTK_WINDOW(e.window));
    return {};
  });
}

ShellResult<> GtkShell::toggle_maximize(std::string_view label) {
  return impl_->with_window<void>(label, [](GtkWindowEntry& e) -> ShellResult<> {
    toggle_maximized(e);
    return {};
  });
}

ShellResult<int> GtkShell::covered_right(std::string_view label) {
  return impl_->with_window<int>(
      label, [](GtkWindowEntry& e) -> ShellResult<int> { return e.covered_right; });
}

ShellResult<std::string> GtkShell::page_address(std::string_view label) {
  return impl_->with_window<std::string>(
      label, [](GtkWindowEntry& e) -> ShellResult<std::string> { return e.page; });
}

ShellResult<> GtkShell::navigate(std::string_view label, std::string_view uri) {
  const std::string target(uri);
  return impl_->with_window<void>(label, [&](GtkWindowEntry& e) -> ShellResult<> {
    webkit_web_view_load_uri(e.view, target.c_str());
    return {};
  });
}

ShellResult<std::optional<platform::MonitorInfo>> GtkShell::current_monitor(
    std::string_view label) {
  return impl_->with_window<std::optional<platform::MonitorInfo>>(
      label, [](GtkWindowEntry& e) -> ShellResult<std::optional<platform::MonitorInfo>> {
        GdkWindow* window = gtk_widget_get_window(e.window);
        if (window == nullptr) return std::nullopt;
        return monitor_info(
            gdk_display_get_monitor_at_window(gdk_window_get_display(window), window));
      });
}

ShellResult<std::optional<platform::MonitorInfo>> GtkShell::primary_monitor() {
  auto answer = impl_->gtk->call([] { return monitor_info(primary_gdk_monitor()); });
  if (!answer) return std::unexpected(stopped());
  return *answer;
}

ShellResult<> GtkShell::create_tray(platform::TraySpec spec) {
  auto tray = platform::gtk::make_tray_icon(impl_->gtk, std::move(spec), impl_->icon_file);
  if (!tray) return std::unexpected(tray.error());
  impl_->gtk->run([&] { impl_->tray = std::move(*tray); });
  return {};
}

bool GtkShell::has_tray() {
  return impl_->gtk->call([&] { return impl_->tray != nullptr; }).value_or(false);
}

void register_gtk_window_commands(CommandRegistry& commands,
                                  const std::shared_ptr<GtkShell>& shell) {
  std::weak_ptr<GtkShell> weak = shell;
  // A title-bar operation on the calling page's own window.
  auto operation = [weak](auto act) {
    return [weak, act](const CommandCall& call) -> CommandResult {
      auto alive = weak.lock();
      if (!alive) return std::unexpected(std::string(kCommandFailedText));
      auto done = act(*alive, call.window());
      if (!done) return std::unexpected(std::string(kCommandFailedText));
      return core::JsonValue::null();
    };
  };
  commands.add_window_operation(
      "window_minimize",
      operation([](GtkShell& s, std::string_view label) { return s.minimize(label); }));
  commands.add_window_operation(
      "window_toggle_maximize",
      operation([](GtkShell& s, std::string_view label) { return s.toggle_maximize(label); }));
  commands.add_window_operation("window_close", operation([](GtkShell& s, std::string_view label) {
                                  return s.close(label);
                                }));
  commands.add_window_operation(
      "window_is_maximized", [weak](const CommandCall& call) -> CommandResult {
        auto alive = weak.lock();
        if (!alive) return core::JsonValue::boolean(false);
        return core::JsonValue::boolean(alive->is_maximized(call.window()).value_or(false));
      });
  commands.add_window_operation(
      "window_covered_right", [weak](const CommandCall& call) -> CommandResult {
        auto alive = weak.lock();
        return core::JsonValue::number(alive ? alive->covered_right(call.window()).value_or(0) : 0);
      });
  // The windows are the desktop's own, not a browser's.
  commands.add_window_operation("get_browser_windows", [](const CommandCall&) -> CommandResult {
    return core::JsonValue::null();
  });
}

}  // namespace hv::shell
