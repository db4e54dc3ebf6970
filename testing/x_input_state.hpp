#pragma once
// What an X server holds down and where its pointer is, for the input tests. Include it
// after GoogleTest (Xlib's macros clash with it).
#include <X11/Xlib.h>

#include <algorithm>
#include <iterator>

namespace hv::testing {

struct PointerState {
  int x = -1;
  int y = -1;
  unsigned int mask = 0;  // buttons and modifiers held
};

inline PointerState query_pointer(Display* d) {
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  PointerState p;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
  return p;
}

inline bool any_key_down(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
}

}  // namespace hv::testing
