// Remote input on a private X server: a probe window records what the XTest injector
// (driven through the session's RemoteInput) makes the server deliver.
#include "platform/linux/x11/xtest_injector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "input_control/injection.hpp"
#include "platform/linux/x11/x_display.hpp"
#include "testing/input_events.hpp"
#include "testing/xvfb.hpp"

// Xlib defines macros (None, Bool) that clash with GoogleTest: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include "testing/x_input_state.hpp"

namespace hv::platform::x11 {
namespace {

using input_control::KeyboardEvent;
using input_control::KeyboardEventType;
using input_control::MouseEvent;
using input_control::MouseEventType;
using input_control::RemoteInput;

using hv::testing::any_key_down;
using hv::testing::drag_event;
using hv::testing::key_event;
using hv::testing::mouse_event;
using hv::testing::query_pointer;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// One received event, reduced to what the tests look at.
struct Seen {
  int type = 0;
  unsigned int button = 0;  // button events
  KeySym symbol = 0;        // key events: the key's unshifted symbol
  unsigned int state = 0;   // modifier and button mask at the event
  int x = 0, y = 0;
};

// A window over the whole screen, with the keyboard focus, recording what arrives.
class ProbeWindow {
 public:
  explicit ProbeWindow(Display* display) : d_(display) {
    const int screen = DefaultScreen(d_);
    window_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), 0, 0, kWidth, kHeight, 0, 0, 0);
    XSelectInput(d_, window_,
                 ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                     PointerMotionMask | StructureNotifyMask);
    XMapWindow(d_, window_);
    wait_for([](const std::vector<Seen>& seen) {
      return !seen.empty() && seen.back().type == MapNotify;
    });
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
    seen_.clear();
  }
  ~ProbeWindow() { XDestroyWindow(d_, window_); }

  // Reads events until `done` holds for what was seen, at most 5 s.
  bool wait_for(const std::function<bool(const std::vector<Seen>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(seen_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (XPending(d_) == 0) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(d_, &event);
      record(event);
    }
    return true;
  }
  bool wait_for_count(int type, std::size_t count) {
    return wait_for([&](const std::vector<Seen>& seen) { return of_type(seen, type) >= count; });
  }
  static std::size_t of_type(const std::vector<Seen>& seen, int type) {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.type == type; }));
  }
  std::vector<Seen> take(int type) {
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }
  void clear() { seen_.clear(); }

 private:
  void record(XEvent& event) {
    Seen s;
    s.type = event.type;
    switch (event.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        return;
      case ButtonPress:
      case ButtonRelease:
        s.button = event.xbutton.button;
        s.state = event.xbutton.state;
        s.x = event.xbutton.x_root;
        s.y = event.xbutton.y_root;
        break;
      case KeyPress:
      case KeyRelease:
        s.symbol = XLookupKeysym(&event.xkey, 0);
        s.state = event.xkey.state;
        break;
      case MotionNotify:
        s.state = event.xmotion.state;
        s.x = event.xmotion.x_root;
        s.y = event.xmotion.y_root;
        break;
      default:
        break;
    }
    seen_.push_back(s);
  }

  Display* d_;
  Window window_;
  std::vector<Seen> seen_;
};

class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = hv::testing::XvfbServer::start(kWidth, kHeight);
    ASSERT_TRUE(server) << "Xvfb did not start";
    server_.emplace(std::move(*server));
    auto probe_display = XDisplay::open(server_->display());
    ASSERT_TRUE(probe_display) << probe_display.error();
    probe_display_.emplace(std::move(*probe_display));
    probe_.emplace(d());
    auto injector = open_xtest_injector(server_->display());
    ASSERT_TRUE(injector) << injector.error();
    injector_ = std::move(*injector);
  }
  void TearDown() override {
    probe_.reset();
    injector_.reset();
    probe_display_.reset();
  }
  Display* d() { return probe_display_->get(); }

  std::optional<hv::testing::XvfbServer> server_;
  std::optional<XDisplay> probe_display_;
  std::optional<ProbeWindow> probe_;
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(XTestInjection, MovesLandOnTheMappedPixel) {
  RemoteInput input(*injector_);
  struct Case {
    float x, y;
    std::optional<ScreenArea> captured;
    int want_x, want_y;
  } cases[] = {
      {0, 0, std::nullopt, 0, 0},
      {1, 1, std::nullopt, kWidth - 1, kHeight - 1},
      {0.5f, 0.5f, std::nullopt, 320, 240},
      {0.5f, 0.5f, ScreenArea{320, 0, 320, 240}, 480, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_TRUE(
        input.apply_mouse_event(true, mouse_event(MouseEventType::Move, c.x, c.y), c.captured));
    const hv::testing::PointerState p = query_pointer(d());
    EXPECT_EQ(p.x, c.want_x);
    EXPECT_EQ(p.y, c.want_y);
  }
}

TEST_F(XTestInjection, ClicksDragsAndWheelArriveAsPressesAndReleases) {
  RemoteInput input(*injector_);
  ASSERT_TRUE(input.apply_mouse_event(true, mouse_event(MouseEventType::RightClick, 0.25f, 0.25f),
                                      std::nullopt));
  ASSERT_TRUE(input.apply_mouse_event(true, drag_event(true, 0.1f, 0.1f), std::nullopt));
  ASSERT_TRUE(
      input.apply_mouse_event(true, mouse_event(MouseEventType::Move, 0.5f, 0.5f), std::nullopt));
  ASSERT_TRUE(input.apply_mouse_event(true, drag_event(false, 0.5f, 0.5f), std::nullopt));
  MouseEvent turn = mouse_event(MouseEventType::Wheel, 0.5f, 0.5f);
  turn.delta = -240;
  ASSERT_TRUE(input.apply_mouse_event(true, turn, std::nullopt));
  ASSERT_TRUE(probe_->wait_for_count(ButtonRelease, 4));

  const auto presses = probe_->take(ButtonPress);
  const auto releases = probe_->take(ButtonRelease);
  ASSERT_EQ(presses.size(), 4u);
  ASSERT_EQ(releases.size(), 4u);
  const unsigned int want_buttons[] = {3, 1, 5, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(presses[i].button, want_buttons[i]);
    EXPECT_EQ(releases[i].button, want_buttons[i]);
  }
  EXPECT_EQ(presses[0].x, 160);
  EXPECT_EQ(presses[1].x, 64);
  EXPECT_EQ(releases[1].x, 320) << "the drag ends where the pointer went";
  const auto motions = probe_->take(MotionNotify);
  EXPECT_TRUE(std::any_of(motions.begin(), motions.end(), [](const Seen& s) {
    return (s.state & Button1Mask) != 0 && s.x == 320;
  })) << "the move between press and release drags";
}

TEST_F(XTestInjection, KeysArriveWithTheirSymbolAndModifiers) {
  RemoteInput input(*injector_);
  for (auto [type, code] : {std::pair{KeyboardEventType::KeyDown, "ShiftLeft"},
                            {KeyboardEventType::KeyDown, "KeyA"},
                            {KeyboardEventType::KeyUp, "KeyA"},
                            {KeyboardEventType::KeyUp, "ShiftLeft"},
                            {KeyboardEventType::KeyDown, "F5"},
                            {KeyboardEventType::KeyUp, "F5"},
                            {KeyboardEventType::KeyDown, "IntlBackslash"},
                            {KeyboardEventType::KeyUp, "IntlBackslash"}}) {
    ASSERT_TRUE(input.apply_keyboard_event(true, key_event(type, code))) << code;
  }
  ASSERT_TRUE(probe_->wait_for_count(KeyRelease, 4));
  const auto presses = probe_->take(KeyPress);
  ASSERT_EQ(presses.size(), 4u);
  EXPECT_EQ(presses[0].symbol, static_cast<KeySym>(XK_Shift_L));
  EXPECT_EQ(presses[1].symbol, static_cast<KeySym>(XK_a));
  EXPECT_NE(presses[1].state & ShiftMask, 0u) << "Shift is held for the letter";
  EXPECT_EQ(presses[2].symbol, static_cast<KeySym>(XK_F5));
  EXPECT_EQ(presses[2].state & ShiftMask, 0u);
  EXPECT_EQ(presses[3].symbol, static_cast<KeySym>(XK_less));
}

TEST_F(XTestInjection, UnicodeTextArrivesAsItsCharacters) {
  RemoteInput input(*injector_);
  KeyboardEvent text;
  text.type = KeyboardEventType::Text;
  text.text = "ğ\U0001F600ğa";
  ASSERT_TRUE(input.apply_keyboard_event(true, text));
  ASSERT_TRUE(probe_->wait_for_count(KeyRelease, 4));
  const auto presses = probe_->take(KeyPress);
  ASSERT_EQ(presses.size(), 4u);
  EXPECT_EQ(presses[0].symbol, 0x0100011Fu);
  EXPECT_EQ(presses[1].symbol, 0x0101F600u);
  EXPECT_EQ(presses[2].symbol, 0x0100011Fu);
  EXPECT_EQ(presses[3].symbol, static_cast<KeySym>(XK_a));
  // Typing leaves the keyboard's own keys as they were.
  EXPECT_NE(XKeysymToKeycode(d(), XK_a), 0);
}

TEST_F(XTestInjection, NothingStaysPressedAfterTheSessionEnds) {
  {
    RemoteInput input(*injector_);
    ASSERT_TRUE(input.apply_mouse_event(true, drag_event(true, 0.5f, 0.5f), std::nullopt));
    ASSERT_TRUE(
        input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "ControlLeft")));
    ASSERT_TRUE(input.apply_keyboard_event(true, key_event(KeyboardEventType::KeyDown, "KeyX")));
    EXPECT_NE(query_pointer(d()).mask & Button1Mask, 0u);
    EXPECT_TRUE(any_key_down(d()));
  }
  EXPECT_EQ(query_pointer(d()).mask & (Button1Mask | ControlMask), 0u);
  EXPECT_FALSE(any_key_down(d()));
}

}  // namespace
}  // namespace hv::platform::x11
