// The program on a desktop of its own: a private Xvfb with a window manager, the program
// started as a user starts it (under throw-away user folders), its main window looked
// at from outside as another X client, and its title bar used with the pointer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "testing/command_output.hpp"
#include "testing/signal_test_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

// Xlib's macros clash with GoogleTest: the screenshot helper comes last.
#include "testing/x_screenshot.hpp"

extern char** environ;

namespace {

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// A child process with extra environment, stopped (SIGTERM, then SIGKILL) when it goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!extra.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    exit_status_ = status;
    pid_ = 0;
    return false;
  }
  // SIGTERM, then waits up to `limit` (SIGKILL after it); the exit status when it ended.
  std::optional<int> stop(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (pid_ <= 0) return exit_status_;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return exit_status_;
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> exit_status_;
};

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Does `act` until `done` holds within `per_try` of it, at most `attempts` times: for a
// step that a busy desktop may drop, which a user would simply repeat.
bool repeat_until(int attempts, std::chrono::milliseconds per_try, const std::function<void()>& act,
                  const std::function<bool()>& done) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    act();
    if (wait_until(done, per_try)) return true;
  }
  return false;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

// How many of two pictures' pixels differ; all of both when their sizes differ.
std::size_t pixels_differing(const std::vector<std::uint32_t>& a,
                             const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return a.size() + b.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i] ? 1 : 0;
  return count;
}

// The main window as it maps: its configured size, centred, without the system's frame.
constexpr Geometry kPlaced{(kScreenWidth - 1200) / 2, (kScreenHeight - 780) / 2, 1200, 780};

class ProgramOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    display_ = xvfb_->display();
    window_manager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"},
                            std::map<std::string, std::string>{{"DISPLAY", display_}});
    ASSERT_TRUE(window_manager_->started()) << "openbox did not start";
    const auto home = folders_.path();
    // The runtime folder holds the single-instance lock, as a session's does.
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // A restart as administrator that a stray key might ask for is refused here, never
    // put before the user of the machine the tests run on.
    std::filesystem::create_directories(home / "bin");
    hv::core::test_support::write_file(home / "bin" / "pkexec", "#!/bin/sh\nexit 126\n");
    std::filesystem::permissions(home / "bin" / "pkexec", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    program_env_ = {
        {"PATH", (home / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"DISPLAY", display_},
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"XDG_STATE_HOME", (home / ".local" / "state").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"NO_COLOR", "1"},
        {"GSETTINGS_BACKEND", "memory"},
        // Tests run as root in a container, where the web process's
        // sandbox cannot be set up; the product keeps it.
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
    };
    program_.emplace(std::vector<std::string>{VELMAROT_PROGRAM}, program_env_);
    ASSERT_TRUE(program_->started());
  }

  // The output of an X client run against the test display.
  std::string x_client(const std::string& command) {
    return hv::testing::command_output("DISPLAY=" + display_ + " timeout 10 " + command +
                                       " 2>/dev/null");
  }

  // The program's visible windows, each with its WM_STATE: a managed window's says
  // "Normal"; a tooltip's or menu's (override-redirect, shown by the toolkit wherever the
  // pointer rests, past any wait a loaded machine makes) has none.
  std::vector<std::pair<std::string, std::string>> visible_windows() {
    std::vector<std::pair<std::string, std::string>> windows;
    std::istringstream ids(x_client("xdotool search --onlyvisible --class velmarot"));
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty()) windows.emplace_back(id, x_client("xprop -id " + id + " WM_STATE"));
    }
    return windows;
  }

  // The program's visible window that the window manager manages, or empty.
  std::string main_window() {
    for (const auto& [id, state] : visible_windows()) {
      if (state.find("window state: Normal") != std::string::npos) return id;
    }
    return {};
  }

  // What visible_windows finds, for a failure's message.
  std::string visible_windows_text() {
    std::string text = "visible windows:";
    for (const auto& [id, state] : visible_windows()) text += " " + id + " (" + state + ")";
    return text;
  }

  std::optional<Geometry> geometry(const std::string& window) {
    const std::string text = x_client("xdotool getwindowgeometry --shell " + window);
    std::map<std::string, int> values;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (auto eq = line.find('='); eq != std::string::npos) {
        values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!values.contains("WIDTH")) return std::nullopt;
    return Geometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
  }

  // The main window once it has mapped where it belongs (centred, at its configured size),
  // or empty.
  std::string placed_main_window() {
    std::string window;
    if (!wait_until([&] { return !(window = main_window()).empty(); }, std::chrono::seconds(40)) ||
        !wait_until([&] { return geometry(window) == kPlaced; })) {
      return {};
    }
    return window;
  }

  // The main window's pixels (every fourth in each direction).
  std::vector<std::uint32_t> window_pixels(const Geometry& area = kPlaced) {
    std::vector<std::uint32_t> pixels;
    if (auto root = hv::testing::grab_root(display_)) {
      for (int y = area.y; y < area.y + area.height; y += 4) {
        for (int x = area.x; x < area.x + area.width; x += 4) {
          pixels.push_back(root->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
        }
      }
    }
    return pixels;
  }

  // Whether the window's pixels held still (the same in five looks in a row, a second or
  // more) within 40 s; `last` is what they were.
  bool settled(std::vector<std::uint32_t>& last) {
    int same = 0;
    return wait_until(
        [&] {
          auto now = window_pixels();
          same = !now.empty() && now == last ? same + 1 : 0;
          last = std::move(now);
          return same >= 5;
        },
        std::chrono::seconds(40));
  }

  // The main window placed and ready for the pointer. A user who is not root is offered a
  // restart as administrator in a dialog over the page as the program starts; it is
  // answered as such a user does from the keyboard ("continue without": the second of its
  // two buttons), and the page is ready once that dialog is gone.
  std::string ready_main_window() {
    std::string window = placed_main_window();
    if (window.empty() || ::geteuid() == 0) return window;
    std::vector<std::uint32_t> prompt;
    const bool drawn = wait_until(
        [&] {
          prompt = window_pixels();
          return std::set<std::uint32_t>(prompt.begin(), prompt.end()).size() > 200;
        },
        std::chrono::seconds(90));
    if (!drawn || !settled(prompt)) {
      ADD_FAILURE() << "the administrator prompt was not drawn";
      return {};
    }
    x_client("xdotool key --delay 40 Tab Return");
    std::vector<std::uint32_t> page;
    const bool gone = wait_until(
        [&] {
          page = window_pixels();
          return pixels_differing(page, prompt) > prompt.size() / 4;
        },
        std::chrono::seconds(20));
    if (!gone || !settled(page)) {
      EXPECT_TRUE(hv::testing::save_screenshot(
          display_, std::filesystem::path(HV_SCREENSHOT_DIR) / "administrator-prompt.png"));
      ADD_FAILURE() << "the administrator prompt did not go; see administrator-prompt.png";
      return {};
    }
    return window;
  }

  // The screen's pixels in `area` (every third in each direction).
  std::vector<std::uint32_t> area_pixels(const Geometry& area) {
    std::vector<std::uint32_t> pixels;
    if (auto root = hv::testing::grab_root(display_)) {
      for (int y = area.y; y < area.y + area.height; y += 3) {
        for (int x = area.x; x < area.x + area.width; x += 3) {
          pixels.push_back(root->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
        }
      }
    }
    return pixels;
  }

  // Whether the front end drew its page in `area` (not a blank or an error page) within
  // 30 s: many colours, and most pixels changed from `under` (what the area showed before
  // a window opened there) when that is given.
  bool page_drawn(const Geometry& area, const std::vector<std::uint32_t>& under = {}) {
    return wait_until(
        [&] {
          const auto pixels = area_pixels(area);
          return std::set<std::uint32_t>(pixels.begin(), pixels.end()).size() > 200 &&
                 (under.empty() || pixels_differing(pixels, under) > pixels.size() / 2);
        },
        std::chrono::seconds(30));
  }

  // The program's log lines that tell of a web process that ended (the window host then
  // reloads its pages), from every log file under the test's data folder.
  std::string ended_page_processes() {
    std::string lines;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folders_.path() / "data", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file() || it->path().parent_path().filename() != "logs") continue;
      std::istringstream log(hv::core::test_support::read_file(it->path()));
      for (std::string line; std::getline(log, line);) {
        if (line.find("page process ended") != std::string::npos) lines += line + "\n";
      }
    }
    return lines;
  }

  void click(int x, int y) {
    x_client("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }

  std::optional<hv::testing::XvfbServer> xvfb_ =
      hv::testing::XvfbServer::start(kScreenWidth, kScreenHeight);
  std::string display_;
  hv::core::test_support::TempDir folders_;
  std::optional<Child> window_manager_;
  std::map<std::string, std::string> program_env_;
  std::optional<Child> program_;
};

// The title bar's buttons, from the window's top-right corner (logical pixels).
constexpr int kButtonY = 18;
constexpr int kCloseFromRight = 18;
constexpr int kMaximizeFromRight = 71;
constexpr int kMinimizeFromRight = 117;

TEST_F(ProgramOnDesktop, MainWindowIsDrawnAndFollowsItsTitleBar) {
  const std::string window = ready_main_window();
  ASSERT_FALSE(window.empty()) << "the main window did not map in its place";
  const Geometry placed = kPlaced;
  EXPECT_NE(x_client("xprop -id " + window + " _MOTIF_WM_HINTS").find("= 0x2, 0x0"),
            std::string::npos);
  EXPECT_NE(x_client("xprop -id " + window + " WM_NORMAL_HINTS").find("minimum size: 420 by 620"),
            std::string::npos);

  // The front end draws its page (not a blank or an error page): many colours, and the
  // close button answers the pointer by turning red.
  const std::filesystem::path shots = HV_SCREENSHOT_DIR;
  EXPECT_TRUE(page_drawn(placed));
  // The pointer over the close button at (x, y) turns it red once the page is laid out
  // with the button there.
  const auto close_button_answers = [&](int x, int y) {
    x_client("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    return wait_until([&] {
      auto pixels = hv::testing::grab_root(display_);
      if (!pixels) return false;
      const std::uint32_t p =
          pixels->at(static_cast<std::uint32_t>(x - 10), static_cast<std::uint32_t>(y));
      return (p >> 16 & 0xff) > 150 && (p >> 8 & 0xff) < 120;
    });
  };
  const int button_y = placed.y + kButtonY;
  const bool close_turns_red =
      close_button_answers(placed.x + placed.width - kCloseFromRight, button_y);
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "main-window.png"));
  EXPECT_TRUE(close_turns_red) << "see " << (shots / "main-window.png");

  // Maximise and restore from the page's buttons; the restore button is pressed once the
  // page has laid itself out for the new size.
  click(placed.x + placed.width - kMaximizeFromRight, button_y);
  const Geometry maximised{0, 0, kScreenWidth, kScreenHeight};
  EXPECT_TRUE(wait_until([&] { return geometry(window) == maximised; }));
  EXPECT_TRUE(close_button_answers(kScreenWidth - kCloseFromRight, kButtonY))
      << "the page was not laid out for the maximised window";
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "main-window-maximised.png"));
  click(kScreenWidth - kMaximizeFromRight, kButtonY);
  ASSERT_TRUE(wait_until([&] { return geometry(window) == placed; }))
      << "the restore button did not restore the window";

  // Dragging the title bar moves the window. The page asks for the move when it sees the
  // press, which a loaded machine may do late: the pointer nudges on a pixel at a time
  // until the window follows it, then goes the rest of its way. A press that the page
  // answers too late starts no move; it is made again, as a user would.
  const int grab_x = placed.x + 500;
  const auto pointer_at = [&](int dx, int dy) {
    x_client("xdotool mousemove " + std::to_string(grab_x + dx) + " " +
             std::to_string(button_y + dy));
  };
  const auto drag_starts = [&] {
    pointer_at(0, 0);
    x_client("xdotool mousedown 1");
    for (int nudge = 1; nudge <= 20; ++nudge) {
      pointer_at(nudge, nudge);
      if (wait_until([&] { return geometry(window) != placed; }, std::chrono::milliseconds(500))) {
        return true;
      }
    }
    x_client("xdotool mouseup 1");
    return false;
  };
  bool following = false;
  for (int attempt = 0; attempt < 3 && !following; ++attempt) following = drag_starts();
  ASSERT_TRUE(following) << "the window did not follow the drag";
  pointer_at(100, 60);
  const Geometry moved{placed.x + 100, placed.y + 60, placed.width, placed.height};
  EXPECT_TRUE(wait_until([&] { return geometry(window) == moved; }))
      << "the window did not follow the pointer's way";
  x_client("xdotool mouseup 1");

  // Minimise, then bring it back as the desktop's task list would.
  click(moved.x + moved.width - kMinimizeFromRight, moved.y + kButtonY);
  EXPECT_TRUE(wait_until([&] { return main_window().empty(); }));
  EXPECT_NE(x_client("xprop -id " + window + " WM_STATE").find("Iconic"), std::string::npos);
  // A busy window manager may drop the request: ask again, as a user clicks the task again.
  EXPECT_TRUE(repeat_until(
      3, std::chrono::seconds(5), [&] { x_client("xdotool windowactivate " + window); },
      [&] { return main_window() == window; }))
      << "the minimised window did not come back; " << visible_windows_text();

  // Without a tray icon (no indicator host here) closing the main window minimises it,
  // where the desktop's task list finds it: the program goes on, and a second start shows
  // the same window again and ends with code 0.
  click(moved.x + moved.width - kCloseFromRight, moved.y + kButtonY);
  EXPECT_TRUE(wait_until([&] { return main_window().empty(); }));
  EXPECT_NE(x_client("xprop -id " + window + " WM_STATE").find("Iconic"), std::string::npos)
      << "the closed window was withdrawn, not minimised";
  Child second({VELMAROT_PROGRAM}, program_env_);
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(wait_until([&] { return main_window() == window; }, std::chrono::seconds(20)))
      << "the hidden window did not come back on a second start; " << visible_windows_text();
  EXPECT_TRUE(wait_until([&] { return !second.running(); }, std::chrono::seconds(20)));
  const auto second_status = second.stop();
  ASSERT_TRUE(second_status) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(*second_status));
  EXPECT_EQ(WEXITSTATUS(*second_status), 0);

  // SIGTERM quits as the tray's "quit" does, with exit code 0.
  const auto status = program_->stop();
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Without a tray icon (no indicator host here) the main window's menu bar offers the
// tray's "Çıkış"; a click on it, with no session running, ends the program with code 0.
TEST_F(ProgramOnDesktop, MenuBarQuitEndsTheProgramWithoutATray) {
  const std::string window = ready_main_window();
  ASSERT_FALSE(window.empty()) << "the main window did not map in its place";
  const Geometry placed = kPlaced;
  // "Çıkış" after "Yardım" in the menu bar, from the window's top-left corner.
  const int quit_x = placed.x + 726;
  const int quit_y = placed.y + 79;
  ASSERT_TRUE(page_drawn(placed));
  // The item's light text on the dark bar.
  const auto brightness = [&] {
    auto pixels = hv::testing::grab_root(display_);
    int most = 0;
    for (int dx = -30; pixels && dx <= 30; ++dx) {
      const std::uint32_t p =
          pixels->at(static_cast<std::uint32_t>(quit_x + dx), static_cast<std::uint32_t>(quit_y));
      most = std::max(most, static_cast<int>((p >> 16 & 0xff) + (p >> 8 & 0xff) + (p & 0xff)));
    }
    return most;
  };
  EXPECT_TRUE(wait_until([&] { return brightness() > 400; }, std::chrono::seconds(30)))
      << "no text at the menu bar's Quit";
  const std::filesystem::path shots = HV_SCREENSHOT_DIR;
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "main-window-quit.png"));
  // A click that a busy page takes too late is made again, as a user would.
  EXPECT_TRUE(repeat_until(
      3, std::chrono::seconds(10), [&] { click(quit_x, quit_y); },
      [&] { return !program_->running(); }))
      << "the program did not end; see " << (shots / "main-window-quit.png");
  const auto status = program_->stop();
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Without a compositing manager (openbox alone) a window's partly transparent pixels
// would be drawn over what it showed before: a dialog that closes must leave the area
// under it exactly as it was.
TEST_F(ProgramOnDesktop, ClosedDialogLeavesNoTraceWithoutCompositor) {
  ASSERT_FALSE(ready_main_window().empty()) << "the main window did not map in its place";
  const Geometry placed = kPlaced;

  // The area the address book's dialog covers, inside its border.
  const int left = placed.x + 350, top = placed.y + 285, right = placed.x + 850,
            bottom = placed.y + 495;
  const auto area = [&] {
    std::vector<std::uint32_t> pixels;
    if (auto root = hv::testing::grab_root(display_)) {
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
          pixels.push_back(root->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
        }
      }
    }
    return pixels;
  };
  // The page has drawn its main view once the area holds still.
  std::vector<std::uint32_t> before;
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = area();
        const bool still = !now.empty() && now == before;
        before = std::move(now);
        return still && std::set<std::uint32_t>(before.begin(), before.end()).size() > 50;
      },
      std::chrono::seconds(40)))
      << "the main view was not drawn";

  // The address book opens as a dialog over the area (a click the page missed while it
  // was still busy is made again), and Escape closes it.
  const std::filesystem::path shots = HV_SCREENSHOT_DIR;
  ASSERT_TRUE(repeat_until(
      3, std::chrono::seconds(5), [&] { click(placed.x + 385, placed.y + 78); },
      [&] { return pixels_differing(area(), before) > before.size() / 2; }))
      << "the address book did not open";
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "dialog-open.png"));
  x_client("xdotool key Escape");
  std::vector<std::uint32_t> after;
  const bool clean = wait_until([&] { return pixels_differing(after = area(), before) == 0; });
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "dialog-closed.png"));
  EXPECT_TRUE(clean) << pixels_differing(after, before) << " pixels still differ after the dialog "
                     << "closed; see " << (shots / "dialog-closed.png");
}

// The program as a host against the test signalling server on the private desktop, which
// has no tray host; an operator's request is made at the server, as an operator's
// program makes it.
class HostOnDesktop : public ProgramOnDesktop {
 protected:
  void SetUp() override {
    server_ = hv::desktop::testing::start_test_server();
    ASSERT_TRUE(server_);
    const auto config = folders_.path() / "config" / "halvernis" / "Velmarot" / "config";
    std::filesystem::create_directories(config);
    const std::string base = server_->https_base();
    hv::core::test_support::write_file(config / "app.toml",
                                       "account_url = \"" + base +
                                           "\"\n"
                                           "[app]\nphase = 36\ndefault_locale = \"tr\"\n"
                                           "default_theme = \"dark\"\nlog_level = \"info\"\n"
                                           "[network]\nsignaling_url = \"" +
                                           base +
                                           "\"\n"
                                           "api_url = \"" +
                                           base +
                                           "\"\nrelay_url = \"\"\n"
                                           "[update]\nmanifest_url = \"\"\nchannel = \"stable\"\n"
                                           "public_key_hex = \"\"\n");
    ProgramOnDesktop::SetUp();
  }
  void TearDown() override {
    if (program_) program_->stop();
    if (server_) server_->stop();
  }

  hv::signal_server::HttpReply call(std::string method, std::string target, std::string body) {
    return server_->service().handle(
        {std::move(method), std::move(target), "", std::move(body), ""});
  }
  std::optional<hv::core::JsonValue> state() {
    auto dump = server_->dump_state();
    if (!dump) return std::nullopt;
    auto parsed = hv::core::parse_json(*dump);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  // The display ID the program announced itself with, or empty.
  std::string host_display_id() {
    auto s = state();
    const auto* devices = s ? s->find("devices") : nullptr;
    if (devices == nullptr || devices->members().empty()) return {};
    return devices->members().front().key;
  }
  // The session granted for the request `request_id`: its "open" member, none before.
  std::optional<bool> session_open(const std::string& request_id) {
    auto s = state();
    const auto* sessions = s ? s->find("sessions") : nullptr;
    if (sessions == nullptr) return std::nullopt;
    for (const auto& member : sessions->members()) {
      const auto* request = member.value.find("requestId");
      const auto* open = member.value.find("open");
      if (request != nullptr && request->text() == request_id && open != nullptr) {
        return open->as_bool();
      }
    }
    return std::nullopt;
  }
  // The program's managed windows in normal state (shown, not minimised).
  std::vector<std::string> normal_windows() {
    std::vector<std::string> ids;
    for (const auto& [id, wm_state] : visible_windows()) {
      if (wm_state.find("window state: Normal") != std::string::npos) ids.push_back(id);
    }
    return ids;
  }
  // The centre of the red Disconnect button inside `area` on screen, if it is drawn.
  std::optional<std::pair<int, int>> red_button_in(const Geometry& area) {
    auto pixels = hv::testing::grab_root(display_);
    if (!pixels) return std::nullopt;
    long sum_x = 0, sum_y = 0, count = 0;
    for (int y = area.y; y < area.y + area.height; ++y) {
      for (int x = area.x; x < area.x + area.width; ++x) {
        const std::uint32_t p =
            pixels->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        if ((p >> 16 & 0xff) > 190 && (p >> 8 & 0xff) < 110 && (p & 0xff) < 130) {
          sum_x += x;
          sum_y += y;
          ++count;
        }
      }
    }
    if (count < 200) return std::nullopt;
    return std::pair{static_cast<int>(sum_x / count), static_cast<int>(sum_y / count)};
  }

  // The main window once it is placed, the host has announced itself and its view is
  // drawn and still (`view`: its pixels then); empty after a failure, which it reports.
  std::string announced_main_window(std::vector<std::uint32_t>& view) {
    const std::string window = ready_main_window();
    if (window.empty()) {
      ADD_FAILURE() << "the main window did not map in its place";
      return {};
    }
    if (!wait_until([&] { return !(display_id_ = host_display_id()).empty(); },
                    std::chrono::seconds(30))) {
      ADD_FAILURE() << "the host did not announce itself";
      return {};
    }
    // The page drawn first (its web process starts with the program, tens of seconds on a
    // busy machine; a blank view would settle at once), then still.
    const auto colours_in_window = [&] {
      const auto pixels = window_pixels();
      return std::set<std::uint32_t>(pixels.begin(), pixels.end()).size();
    };
    if (!wait_until([&] { return colours_in_window() > 200; }, std::chrono::seconds(90)) ||
        !settled(view)) {
      ADD_FAILURE() << "the main view was not drawn";
      return {};
    }
    return window;
  }

  // An operator's request to the host, made at the server; its ID, empty after a failure.
  std::string request_session() {
    const auto made = call("POST", "/v1/signaling/requests",
                           R"({"displayId":")" + display_id_ + R"(","viewerLabel":"Operatör"})");
    auto request = hv::core::parse_json(made.body);
    const auto* id = made.status == 200 && request ? request->find("requestId") : nullptr;
    if (id == nullptr) ADD_FAILURE() << "the request was not made: " << made.body;
    return id != nullptr ? id->text() : std::string();
  }

  // The program's one managed window in normal state besides `main` within 20 s, or empty.
  std::string window_beside(const std::string& main) {
    std::string other;
    wait_until(
        [&] {
          std::vector<std::string> others;
          for (const auto& id : normal_windows()) {
            if (id != main) others.push_back(id);
          }
          other = others.size() == 1 ? others.front() : "";
          return !other.empty();
        },
        std::chrono::seconds(20));
    return other;
  }

  std::unique_ptr<hv::signal_server::SignalServer> server_;
  std::string display_id_;
};

// The chat card's button in the host's session view scrolled to its end, from the main
// window's top-left corner.
constexpr int kChatButtonX = 124;
constexpr int kChatButtonY = 619;
// The chat window's close button, from its top-right corner.
constexpr int kChatCloseFromRight = 35;
constexpr int kChatCloseY = 32;

// A session accepted in the main window, its chat opened beside it and closed, then the
// main window closed on a desktop without a tray: the window is minimised (not withdrawn),
// and the corner notice shows the session with a Disconnect that ends it. Every window
// draws its page in the one web process, which never ends.
TEST_F(HostOnDesktop, ClosedMainWindowLeavesTheSessionInViewWithoutATray) {
  std::vector<std::uint32_t> before;
  const std::string window = announced_main_window(before);
  ASSERT_FALSE(window.empty());
  const Geometry placed = kPlaced;
  const std::string request_id = request_session();
  ASSERT_FALSE(request_id.empty());
  const int inbox_polls = server_->calls_to("POST", "/v1/signaling/inbox");

  // The request's dialog covers the main view (a dimmed page behind it); once it holds
  // still the keyboard's focus is on it: seven permission boxes, Reject, then Accept.
  const std::filesystem::path shots = HV_SCREENSHOT_DIR;
  ASSERT_TRUE(wait_until(
      [&] {
        // The host has the request once it asked its inbox again.
        if (server_->calls_to("POST", "/v1/signaling/inbox") <= inbox_polls) return false;
        return pixels_differing(window_pixels(), before) > before.size() / 3;
      },
      std::chrono::seconds(40)))
      << "the request's dialog did not open";
  std::vector<std::uint32_t> dialog;
  ASSERT_TRUE(settled(dialog)) << "the request's dialog did not settle";
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "session-request.png"));
  x_client("xdotool key --delay 40 Tab Tab Tab Tab Tab Tab Tab Tab Tab Return");
  ASSERT_TRUE(wait_until([&] { return session_open(request_id) == true; }))
      << "the request was not accepted; see " << (shots / "session-request.png");
  // The dialog and the dimming behind it go once the page has the answer (on a slow build
  // well after the server has it); until then they cover the title bar's close too.
  ASSERT_TRUE(
      wait_until([&] { return pixels_differing(window_pixels(), dialog) > dialog.size() / 3; },
                 std::chrono::seconds(40)))
      << "the request's dialog stayed after it was accepted";
  std::vector<std::uint32_t> session_view;
  ASSERT_TRUE(settled(session_view)) << "the session's view did not settle";
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "session-main-window.png"));
  EXPECT_TRUE(normal_windows() == std::vector<std::string>{window})
      << "a notice stands beside the main window; " << visible_windows_text();

  // Scrolled to its end, the view shows the chat card; its button opens the chat beside
  // the main window, drawn, and the chat's close hides it again.
  x_client("xdotool mousemove " + std::to_string(placed.x + placed.width / 2) + " " +
           std::to_string(placed.y + placed.height / 2) + " click --repeat 20 --delay 30 5");
  ASSERT_TRUE(wait_until([&] {
    return pixels_differing(window_pixels(), session_view) > session_view.size() / 3;
  })) << "the session's view did not scroll";
  std::vector<std::uint32_t> scrolled;
  ASSERT_TRUE(settled(scrolled)) << "the scrolled view did not settle";
  // The chat opens in the screen's bottom-right corner, over the main window.
  const Geometry chat_corner{kScreenWidth - 12 - 360, kScreenHeight - 12 - 480, 360, 480};
  const auto under_chat = area_pixels(chat_corner);
  click(placed.x + kChatButtonX, placed.y + kChatButtonY);
  const std::string chat = window_beside(window);
  ASSERT_FALSE(chat.empty()) << "the chat did not open; " << visible_windows_text();
  const auto chat_area = geometry(chat);
  ASSERT_TRUE(chat_area);
  EXPECT_EQ(*chat_area, chat_corner);
  const bool chat_drawn = page_drawn(*chat_area, under_chat);
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "session-chat.png"));
  ASSERT_TRUE(chat_drawn) << "the chat drew no page; see " << (shots / "session-chat.png");
  click(chat_area->x + chat_area->width - kChatCloseFromRight, chat_area->y + kChatCloseY);
  EXPECT_TRUE(wait_until([&] { return normal_windows() == std::vector<std::string>{window}; }))
      << "the chat's close did not hide it; " << visible_windows_text();

  // The title bar's close: the window goes to the task list, minimised, not withdrawn.
  click(placed.x + placed.width - kCloseFromRight, placed.y + kButtonY);
  std::string notice;
  ASSERT_TRUE(wait_until(
      [&] {
        auto normal = normal_windows();
        notice = normal.size() == 1 && normal.front() != window ? normal.front() : "";
        return !notice.empty();
      },
      std::chrono::seconds(20)))
      << "no notice after the close; " << visible_windows_text();
  EXPECT_NE(x_client("xprop -id " + window + " WM_STATE").find("Iconic"), std::string::npos)
      << "the main window was withdrawn, not minimised";

  // The notice stands in the screen's bottom-right corner, 12 pixels from the right edge
  // and wholly on the screen, its Disconnect drawn.
  std::optional<Geometry> corner;
  EXPECT_TRUE(wait_until([&] {
    corner = geometry(notice);
    return corner && corner->width == 390 && corner->x + corner->width == kScreenWidth - 12 &&
           corner->y + corner->height <= kScreenHeight && corner->y >= kScreenHeight / 2;
  })) << x_client("xdotool getwindowgeometry --shell " + notice);
  ASSERT_TRUE(corner);
  std::optional<std::pair<int, int>> button;
  EXPECT_TRUE(wait_until([&] { return (button = red_button_in(*corner)).has_value(); },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "session-main-window-closed.png"));
  ASSERT_TRUE(button) << "the notice drew no Disconnect; see "
                      << (shots / "session-main-window-closed.png");

  // Disconnect ends the session at the server and takes the notice away; the main window
  // stays where the user put it.
  EXPECT_TRUE(repeat_until(
      3, std::chrono::seconds(8), [&] { click(button->first, button->second); },
      [&] { return session_open(request_id) == false; }))
      << "Disconnect did not end the session";
  EXPECT_TRUE(wait_until([&] { return normal_windows().empty(); }))
      << "the notice outlived the session; " << visible_windows_text();
  EXPECT_NE(x_client("xprop -id " + window + " WM_STATE").find("Iconic"), std::string::npos);
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(ended_page_processes(), "");
}

// The main window minimised from its title bar when a request comes: the request toast
// stands in the corner, drawn in the web process of the main window's page, and a click
// on it brings the main window back to the request.
TEST_F(HostOnDesktop, RequestToastBringsTheMinimisedMainWindowBack) {
  std::vector<std::uint32_t> view;
  const std::string window = announced_main_window(view);
  ASSERT_FALSE(window.empty());
  click(kPlaced.x + kPlaced.width - kMinimizeFromRight, kPlaced.y + kButtonY);
  ASSERT_TRUE(wait_until([&] {
    return x_client("xprop -id " + window + " WM_STATE").find("Iconic") != std::string::npos;
  })) << "the main window was not minimised";

  ASSERT_FALSE(request_session().empty());
  const std::string toast = window_beside(window);
  ASSERT_FALSE(toast.empty()) << "no request toast; " << visible_windows_text();
  const auto area = geometry(toast);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->width, 380);
  EXPECT_EQ(area->height, 118);
  const std::filesystem::path shots = HV_SCREENSHOT_DIR;
  const bool drawn = page_drawn(*area);
  EXPECT_TRUE(hv::testing::save_screenshot(display_, shots / "request-toast.png"));
  ASSERT_TRUE(drawn) << "the toast drew no page; see " << (shots / "request-toast.png");

  click(area->x + area->width / 2, area->y + area->height / 2);
  EXPECT_TRUE(wait_until([&] { return normal_windows() == std::vector<std::string>{window}; }))
      << "the toast did not bring the main window back; " << visible_windows_text();
  EXPECT_EQ(ended_page_processes(), "");
}

}  // namespace
