#include "platform/linux/x11/xtest_injector.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/x11/x_display.hpp"
#include "platform/linux/x11/xkb_keymap.hpp"

namespace hv::platform::x11 {

namespace {

// How many empty keys are kept for typing characters that the layout lacks (an evdev
// keymap leaves about 19 empty); more distinct characters than this in a row reuse the
// least recently used one.
constexpr std::size_t kMaxSpareKeys = 16;
// A client learns of a changed key when it looks a key up, by fetching the changed part
// of the keymap then; a change that comes while that fetch is under way can be lost to
// it (Xlib forgets the changes noted meanwhile), and the key bound by it then types
// nothing there. The keymap is left alone this long after a spare key was pressed.
constexpr auto kRebindPause = std::chrono::milliseconds(50);

unsigned int button_number(PointerButton button) {
  switch (button) {
    case PointerButton::Left:
      return 1;
    case PointerButton::Middle:
      return 2;
    case PointerButton::Right:
      return 3;
    case PointerButton::WheelUp:
      return 4;
    case PointerButton::WheelDown:
      return 5;
  }
  return 1;
}

// Latin-1 characters have their own symbols; every other one the Unicode range.
KeySym symbol_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(XDisplay display) : display_(std::move(display)) {
    if (auto keymap = XkbKeymap::read(d())) refresh_spares(*keymap);
  }

  ~XTestInjector() override {
    if (display_.lost()) return;
    XErrorTrap trap(display_);
    if (auto keymap = XkbKeymap::read(d())) {
      refresh_spares(*keymap);
      for (auto& spare : spares_) {
        if (spare.symbol != NoSymbol) bind(spare, NoSymbol);
      }
    }
    trap.finish();
  }

  bool connected() const override { return !display_.lost(); }

  std::optional<ScreenArea> primary_screen() override {
    if (display_.lost()) return std::nullopt;
    XErrorTrap trap(display_);
    const Window root = DefaultRootWindow(d());
    int count = 0;
    std::optional<ScreenArea> found;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(d(), root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        if (!found || m.primary)
          found = ScreenArea{m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                             static_cast<std::uint32_t>(std::max(m.height, 0))};
        if (m.primary) break;
      }
      XRRFreeMonitors(monitors);
    }
    if (!found) {
      const int screen = DefaultScreen(d());
      found = ScreenArea{0, 0, static_cast<std::uint32_t>(DisplayWidth(d(), screen)),
                         static_cast<std::uint32_t>(DisplayHeight(d(), screen))};
    }
    if (trap.finish()) return std::nullopt;
    return found;
  }

  bool move_pointer(std::int32_t x, std::int32_t y) override {
    if (display_.lost()) return false;
    XErrorTrap trap(display_);
    const bool sent = XTestFakeMotionEvent(d(), -1, x, y, CurrentTime) != 0;
    return !trap.finish() && sent;
  }

  bool press_button(PointerButton button, bool down) override {
    if (display_.lost()) return false;
    XErrorTrap trap(display_);
    const bool sent =
        XTestFakeButtonEvent(d(), button_number(button), down ? True : False, CurrentTime) != 0;
    return !trap.finish() && sent;
  }

  std::optional<KeyNumber> key_at(ScanCode scancode) override {
    // The map is read anew for every key, so a change of layout counts at the next one.
    if (display_.lost()) return std::nullopt;
    XErrorTrap trap(display_);
    const auto keymap = XkbKeymap::read(d());
    auto key = keymap ? keymap->key_named(xkb_key_name(scancode)) : std::nullopt;
    if (trap.finish()) return std::nullopt;
    return key;
  }

  bool press_key(KeyNumber key, bool down) override {
    if (key > 255 || display_.lost()) return false;
    XErrorTrap trap(display_);
    const bool sent = fake_key(key, down);
    return !trap.finish() && sent;
  }

  bool type_character(char32_t character) override {
    if (character > 0x10FFFF || display_.lost()) return false;
    XErrorTrap trap(display_);
    const auto keymap = XkbKeymap::read(d());
    if (!keymap) {
      trap.finish();
      return false;
    }
    refresh_spares(*keymap);
    auto typed = type_with_layout(*keymap, character);
    if (!typed) typed = type_with_spare(character);
    return !trap.finish() && *typed;
  }

 private:
  struct Spare {
    KeyCode key;
    KeySym symbol;  // NoSymbol while unbound
    std::chrono::steady_clock::time_point last_used;
  };

  Display* d() const { return display_.get(); }

  bool fake_key(KeyNumber key, bool down) {
    return XTestFakeKeyEvent(d(), key, down ? True : False, CurrentTime) != 0;
  }

  std::vector<KeyNumber> spare_keys() const {
    std::vector<KeyNumber> keys;
    for (const auto& s : spares_) keys.push_back(s.key);
    return keys;
  }

  // Through a key of the layout, holding the Shift or AltGr its level needs; none when no
  // key gives the character with the modifiers as they are (then a spare key types it).
  std::optional<bool> type_with_layout(const XkbKeymap& keymap, char32_t character) {
    const auto state = XkbKeymap::read_state(d());
    if (!state) return std::nullopt;
    const auto stroke = keymap.stroke_for(character, *state, spare_keys());
    if (!stroke) return std::nullopt;
    bool sent = true;
    std::vector<KeyNumber> held;
    for (KeyNumber modifier : stroke->modifiers) {
      sent = sent && fake_key(modifier, true);
      if (sent) held.push_back(modifier);
    }
    // The modifier keys are checked by their effect: the key must now give the character.
    bool typed = false;
    if (sent) {
      const auto now = XkbKeymap::read_state(d());
      if (now && keymap.types(stroke->key, *now, character)) {
        typed = true;
        sent = fake_key(stroke->key, true) && fake_key(stroke->key, false);
      }
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) sent = fake_key(*it, false) && sent;
    if (!typed && sent) return std::nullopt;
    return sent;
  }

  bool type_with_spare(char32_t character) {
    if (spares_.empty()) return false;
    const KeySym symbol = symbol_of(character);
    auto spare = std::ranges::find(spares_, symbol, &Spare::symbol);
    if (spare == spares_.end()) {
      spare = std::ranges::min_element(spares_, {}, &Spare::last_used);
      std::this_thread::sleep_until(last_spare_press_ + kRebindPause);
      bind(*spare, symbol);
    }
    const bool sent = fake_key(spare->key, true) && fake_key(spare->key, false);
    spare->last_used = last_spare_press_ = std::chrono::steady_clock::now();
    return sent;
  }

  // Keeps the spare keys true to the map as it is now: a key the layout has taken since is
  // given up, a binding a new layout wiped is forgotten, and empty keys fill the list up.
  void refresh_spares(const XkbKeymap& keymap) {
    std::erase_if(spares_, [&](Spare& spare) {
      const std::uint32_t now = keymap.first_symbol(spare.key);
      if (now == 0) spare.symbol = NoSymbol;
      return now != 0 && now != spare.symbol;
    });
    for (KeyNumber key : keymap.empty_keys()) {
      if (spares_.size() >= kMaxSpareKeys) break;
      if (key > 255 || std::ranges::find(spares_, key, &Spare::key) != spares_.end()) continue;
      spares_.push_back({static_cast<KeyCode>(key), NoSymbol, {}});
    }
  }

  // Both columns carry the symbol, so a held Shift does not change what is typed.
  void bind(Spare& spare, KeySym symbol) {
    KeySym symbols[2] = {symbol, symbol};
    XChangeKeyboardMapping(d(), spare.key, 2, symbols, 1);
    XSync(d(), False);
    spare.symbol = symbol;
  }

  XDisplay display_;
  std::vector<Spare> spares_;
  std::chrono::steady_clock::time_point last_spare_press_;
};

}  // namespace

std::expected<std::unique_ptr<InputInjector>, std::string> open_xtest_injector(
    const std::string& display_name) {
  bool has_xtest = false, has_xkb = false;
  auto display = XDisplay::open(display_name, [&](Display* d) {
    int event_base = 0, error_base = 0, major = 0, minor = 0, opcode = 0;
    has_xtest = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    has_xkb = XkbQueryExtension(d, &opcode, &event_base, &error_base, &major, &minor) != 0;
  });
  if (!display) return std::unexpected(display.error());
  if (!has_xtest) return std::unexpected(std::string("the X display has no XTest extension"));
  if (!has_xkb) return std::unexpected(std::string("the X display has no XKEYBOARD extension"));
  return std::make_unique<XTestInjector>(std::move(*display));
}

InjectorOpener xtest_injector_opener(std::string display_name) {
  return [name = std::move(
              display_name)]() -> std::expected<std::shared_ptr<InputInjector>, std::string> {
    auto opened = open_xtest_injector(name);
    if (!opened) return std::unexpected(opened.error());
    return std::shared_ptr<InputInjector>(std::move(*opened));
  };
}

}  // namespace hv::platform::x11
