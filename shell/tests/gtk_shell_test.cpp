#include "shell/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/tests/fake_front_end.hpp"
#include "testing/gtk_test_display.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

// Xlib's macros clash with GoogleTest: the X11 header comes last.
#include <gdk/gdkx.h>

namespace hv::shell {
namespace {

TEST(GtkShellNavigation, OnlyTheProgramsOwnOriginIsAllowed) {
  const std::string origin = "http://127.0.0.1:20000";
  const struct {
    std::string uri;
    bool allowed;
  } cases[] = {
      {origin, true},
      {origin + "/", true},
      {origin + "/index.html?t=abc#chat", true},
      {origin + "?t=abc", true},
      {origin + "#notice", true},
      {"http://127.0.0.1:2000", false},
      {"http://127.0.0.1:200001/", false},
      {"http://127.0.0.1:20000.example.com/", false},
      {"http://127.0.0.1:20000@example.com/", false},
      {"https://127.0.0.1:20000/", false},
      {"http://localhost:20000/", false},
      {"file:///home/user/dropped.txt", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(navigation_allowed(origin, c.uri), c.allowed);
  }
  EXPECT_FALSE(navigation_allowed("", "http://127.0.0.1:20000/"));
}

TEST(GtkShellGpu, RenderNodeDecidesCompositing) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool gpu;
  };
  const Case cases[] = {
      {"no folder", {}, false},
      {"only a card node", {"card0"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hv::core::test_support::TempDir dir;
    const auto dri = dir / "dri";
    if (!c.entries.empty()) std::filesystem::create_directory(dri);
    for (const auto& name : c.entries) std::ofstream(dri / name).put('\0');
    EXPECT_EQ(gpu_render_node_present(dri), c.gpu);
  }
}

using hv::testing::pump_until;

class GtkShellTest : public hv::testing::GtkDisplayTest {
 protected:
  void SetUp() override {
    GtkDisplayTest::SetUp();
    if (HasFatalFailure()) return;
    auto bridge =
        WebBridge::start({.front_end = &front_end_.get(), .port = std::uint16_t{0}}, nullptr);
    ASSERT_TRUE(bridge) << bridge.error();
    bridge_ = std::move(*bridge);
    GtkShellOptions options;
    options.data_dir = data_.path();
    auto shell = GtkShell::create(gtk_, *bridge_, options);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = *shell;
  }
  void TearDown() override {
    shell_.reset();
    if (bridge_) bridge_->stop();
  }

  std::string address(std::string_view label) {
    return shell_->page_address(label).value_or("(no window)");
  }

  testing::FakeFrontEnd front_end_ = testing::FakeFrontEnd::standard();
  hv::core::test_support::TempDir data_;
  std::unique_ptr<WebBridge> bridge_;
  std::shared_ptr<GtkShell> shell_;
};

TEST_F(GtkShellTest, PagesStayOnTheProgramsOrigin) {
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = "index.html";
  ASSERT_TRUE(shell_->create_window(spec));
  const std::string origin = bridge_->origin();
  ASSERT_TRUE(pump_until([&] { return address("main").starts_with(origin + "/index.html?t="); },
                         std::chrono::seconds(20)));

  // Targets that would load if they were allowed: another server that answers, a file
  // that exists.
  auto other =
      WebBridge::start({.front_end = &front_end_.get(), .port = std::uint16_t{0}}, nullptr);
  ASSERT_TRUE(other) << other.error();
  const auto dropped = data_.path() / "dropped.txt";
  std::ofstream(dropped) << "dropped";
  const struct {
    const char* name;
    std::string uri;
    bool followed;
  } cases[] = {
      {"another origin", (*other)->origin() + "/about.html", false},
      {"a dropped file", "file://" + dropped.string(), false},
      {"a data address", "data:text/html,<p>x</p>", false},
      // The control: the same request to the program's own origin is followed.
      {"the program's own origin", origin + "/about.html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = address("main");
    ASSERT_TRUE(shell_->navigate("main", c.uri));
    const bool moved = pump_until([&] { return address("main") == c.uri; },
                                  std::chrono::milliseconds(c.followed ? 10000 : 1500));
    EXPECT_EQ(moved, c.followed);
    if (!c.followed) {
      EXPECT_EQ(address("main"), before);
    }
  }
  (*other)->stop();
}

TEST_F(GtkShellTest, ViewDataFolderIsPrivate) {
  struct stat info {};
  ASSERT_EQ(::stat((data_.path() / "webview").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(GtkShellTest, WindowsFollowTheOperations) {
  platform::WindowSpec spec;
  spec.label = "chat";
  spec.url = "index.html#chat";
  spec.title = "Velmarot — Sohbet";
  spec.width = 360;
  spec.height = 480;
  spec.position = platform::LogicalPosition{900, 300};
  spec.decorations = false;
  spec.transparent = true;
  spec.focused = false;
  ASSERT_TRUE(shell_->create_window(spec));
  EXPECT_FALSE(shell_->create_window(spec)) << "a second window of one label";
  EXPECT_TRUE(shell_->has_window("chat"));
  EXPECT_EQ(shell_->is_visible("chat").value_or(false), true);

  ASSERT_TRUE(shell_->hide("chat"));
  EXPECT_EQ(shell_->is_visible("chat").value_or(true), false);
  ASSERT_TRUE(shell_->show("chat"));
  EXPECT_EQ(shell_->is_visible("chat").value_or(false), true);

  auto monitor = shell_->primary_monitor();
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(*monitor);
  EXPECT_EQ((*monitor)->width, 1280u);
  EXPECT_EQ((*monitor)->height, 800u);
  EXPECT_EQ((*monitor)->scale, 1.0);

  // A close request goes through the handler: refused, the window stays.
  std::vector<std::string> asked;
  bool allow = false;
  shell_->set_close_handler([&](std::string_view label) {
    asked.emplace_back(label);
    return allow;
  });
  ASSERT_TRUE(shell_->close("chat"));
  EXPECT_TRUE(shell_->has_window("chat"));
  allow = true;
  ASSERT_TRUE(shell_->close("chat"));
  EXPECT_FALSE(shell_->has_window("chat"));
  EXPECT_EQ(asked, (std::vector<std::string>{"chat", "chat"}));

  for (auto result : {shell_->show("chat"), shell_->hide("chat"), shell_->destroy("chat"),
                      shell_->set_title("chat", "x"), shell_->close("chat")}) {
    EXPECT_FALSE(result);
  }
}

// A window of the front end's page, titled `title_prefix` and its label until the page
// gives its own title.
platform::WindowSpec page_window(const std::string& label, const std::string& title_prefix,
                                 int width, int height) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = "index.html";
  spec.title = title_prefix + label;
  spec.width = width;
  spec.height = height;
  return spec;
}

// The top-level window titled `title` now, or null. On the GTK thread.
GtkWindow* window_titled(std::string_view title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
    const gchar* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t != nullptr && title == t) found = GTK_WINDOW(it->data);
  }
  g_list_free(all);
  return found;
}

// A window shows its page's title (which the page gives in its language) once the page
// has one, whatever title the program sets meanwhile; the program's title while the page
// has none.
TEST_F(GtkShellTest, WindowShowsItsPagesTitle) {
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = "index.html";
  spec.title = "Verilen başlık";
  ASSERT_TRUE(shell_->create_window(spec));
  ASSERT_TRUE(pump_until([] { return window_titled("page") != nullptr; }, std::chrono::seconds(20)))
      << "the window did not take its page's title";
  ASSERT_TRUE(shell_->set_title("main", "Kurucunun başlığı"));
  EXPECT_NE(window_titled("page"), nullptr) << "the program's title replaced the page's";
  ASSERT_TRUE(shell_->navigate("main", bridge_->origin() + "/about.html"));
  EXPECT_TRUE(pump_until([] { return window_titled("Kurucunun başlığı") != nullptr; },
                         std::chrono::seconds(20)))
      << "a page without a title kept the previous page's";
}

// Windows opened beside a loaded one (their pages go to its web process) load theirs
// without ending that process, on a display without a GPU as on one with; when the
// process ends all the same, every window loads its page again.
TEST_F(GtkShellTest, WindowsBesideTheFirstShareItsPageProcessAndLoadAgainAfterItEnds) {
  hv::testing_support::LogCapture log("info");
  ASSERT_TRUE(log.ok());
  struct Case {
    const char* label;
    int width;
    int height;
    bool transparent;
  };
  const Case cases[] = {
      {"main", 900, 600, false}, {"chat", 360, 480, true}, {"request", 380, 118, true}};
  // Each view's finished loads.
  std::map<std::string, int> loads;
  std::map<std::string, WebKitWebView*> views;
  for (const auto& c : cases) {
    platform::WindowSpec spec = page_window(c.label, "beside ", c.width, c.height);
    spec.resizable = std::string_view(c.label) == "main";
    spec.transparent = c.transparent;
    ASSERT_TRUE(shell_->create_window(spec)) << c.label;
    GtkWindow* window = window_titled(spec.title);
    ASSERT_NE(window, nullptr) << c.label;
    WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    views[c.label] = view;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(count);
                     }),
                     &loads[c.label]);
    // The first window's page is loaded before the others open beside it.
    ASSERT_TRUE(pump_until([&] { return loads[c.label] == 1; }, std::chrono::seconds(20)))
        << c.label << "'s page did not load";
  }
  const auto ended = [&] {
    std::vector<std::string> windows;
    for (const auto& e : log.events("hv_shell")) {
      const auto* message = e.find("message");
      const auto* window = e.find("window");
      if (message != nullptr && message->text() == "page process ended; reloading" &&
          window != nullptr) {
        windows.push_back(window->text());
      }
    }
    std::sort(windows.begin(), windows.end());
    return windows;
  };
  EXPECT_EQ(ended(), std::vector<std::string>{}) << "a window ended the shared page process";

  // The process ends under every window; each loads its page again.
  webkit_web_view_terminate_web_process(views["main"]);
  EXPECT_TRUE(
      pump_until([&] { return loads["main"] == 2 && loads["chat"] == 2 && loads["request"] == 2; },
                 std::chrono::seconds(20)))
      << "loads: main " << loads["main"] << ", chat " << loads["chat"] << ", request "
      << loads["request"];
  EXPECT_EQ(ended(), (std::vector<std::string>{"chat", "main", "request"}));
}

// A window of fixed size is shown at its size, a web view's own wish for 200 x 200
// notwithstanding: one that grew would reach past the corner it was placed in.
TEST_F(GtkShellTest, AWindowOfFixedSizeIsShownAtItsSize) {
  const struct {
    const char* label;
    int width;
    int height;
  } cases[] = {{"request", 380, 118}, {"notice", 390, 124}, {"chat", 360, 480}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    platform::WindowSpec spec = page_window(c.label, "fixed ", c.width, c.height);
    spec.decorations = false;
    spec.resizable = false;
    ASSERT_TRUE(shell_->create_window(spec));
    GtkWindow* window = window_titled(spec.title);
    ASSERT_NE(window, nullptr);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    ASSERT_TRUE(pump_until([&] {
      return gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_widget_get_allocated_height(view) > 1;
    })) << "the window was not shown";
    EXPECT_EQ(gtk_widget_get_allocated_width(view), c.width);
    EXPECT_EQ(gtk_widget_get_allocated_height(view), c.height);
  }
}

TEST_F(GtkShellTest, WindowMadeHiddenAndWithoutAClose) {
  platform::WindowSpec spec;
  spec.label = "notice";
  spec.url = "index.html";
  spec.title = "gizli";
  spec.visible = false;
  spec.closable = false;
  ASSERT_TRUE(shell_->create_window(spec));
  EXPECT_EQ(shell_->is_visible("notice").value_or(true), false);
  GtkWindow* window = window_titled("gizli");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(gtk_window_get_deletable(window));
  ASSERT_TRUE(shell_->show("notice"));
  EXPECT_EQ(shell_->is_visible("notice").value_or(false), true);
}

TEST_F(GtkShellTest, WindowCreatedFromAnotherThread) {
  platform::WindowSpec spec;
  spec.label = "notice";
  spec.url = "index.html#notice";
  std::atomic<bool> created{false};
  std::thread worker([&] { created = shell_->create_window(spec).has_value(); });
  ASSERT_TRUE(pump_until([&] { return created.load(); }));
  worker.join();
  EXPECT_TRUE(shell_->has_window("notice"));
}

// The main window learns how far in from its right edge the program's always-on-top
// windows cover it: the chat in the screen's corner over a main window that fills the
// screen (as a maximised one does), nothing once the chat is hidden or the main window
// lies clear of it, the part that overlaps after a move, nothing once the chat is gone.
TEST_F(GtkShellTest, MainWindowKnowsHowFarTheCornerWindowsCoverIt) {
  platform::WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  main.title = "ana";
  main.width = 1280;
  main.height = 800;
  main.position = platform::LogicalPosition{0, 0};
  main.decorations = false;
  ASSERT_TRUE(shell_->create_window(main));
  platform::WindowSpec chat;
  chat.label = "chat";
  chat.url = "index.html#chat";
  chat.title = "sohbet";
  chat.width = 360;
  chat.height = 480;
  chat.position = platform::LogicalPosition{1280 - 360 - 12, 800 - 480 - 12};
  chat.decorations = false;
  chat.resizable = false;
  chat.always_on_top = true;
  chat.focused = false;
  ASSERT_TRUE(shell_->create_window(chat));
  const auto covered_becomes = [&](int right) {
    return pump_until([&] { return shell_->covered_right("main").value_or(-1) == right; });
  };
  EXPECT_TRUE(covered_becomes(372)) << shell_->covered_right("main").value_or(-1);
  EXPECT_EQ(shell_->covered_right("chat").value_or(-1), 0) << "a window on top is not covered";

  ASSERT_TRUE(shell_->hide("chat"));
  EXPECT_TRUE(covered_becomes(0)) << "a hidden chat covers nothing";
  ASSERT_TRUE(shell_->show("chat"));
  EXPECT_TRUE(covered_becomes(372));

  ASSERT_TRUE(shell_->set_size("main", 800, 600));
  EXPECT_TRUE(covered_becomes(0)) << "a main window clear of the corner";
  ASSERT_TRUE(shell_->set_position("main", {400, 100}));
  EXPECT_TRUE(covered_becomes(1200 - 908)) << shell_->covered_right("main").value_or(-1);

  ASSERT_TRUE(shell_->destroy("chat"));
  EXPECT_TRUE(covered_becomes(0)) << "a closed chat covers nothing";
}

// Stands in for a compositing manager: holds the screen's compositing-manager selection,
// by which the toolkit tells that the screen is composited. Made on the GTK thread.
class CompositorStandIn {
 public:
  CompositorStandIn() : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {
    owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), owner_,
                       CurrentTime);
    XFlush(display_);
  }
  CompositorStandIn(const CompositorStandIn&) = delete;
  CompositorStandIn& operator=(const CompositorStandIn&) = delete;
  // The selection ends with its owner's window, as when a compositing manager quits.
  ~CompositorStandIn() {
    XDestroyWindow(display_, owner_);
    XFlush(display_);
  }

 private:
  ::Display* display_;
  ::Window owner_;
};

// The screen's pixel at (x, y) as 0xRRGGBB.
std::uint32_t screen_pixel(int x, int y) {
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (pixbuf == nullptr) return 0xdeadbeef;
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
  const std::uint32_t rgb = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  g_object_unref(pixbuf);
  return rgb;
}

// A window that asks to be see-through is so only while the screen is composited: it
// follows a compositing manager that quits, and one made without a compositing manager is
// opaque. The test page has no background of its own: a see-through view leaves its
// pixels clear (black on this uncomposited screen), an opaque one shows its white.
TEST_F(GtkShellTest, TransparentWindowIsSeeThroughOnlyWhileTheScreenIsComposited) {
  GdkScreen* screen = gdk_screen_get_default();
  auto compositor = std::make_optional<CompositorStandIn>();
  ASSERT_TRUE(pump_until([&] { return gdk_screen_is_composited(screen) != FALSE; }));
  const auto transparent_window = [](std::string label, int x) {
    platform::WindowSpec spec;
    spec.label = std::move(label);
    spec.url = "index.html";
    spec.width = 200;
    spec.height = 150;
    spec.position = platform::LogicalPosition{static_cast<double>(x), 100};
    spec.decorations = false;
    spec.transparent = true;
    return spec;
  };
  ASSERT_TRUE(shell_->create_window(transparent_window("chat", 100)));
  constexpr std::uint32_t kClear = 0x000000, kWhite = 0xffffff;
  std::uint32_t seen = 0;
  EXPECT_TRUE(pump_until([&] { return (seen = screen_pixel(200, 175)) == kClear; },
                         std::chrono::seconds(20)))
      << std::hex << seen;

  compositor.reset();
  ASSERT_TRUE(pump_until([&] { return gdk_screen_is_composited(screen) == FALSE; }));
  EXPECT_TRUE(pump_until([&] { return (seen = screen_pixel(200, 175)) == kWhite; }))
      << "still see-through after the compositing manager quit: " << std::hex << seen;

  ASSERT_TRUE(shell_->create_window(transparent_window("notice", 500)));
  EXPECT_TRUE(pump_until([&] { return (seen = screen_pixel(600, 175)) == kWhite; },
                         std::chrono::seconds(20)))
      << "made see-through without a compositing manager: " << std::hex << seen;
}

}  // namespace
}  // namespace hv::shell
