// What a picked menu item does: open a window, a dialog or the unsaved-changes
// question, or run its command with the parameters its path stands for.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ops_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

using Json = nlohmann::json;

namespace {

// Decides what a picked menu item or a shortcut does with its command id. invoke_menu_command
// tries a series of special cases in a fixed order (setup windows, the offline process picker,
// operations windows, dialogs, the unsaved-changes question) and runs the command itself only when
// none of them took it. menu_item_params derives the parameters from the last part of the path or
// the whole path, with the two name tables below turning shown labels into ids.
// intercept_shortcut_command applies a shorter form of the same chain where there is no path to
// read.
struct NamePair {
  std::string_view name;
  std::string_view id;
};

// The names must equal the labels in MIX_VIEW_MENU_LABELS letter for letter, since the lookup is
// an exact match. The ids also decide the check marks, which compare them with the stored mix
// views.
constexpr NamePair kMixSections[] = {
    {"Inserts A-E", "inserts_ae"}, {"Inserts F-J", "inserts_fj"}, {"Sends A-E", "sends_ae"},
    {"Sends F-J", "sends_fj"},     {"I/O", "io"},                 {"Track Color", "color"},
    {"Comments", "comments"},      {"EQ Curve", "eq_curve"},      {"Meters and Faders", "meters"},
    {"All", "all"},                {"Minimal", "minimal"},        {"Mic Preamps", "mic_preamps"},
    {"Instruments", "instruments"}, {"Object", "object"}};

// Serves both the ruler items and the main counter items. The first five ids are the ones that can
// be matched as a counter format.
constexpr NamePair kTimeRulers[] = {
    {"Bars|Beats", "bars_beats"}, {"Min:Secs", "min_secs"}, {"Timecode", "timecode"}, {"Feet+Frames", "feet_frames"},
    {"Samples", "samples"},       {"Tempo", "tempo"},       {"Meter", "meter"},       {"Markers", "markers"},
    {"Key Signature", "key"},     {"Chord Symbols", "chords"}};

template <std::size_t N>
std::string_view lookup(const NamePair (&table)[N], std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return row.id;
  return {};
}

// "rating": a decimal 0..255 with an optional leading "+"; anything else 0.
std::uint64_t rating_of(std::string_view leaf) {
  // At most one sign is dropped: "+5" gives 5, while "++5" meets a non-digit and gives 0.
  if (leaf.starts_with('+')) leaf.remove_prefix(1);
  if (leaf.empty()) return 0;
  unsigned value = 0;
  for (char c : leaf) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at 255 or less before the next multiplication, so a
    // long run of digits cannot overflow. "256" goes 2, 25, 256 and returns 0.
    if (value > 255) return 0;
  }
  return value;
}

// A tempo or time item opens its operations window on its own curve or
// operation, where the values it needs are set and applied; false for other
// ids.
bool open_ops_window_for(UiApp& app, std::string_view id) {
  if (const auto curve = tempo_curve_of_command(id)) {
    // The curve is stored before the window command runs, so the window finds it already chosen.
    app.ops_windows.tempo_op = std::string(*curve);
    (void)app.run_command("window.tempo_ops", Json{{"value", true}});
    return true;
  }
  if (const auto op = time_op_of_command(id)) {
    app.ops_windows.time_op = std::string(*op);
    (void)app.run_command("window.time_ops", Json{{"value", true}});
    return true;
  }
  return false;
}

}  // namespace

std::string_view menu_leaf_name(std::string_view path) {
  // The last separator counts: "离线效果 > EQ > EQ 7-Band" gives "EQ 7-Band". A path with no separator
  // is its own leaf.
  const auto at = path.rfind(kMenuSeparator);
  return at == std::string_view::npos ? path : path.substr(at + kMenuSeparator.size());
}

std::string_view mix_section_id(std::string_view leaf) { return lookup(kMixSections, leaf); }

std::string_view time_ruler_id(std::string_view leaf) { return lookup(kTimeRulers, leaf); }

Json menu_item_params(std::string_view path, std::string_view id) {
  const std::string_view leaf = menu_leaf_name(path);
  // Starts as an empty object, not null, and stays so for ids with no branch below.
  Json p = Json::object();
  if (id == "view.ruler") {
    p["ruler"] = time_ruler_id(leaf);
  } else if (id == "view.main_counter") {
    p["format"] = time_ruler_id(leaf);
  } else if (id == "view.mix_section") {
    p["section"] = mix_section_id(leaf);
  } else if (id == "clip.rating") {
    p["rating"] = rating_of(leaf);
  } else if (id == "options.scrolling") {
    // A leaf that matches none of the four names falls through to "page".
    p["mode"] = leaf == "Continuous"        ? "continuous"
                : leaf == "No Scrolling"    ? "none"
                : leaf == "After Playback"  ? "after_playback"
                : leaf == "Center Playhead" ? "center"
                                            : "page";
  } else if (id == "options.solo_mode") {
    // The two keys are independent: a leaf starting with "X-OR" matches neither prefix, so it
    // yields mode "sip" with xor true.
    p["mode"] = leaf.starts_with("AFL") ? "afl" : leaf.starts_with("PFL") ? "pfl" : "sip";
    p["xor"] = leaf.starts_with("X-OR");
  } else if (id == "track.change_width") {
    p["format"] = leaf;
  } else if (id == "offline_fx.process") {
    // Compared by full path because a leaf can repeat: "Channel Strip" stands under both EQ and
    // Dynamics.
    auto row = std::find_if(OFFLINE_FX_MENU.begin(), OFFLINE_FX_MENU.end(), [&](const auto& r) { return r.path == path; });
    p["process"] = row == OFFLINE_FX_MENU.end() ? std::string_view() : row->processor;
  }
  return p;
}

void invoke_menu_command(UiApp& app, std::string_view id, std::string_view path) {
  // Checked first and by path, so these rows open their window whatever id was passed. A row whose
  // command lacks the "window." prefix, such as "setup.session", goes on to the steps below.
  for (const auto& row : SETUP_MENU_BINDINGS) {
    if (row.path == path && row.command.starts_with("window.")) {
      (void)app.run_command(row.command, Json{{"value", true}});
      return;
    }
  }
  // Picking a process only records it in ui_state; no command runs from here.
  if (id == "offline_fx.process") {
    const Json params = menu_item_params(path, id);
    const auto it = params.find("process");
    if (it != params.end() && it->is_string()) app.ui_state.offline_fx = it->get<std::string>();
    else app.ui_state.offline_fx.reset();
    return;
  }
  if (open_ops_window_for(app, id)) return;
  // Both tests must hold. An input command for which no dialog was opened goes on and runs like
  // any other.
  if (is_input_command(id) && open_command_dialog(app, id)) return;
  if (id == "ui.bounce_dialog") {
    (void)open_command_dialog(app, "file.bounce_mix");
    return;
  }
  if (id == "ui.new_tracks_dialog") {
    (void)open_command_dialog(app, "track.new");
    return;
  }
  Json params = menu_item_params(path, id);
  // The question receives the same parameters the command would run with. They are moved away only
  // after it has declined, so the two lines cannot be swapped.
  if (app.confirm_unsaved_changes(id, params)) return;
  app.run_input_command(id, std::move(params));
}

// True means a window, a dialog or the question has taken the command over; false means it is
// still to be run. The parameters are empty because a shortcut has no menu leaf to derive them
// from.
bool intercept_shortcut_command(UiApp& app, std::string_view id) {
  if (open_ops_window_for(app, id)) return true;
  if (is_input_command(id) && open_command_dialog(app, id)) return true;
  return app.confirm_unsaved_changes(id, Json::object());
}

}  // namespace ostrel::ui_shell
