/*
 * Finds the X key for a scancode, or the key and modifiers that type a character, from a copy of
 * the server's XKB map. A scancode goes through xkb_key_name to a position name, which key_named
 * looks up in that copy; a character goes through stroke_for, which tries keys and modifiers with
 * types. The copy is fetched by read and does not follow later layout changes, so a new layout
 * needs another read. The modifier and group state is not part of it: read_state asks the server
 * for that, and the caller passes it in.
 */
#include "platform/linux/x11/xkb_keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace hv::platform::x11 {

namespace {

struct NamedScanCode {
  ScanCode scancode;
  std::string_view name;
};

// Linux input scancodes and the names XKB gives the keys at those places (the keycodes
// files name the keys the same in every keycode set).
constexpr NamedScanCode kKeyNames[] = {
    {1, "ESC"},    {2, "AE01"},   {3, "AE02"},   {4, "AE03"},   {5, "AE04"},   {6, "AE05"},
    {7, "AE06"},   {8, "AE07"},   {9, "AE08"},   {10, "AE09"},  {11, "AE10"},  {12, "AE11"},
    {13, "AE12"},  {14, "BKSP"},  {15, "TAB"},   {16, "AD01"},  {17, "AD02"},  {18, "AD03"},
    {19, "AD04"},  {20, "AD05"},  {21, "AD06"},  {22, "AD07"},  {23, "AD08"},  {24, "AD09"},
    {25, "AD10"},  {26, "AD11"},  {27, "AD12"},  {28, "RTRN"},  {29, "LCTL"},  {30, "AC01"},
    {31, "AC02"},  {32, "AC03"},  {33, "AC04"},  {34, "AC05"},  {35, "AC06"},  {36, "AC07"},
    {37, "AC08"},  {38, "AC09"},  {39, "AC10"},  {40, "AC11"},  {41, "TLDE"},  {42, "LFSH"},
    {43, "BKSL"},  {44, "AB01"},  {45, "AB02"},  {46, "AB03"},  {47, "AB04"},  {48, "AB05"},
    {49, "AB06"},  {50, "AB07"},  {51, "AB08"},  {52, "AB09"},  {53, "AB10"},  {54, "RTSH"},
    {55, "KPMU"},  {56, "LALT"},  {57, "SPCE"},  {58, "CAPS"},  {59, "FK01"},  {60, "FK02"},
    {61, "FK03"},  {62, "FK04"},  {63, "FK05"},  {64, "FK06"},  {65, "FK07"},  {66, "FK08"},
    {67, "FK09"},  {68, "FK10"},  {69, "NMLK"},  {70, "SCLK"},  {71, "KP7"},   {72, "KP8"},
    {73, "KP9"},   {74, "KPSU"},  {75, "KP4"},   {76, "KP5"},   {77, "KP6"},   {78, "KPAD"},
    {79, "KP1"},   {80, "KP2"},   {81, "KP3"},   {82, "KP0"},   {83, "KPDL"},  {86, "LSGT"},
    {87, "FK11"},  {88, "FK12"},  {96, "KPEN"},  {97, "RCTL"},  {98, "KPDV"},  {99, "PRSC"},
    {100, "RALT"}, {102, "HOME"}, {103, "UP"},   {104, "PGUP"}, {105, "LEFT"}, {106, "RGHT"},
    {107, "END"},  {108, "DOWN"}, {109, "PGDN"}, {110, "INS"},  {111, "DELE"}, {119, "PAUS"},
    {125, "LWIN"}, {126, "RWIN"}, {127, "COMP"}, {183, "FK13"}, {184, "FK14"}, {185, "FK15"},
    {186, "FK16"}, {187, "FK17"}, {188, "FK18"}, {189, "FK19"}, {190, "FK20"}, {191, "FK21"},
    {192, "FK22"}, {193, "FK23"}, {194, "FK24"},
};

// XKB pads short names with NULs but leaves a full four-character name unterminated: "UP" gives
// length 2, "AE01" gives 4. The view points into the caller's array and must not outlive it.
std::string_view name_of(const char (&name)[XkbKeyNameLength]) {
  return {name, strnlen(name, XkbKeyNameLength)};
}

// Keypad symbols type digits and signs too, but programs take them for the keypad.
bool keypad_symbol(KeySym symbol) { return symbol >= XK_KP_Space && symbol <= XK_KP_Equal; }

}  // namespace

// A scancode absent from the table, such as 84, gives an empty view, which key_named in turn
// answers with nullopt, so the two can be chained unchecked.
std::string_view xkb_key_name(ScanCode scancode) {
  auto found = std::ranges::find(kKeyNames, scancode, &NamedScanCode::scancode);
  return found == std::end(kKeyNames) ? std::string_view{} : found->name;
}

// True frees the description itself along with its parts, so the component mask of 0 does not
// matter.
void XkbKeymap::Free::operator()(_XkbDesc* desc) const { XkbFreeKeyboard(desc, 0, True); }

std::optional<XkbKeymap> XkbKeymap::read(Display* display) {
  XkbDescPtr desc =
      XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  if (desc == nullptr) return std::nullopt;
  // Ownership is taken before the names are requested, so the early return below also frees the
  // description.
  XkbKeymap keymap(desc);
  if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc) != Success ||
      desc->names == nullptr || desc->names->keys == nullptr) {
    // key_named reads the name array without a null check and relies on this refusal.
    return std::nullopt;
  }
  return keymap;
}

std::optional<KeyState> XkbKeymap::read_state(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  // The effective modifiers: the server's lookup modifiers leave out some that key events
  // carry (a Shift held through XTest among them).
  return static_cast<KeyState>(XkbBuildCoreState(state.mods, state.group));
}

std::optional<KeyNumber> XkbKeymap::key_named(std::string_view name) const {
  const XkbDescPtr d = desc_.get();
  if (name.empty()) return std::nullopt;
  // The first pass may replace an alias by the real name, which the second pass then looks up. An
  // alias that leads only to another alias ends in nullopt.
  for (int pass = 0; pass < 2; ++pass) {
    for (int key = d->min_key_code; key <= d->max_key_code; ++key) {
      if (name_of(d->names->keys[key].name) == name) return static_cast<KeyNumber>(key);
    }
    // Not a key's own name: perhaps an alias of one.
    const XkbKeyAliasPtr aliases = d->names->key_aliases;
    // With no alias table the count is 0, so the search covers an empty range and the name counts
    // as not found.
    const int count = aliases == nullptr ? 0 : d->names->num_key_aliases;
    const auto alias = std::find_if(aliases, aliases + count, [&](const XkbKeyAliasRec& a) {
      return name_of(a.alias) == name;
    });
    if (alias == aliases + count) return std::nullopt;
    name = name_of(alias->real);
  }
  return std::nullopt;
}

std::uint32_t XkbKeymap::first_symbol(KeyNumber key) const {
  const XkbDescPtr d = desc_.get();
  // The range is tested first because the XKB macros index their arrays by keycode unchecked. The
  // 0 returned here equals NoSymbol.
  if (key < d->min_key_code || key > d->max_key_code || XkbKeyNumSyms(d, key) == 0) return 0;
  return static_cast<std::uint32_t>(XkbKeySymEntry(d, key, 0, 0));
}

std::vector<KeyNumber> XkbKeymap::empty_keys() const {
  const XkbDescPtr d = desc_.get();
  std::vector<KeyNumber> out;
  // Highest keycodes come first in the result.
  for (int key = d->max_key_code; key >= d->min_key_code; --key) {
    if (XkbKeyNumSyms(d, key) == 0) out.push_back(static_cast<KeyNumber>(key));
  }
  return out;
}

// Tells whether the key gives exactly this character under the modifiers and group in `state`.
// Keypad symbols are refused, so '7' matches the digit row but not KP_7.
bool XkbKeymap::types(KeyNumber key, KeyState state, char32_t character) const {
  const XkbDescPtr d = desc_.get();
  if (key < d->min_key_code || key > d->max_key_code) return false;
  unsigned int consumed = 0;
  KeySym symbol = NoSymbol;
  if (!XkbTranslateKeyCode(d, static_cast<KeyCode>(key), state, &consumed, &symbol)) return false;
  return symbol != NoSymbol && !keypad_symbol(symbol) &&
         xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(symbol)) == character;
}

// Modifiers are only added to `state`, never released: a character that needs Shift up is not
// found while Shift is held. Keys in `skip` are not used to type the character.
std::optional<KeyStroke> XkbKeymap::stroke_for(char32_t character, KeyState state,
                                               const std::vector<KeyNumber>& skip) const {
  const XkbDescPtr d = desc_.get();
  // The keys that give Shift and AltGr (the third level), with the modifier each sets.
  struct Modifier {
    unsigned int mask = 0;
    KeyNumber key = 0;
  };
  auto modifier = [&](KeySym symbol) {
    for (int key = d->min_key_code; key <= d->max_key_code; ++key) {
      // The symbol alone is not enough: a key bound to no modifier in the map would not change the
      // state when pressed. If no key qualifies, the mask stays 0, which marks the modifier as
      // unavailable.
      if (XkbKeyNumSyms(d, key) > 0 && XkbKeySymEntry(d, key, 0, 0) == symbol &&
          d->map->modmap[key] != 0) {
        return Modifier{d->map->modmap[key], static_cast<KeyNumber>(key)};
      }
    }
    return Modifier{};
  };
  const std::array<Modifier, 2> modifiers = {modifier(XK_Shift_L), modifier(XK_ISO_Level3_Shift)};
  // None, Shift, AltGr, both: the fewest added modifiers first.
  for (unsigned int choice = 0; choice < 4; ++choice) {
    KeyStroke stroke;
    KeyState with = state;
    bool possible = true;
    for (std::size_t i = 0; i < modifiers.size(); ++i) {
      if ((choice & (1u << i)) == 0) continue;
      const Modifier& m = modifiers[i];
      if (m.mask == 0) possible = false;
      // A modifier already held is not listed, so the stroke names only the keys still to be
      // pressed.
      if (!possible || (state & m.mask) == m.mask) continue;
      with |= m.mask;
      stroke.modifiers.push_back(m.key);
    }
    if (!possible) continue;
    // Among keys that fit the same choice, the lowest keycode wins.
    for (int key = d->min_key_code; key <= d->max_key_code; ++key) {
      const auto number = static_cast<KeyNumber>(key);
      if (std::ranges::find(skip, number) != skip.end() || !types(number, with, character)) {
        continue;
      }
      stroke.key = number;
      return stroke;
    }
  }
  return std::nullopt;
}

}  // namespace hv::platform::x11
