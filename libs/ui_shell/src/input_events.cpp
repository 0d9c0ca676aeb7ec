/*
 * Turns key names into Key values and back, and builds the InputEvent values that carry pointer,
 * key, text, wheel and zoom input. Both name lookups share one table, built on first use and not
 * changed afterwards: one finds a key by its name, the other scans for a name by its key. The
 * event builders are independent of the table; each sets the kind and the fields that belong to it
 * and leaves the rest at their defaults, so a reader must look at the kind first.
 */
#include "ostrel/ui_shell/input_events.hpp"

#include <string>
#include <unordered_map>

namespace ostrel::ui_shell {

namespace {

const std::unordered_map<std::string, Key>& key_names() {
  // Built once, on the first call, and kept until the program ends; references and views into it
  // stay valid between calls.
  static const auto table = [] {
    std::unordered_map<std::string, Key> m;
    auto add = [&](Key k, std::initializer_list<const char*> names) {
      // emplace keeps the first entry for a name, so a name added again later would not move to
      // the other key.
      for (const char* n : names) m.emplace(n, k);
    };
    add(Key::ArrowDown, {"ArrowDown", "Down", "\u23F7"});
    add(Key::ArrowLeft, {"ArrowLeft", "Left", "\u23F4"});
    add(Key::ArrowRight, {"ArrowRight", "Right", "\u23F5"});
    add(Key::ArrowUp, {"ArrowUp", "Up", "\u23F6"});
    add(Key::Escape, {"Escape", "Esc"});
    add(Key::Tab, {"Tab"});
    add(Key::Backspace, {"Backspace"});
    add(Key::Delete, {"Delete"});
    add(Key::Home, {"Home"});
    add(Key::End, {"End"});
    add(Key::PageUp, {"PageUp"});
    add(Key::PageDown, {"PageDown"});
    add(Key::Enter, {"Enter", "Return", "NumpadEnter"});
    add(Key::Space, {"Space", " "});
    add(Key::Insert, {"Insert", "Help"});
    add(Key::Copy, {"Copy"});
    add(Key::Cut, {"Cut"});
    add(Key::Paste, {"Paste"});
    add(Key::Colon, {"Colon", ":"});
    add(Key::Comma, {"Comma", ",", "NumpadComma"});
    add(Key::Backslash, {"Backslash", "\\"});
    add(Key::Slash, {"Slash", "/", "NumpadDivide"});
    add(Key::Pipe, {"Pipe", "|"});
    add(Key::Questionmark, {"Questionmark", "?"});
    add(Key::Exclamationmark, {"Exclamationmark", "!"});
    add(Key::OpenBracket, {"OpenBracket", "BracketLeft", "["});
    add(Key::CloseBracket, {"CloseBracket", "BracketRight", "]"});
    add(Key::OpenCurlyBracket, {"OpenCurlyBracket", "{"});
    add(Key::CloseCurlyBracket, {"CloseCurlyBracket", "}"});
    add(Key::Backtick, {"Backtick", "Backquote", "Grave", "`"});
    add(Key::Minus, {"Minus", "-", "\u2212", "NumpadSubtract"});
    add(Key::Period, {"Period", ".", "NumpadDecimal"});
    add(Key::Plus, {"Plus", "+", "NumpadAdd"});
    add(Key::Equals, {"Equals", "Equal", "=", "NumpadEqual"});
    add(Key::Semicolon, {"Semicolon", ";"});
    add(Key::Quote, {"Quote", "'"});
    for (int d = 0; d < 10; ++d) {
      // The digit, letter and function key loops count up from the first enumerator, so Num0 to
      // Num9, A to Z and F1 to F35 must each stay consecutive and in order in Key.
      Key k = static_cast<Key>(static_cast<int>(Key::Num0) + d);
      std::string digit(1, static_cast<char>('0' + d));
      m.emplace(digit, k);
      m.emplace("Digit" + digit, k);
      m.emplace("Numpad" + digit, k);
    }
    for (int l = 0; l < 26; ++l) {
      Key k = static_cast<Key>(static_cast<int>(Key::A) + l);
      m.emplace(std::string(1, static_cast<char>('A' + l)), k);
      m.emplace(std::string(1, static_cast<char>('a' + l)), k);
      m.emplace("Key" + std::string(1, static_cast<char>('A' + l)), k);
    }
    // Function keys count from 1, hence the minus one: F12 is F1 plus 11.
    for (int f = 1; f <= 35; ++f) m.emplace("F" + std::to_string(f), static_cast<Key>(static_cast<int>(Key::F1) + f - 1));
    add(Key::BrowserBack, {"BrowserBack"});
    add(Key::ShiftLeft, {"ShiftLeft"});
    add(Key::ShiftRight, {"ShiftRight"});
    add(Key::ControlLeft, {"ControlLeft"});
    add(Key::ControlRight, {"ControlRight"});
    add(Key::AltLeft, {"AltLeft"});
    add(Key::AltRight, {"AltRight"});
    add(Key::MetaLeft, {"MetaLeft", "SuperLeft", "OSLeft"});
    add(Key::MetaRight, {"MetaRight", "SuperRight", "OSRight"});
    add(Key::IntlBackslash, {"IntlBackslash"});
    return m;
  }();
  return table;
}

}  // namespace

// The exact, case-sensitive spelling is tried first, then a short list of aliases without regard
// to case. "ESC" misses the table, becomes "esc" and gives Escape, while "DELETE" is in neither
// and gives nullopt.
std::optional<Key> resolve_key_name(std::string_view name) {
  const auto& t = key_names();
  if (auto it = t.find(std::string(name)); it != t.end()) return it->second;
  std::string lower(name);
  // Only ASCII letters are folded, so the result does not depend on the locale and the bytes of
  // UTF-8 names stay as they are.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, Key> aliases[] = {
      {"=", Key::Equals}, {"esc", Key::Escape},   {"escape", Key::Escape}, {"tab", Key::Tab},
      {"end", Key::End},  {"home", Key::Home},    {"space", Key::Space},   {"enter", Key::Enter},
      {"return", Key::Enter}};
  for (const auto& [alias, key] : aliases)
    if (lower == alias) return key;
  return std::nullopt;
}

// A linear scan of the table. The view returned points at the table's own key, so it outlives the
// call; "?" means that no name of the key passed the filter.
std::string_view key_debug_name(Key key) {
  for (const auto& [name, k] : key_names())
    if (k == key && name.size() > 1 && name.find("Key") != 0 && name.find("Digit") != 0) return name;
  return "?";
}

InputEvent InputEvent::pointer_moved(float x, float y) {
  InputEvent e;
  e.kind = Kind::PointerMoved;
  e.x = x;
  e.y = y;
  return e;
}

InputEvent InputEvent::pointer_button(float x, float y, PointerButton b, bool pressed, Modifiers m) {
  InputEvent e;
  e.kind = Kind::PointerButton;
  e.x = x;
  e.y = y;
  e.button = b;
  e.pressed = pressed;
  e.modifiers = m;
  return e;
}

InputEvent InputEvent::key_event(Key k, bool pressed, Modifiers m) {
  InputEvent e;
  e.kind = Kind::Key;
  e.key = k;
  e.pressed = pressed;
  e.modifiers = m;
  return e;
}

InputEvent InputEvent::text_event(std::string text) {
  InputEvent e;
  e.kind = Kind::Text;
  e.text = std::move(text);
  return e;
}

InputEvent InputEvent::wheel(float dx, float dy, WheelUnit unit, WheelPhase phase, Modifiers m) {
  InputEvent e;
  e.kind = Kind::Wheel;
  // x and y hold the scroll distance here, in the given unit, not a pointer position.
  e.x = dx;
  e.y = dy;
  e.unit = unit;
  e.phase = phase;
  e.modifiers = m;
  return e;
}

InputEvent InputEvent::zoom_event(float factor) {
  InputEvent e;
  e.kind = Kind::Zoom;
  e.zoom = factor;
  return e;
}

}  // namespace ostrel::ui_shell
