// The second track command table, and its small switches: inserts bypassed
// by slot range or plug-in category, sends muted by slot range, object
// routing, and target and recent playlists.
#include <cmath>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "groups.hpp"
#include "spec_row.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/option_store.hpp"
#include "track_more_handlers.hpp"

namespace ostrel::engine::cmd {

namespace {

using Category = std::optional<dsp::PluginCategory>;
using InsertFilter = std::function<bool(std::size_t, Category)>;

// Switches insert bypass, send mute, object flags and the active playlist on a set of tracks, and
// builds the table that ties these and other track commands to their ids and menus. The bypass and
// mute commands share one pattern: a first pass over the targets works out a common value, and a
// second pass writes it. Object flags are decided for each track on its own. The playlist commands
// cooperate through numbers kept in the session's edit state, one key for a track's target
// playlist and one for its recent one. Small templates bind slot ranges and plug-in categories, so
// one implementation serves several table rows.
CommandResult bypass_inserts_where(Engine& e, const Json& p, const InsertFilter& filter) {
  auto targets = resolve_tracks_arg(e, "track.bypass_inserts", p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();

  // A mixed set is bypassed; a fully bypassed one is switched back on.
  bool value = false;
  // This pass only reads, because the value depends on all targets and has to be settled before
  // the first write. One active insert among five bypassed ones gives true; five bypassed ones
  // give false, and so does a set without a matching insert.
  for (std::uint64_t t : *targets) {
    const model::Track* track = s.track_by_id(t);
    if (!track) continue;
    for (std::size_t i : insert_slots_where(track->mixer.inserts, filter)) {
      if (!track->mixer.inserts[i]->bypass) value = true;
    }
  }
  // An explicit boolean overrides the toggle.
  value = bool_param(p, "bypass").value_or(value);

  std::uint64_t count = 0;
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    // The same filter runs again, so the inserts written are the ones that were inspected. The
    // slots it yields are dereferenced directly, which relies on insert_slots_where naming
    // occupied slots only.
    for (std::size_t i : insert_slots_where(track->mixer.inserts, filter)) {
      track->mixer.inserts[i]->bypass = value;
      ++count;
    }
  }
  return Json{{"bypass", value}, {"inserts", count}};
}

// The end is exclusive: slots_between(5, 10) accepts slots 5 to 9, so neighbouring ranges can
// share a bound without overlapping.
InsertFilter slots_between(std::size_t first, std::size_t end) {
  return [first, end](std::size_t slot, Category) { return first <= slot && slot < end; };
}

// An insert without a category compares unequal to any wanted one and is left alone.
InsertFilter category_is(dsp::PluginCategory wanted) {
  return [wanted](std::size_t, Category c) { return c == wanted; };
}

// Follows the toggle rule of bypass_inserts_where: one unmuted send in the range mutes them all,
// and only a fully muted range is switched back on. Sends outside the range neither influence the
// value nor change.
CommandResult mute_sends_range(Engine& e, const Json& p, std::size_t first, std::size_t end) {
  auto targets = resolve_tracks_arg(e, "track.mute_sends", p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  // Both passes go through this helper, so they visit the same sends. It hands out references,
  // which lets the second pass write in place.
  auto each_send = [&](auto&& fn) {
    for (std::uint64_t t : *targets) {
      model::Track* track = s.track_by_id(t);
      if (!track) continue;
      auto& sends = track->mixer.sends;
      // Bounded by the list as well as the range, since a track may have fewer send slots than
      // end; empty slots are passed over.
      for (std::size_t i = first; i < end && i < sends.size(); ++i) {
        if (sends[i]) fn(*sends[i]);
      }
    }
  };
  bool value = false;
  each_send([&](const model::SendSlot& send) { value = value || !send.mute; });
  value = bool_param(p, "mute").value_or(value);
  // Counts the sends visited, including those that already had this value.
  std::uint64_t count = 0;
  each_send([&](model::SendSlot& send) {
    send.mute = value;
    ++count;
  });
  return Json{{"mute", value}, {"sends", count}};
}

CommandResult track_object(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.object", p);
  if (!targets) return tl::unexpected(targets.error());
  // Stays empty when the caller gave no boolean, which selects toggling below.
  const auto given = bool_param(p, "object");
  model::EditState& edit = e.session_mut().edit;
  Json entries = Json::array();
  for (std::uint64_t t : *targets) {
    const std::string key = fmt::format("object.{}", t);
    // Each track toggles by its own state.
    const bool value = given.value_or(!edit.has_flag(key));
    // The state is the presence of the key, so turning it off removes the flag instead of storing
    // false.
    if (value) {
      edit.flags.insert(key);
    } else {
      edit.remove_flag(key);
    }
    entries.push_back(Json{{"track", t}, {"object", value}});
  }
  return Json{{"tracks", std::move(entries)}};
}

// A playlist index kept as a value option: finite, not negative, truncated,
// and naming one of the track's playlists.
std::optional<std::uint64_t> playlist_option(const model::EditState& edit, const std::string& key,
                                             const model::Track& track) {
  auto it = edit.values.find(key);
  // These checks come before the cast, because converting NaN, infinity or a negative whole number
  // to an unsigned integer is undefined.
  if (it == edit.values.end() || !std::isfinite(it->second) || it->second < 0.0) return std::nullopt;
  const double v = it->second;
  // The limit is 2^64, the first double too large for the type. Such a value becomes UINT64_MAX
  // and then fails the size check; 2.9 becomes 2.
  const std::uint64_t index = v >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
  if (index >= track.playlists.size()) return std::nullopt;
  return index;
}

// Shared by the show and toggle commands. What one writes here the other reads, so both must build
// the key the same way.
std::string recent_key(std::uint64_t track) { return fmt::format("playlist.recent.{}", track); }

// Stores a playlist index per track and leaves the active playlist alone;
// track_show_target_playlist is what switches to it.
CommandResult track_designate_target_playlist(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.designate_target_playlist";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::optional<std::uint64_t> index;
  if (p.is_object()) {
    // A given index applies to every target. Without one, each track uses its own active playlist.
    if (auto it = p.find("index"); it != p.end()) index = json_u64(*it);
  }
  model::Session& s = e.session_mut();
  Json entries = Json::array();
  for (std::uint64_t t : *targets) {
    const model::Track* track = s.track_by_id(t);
    if (!track) continue;
    const std::uint64_t chosen = index.value_or(track->active_playlist);
    // Index 2 needs a track with at least three playlists.
    if (chosen >= track->playlists.size()) return refuse(id, "no such playlist");
    (void)s.edit.set_value(fmt::format("playlist.target.{}", t), static_cast<double>(chosen));
    entries.push_back(Json{{"track", t}, {"target", chosen}});
  }
  return Json{{"tracks", std::move(entries)}};
}

// Makes the target playlist the active one and remembers the playlist it replaces, so that
// track_toggle_recent_playlist can return to it. Tracks without a usable target are skipped and
// not counted.
CommandResult track_show_target_playlist(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.show_target_playlist", p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  std::uint64_t shown = 0;
  for (std::uint64_t t : *targets) {
    const auto target = target_playlist_index(s, t);
    model::Track* track = s.track_by_id(t);
    // Skipping a track that already shows its target matters: going on would store the active
    // playlist as its own recent one and lose the way back.
    if (!track || !target || *target == track->active_playlist) continue;
    (void)s.edit.set_value(recent_key(t), static_cast<double>(track->active_playlist));
    // The old index has to be stored before this line overwrites it.
    track->active_playlist = *target;
    ++shown;
  }
  return Json{{"shown", shown}};
}

// Exchanges the active and the recent index, so a second call undoes the first: active 0 with
// recent 2 becomes active 2 with recent 0, and then back again.
CommandResult track_toggle_recent_playlist(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.toggle_recent_playlist", p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  std::uint64_t toggled = 0;
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    // Checked against the current playlists, because the stored index may be stale after some were
    // deleted; such a track is skipped.
    const auto recent = playlist_option(s.edit, recent_key(t), *track);
    if (!recent || *recent == track->active_playlist) continue;
    (void)s.edit.set_value(recent_key(t), static_cast<double>(track->active_playlist));
    track->active_playlist = *recent;
    ++toggled;
  }
  return Json{{"toggled", toggled}};
}

// The range is a template argument so that each instance is a plain function with the handler
// signature, whose address can stand in the table.
template <std::size_t First, std::size_t End>
CommandResult bypass_slots(Engine& e, const Json& p) {
  return bypass_inserts_where(e, p, slots_between(First, End));
}

// Binds the category at compile time for the same reason as the slot range above.
template <dsp::PluginCategory C>
CommandResult bypass_category(Engine& e, const Json& p) {
  return bypass_inserts_where(e, p, category_is(C));
}

template <std::size_t First, std::size_t End>
CommandResult mute_sends(Engine& e, const Json& p) {
  return mute_sends_range(e, p, First, End);
}

// Passes its arguments on to checked_row with the hint ahead of the handler, so each table row
// reads as text first and function last.
CommandSpec row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::optional<std::string_view> shortcut, AvailableFn check, bool undoable, std::string_view hint,
                HandlerFn handler) {
  return checked_row(id, label, std::move(menu), shortcut, check, undoable, handler, hint);
}

}  // namespace

// Builds the rows by value on each call. The boolean in each row marks the command as undoable; it
// is false only for saving a preset, which writes a file and leaves the session unchanged.
std::vector<CommandSpec> track_more_commands() {
  using Cat = dsp::PluginCategory;
  // The usual availability check. Coalescing VCA automation is the exception and uses
  // require_tracks.
  const auto sel = &require_selection;
  // An empty menu path, used by the rows that are given no place in a menu.
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> track{"Track"};
  const std::vector<std::string_view> bypass{"Track", "Bypass Inserts"};
  const std::vector<std::string_view> mute{"Track", "Mute Sends"};
  constexpr std::string_view bypass_hint = "{tracks?, bypass?: bool}";
  constexpr std::string_view mute_hint = "{tracks?, mute?: bool} (toggles when omitted)";
  const std::nullopt_t no_key = std::nullopt;
  return {
      row("track.object", "Object / Bed", none, no_key, sel, true,
          "{tracks?, object?: bool} \u2014 routes the tracks as immersive objects (true) or to the bed; toggles when "
          "`object` is omitted",
          &track_object),
      row("track.convert_aux_to_folder", "Convert Aux to Routing Folder", track, no_key, sel, true,
          "{tracks?} \u2014 aux inputs become routing folders; tracks feeding their input bus become members",
          &track_convert_aux_to_folder),
      row("track.extract_midi", "Extract MIDI to New Track", track, no_key, sel, true,
          "{tracks?} \u2014 copies the MIDI clips of each MIDI/instrument track to a new MIDI track",
          &track_extract_midi),
      row("track.save_preset", "Save Track Preset...", track, no_key, sel, false,
          "{path, track?} \u2014 writes the track's type, width, mixer, inserts, sends and instrument as JSON",
          &track_save_preset),
      row("track.load_preset", "Load Track Preset", none, no_key, sel, true,
          "{path, tracks?} \u2014 applies a saved track preset's mixer, inserts, sends and instrument",
          &track_load_preset),
      row("track.bypass_inserts_ae", "Inserts A-E", bypass, no_key, sel, true, bypass_hint, &bypass_slots<0, 5>),
      row("track.bypass_inserts_fj", "Inserts F-J", bypass, no_key, sel, true, bypass_hint, &bypass_slots<5, 10>),
      row("track.bypass_eq", "EQ", bypass, no_key, sel, true, "{tracks?, bypass?: bool} \u2014 EQ plug-ins only",
          &bypass_category<Cat::Eq>),
      row("track.bypass_dynamics", "Dynamics", bypass, no_key, sel, true, bypass_hint, &bypass_category<Cat::Dynamics>),
      row("track.bypass_reverb", "Reverb", bypass, no_key, sel, true, bypass_hint, &bypass_category<Cat::Reverb>),
      row("track.bypass_delay", "Delay", bypass, no_key, sel, true, bypass_hint, &bypass_category<Cat::Delay>),
      row("track.bypass_modulation", "Modulation", bypass, no_key, sel, true, bypass_hint,
          &bypass_category<Cat::Modulation>),
      row("track.mute_sends_ae", "Sends A-E", mute, no_key, sel, true, mute_hint, &mute_sends<0, 5>),
      row("track.mute_sends_fj", "Sends F-J", mute, no_key, sel, true, mute_hint, &mute_sends<5, 10>),
      row("track.write_midi_rtp", "Write MIDI Real-Time Properties", track, no_key, sel, true,
          "{tracks?} \u2014 writes the track's real-time properties (velocity, transpose, duration, delay) into its "
          "notes and resets them",
          &track_write_midi_rtp),
      row("track.trim_automation_write", "Write Trim Automation", none, no_key, sel, true,
          "{tracks?, start?, end?, db} \u2014 writes a relative volume trim (dB) over a range",
          &track_trim_automation_write),
      row("track.coalesce_trim", "Coalesce Trim Automation", track, no_key, sel, true,
          "{tracks?} \u2014 adds trim automation into volume automation and removes the trim", &track_coalesce_trim),
      row("track.coalesce_vca", "Coalesce VCA Controller Automation", track, no_key, &require_tracks, true,
          "{tracks?} \u2014 for selected VCA masters: folds VCA level/automation into every member's volume "
          "automation, then resets the VCA",
          &track_coalesce_vca),
      row("track.designate_target_playlist", "Designate as Target Playlist", track, "Cmd+Shift+Right", sel, true,
          "{tracks?, index?} \u2014 the active playlist (or `index`) becomes the target for Copy/Move Selection to",
          &track_designate_target_playlist),
      row("track.show_target_playlist", "Show Target Playlist", track, "Shift+Right", sel, true,
          "{tracks?} \u2014 makes the target playlist the main playlist", &track_show_target_playlist),
      row("track.toggle_recent_playlist", "Toggle Recent Playlist", track, "Ctrl+Alt+Shift+Left", sel, true,
          "{tracks?} \u2014 swaps to the previously shown playlist", &track_toggle_recent_playlist),
  };
}

}  // namespace ostrel::engine::cmd
