// Clip attributes: the two locks, stacking, rating, colour, names and groups.
#include <algorithm>

#include "clip_handlers.hpp"
#include "edit_common.hpp"
#include "ostrel/engine/clip_layers.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/timebase/text.hpp"

namespace ostrel::engine::cmd {

namespace {

// Changes clip properties in place: locks, stacking order, rating, colour, name and group. Except
// for the ungrouping of everything, a handler first has resolve_clips_arg turn its parameters into
// ids and returns any error from that before it alters a clip. The change is then applied to the
// ids that still find a clip, and a small JSON object reports the result. A clip count in a reply
// is the number of resolved ids, not of clips found.
Json clips_count(std::size_t n) {
  Json out = Json::object();
  out["clips"] = n;
  return out;
}

// Locks every target unless all of them are locked already.
CommandResult toggle_clip_lock(Engine& e, std::string_view id, const Json& p, bool model::Clip::*flag) {
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  bool value = false;
  // An explicit boolean wins over toggling. Without it, one locked and one unlocked clip give
  // true, so both end up locked; a second call finds no unlocked one, leaves value false and
  // unlocks both.
  if (auto given = param_flag(p, "value")) {
    value = *given;
  } else {
    for (std::uint64_t id : ids) {
      const model::Clip* c = s.find_clip(id);
      // An id that finds no clip counts as unlocked here.
      if (!c || !(c->*flag)) {
        value = true;
        break;
      }
    }
  }
  for (std::uint64_t id : ids) {
    if (model::Clip* c = s.find_clip(id)) c->*flag = value;
  }
  Json out = clips_count(ids.size());
  out["value"] = value;
  return out;
}

// The flag picks both the direction and the command id that errors are reported under.
CommandResult restack(Engine& e, const Json& p, bool front) {
  auto ids_arg = resolve_clips_arg(e, front ? "clip.bring_to_front" : "clip.send_to_back", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  restack_clips(e.session_mut(), ids, front);
  return Json::object();
}

// A colour component: a non-negative integer capped at 255, else 0.
std::uint8_t component(const Json& array, std::size_t i) {
  // Values built in code hold non-negative integers as signed ones.
  const auto v = i < array.size() ? json_u64(array[i]) : std::nullopt;
  // The cap comes before the narrowing cast, which would otherwise wrap 300 to 44 instead of
  // giving 255. A short array is filled up with zeros, so [255, 128] reads as 255, 128, 0.
  return v ? static_cast<std::uint8_t>(std::min<std::uint64_t>(*v, 255)) : 0;
}

// Looks each id up just before use and passes over those without a clip, so a stale id is no
// error.
template <class Fn>
void for_each_clip(model::Session& s, std::span<const std::uint64_t> ids, Fn fn) {
  for (std::uint64_t id : ids) {
    if (model::Clip* c = s.find_clip(id)) fn(*c);
  }
}

}  // namespace

CommandResult clip_edit_lock(Engine& e, const Json& p) { return toggle_clip_lock(e, "clip.edit_lock", p, &model::Clip::edit_locked); }
CommandResult clip_time_lock(Engine& e, const Json& p) { return toggle_clip_lock(e, "clip.time_lock", p, &model::Clip::time_locked); }
CommandResult clip_send_to_back(Engine& e, const Json& p) { return restack(e, p, false); }
CommandResult clip_bring_to_front(Engine& e, const Json& p) { return restack(e, p, true); }

CommandResult clip_rating(Engine& e, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, "clip.rating", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  // Clamped at 64 bits before narrowing: 9 becomes 5 and -1 becomes 0. Without a rating the
  // fallback 0 is written.
  const auto rating = static_cast<std::uint8_t>(std::clamp<std::int64_t>(param_i64_or(p, "rating", 0), 0, 5));
  for_each_clip(e.session_mut(), ids, [&](model::Clip& c) { c.rating = rating; });
  Json out = Json::object();
  out["rating"] = rating;
  return out;
}

CommandResult clip_color(Engine& e, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, "clip.color", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  // Stays empty unless color is an array, so null, a missing key or another type takes the colour
  // off the clips.
  std::optional<model::Rgb> color;
  if (p.is_object()) {
    auto it = p.find("color");
    if (it != p.end() && it->is_array()) color = model::Rgb{component(*it, 0), component(*it, 1), component(*it, 2)};
  }
  for_each_clip(e.session_mut(), ids, [&](model::Clip& c) { c.color = color; });
  return Json::object();
}

CommandResult clip_rename(Engine& e, const Json& p) {
  auto text = param_str(p, "name");
  // Trimmed before the empty test, so a name made only of spaces is refused as well.
  const std::string_view name = text ? timebase::trim_unicode_whitespace(*text) : std::string_view{};
  if (name.empty()) return bad("clip.rename", "`name` required");
  auto ids_arg = resolve_clips_arg(e, "clip.rename", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  // The name is prepared once and the same text goes to all targets; tell() needs the finished
  // reply, so it comes last.
  TextCuts cuts;
  const std::string kept = cuts.keep("name", name);
  for_each_clip(e.session_mut(), ids, [&](model::Clip& c) { c.name = kept; });
  Json out = clips_count(ids.size());
  cuts.tell(out);
  return out;
}

CommandResult clip_capture(Engine& e, const Json& p) {
  TextCuts cuts;
  // Unlike in clip_rename, a missing name is no error, and the text is not trimmed first.
  const std::string name = cuts.keep("name", param_str(p, "name").value_or("Captured"));
  auto ids_arg = resolve_clips_arg(e, "clip.capture", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  for_each_clip(e.session_mut(), ids, [&](model::Clip& c) { c.name = name; });
  Json out = clips_count(ids.size());
  cuts.tell(out);
  return out;
}

CommandResult clip_group(Engine& e, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, "clip.group", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  // Checked before new_id(), so a refused call draws no id.
  if (ids.size() < 2) return bad("clip.group", "select two or more clips");
  model::Session& s = e.session_mut();
  auto group = s.new_id();
  if (!group) return tl::unexpected(CommandError::failed(group.error().message()));
  // Overwrites an earlier group, as a clip holds one group id at a time.
  for_each_clip(s, ids, [&](model::Clip& c) { c.group = *group; });
  Json out = Json::object();
  out["group"] = *group;
  return out;
}

CommandResult clip_ungroup(Engine& e, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, "clip.ungroup", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  // Other clips with the same group id keep it.
  for_each_clip(e.session_mut(), ids, [](model::Clip& c) { c.group.reset(); });
  return Json::object();
}

CommandResult clip_ungroup_all(Engine& e, const Json&) {
  // Covers the inactive playlists too, so no old group comes back when one of them is made active.
  for (auto& t : e.session_mut().tracks) {
    for (auto& list : t.playlists) {
      for (auto& c : list.clips) c.group.reset();
    }
  }
  return Json::object();
}

}  // namespace ostrel::engine::cmd
