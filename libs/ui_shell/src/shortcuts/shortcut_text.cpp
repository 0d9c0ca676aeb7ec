// Shortcut texts: parsing for matching, and the text shown in menus, panels
// and toolbars.
#include <algorithm>

#include "ostrel/ui_shell/shortcuts.hpp"

namespace ostrel::ui_shell {

namespace {

// The result is a view into `s`, so it lives only as long as the caller's text; blank input gives
// an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Keeps empty parts, so the result has at least one entry: "Cmd++" gives "Cmd", "" and "". The
// parts are untrimmed views into `text`, which must outlive them.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find('+', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The names of this table win over `resolve_key_name`, which gets the part only when none matches
// exactly, case included.
std::optional<Key> key_of_part(std::string_view part) {
  static constexpr std::pair<std::string_view, Key> kOwn[] = {
      {"End", Key::End},     {"Tab", Key::Tab},          {"Home", Key::Home},          {"Space", Key::Space},
      {"Enter", Key::Enter}, {"'", Key::Quote},          {",", Key::Comma},            {".", Key::Period},
      {"/", Key::Slash},     {"=", Key::Equals},         {"[", Key::OpenBracket},      {"]", Key::CloseBracket},
  };
  for (const auto& [name, key] : kOwn)
    if (part == name) return key;
  return resolve_key_name(part);
}

}  // namespace

// Modifiers may come in any order and repeat without effect, but exactly one key is needed:
// "Cmd+Shift+Home" sets command and shift with Key::Home, while "Cmd+Shift" or "Home+End" gives
// nullopt.
std::optional<ParsedShortcut> parse_shortcut(std::string_view text) {
  ParsedShortcut out;
  bool have_key = false;
  for (std::string_view raw : split_plus(text)) {
    const std::string_view part = trim(raw);
    if (part.empty()) continue;
    if (part == "Cmd") {
      out.modifiers.command = true;
    } else if (part == "Alt") {
      out.modifiers.alt = true;
    } else if (part == "Ctrl") {
      out.modifiers.ctrl = true;
    } else if (part == "Shift") {
      out.modifiers.shift = true;
    } else {
      auto key = key_of_part(part);
      if (!key || have_key) return std::nullopt;
      out.key = *key;
      have_key = true;
    }
  }
  if (!have_key) return std::nullopt;
  return out;
}

std::string command_shortcut_text(std::string_view text, bool mac) {
  if (mac) return std::string(text);
  const auto parts = split_plus(text);
  const bool cmd = std::find(parts.begin(), parts.end(), "Cmd") != parts.end();
  const bool ctrl = std::find(parts.begin(), parts.end(), "Ctrl") != parts.end();
  if (!cmd && !ctrl) return std::string(text);
  // The key rules handle these with Ctrl on every platform.
  if (text == "Ctrl+Up" || text == "Ctrl+Down" || text == "Ctrl+Shift+Up" || text == "Ctrl+Shift+Down")
    return std::string(text);
  // Off the Mac, Cmd is shown as Ctrl, so "Ctrl+Home" would read the same as the text made from
  // "Cmd+Home"; it gets an empty text instead.
  if (ctrl) return {};
  std::string out;
  const auto names = shortcut_key_names(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('+');
    out.append(names[i]);
  }
  return out;
}

std::string shown_shortcut_text(std::string_view text) { return command_shortcut_text(text, kApplePlatform); }

// Renames Cmd on every platform, so a caller that wants the Mac's own names must not come through
// here. The other names stay views into `text`.
std::vector<std::string_view> shortcut_key_names(std::string_view text) {
  auto parts = split_plus(text);
  for (auto& p : parts)
    if (p == "Cmd") p = "Ctrl";
  return parts;
}

std::vector<KeyPress> frame_key_presses(std::span<const InputEvent> events, bool mac, KeyRepeats repeats) {
  std::vector<KeyPress> out;
  for (const auto& e : events) {
    if (e.kind != InputEvent::Kind::Key || !e.pressed || (e.repeat && repeats == KeyRepeats::Skip)) continue;
    KeyPress p{e.key, e.modifiers};
    // Ctrl counts as the command modifier here but stays set as well, so a Ctrl+Home press carries
    // both flags and a match has to allow for that.
    if (!mac && p.modifiers.ctrl) p.modifiers.command = true;
    out.push_back(p);
  }
  return out;
}

}  // namespace ostrel::ui_shell
