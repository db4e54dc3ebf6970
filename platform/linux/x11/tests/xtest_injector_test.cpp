// Remote input on a private X server: a probe window records what the XTest injector
// (driven through the session's RemoteInput) makes the server deliver.
#include "platform/linux/x11/xtest_injector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input_control/frames.hpp"
#include "input_control/injection.hpp"
#include "input_control/key_table.hpp"
#include "platform/linux/x11/x_display.hpp"
#include "testing/command_output.hpp"
#include "testing/input_events.hpp"
#include "testing/xvfb.hpp"

// Xlib defines macros (None, Bool) that clash with GoogleTest: it comes last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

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
  KeySym typed = 0;         // key events: the symbol with the event's modifiers and group
  std::string text;         // key events: the character of `typed`, in UTF-8
  unsigned int keycode = 0;
  unsigned int state = 0;  // modifier and button mask at the event
  int x = 0, y = 0;
};

// The character a symbol types, in UTF-8; empty for a symbol without one (a dead key).
std::string text_of(KeySym symbol) {
  char buffer[8] = {};
  const int n = xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(symbol), buffer, sizeof buffer);
  return n > 1 ? std::string(buffer) : std::string();
}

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
    // Xlib fetches the keymap at its first key lookup and only then asks to be told of
    // changes, so a key bound in between would stay unknown to it: the probe looks a key
    // up first, as a client does that has been typed into before.
    XkbKeycodeToKeysym(d_, 8, 0, 0);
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
      case KeyRelease: {
        s.symbol = XLookupKeysym(&event.xkey, 0);
        char buffer[16];
        XLookupString(&event.xkey, buffer, sizeof buffer, &s.typed, nullptr);
        s.text = text_of(s.typed);
        s.keycode = event.xkey.keycode;
        s.state = event.xkey.state;
        break;
      }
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

// The layout the server is given with setxkbmap, and the same compiled by libxkbcommon from
// the keyboard configuration files: what each key must type there, found without the X
// server. `rules` "base" gives the server a keymap of the older keycode set (xfree86),
// whose key numbers differ from the scancodes of most keys.
struct Layout {
  const char* rules;
  const char* layout;
};

bool set_layout(const std::string& display, const Layout& layout) {
  const std::string out =
      hv::testing::command_output("setxkbmap -display " + display + " -rules " + layout.rules +
                                  " -model pc105 -layout " + layout.layout + " 2>&1 && echo set");
  EXPECT_NE(out.find("set"), std::string::npos) << out;
  return out.find("set") != std::string::npos;
}

class LayoutKeymap {
 public:
  explicit LayoutKeymap(const char* layout) {
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    if (context_) {
      keymap_.reset(xkb_keymap_new_from_names(context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    }
  }
  bool ok() const { return keymap_ != nullptr; }

  // Whether any key of the first group gives `character` at some level; only key numbers
  // up to 255 count, the X protocol has no others.
  bool has(char32_t character) const {
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap_.get());
         key <= std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_.get()), 255); ++key) {
      for (xkb_level_index_t level = 0;
           level < xkb_keymap_num_levels_for_key(keymap_.get(), key, 0); ++level) {
        const xkb_keysym_t* symbols = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), key, 0, level, &symbols);
        for (int i = 0; i < n; ++i) {
          if (xkb_keysym_to_utf32(symbols[i]) == character) return true;
        }
      }
    }
    return false;
  }

  // The symbol of the key at `scancode` while left Shift and right Alt (AltGr where the
  // layout makes it so) are held as given.
  KeySym symbol(platform::ScanCode scancode, bool shift, bool altgr) const {
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap_.get()),
                                                                 &xkb_state_unref);
    // Evdev key numbers are the scancodes moved up by 8.
    auto key = [](platform::ScanCode s) { return static_cast<xkb_keycode_t>(s + 8); };
    if (shift)
      xkb_state_update_key(state.get(), key(*input_control::scancode_for_code("ShiftLeft")),
                           XKB_KEY_DOWN);
    if (altgr)
      xkb_state_update_key(state.get(), key(*input_control::scancode_for_code("AltRight")),
                           XKB_KEY_DOWN);
    return xkb_state_key_get_one_sym(state.get(), key(scancode));
  }

 private:
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context_{nullptr, &xkb_context_unref};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap_{nullptr, &xkb_keymap_unref};
};

// Key events as they travel: framed, decoded again, then applied.
void send_key(RemoteInput& input, KeyboardEventType type, const std::string& code) {
  auto frame = input_control::encode_keyboard_frame(key_event(type, code));
  ASSERT_TRUE(frame) << frame.error();
  auto decoded = input_control::decode_keyboard_frame(*frame);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_TRUE(input.apply_keyboard_event(true, *decoded)) << code;
}

// A key pressed with the modifiers held around it, each let go again.
void stroke(RemoteInput& input, const std::string& code, bool shift, bool altgr) {
  if (shift) send_key(input, KeyboardEventType::KeyDown, "ShiftLeft");
  if (altgr) send_key(input, KeyboardEventType::KeyDown, "AltRight");
  send_key(input, KeyboardEventType::KeyDown, code);
  send_key(input, KeyboardEventType::KeyUp, code);
  if (altgr) send_key(input, KeyboardEventType::KeyUp, "AltRight");
  if (shift) send_key(input, KeyboardEventType::KeyUp, "ShiftLeft");
}

bool is_modifier(const Seen& s) { return IsModifierKey(s.typed); }

// The key numbers that the server's keymap gives a symbol now.
std::set<unsigned int> keys_with_symbols(Display* d) {
  int first = 0, last = 0, per_key = 0;
  XDisplayKeycodes(d, &first, &last);
  KeySym* symbols = XGetKeyboardMapping(d, static_cast<KeyCode>(first), last - first + 1, &per_key);
  std::set<unsigned int> keys;
  for (int key = first; symbols != nullptr && key <= last; ++key) {
    for (int i = 0; i < per_key; ++i) {
      if (symbols[(key - first) * per_key + i] != NoSymbol)
        keys.insert(static_cast<unsigned int>(key));
    }
  }
  XFree(symbols);
  return keys;
}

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

  // The key presses that are not modifiers, once `count` of them arrived.
  std::vector<Seen> typed_presses(std::size_t count) {
    EXPECT_TRUE(probe_->wait_for([&](const std::vector<Seen>& seen) {
      return std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
               return s.type == KeyPress && !is_modifier(s);
             }) >= static_cast<std::ptrdiff_t>(count);
    })) << "fewer than "
        << count << " key presses arrived";
    std::vector<Seen> out;
    for (const Seen& s : probe_->take(KeyPress)) {
      if (!is_modifier(s)) out.push_back(s);
    }
    return out;
  }
  static std::string text_of_presses(const std::vector<Seen>& presses) {
    std::string text;
    for (const Seen& s : presses) text += s.text;
    return text;
  }
  void expect_nothing_held() {
    EXPECT_EQ(query_pointer(d()).mask & 0xFFFFu, 0u) << "a button or modifier is still held";
    EXPECT_FALSE(any_key_down(d())) << "a key is still down";
  }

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

TEST_F(XTestInjection, KeysTypeWhatTheHostsLayoutGivesThatPlace) {
  // Every key that types, plain, with Shift, with AltGr and with both, and keys that do
  // not type, plain.
  std::vector<std::string> typing = {
      "Backquote", "Minus",         "Equal", "BracketLeft", "BracketRight", "Semicolon", "Quote",
      "Backslash", "IntlBackslash", "Comma", "Period",      "Slash",        "Space"};
  for (char c = 'A'; c <= 'Z'; ++c) typing.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) typing.push_back(std::string("Digit") + c);
  const std::vector<std::string> other = {"ArrowUp", "ArrowLeft",   "Home",        "Delete",
                                          "F1",      "F12",         "NumpadEnter", "Numpad5",
                                          "Escape",  "ContextMenu", "Backspace",   "Tab"};
  struct Case {
    std::string code;
    bool shift, altgr;
  };
  std::vector<Case> cases;
  for (const auto& code : typing) {
    for (int m = 0; m < 4; ++m) cases.push_back({code, (m & 1) != 0, (m & 2) != 0});
  }
  for (const auto& code : other) cases.push_back({code, false, false});

  // One injector for all: the layout the server has at each key is the one that counts.
  RemoteInput input(*injector_);
  for (const Layout layout : {Layout{"evdev", "us"}, Layout{"evdev", "tr"}, Layout{"evdev", "de"},
                              Layout{"evdev", "fr"}, Layout{"base", "tr"}}) {
    SCOPED_TRACE(std::string(layout.rules) + " " + layout.layout);
    const LayoutKeymap expected(layout.layout);
    ASSERT_TRUE(expected.ok());
    ASSERT_TRUE(set_layout(server_->display(), layout));
    probe_->clear();
    for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(stroke(input, c.code, c.shift, c.altgr));
    const std::vector<Seen> presses = typed_presses(cases.size());
    ASSERT_EQ(presses.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const KeySym want =
          expected.symbol(*input_control::scancode_for_code(c.code), c.shift, c.altgr);
      EXPECT_EQ(presses[i].typed, want)
          << c.code << (c.shift ? " +Shift" : "") << (c.altgr ? " +AltGr" : "") << ": typed \""
          << presses[i].text << "\" (" << XKeysymToString(presses[i].typed)
          << "), the layout says \"" << text_of(want) << "\" (" << XKeysymToString(want) << ")";
    }
    if (std::string(layout.rules) == "base") {
      // The older keycode set numbers the arrows otherwise than evdev does.
      const auto up = std::ranges::find(cases, std::string("ArrowUp"), &Case::code) - cases.begin();
      EXPECT_NE(presses[static_cast<std::size_t>(up)].keycode, 103u + 8) << "an evdev keymap";
    }
    expect_nothing_held();
  }
}

TEST_F(XTestInjection, TheTurkishAlphabetFromKeysOnATurkishHost) {
  ASSERT_TRUE(set_layout(server_->display(), {"evdev", "tr"}));
  RemoteInput input(*injector_);
  const std::pair<const char*, bool> keys[] = {
      {"Period", false},     {"BracketLeft", false},  {"KeyI", false},  {"Comma", false},
      {"Semicolon", false},  {"BracketRight", false}, {"Period", true}, {"BracketLeft", true},
      {"KeyI", true},        {"Quote", true},         {"Comma", true},  {"Semicolon", true},
      {"BracketRight", true}};
  for (const auto& [code, shift] : keys) ASSERT_NO_FATAL_FAILURE(stroke(input, code, shift, false));
  EXPECT_EQ(text_of_presses(typed_presses(std::size(keys))), "çğıöşüÇĞIİÖŞÜ");
  expect_nothing_held();
}

TEST_F(XTestInjection, TextIsTypedThroughTheLayoutsKeysAndSpareKeysForTheRest) {
  // Two events, the second after the first arrived: the second rebinds spare keys that the
  // first used, as typing on goes.
  const std::u32string texts[] = {U"çğıöşüÇĞIİÖŞÜ", U"€ßéñ😀a\tZ"};
  for (const char* layout : {"us", "tr"}) {
    SCOPED_TRACE(layout);
    const LayoutKeymap keymap(layout);
    ASSERT_TRUE(keymap.ok());
    ASSERT_TRUE(set_layout(server_->display(), {"evdev", layout}));
    const std::set<unsigned int> layout_keys = keys_with_symbols(d());
    RemoteInput input(*injector_);
    std::size_t through_layout = 0;
    for (const std::u32string& characters : texts) {
      probe_->clear();
      std::string text;
      for (char32_t c : characters) text += text_of(xkb_utf32_to_keysym(static_cast<uint32_t>(c)));
      KeyboardEvent event;
      event.type = KeyboardEventType::Text;
      event.text = text;
      ASSERT_TRUE(input.apply_keyboard_event(true, event));
      const std::vector<Seen> presses = typed_presses(characters.size());
      ASSERT_EQ(presses.size(), characters.size());
      EXPECT_EQ(text_of_presses(presses), text);
      for (std::size_t i = 0; i < characters.size(); ++i) {
        const bool has = keymap.has(characters[i]);
        through_layout += has ? 1 : 0;
        EXPECT_EQ(layout_keys.contains(presses[i].keycode), has)
            << text << ": character " << i
            << (has ? " not typed by the layout's key" : " typed by a key of the layout");
      }
      expect_nothing_held();
    }
    // The US layout has none of the letters; the Turkish one all but ñ and the emoji.
    EXPECT_EQ(through_layout, std::string(layout) == "us" ? 4u : 19u);
  }
}

// A client looks a key up as it arrives, and fetches a changed keymap then: a spare key
// bound while that fetch is under way is not lost to it. The characters come one event
// each, as an operator types them, all new to the keymap and more than the spare keys.
TEST_F(XTestInjection, AClientLookingKeysUpAsTheyArriveGetsEveryCharacter) {
  std::string text;
  std::vector<std::string> characters;
  for (char32_t c = U'а'; c <= U'я'; ++c) {
    characters.push_back(text_of(xkb_utf32_to_keysym(static_cast<uint32_t>(c))));
    text += characters.back();
  }
  // The presses are read while the text is typed, and the bound on their arrival counts
  // from the last one typed (a loaded host types slowly).
  std::atomic<bool> typing = true;
  std::vector<Seen> presses;
  std::jthread reader([&] {
    while (!probe_->wait_for([&](const std::vector<Seen>&) { return !typing; })) {
    }
    presses = typed_presses(characters.size());
  });
  RemoteInput input(*injector_);
  for (const std::string& character : characters) {
    KeyboardEvent event;
    event.type = KeyboardEventType::Text;
    event.text = character;
    EXPECT_TRUE(input.apply_keyboard_event(true, event)) << character;
  }
  typing = false;
  reader.join();
  EXPECT_EQ(text_of_presses(presses), text);
}

TEST_F(XTestInjection, TextKeepsTheModifiersTheOperatorHolds) {
  ASSERT_TRUE(set_layout(server_->display(), {"evdev", "tr"}));
  RemoteInput input(*injector_);
  send_key(input, KeyboardEventType::KeyDown, "ShiftLeft");
  KeyboardEvent event;
  event.type = KeyboardEventType::Text;
  // Characters whose key needs Shift, none and AltGr, and one no key has.
  event.text = "İ1€😀";
  ASSERT_TRUE(input.apply_keyboard_event(true, event));
  const std::vector<Seen> presses = typed_presses(4);
  EXPECT_EQ(text_of_presses(presses), "İ1€😀");
  EXPECT_NE(query_pointer(d()).mask & ShiftMask, 0u) << "the operator's Shift is still down";
  send_key(input, KeyboardEventType::KeyUp, "ShiftLeft");
  expect_nothing_held();
}

}  // namespace
}  // namespace hv::platform::x11
