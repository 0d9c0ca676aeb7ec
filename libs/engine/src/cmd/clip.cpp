// The clip command group: its 23 rows in their fixed order.
#include "edit/clip_loop.hpp"
#include "clip_handlers.hpp"
#include "groups.hpp"
#include "spec_row.hpp"
#include "ostrel/engine/availability.hpp"

namespace ostrel::engine::cmd {

namespace {

// Builds the table that ties a clip command's id, menu text and shortcut to the check that enables
// it, the handler that runs it and a hint of its parameters. clip_commands() makes its rows
// through row(), which hands them to checked_row(). Handlers and checks are only stored as
// function pointers, so nothing runs while the list is built. Ids, labels and hints are views of
// string literals, which live as long as the program.
constexpr std::nullopt_t none = std::nullopt;
using Menu = std::vector<std::string_view>;

// Every clip command is journaled and undoable.
CommandSpec row(std::string_view id, std::string_view label, Menu menu, std::optional<std::string_view> shortcut,
                AvailableFn available, HandlerFn handler, std::string_view params) {
  // The literal true is shared by the whole group, so no row can choose it for itself.
  return checked_row(id, label, std::move(menu), shortcut, available, true, handler, params);
}

}  // namespace

std::vector<CommandSpec> clip_commands() {
  const Menu clip{"Clip"};
  const Menu rating{"Clip", "Rating"};
  const Menu gain{"Clip", "Clip Gain"};
  // Rows with an empty path have no menu place, yet may still carry a shortcut, as the two gain
  // nudges do.
  const Menu no_menu{};
  // The usual check. The rows that differ are Ungroup All, Remove Sync Point, Place Audio File and
  // Capture.
  auto selected = &require_selection;
  constexpr std::string_view kClips = "{clips?}";

  std::vector<CommandSpec> out;
  // Equals the number of rows pushed below. It only saves regrowth, so a stale number would cost a
  // reallocation, not a row.
  out.reserve(23);
  out.push_back(row("clip.edit_lock", "Edit Lock/Unlock", clip, "Cmd+L", selected, &clip_edit_lock, kClips));
  out.push_back(row("clip.time_lock", "Time Lock/Unlock", clip, "Ctrl+Alt+L", selected, &clip_time_lock, kClips));
  out.push_back(row("clip.send_to_back", "Send to Back", clip, "Alt+Shift+B", selected, &clip_send_to_back, kClips));
  out.push_back(
      row("clip.bring_to_front", "Bring to Front", clip, "Alt+Shift+F", selected, &clip_bring_to_front, kClips));
  // One row stands for six keys; the digit reaches the handler as the rating parameter.
  out.push_back(row("clip.rating", "Rating", rating, "Cmd+Alt+0-5", selected, &clip_rating, "{clips?, rating: 0..5}"));
  out.push_back(row("clip.group", "Group", clip, "Cmd+Alt+G", selected, &clip_group, kClips));
  out.push_back(row("clip.ungroup", "Ungroup", clip, "Cmd+Alt+U", selected, &clip_ungroup, kClips));
  // Needs no selection and takes no parameters, because the handler walks all tracks.
  out.push_back(row("clip.ungroup_all", "Ungroup All", clip, none, &always_available, &clip_ungroup_all, "{}"));
  out.push_back(row("clip.loop", "Loop...", clip, "Cmd+Alt+L", selected, &clip_loop,
                    "{clips?, count?: n, length?: samples}"));
  out.push_back(row("clip.rename", "Rename...", clip, "Cmd+Alt+Shift+R", selected, &clip_rename, "{clip?, name}"));
  // db and delta_db are alternatives: clip_gain takes db when both are sent and fails when neither
  // is a number.
  out.push_back(row("clip.gain", "Clip Gain", no_menu, none, selected, &clip_gain, "{clips?, db | delta_db}"));
  out.push_back(row("clip.gain_nudge_up", "Nudge Clip Gain Up", no_menu, "Ctrl+Shift+Up", selected,
                    &clip_gain_nudge_up, kClips));
  out.push_back(row("clip.gain_nudge_down", "Nudge Clip Gain Down", no_menu, "Ctrl+Shift+Down", selected,
                    &clip_gain_nudge_down, kClips));
  out.push_back(row("clip.gain_render", "Render", gain, none, selected, &clip_gain_render, kClips));
  out.push_back(row("clip.gain_bypass", "Bypass", gain, none, selected, &clip_gain_bypass, kClips));
  out.push_back(row("clip.identify_sync_point", "Identify Sync Point", clip, "Cmd+,", selected,
                    &clip_identify_sync_point, "{clip?, at?}"));
  out.push_back(row("clip.remove_sync_point", "Remove Sync Point", clip, none, &require_sync_point,
                    &clip_remove_sync_point, kClips));
  out.push_back(row("clip.quantize_to_grid", "Quantize to Grid", clip, "Cmd+0", selected, &clip_quantize_to_grid,
                    kClips));
  out.push_back(
      row("clip.color", "Clip Color", no_menu, none, selected, &clip_color, "{clips?, color: [r,g,b] | null}"));
  out.push_back(row("clip.elastic_properties", "Elastic Properties", clip, "Alt+5", selected, &clip_elastic_properties,
                    "{clips?, ratio?: 1.0} \u2014 on Elastic Time tracks (polyphonic/rhythmic/monophonic/precise) the "
                    "stretch is rendered pitch-preserving; elsewhere it is varispeed"));
  out.push_back(row("clip.remove_warp", "Remove Warp", clip, none, selected, &clip_remove_warp, kClips));
  out.push_back(row("clip.place_source", "Place Audio File", no_menu, none, &always_available, &clip_place_source,
                    "{source: id, track?: id|name (default: a new track), at?: position}"));
  out.push_back(row("clip.capture", "Capture...", clip, "Cmd+R", &require_edit_selection, &clip_capture, "{name?}"));
  return out;
}

}  // namespace ostrel::engine::cmd
