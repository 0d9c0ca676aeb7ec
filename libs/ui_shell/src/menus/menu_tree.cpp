// The menu tree and the bindings of menu paths to command ids.
#include <algorithm>

#include <fmt/format.h>

#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {

// Holds the fixed menu tables, builds the menu tree from paths and maps those paths to command
// ids. build_menu_tree feeds the engine's menu lines and then the extra paths through
// insert_menu_path, which splits each at the separators and reuses nodes that already exist.
// menu_command_bindings gathers the UI commands, mix views, offline processes and setup rows into
// one list, and menu_command_for_path searches it when an item is drawn. The full path is the key
// that ties a node to its command, so a path in a table must match the tree exactly. Several rows
// here may name the same processor.
const std::array<OfflineFxMenuRow, 28> OFFLINE_FX_MENU{{
    {"离线效果 > EQ > Channel Strip", "channel_strip"},
    {"离线效果 > EQ > EQ 1-Band", "eq_1band"},
    {"离线效果 > EQ > EQ 7-Band", "eq_7band"},
    {"离线效果 > Dynamics > Vintage Compressor", "compressor"},
    {"离线效果 > Dynamics > Channel Strip", "channel_strip"},
    {"离线效果 > Dynamics > Compressor/Limiter", "compressor"},
    {"离线效果 > Dynamics > De-Esser", "de_esser"},
    {"离线效果 > Dynamics > Expander/Gate", "expander_gate"},
    {"离线效果 > Dynamics > Maximizer", "maximizer"},
    {"离线效果 > Pitch Shift > Pitch Shifter", "pitch_shift"},
    {"离线效果 > Pitch Shift > Pitch Shift Classic", "pitch_shift"},
    {"离线效果 > Pitch Shift > Time Shift", "time_stretch"},
    {"离线效果 > Pitch Shift > Speed Ramp", "varispeed"},
    {"离线效果 > Reverb > Room Reverb", "room_reverb"},
    {"离线效果 > Delay > Modulated Delay", "mod_delay"},
    {"离线效果 > Modulation > Ring Modulator", "ring_mod"},
    {"离线效果 > Harmonic > Amp Saturator", "saturator"},
    {"离线效果 > Harmonic > Lo-Fi", "lofi"},
    {"离线效果 > Harmonic > Rectifier", "rectifier"},
    {"离线效果 > Harmonic > Preamp Drive", "saturator"},
    {"离线效果 > Other > DC Offset Removal", "dc_offset_removal"},
    {"离线效果 > Other > Duplicate", "duplicate"},
    {"离线效果 > Other > Gain", "gain"},
    {"离线效果 > Other > Invert", "invert"},
    {"离线效果 > Other > Normalize", "normalize"},
    {"离线效果 > Other > Reverse", "reverse"},
    {"离线效果 > Other > Signal Generator", "signal_generator"},
    {"离线效果 > Other > Time Compression Expansion", "time_stretch"},
}};

// The order fixes the order of the bindings built from it. Each label also becomes the leaf that
// mix_section_id looks up, so a new label needs a matching row in that table, or its item gets an
// empty section id.
const std::array<std::string_view, 14> MIX_VIEW_MENU_LABELS{
    "Inserts A-E", "Inserts F-J", "Sends A-E", "Sends F-J", "I/O",         "Track Color",  "Comments",
    "EQ Curve",    "Meters and Faders", "All", "Minimal",   "Mic Preamps", "Instruments", "Object"};

// Used three times: to add the paths to the tree, to bind them, and to open the "window." rows
// directly when picked. The array size must follow the rows: too small does not compile, and too
// large leaves rows with an empty path.
const std::array<engine::MenuBinding, 11> SETUP_MENU_BINDINGS{{
    {"设置 > Appearance", "window.ui_customization"},
    {"设置 > Hardware...", "window.playback_engine"},
    {"设置 > Playback Engine...", "window.playback_engine"},
    {"设置 > I/O...", "window.io_setup"},
    {"设置 > Keyboard Shortcuts...", "window.shortcuts"},
    {"设置 > Session", "setup.session"},
    {"事件 > Beat Mapper", "window.beat_mapper"},
    {"事件 > Tempo Operations > Tempo Operations Window", "window.tempo_ops"},
    {"事件 > Time Operations > Time Operations Window", "window.time_ops"},
    {"事件 > MIDI Operations > MIDI Operations Window", "window.midi_ops"},
    {"事件 > MIDI Real-Time Properties", "window.rtp"},
}};

// Walks down one level per path part and appends only what is missing, so menus keep first-seen
// order and inserting the same path twice changes nothing.
void insert_menu_path(std::vector<MenuNode>& top, std::string_view path) {
  std::vector<MenuNode>* level = &top;
  std::string running;
  std::string_view rest = path;
  for (bool first = true;; first = false) {
    const auto at = rest.find(kMenuSeparator);
    // With no separator left, at is npos and substr takes the whole rest, which is the last part.
    const std::string_view name = rest.substr(0, at);
    // Rebuilds the path so far, which becomes the new node's path: the middle node of "事件 > Time
    // Operations > Time Operations Window" gets "事件 > Time Operations".
    if (!first) running.append(kMenuSeparator);
    running.append(name);
    auto it = std::find_if(level->begin(), level->end(), [&](const MenuNode& n) { return n.label == name; });
    if (it == level->end()) {
      level->push_back(MenuNode{std::string(name), running, {}});
      // push_back may move the vector's elements and invalidate the iterator, so it is taken again
      // from the end.
      it = level->end() - 1;
    }
    level = &it->children;
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kMenuSeparator.size());
  }
}

std::vector<MenuNode> build_menu_tree() {
  std::vector<MenuNode> top;
  // The engine's lines go in first and so set the order of the menus; later paths are appended to
  // them.
  for (const std::string_view line : engine::menu_list_lines()) insert_menu_path(top, line);
  insert_menu_path(top, "窗口 > Reset Panel Layout");
  auto clip = std::find_if(top.begin(), top.end(), [](const MenuNode& n) { return n.label == "剪辑"; });
  if (clip != top.end()) {
    auto& kids = clip->children;
    auto sync = std::find_if(kids.begin(), kids.end(), [](const MenuNode& n) { return n.label == "Identify Sync Point"; });
    MenuNode remove{"Remove Sync Point", "剪辑 > Remove Sync Point", {}};
    // Placed straight after "Identify Sync Point", or at the end of the menu when that entry is
    // absent.
    if (sync == kids.end()) kids.push_back(std::move(remove));
    else kids.insert(sync + 1, std::move(remove));
  }
  insert_menu_path(top, "剪辑 > New MIDI Clip");
  // Searched again because the insertion above may have created this menu, and growing top would
  // invalidate the earlier iterator.
  clip = std::find_if(top.begin(), top.end(), [](const MenuNode& n) { return n.label == "剪辑"; });
  // Brings the last child to the front and shifts the others down by one, so a, b, new becomes
  // new, a, b. This counts on the insertion above having just appended "New MIDI Clip" as the last
  // child.
  if (clip != top.end() && clip->children.size() > 1)
    std::rotate(clip->children.begin(), clip->children.end() - 1, clip->children.end());
  for (const auto& row : SETUP_MENU_BINDINGS) insert_menu_path(top, row.path);
  return top;
}

namespace {

// The Mix Window Views rows, one per view, all bound to
// `view.mix_section`: built on first use and kept for the life of the
// process (the bindings view the formatted paths).
const std::array<engine::MenuBinding, 14>& mix_view_bindings() {
  static const std::array<std::string, 14> paths = [] {
    std::array<std::string, 14> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = fmt::format("视图 > Mix Window Views > {}", MIX_VIEW_MENU_LABELS[i]);
    return out;
  }();
  // Must come after paths, since it points into those strings. Both are static and are not changed
  // after they are built, so the views stay valid.
  static const std::array<engine::MenuBinding, 14> bindings = [] {
    std::array<engine::MenuBinding, 14> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = engine::MenuBinding{paths[i], "view.mix_section"};
    return out;
  }();
  return bindings;
}

}  // namespace

std::vector<engine::MenuBinding> menu_command_bindings() {
  std::vector<engine::MenuBinding> out;
  // Only a size hint that saves reallocations; the list may grow past it.
  out.reserve(99);
  // Commands with an empty menu path have no place in the menus and are left out.
  for (const auto& c : UI_COMMANDS)
    if (!c.menu.empty()) out.push_back({c.menu, c.id});
  for (const auto& b : mix_view_bindings()) out.push_back(b);
  for (const auto& row : OFFLINE_FX_MENU) out.push_back({row.path, "offline_fx.process"});
  for (const auto& row : SETUP_MENU_BINDINGS) out.push_back(row);
  return out;
}

std::optional<std::string_view> menu_command_for_path(std::string_view path,
                                                      std::span<const engine::MenuBinding> bindings) {
  if (auto id = engine::menu_alias_table(path, bindings)) return id;
  // A fallback that finds the setup rows even when the bindings passed in do not include them.
  for (const auto& row : SETUP_MENU_BINDINGS)
    if (row.path == path) return row.command;
  return std::nullopt;
}

}  // namespace ostrel::ui_shell
