// The key rules: keys whose meaning depends on more than the key, decided
// before the declared shortcut texts of the command tables are consulted.
#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {

using Json = nlohmann::json;

namespace {

// What a rule leaves to the next step.
enum class Next { Done, CommandsStep, Fallback };

// The grid mode an F4 press found, kept until an F1 to F3 press combined
// with that F4 takes it back.
struct GridModeBeforeF4 {
  // Empty when F4 found a mode other than grid, or a locked grid: there is then nothing to take
  // back.
  std::optional<std::string> mode;
};

// 64-bit FNV-1a: XOR first, then multiply, with unsigned overflow wrapping as the hash expects.
// The cast keeps bytes above 127 from being sign-extended into the high bits.
constexpr std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Relies on the key enumeration listing digits and function keys in unbroken order; a key inserted
// between them would shift tools, ratings and presets.
int key_offset(Key k, Key first) { return static_cast<int>(k) - static_cast<int>(first); }
bool key_in(Key k, Key first, Key last) { return k >= first && k <= last; }

struct Press {
  Key key;
  bool alt, ctrl, shift, command, mac;
  bool plain() const { return !alt && !ctrl && !shift && !command; }
};

void run(ShortcutHost& host, std::string_view id, Json params = Json::object()) { host.run(id, std::move(params)); }

// The cycle is shuffle, slip, spot, grid and back to shuffle. The grid step picks whichever kind
// the relative flag names, and a shuffle lock makes grid go to slip instead.
const char* next_backtick_mode(const model::EditState& e) {
  switch (e.edit_mode) {
    case model::EditMode::Shuffle: return "slip";
    case model::EditMode::Slip: return "spot";
    case model::EditMode::Spot: return e.has_flag("edit.relative_grid") ? "relative_grid" : "grid";
    case model::EditMode::Grid:
    case model::EditMode::GridRelative: return e.has_flag("edit.shuffle_lock") ? "slip" : "shuffle";
  }
  return "slip";
}

// Alt and Shift do not change the command, only which tracks target_track_ids picks. With no ids
// the "tracks" parameter is left out rather than sent as an empty list.
void height_key(ShortcutHost& host, std::string_view id, const Press& p) {
  const model::Session& s = host.session();
  auto ids = target_track_ids(s.edit.selected_tracks, p.alt, p.shift, s);
  Json params = Json::object();
  if (!ids.empty()) params["tracks"] = ids;
  run(host, id, std::move(params));
}

// Minus gives -1, plus and equals +1.
Next nudge_rules(ShortcutHost& host, const Press& p, int value) {
  const bool edit = host.edit_window();
  auto nudge = [&] { run(host, "edit.nudge", {{"direction", value}}); };
  // Alt turns the step from the grid to the nudge value.
  auto grid_step = [&] { run(host, p.alt ? "view.nudge" : "view.grid", {{"step", value}}); };
  // Presses with Command never get here for this key, as key_rules deals with them first. In the
  // Edit window Shift without Ctrl steps the grid or nudge value, and any other press without Alt
  // nudges.
  if (p.key == Key::Equals) {
    if (p.shift && !p.ctrl && edit) {
      grid_step();
      return Next::Done;
    }
    if (edit && !p.alt) {
      nudge();
      return Next::Done;
    }
    return Next::Fallback;
  }
  // From here on it is Minus or Plus. Unshifted they nudge, but only in the Edit window and
  // without Alt or Command; Ctrl makes no difference.
  if (!p.shift) {
    if (p.alt || p.command || !edit) return Next::Fallback;
    nudge();
    return Next::Done;
  }
  if (p.command) return Next::Fallback;
  if (edit && !p.ctrl) {
    grid_step();
    return Next::Done;
  }
  // In the Edit window only Ctrl+Shift is left at this point: it nudges, unless Alt is held too.
  if (!p.alt && edit) {
    nudge();
    return Next::Done;
  }
  return Next::Fallback;
}

// Done means a command has been run or the key is used up. CommandsStep lets the single-key
// commands have a look first, while Fallback goes straight to the declared shortcut texts.
Next key_rules(ShortcutHost& host, const Press& p) {
  const Key k = p.key;
  switch (k) {
    case Key::ArrowDown:
    case Key::ArrowUp: {
      const bool down = k == Key::ArrowDown;
      // Has to come before the plain Ctrl test below, which would otherwise take Ctrl+Shift with
      // an arrow as a track height key.
      if (p.ctrl && p.shift && !p.alt) {
        if (p.mac) return Next::Fallback;
        run(host, down ? "clip.gain_nudge_down" : "clip.gain_nudge_up");
        return Next::Done;
      }
      if (p.ctrl) {
        height_key(host, down ? "track.height_down" : "track.height_up", p);
        return Next::Done;
      }
      return Next::CommandsStep;
    }
    case Key::Tab: {
      bool go = false;
      // Command+Tab is taken only off the Mac and without Alt. Without Command every Tab counts,
      // except Ctrl+Tab on the Mac.
      if (p.command) go = !p.mac && !p.alt;
      else go = !(p.mac && p.ctrl);
      if (!go) return Next::Fallback;
      // Off the Mac, Ctrl+Shift+Tab gives both back and extend.
      run(host, "edit.tab", {{"back", p.alt || (p.ctrl && !p.mac)}, {"extend", p.shift}});
      return Next::Done;
    }
    case Key::Enter:
      if (!p.plain()) return Next::CommandsStep;
      run(host, "markers.add");
      return Next::Done;
    case Key::Space:
      // Command is tested before Alt and Alt before Shift, so Command+Shift+Space still records.
      if (p.command) run(host, "transport.record");
      else if (p.alt) return Next::Fallback;
      else if (p.shift) run(host, "transport.half_speed");
      else run(host, "transport.toggle");
      return Next::Done;
    case Key::Colon:
    case Key::Semicolon:
      if (p.mac && p.ctrl && p.shift && !p.alt) {
        if (p.command) return Next::Fallback;
        run(host, "edit.extend_selection_down");
        return Next::Done;
      }
      return Next::CommandsStep;
    case Key::OpenBracket:
    case Key::CloseBracket:
      if (p.alt && p.command && !p.shift && !(p.mac && p.ctrl)) {
        run(host, "view.waveform_zoom", {{"factor", k == Key::OpenBracket ? 0.5 : 2.0}});
        return Next::Done;
      }
      return Next::CommandsStep;
    case Key::Backtick:
      if (!p.plain()) return Next::CommandsStep;
      run(host, "edit.mode", {{"mode", next_backtick_mode(host.session().edit)}});
      return Next::Done;
    case Key::Minus: return nudge_rules(host, p, -1);
    case Key::Plus: return nudge_rules(host, p, 1);
    case Key::Equals:
      // Taken before nudge_rules, which does not look at Command for this key.
      if (p.command) {
        if (p.mac && p.ctrl) return Next::Fallback;
        run(host, "window.toggle_mix_edit");
        return Next::Done;
      }
      return nudge_rules(host, p, 1);
    case Key::Num0:
      if (p.alt && p.command && !p.shift && !(p.mac && p.ctrl)) {
        run(host, "clip.rating", {{"rating", 0}});
        return Next::Done;
      }
      return Next::CommandsStep;
    case Key::Num1:
    case Key::Num2:
    case Key::Num3:
    case Key::Num4: {
      const int digit = key_offset(k, Key::Num0);
      if (p.alt && p.command) {
        // On the Mac a rating also needs Ctrl released; elsewhere Ctrl is ignored.
        if (p.mac ? (!p.ctrl && !p.shift) : !p.shift) {
          run(host, "clip.rating", {{"rating", digit}});
          return Next::Done;
        }
        return Next::Fallback;
      }
      if (p.alt) {
        if (p.shift || p.ctrl) return Next::Fallback;
        // Alt with a digit stands in for the function key of that number: digit 3 gives F1 + 3 -
        // 1, which is F3.
        edit_mode_key(host, static_cast<Key>(static_cast<int>(Key::F1) + digit - 1));
        return Next::Done;
      }
      if (p.mac && p.command && p.ctrl && !p.shift) {
        run(host, "view.zoom_preset", {{"preset", digit}});
        return Next::Done;
      }
      // A bare digit ends up here and becomes a zoom preset in commands_step, if the keyboard
      // focus allows it.
      return Next::CommandsStep;
    }
    case Key::Num5:
      // Rated like 1 to 4, but Alt+5 alone has no edit mode to select and moves on to the next
      // step.
      if ((p.mac && p.alt && p.command && !p.ctrl && !p.shift) || (!p.mac && p.alt && p.command && !p.shift)) {
        run(host, "clip.rating", {{"rating", 5}});
        return Next::Done;
      }
      if (p.mac && p.ctrl && p.command && !p.alt && !p.shift) {
        run(host, "view.zoom_preset", {{"preset", 5}});
        return Next::Done;
      }
      return Next::CommandsStep;
    case Key::S:
      if (p.mac && p.command && p.ctrl) {
        run(host, "window.search");
        return Next::Done;
      }
      return Next::CommandsStep;
    default: break;
  }
  // F11 is left out and so remains free for a declared shortcut.
  if (key_in(k, Key::F1, Key::F10) || k == Key::F12) {
    if (!p.plain()) return Next::CommandsStep;
    if (key_in(k, Key::F1, Key::F4)) {
      edit_mode_key(host, k);
    } else if (k == Key::F12) {
      run(host, "transport.record");
    } else {
      // Indexed from F5, one entry for each key up to F10: F7 has offset 2 and selects "selector".
      static constexpr const char* kTools[] = {"zoom", "trim", "selector", "grabber", "scrubber", "pencil"};
      run(host, "edit.tool", {{"tool", kTools[key_offset(k, Key::F5)]}});
    }
    return Next::Done;
  }
  return Next::CommandsStep;
}

// R and T zoom in either keyboard focus.
Next zoom_step(ShortcutHost& host, const Press& p) {
  if (p.plain() && p.key == Key::R) {
    run(host, "view.zoom_out");
    return Next::Done;
  }
  if (p.plain() && p.key == Key::T) {
    run(host, "view.zoom_in");
    return Next::Done;
  }
  return Next::Fallback;
}

// The single-key commands of the "commands" keyboard focus.
Next commands_step(ShortcutHost& host, const Press& p) {
  // With Alt, Ctrl or Command, outside the Edit window or in another keyboard focus, only the R
  // and T zoom is left. Shift is let through because some keys below use it.
  if (p.alt || p.ctrl || p.command || !host.edit_window() || host.session().edit.keyboard_focus != "commands")
    return zoom_step(host, p);
  // The keys for which Shift has a meaning come first; the second switch is for unshifted keys
  // only.
  switch (p.key) {
    case Key::Colon:
      if (!p.shift) return Next::Fallback;
      run(host, "edit.extend_selection_down");
      return Next::Done;
    case Key::Semicolon:
      if (p.shift) run(host, "edit.extend_selection_down");
      else select_adjacent_track(host, +1);
      return Next::Done;
    case Key::P:
      if (p.shift) run(host, "edit.extend_selection_up");
      else select_adjacent_track(host, -1);
      return Next::Done;
    case Key::Z:
      run(host, p.shift ? "edit.redo" : "edit.undo");
      return Next::Done;
    default: break;
  }
  // zoom_step accepts only plain presses, so every other shifted key goes on to the declared
  // shortcuts.
  if (p.shift) return zoom_step(host, p);
  auto nudge = [&](int direction, bool next) {
    run(host, "edit.nudge", {{"direction", direction}, {"next", next}});
  };
  switch (p.key) {
    case Key::Comma: nudge(-1, false); break;
    case Key::Period: nudge(1, false); break;
    case Key::M: nudge(-1, true); break;
    case Key::Slash: nudge(1, true); break;
    case Key::OpenBracket: run(host, "transport.play_selection"); break;
    case Key::CloseBracket: run(host, "edit.play_timeline"); break;
    case Key::Quote: locate_adjacent_clip_boundary(host, false); break;
    case Key::L: locate_adjacent_clip_boundary(host, true); break;
    case Key::Num0: run(host, "edit.timeline_to_selection"); break;
    case Key::Num1:
    case Key::Num2:
    case Key::Num3:
    case Key::Num4:
    case Key::Num5: run(host, "view.zoom_preset", {{"preset", key_offset(p.key, Key::Num0)}}); break;
    case Key::A: run(host, "edit.trim_start_to_insertion"); break;
    case Key::B: run(host, "edit.separate"); break;
    case Key::C: run(host, "edit.copy"); break;
    case Key::D: run(host, "edit.fade_to_start"); break;
    case Key::E: host.zoom_toggle(); break;
    case Key::F: run(host, "edit.fades_create"); break;
    case Key::G: run(host, "edit.fade_to_end"); break;
    case Key::N: run(host, "options.insertion_follows_playback"); break;
    case Key::O: run(host, "edit.selection_to_timeline"); break;
    // R and T are repeated from zoom_step, because a plain press in this focus does not pass
    // through it.
    case Key::R: run(host, "view.zoom_out"); break;
    case Key::S: run(host, "edit.trim_end_to_insertion"); break;
    case Key::T: run(host, "view.zoom_in"); break;
    case Key::V: run(host, "edit.paste"); break;
    case Key::X: run(host, "edit.cut"); break;
    default: return Next::Fallback;
  }
  return Next::Done;
}

// A text that does not parse matches nothing.
bool text_matches(std::string_view text, const Press& p) {
  auto parsed = parse_shortcut(text);
  if (!parsed || parsed->key != p.key) return false;
  const Modifiers& m = parsed->modifiers;
  if (m.alt != p.alt || m.shift != p.shift || m.command != p.command) return false;
  // Ctrl is compared on the Mac only. Elsewhere a declared text that asks for Ctrl never matches,
  // and a Ctrl held with the press is not looked at.
  return p.mac ? m.ctrl == p.ctrl : !m.ctrl;
}

// The declared shortcuts: the engine's registry in registration order, then
// the UI's own commands. The texts are parsed again for every press that
// gets here; presses are rare and the tables short.
void fallback(ShortcutHost& host, const Press& p) {
  // The first match ends the search, even when the host intercepts the command and nothing is run.
  // An engine command therefore hides a UI command with the same shortcut.
  for (const auto& spec : engine::registry()) {
    if (!spec.shortcut || !text_matches(*spec.shortcut, p)) continue;
    if (!host.intercept(spec.id)) run(host, spec.id);
    return;
  }
  for (const auto& row : UI_COMMANDS) {
    if (!row.shortcut || !text_matches(*row.shortcut, p)) continue;
    run(host, row.id);
    return;
  }
}

}  // namespace

// The hash is worked out at compile time and is the same on every call, so an F4 press and the
// later combined press find the same entry.
WidgetMemory::Id edit_mode_key_memory_id() {
  static constexpr std::uint64_t id = fnv1a("edit_mode_key_grid_before_f4");
  return id;
}

// The two tests must stay in this order: commands_step can itself answer Fallback, which the
// second test then picks up.
void handle_key_press(ShortcutHost& host, const KeyPress& press, bool mac) {
  const Modifiers& m = press.modifiers;
  const Press p{press.key, m.alt, m.ctrl, m.shift, m.command, mac};
  Next next = key_rules(host, p);
  if (next == Next::CommandsStep) next = commands_step(host, p);
  if (next == Next::Fallback) fallback(host, p);
}

// Handles a combination pressed in either order: F4 while F1, F2 or F3 is held, or one of those
// while F4 is held. Both select the partner's mode with snap_to_grid set. A host that cannot tell
// whether a key is held counts as not held.
void edit_mode_key(ShortcutHost& host, Key key) {
  auto held = [&](Key k) { return host.key_held(k).value_or(false); };
  Key effective = key;
  bool combined = false;
  if (key == Key::F4) {
    // With several partners held the lowest one wins.
    for (Key partner : {Key::F1, Key::F2, Key::F3}) {
      if (held(partner)) {
        effective = partner;
        combined = true;
        break;
      }
    }
  } else {
    combined = held(Key::F4);
  }
  const model::EditState& edit = host.session().edit;
  const bool grid_mode = edit.edit_mode == model::EditMode::Grid || edit.edit_mode == model::EditMode::GridRelative;
  // The lock takes effect only once a grid mode is on; from another mode F4 still switches to the
  // grid.
  const bool lock = grid_mode && edit.has_flag("options.edit_tool_mode_keyboard_lock");
  const char* selected_grid = edit.has_flag("edit.relative_grid") ? "relative_grid" : "grid";
  std::optional<std::string> grid_value;
  if (grid_mode && !lock) grid_value = selected_grid;

  std::optional<std::string> remembered;
  if (WidgetMemory* memory = host.memory()) {
    const auto id = edit_mode_key_memory_id();
    if (key == Key::F4) {
      // Stored before the command below runs, so it is the mode from before this F4 press. Every
      // F4 press overwrites the entry, with an empty mode if need be, so a stale one cannot be
      // restored.
      memory->insert(id, GridModeBeforeF4{grid_value});
    } else if (combined) {
      if (auto entry = memory->get<GridModeBeforeF4>(id)) remembered = entry->mode;
      // Used once: a second F1 to F3 press under the same held F4 has nothing more to take back.
      memory->remove<GridModeBeforeF4>(id);
    }
  }

  const char* mode = nullptr;
  if (effective == Key::F1) {
    mode = "shuffle";
  } else if (effective == Key::F2) {
    mode = "slip";
  } else if (effective == Key::F3) {
    mode = "spot";
  } else {
    if (lock) return;
    // F4 within a grid mode swaps the two kinds; from any other mode it enters the kind the
    // relative flag names.
    if (edit.edit_mode == model::EditMode::Grid) mode = "relative_grid";
    else if (edit.edit_mode == model::EditMode::GridRelative) mode = "grid";
    else mode = selected_grid;
  }
  // Undoes the grid toggle that the F4 press of this combination made.
  if (remembered) run(host, "edit.mode", {{"mode", *remembered}});
  // From "grid", F4 remembers "grid" and switches to "relative_grid"; F1 with F4 still held then
  // sends "grid" and after it "shuffle" with snap_to_grid. The restoring command has to go first,
  // or it would undo the mode just chosen.
  run(host, "edit.mode", {{"mode", mode}, {"snap_to_grid", combined}});
}

// Counts from the first selected track among those not hidden, and does nothing if that track is
// hidden. A selection of several tracks shrinks to one, while its time range is kept.
void select_adjacent_track(ShortcutHost& host, int step) {
  const model::Session& s = host.session();
  std::vector<std::uint64_t> shown;
  for (const auto& t : s.tracks)
    if (!t.hidden) shown.push_back(t.id);
  if (s.edit.selected_tracks.empty() || shown.empty()) return;
  auto it = std::find(shown.begin(), shown.end(), s.edit.selected_tracks.front());
  if (it == shown.end()) return;
  const auto last = static_cast<std::ptrdiff_t>(shown.size()) - 1;
  // Stops at the ends instead of wrapping: with three tracks shown, a step of +1 from the last
  // selects the last again.
  const std::ptrdiff_t target = std::clamp<std::ptrdiff_t>((it - shown.begin()) + step, 0, last);
  run(host, "edit.select",
      {{"tracks", Json::array({shown[static_cast<std::size_t>(target)]})},
       {"start", s.edit.selection.start},
       {"end", s.edit.selection.end},
       {"exact", true}});
}

// A boundary exactly at the selection's start is skipped in both directions, so the move is never
// to the same place. With boundaries 100, 200 and 300 and a start of 200, backwards finds 100 and
// forwards 300. With no boundary on that side nothing is run.
void locate_adjacent_clip_boundary(ShortcutHost& host, bool backwards) {
  const model::Session& s = host.session();
  auto bounds = clip_boundaries_of_tracks(s);
  std::sort(bounds.begin(), bounds.end());
  const std::int64_t reference = s.edit.selection.start;
  std::optional<std::int64_t> at;
  if (backwards) {
    // The first boundary not below the reference; the one before it is the nearest strictly
    // earlier one.
    auto it = std::lower_bound(bounds.begin(), bounds.end(), reference);
    if (it != bounds.begin()) at = *std::prev(it);
  } else {
    auto it = std::upper_bound(bounds.begin(), bounds.end(), reference);
    if (it != bounds.end()) at = *it;
  }
  if (at) run(host, "transport.locate", {{"at", *at}});
}

}  // namespace ostrel::ui_shell
