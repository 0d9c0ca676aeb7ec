// The second clip group: regroup and unloop, clip effects, tempo conform and
// pitch-shift removal.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "edit_common.hpp"
#include "groups.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/clip_effects.hpp"
#include "ostrel/engine/clip_stretch.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "spec_row.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

// The first clip with the id on the tracks' active playlists, in session order.
const model::Clip* first_active(const model::Session& s, std::uint64_t id) {
  // The pointer leads into the session's own clip list, so it is good only until that list
  // changes.
  auto found = s.clip_by_id(id);
  return found ? found->clip : nullptr;
}

// Tells whether two clips can be passes of one loop. Equal length is required in every case; after
// that a shared loop id is enough, and otherwise the contents have to match. Identical clips laid
// end to end therefore count even without a loop id.
bool same_material(const model::Clip& a, const model::Clip& b) {
  if (a.length != b.length) return false;
  if (a.loop_id && b.loop_id && *a.loop_id == *b.loop_id) return true;
  // Has to come before the comparisons below, because std::get throws when the variant holds
  // another alternative.
  if (a.content.index() != b.content.index()) return false;
  if (const auto* x = std::get_if<model::AudioContent>(&a.content))
    return *x == std::get<model::AudioContent>(b.content);
  if (const auto* x = std::get_if<model::VideoContent>(&a.content))
    return *x == std::get<model::VideoContent>(b.content);
  // For MIDI only the sequence is compared.
  return std::get<model::MidiContent>(a.content).sequence == std::get<model::MidiContent>(b.content).sequence;
}

// The loop a clip belongs to on one playlist: its first clip, then every
// clip that continues it end to start.
std::vector<std::uint64_t> loop_chain(std::span<const model::Clip> clips, const model::Clip& from) {
  const model::Clip* first = &from;
  // Walks back to the earliest pass. No record of visited clips is kept here, so the number of
  // clips bounds the steps. Starting from B in A 0 to 100, B 100 to 200 and C 200 to 300, it stops
  // at A, and the walk forward then yields A, B, C.
  for (std::size_t step = 0; step < clips.size(); ++step) {
    auto prev = std::find_if(clips.begin(), clips.end(), [&](const model::Clip& c) {
      return c.id != first->id && c.end() == first->start && same_material(c, *first);
    });
    if (prev == clips.end()) break;
    first = &*prev;
  }
  // The first pass stays at the front, since clip_unloop treats it as the original and all later
  // ids as copies.
  std::vector<std::uint64_t> chain{first->id};
  std::set<std::uint64_t> in_chain{first->id};
  const model::Clip* last = first;
  while (true) {
    auto next = std::find_if(clips.begin(), clips.end(), [&](const model::Clip& c) {
      // Skipping ids already in the chain means each round adds a new one, so the loop must end.
      return !in_chain.count(c.id) && c.start == last->end() && same_material(c, *last);
    });
    if (next == clips.end()) break;
    chain.push_back(next->id);
    in_chain.insert(next->id);
    last = &*next;
  }
  return chain;
}

// JSON has no form for NaN or infinity, so such values are reported as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

CommandResult clip_regroup(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.regroup";
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  if (ids.size() < 2) return bad(id, "select two or more clips");
  model::Session& s = e.session_mut();
  // Clips without a group have no vote. Targets in groups 7, 7 and 9 give the counts 7: 2 and 9:
  // 1, from which the group to reuse is picked.
  std::map<std::uint64_t, std::uint64_t> counts;
  for (std::uint64_t c : ids) {
    const model::Clip* clip = first_active(s, c);
    if (clip && clip->group) ++counts[*clip->group];
  }
  std::uint64_t group = 0;
  if (!counts.empty()) {
    group = most_common_group(counts);
  } else {
    // A new id is drawn only when no target has a group, and a failure returns before any clip is
    // changed.
    auto fresh = s.new_id();
    if (!fresh) return tl::unexpected(CommandError::failed(fresh.error().message()));
    group = *fresh;
  }
  std::uint64_t changed = 0;
  for (std::uint64_t c : ids) {
    // Targets in a different group are moved over as well, not just those without one.
    if (model::Clip* clip = s.find_clip(c)) {
      clip->group = group;
      ++changed;
    }
  }
  Json out = Json::object();
  out["clips"] = changed;
  out["group"] = group;
  return out;
}

CommandResult clip_unloop(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.unloop";
  // Removing the copies is the default. An unknown mode is refused before the clips are resolved,
  // so it changes nothing.
  bool remove = true;
  if (auto mode = param_str(p, "mode")) {
    if (*mode == "flatten") {
      remove = false;
    } else if (*mode != "remove") {
      return bad(id, fmt::format("unknown mode `{}`", platform::quoted_text(*mode)));
    }
  }
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  std::set<std::uint64_t> handled, removed;
  std::uint64_t copies = 0;
  for (std::uint64_t c : ids) {
    // Selecting several passes of one loop would otherwise count its copies more than once. Ids of
    // copies that were already removed are skipped here too.
    if (handled.count(c)) continue;
    auto found = s.clip_by_id(c);
    if (!found) continue;
    // Relies on clip_by_id having found the clip on the active playlist of a track in this
    // session.
    model::Playlist* playlist = s.track_by_id(found->track_id)->active();
    // Holds ids rather than pointers, because erasing from the playlist moves the clips behind it.
    const std::vector<std::uint64_t> chain = loop_chain(playlist->clips, *found->clip);
    handled.insert(chain.begin(), chain.end());
    // A clip with no neighbour of the same material is no loop and is passed over.
    if (chain.size() < 2) continue;
    // Four passes count as three copies.
    copies += chain.size() - 1;
    const std::set<std::uint64_t> copy_ids(chain.begin() + 1, chain.end());
    if (remove) {
      std::erase_if(playlist->clips, [&](const model::Clip& x) { return copy_ids.count(x.id) > 0; });
      removed.insert(copy_ids.begin(), copy_ids.end());
    } else {
      const std::set<std::uint64_t> all(chain.begin(), chain.end());
      for (auto& x : playlist->clips) {
        // The original loses its loop id and group too, so no pass stays tied to the others.
        if (!all.count(x.id)) continue;
        x.loop_id.reset();
        x.group.reset();
      }
    }
  }
  // Tested after the whole selection is done, so one loop among ordinary clips is enough to
  // succeed.
  if (copies == 0) return bad(id, "the selection is not a looped clip");
  // Keeps the selection from naming clips that are gone. After a flatten the set is empty and the
  // selection stays as it was.
  std::erase_if(s.edit.selected_clips, [&](std::uint64_t x) { return removed.count(x) > 0; });
  Json out = Json::object();
  out["copies"] = copies;
  out["removed"] = remove;
  return out;
}

CommandResult clip_effects_set(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.effects_set";
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  // contains() comes first because indexing a const JSON object with a missing key is undefined.
  // The pointer refers into p and needs no copy.
  const Json* params = p.is_object() && p.contains("params") ? &p["params"] : nullptr;
  if (!params || !params->is_object()) return bad(id, "`params` must be an object of numbers");
  const auto settings = clip_fx_params_from_json(*params);
  model::Session& s = e.session_mut();
  const std::uint64_t written = set_clip_effects(s, ids, settings);
  Json out = Json::object();
  out["clips"] = written;
  // Counts the settings read from the object, which need not equal the number of keys sent.
  out["params"] = settings.size();
  return out;
}

CommandResult clip_effects_bypass(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.effects_bypass";
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  // Without this check an empty list would pass all_of and be reported as switched off.
  if (ids.empty()) return bad(id, "select a clip");
  model::Session& s = e.session_mut();
  bool on = false;
  if (p.is_object() && p.contains("value") && p["value"].is_boolean()) {
    on = p["value"].get<bool>();
  } else {
    // Switches off only when every target is bypassed already. With two of three bypassed the
    // result is on for all three, and the next call turns them all off.
    on = !std::all_of(ids.begin(), ids.end(),
                      [&](std::uint64_t c) { return s.edit.flags.count(clip_effects_bypass_key(c)) > 0; });
  }
  // Bypass is the mere presence of the key in the flag set. Inserting a present key or erasing an
  // absent one does nothing, so mixed targets end up alike.
  for (std::uint64_t c : ids) {
    if (on) {
      s.edit.flags.insert(clip_effects_bypass_key(c));
    } else {
      s.edit.flags.erase(clip_effects_bypass_key(c));
    }
  }
  Json out = Json::object();
  out["bypass"] = on;
  out["clips"] = ids.size();
  return out;
}

CommandResult clip_effects_render(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.effects_render";
  auto clips = resolve_clips_arg(e, id, p);
  if (!clips) return tl::unexpected(clips.error());
  std::uint64_t rendered = 0;
  // The run is created once and passed to each render, so the clips of one call share it.
  ClipRenderRun run(e, UseRendersAhead::in_force());
  for (std::uint64_t c : *clips) {
    auto r = render_clip_effects(e, id, c, run);
    if (!r) return tl::unexpected(r.error());
    // A clip that yields neither a render nor an error is left out of the count.
    if (*r) ++rendered;
  }
  Json out = Json::object();
  out["rendered"] = rendered;
  return out;
}

CommandResult clip_conform_to_tempo(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.conform_to_tempo";
  std::optional<double> source_bpm;
  if (p.is_object() && p.contains("source_bpm") && p["source_bpm"].is_number()) {
    const double v = p["source_bpm"].get<double>();
    // An infinite or NaN tempo is treated as not given, while a finite one outside the range is an
    // error. Both 5 and 1000 are accepted.
    if (std::isfinite(v)) {
      if (v < 5.0 || v > 1000.0) return bad(id, "source_bpm must be 5..1000");
      source_bpm = v;
    }
  }
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  Json entries = Json::array();
  for (std::uint64_t c : ids) {
    model::Clip* clip = s.find_clip(c);
    if (!clip) continue;
    auto done = conform_clip_to_tempo(s, *clip, source_bpm);
    // A clip that could not be conformed gets no entry, so the reply can be shorter than the
    // selection; each entry names its clip for that reason.
    if (!done) continue;
    Json entry = Json::object();
    entry["clip"] = done->clip;
    entry["source_bpm"] = finite_or_null(done->source_bpm);
    entry["bpm"] = finite_or_null(done->bpm);
    entry["stretch"] = finite_or_null(done->stretch);
    entries.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["clips"] = std::move(entries);
  return out;
}

CommandResult clip_remove_pitch_shift(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.remove_pitch_shift";
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  std::uint64_t count = 0;
  for (std::uint64_t c : ids) {
    // An error ends the command at once, while a false result only leaves the clip uncounted.
    auto r = remove_clip_pitch_shift(s, id, c);
    if (!r) return tl::unexpected(r.error());
    if (*r) ++count;
  }
  Json out = Json::object();
  out["clips"] = count;
  return out;
}

std::vector<CommandSpec> clip_more_commands() {
  const std::vector<std::string_view> clip{"Clip"};
  const std::vector<std::string_view> clip_fx{"Clip", "Clip Effects"};
  const std::optional<std::string_view> none;
  // The check is set on the finished spec, so every command of this group needs a selection. The
  // flags are the same for all of them as well.
  auto row = [](std::string_view cid, std::string_view label, std::vector<std::string_view> menu,
                std::optional<std::string_view> shortcut, std::string_view hint, HandlerFn handler) {
    CommandSpec s = spec_row(cid, label, std::move(menu), shortcut, hint, kJournaledUndoable, handler);
    s.available = &require_selection;
    return s;
  };
  std::vector<CommandSpec> out;
  out.push_back(row("clip.regroup", "Regroup", clip, "Cmd+Alt+R",
                    "{clips?} \u2014 puts the clips back into one clip group (reusing their most common group)",
                    &clip_regroup));
  out.push_back(row("clip.unloop", "Unloop...", clip, none,
                    "{clips?, mode?: remove|flatten} \u2014 remove = keep only the original clip; flatten = keep the "
                    "copies as ordinary clips",
                    &clip_unloop));
  // The empty braces are the menu path, so this command has no menu place.
  out.push_back(row("clip.effects_set", "Set Clip Effects", {}, none,
                    "{clips?, params: {name: number}} \u2014 stores clip-effect settings on the clips",
                    &clip_effects_set));
  // Bypass and Render are also labels of the clip gain commands; the submenu and the id tell them
  // apart.
  out.push_back(row("clip.effects_bypass", "Bypass", clip_fx, none, "{clips?, value?: bool} (toggles when omitted)",
                    &clip_effects_bypass));
  out.push_back(row("clip.effects_render", "Render", clip_fx, none,
                    "{clips?} \u2014 renders clip gain and fades into new audio and clears the clip effects",
                    &clip_effects_render));
  out.push_back(row("clip.conform_to_tempo", "Conform to Tempo", clip, none,
                    "{clips?, source_bpm?} \u2014 stretches audio clips so their length in bars follows the session "
                    "tempo; the first conform records the clip's tempo",
                    &clip_conform_to_tempo));
  out.push_back(row("clip.remove_pitch_shift", "Remove Pitch Shift", clip, none,
                    "{clips?} \u2014 re-renders vari-speed (stretched) clips with pitch preserved",
                    &clip_remove_pitch_shift));
  return out;
}

}  // namespace ostrel::engine::cmd
