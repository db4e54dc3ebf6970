#include "platform/linux/x11/xtest_injector.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/x11/x_display.hpp"

namespace hv::platform::x11 {

namespace {

// How many empty keys are kept for typing characters; more distinct characters than
// this in a row reuse the least recently used one.
constexpr std::size_t kMaxSpareKeys = 8;
// A client learns of a changed key only after it fetched the new keymap; a key bound
// to another character is left alone this long after it was last pressed.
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

// The keyboard map, key numbers from `first`, `per_key` symbols each.
struct KeyboardMap {
  int first = 0;
  int count = 0;
  int per_key = 0;
  std::vector<KeySym> symbols;

  KeySym at(int key, int column) const {
    return symbols[static_cast<std::size_t>((key - first) * per_key + column)];
  }

  static KeyboardMap read(Display* display) {
    KeyboardMap map;
    int max_key = 0;
    XDisplayKeycodes(display, &map.first, &max_key);
    map.count = max_key - map.first + 1;
    KeySym* raw =
        XGetKeyboardMapping(display, static_cast<KeyCode>(map.first), map.count, &map.per_key);
    if (raw == nullptr) return {};
    map.symbols.assign(raw, raw + static_cast<std::ptrdiff_t>(map.count) * map.per_key);
    XFree(raw);
    return map;
  }
};

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(XDisplay display) : display_(std::move(display)) {
    const KeyboardMap map = KeyboardMap::read(d());
    for (int key = map.first + map.count - 1; key >= map.first; --key) {
      if (spares_.size() == kMaxSpareKeys) break;
      bool empty = true;
      for (int column = 0; column < map.per_key; ++column) {
        empty = empty && map.at(key, column) == NoSymbol;
      }
      if (empty) spares_.push_back({static_cast<KeyCode>(key), NoSymbol, {}});
    }
  }

  ~XTestInjector() override {
    if (display_.lost()) return;
    XErrorTrap trap(display_);
    for (auto& spare : spares_) {
      if (spare.symbol != NoSymbol) bind(spare, NoSymbol);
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

  std::optional<KeyNumber> key_for(KeySymbol symbol) override {
    // Column by column as Xlib looks keys up, so the key that gives the symbol
    // unshifted wins; the spare keys typing characters are not keyboard keys.
    if (display_.lost()) return std::nullopt;
    const KeyboardMap map = KeyboardMap::read(d());
    for (int column = 0; column < map.per_key; ++column) {
      for (int key = map.first; key < map.first + map.count; ++key) {
        if (map.at(key, column) != symbol || is_spare(key)) continue;
        return static_cast<KeyNumber>(key);
      }
    }
    return std::nullopt;
  }

  bool press_key(KeyNumber key, bool down) override {
    if (key > 255 || display_.lost()) return false;
    XErrorTrap trap(display_);
    const bool sent = XTestFakeKeyEvent(d(), key, down ? True : False, CurrentTime) != 0;
    return !trap.finish() && sent;
  }

  bool type_character(char32_t character) override {
    if (character > 0x10FFFF || spares_.empty() || display_.lost()) return false;
    const KeySym symbol = symbol_of(character);
    XErrorTrap trap(display_);
    auto spare = std::ranges::find(spares_, symbol, &Spare::symbol);
    if (spare == spares_.end()) {
      spare = std::ranges::min_element(spares_, {}, &Spare::last_used);
      std::this_thread::sleep_until(spare->last_used + kRebindPause);
      bind(*spare, symbol);
    }
    const bool sent = XTestFakeKeyEvent(d(), spare->key, True, CurrentTime) != 0 &&
                      XTestFakeKeyEvent(d(), spare->key, False, CurrentTime) != 0;
    spare->last_used = std::chrono::steady_clock::now();
    return !trap.finish() && sent;
  }

 private:
  struct Spare {
    KeyCode key;
    KeySym symbol;  // NoSymbol while unbound
    std::chrono::steady_clock::time_point last_used;
  };

  Display* d() const { return display_.get(); }

  bool is_spare(int key) const {
    return std::ranges::any_of(spares_, [&](const Spare& s) { return s.key == key; });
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
};

}  // namespace

std::expected<std::unique_ptr<InputInjector>, std::string> open_xtest_injector(
    const std::string& display_name) {
  auto display = XDisplay::open(display_name);
  if (!display) return std::unexpected(display.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) {
    return std::unexpected(std::string("the X display has no XTest extension"));
  }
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
