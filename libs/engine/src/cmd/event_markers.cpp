// Memory locations: adding, editing, deleting, recalling and stepping the
// insertion point from one location to the next.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "edit_common.hpp"
#include "event_handlers.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

// Null means the key is absent, while a key holding JSON null gives a valid pointer. markers_edit
// needs that difference to clear a colour. The pointer refers into `p` and lasts no longer than it
// does.
const Json* member(const Json& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

// Orders by start alone. The sort is stable, so locations that share a start keep their order.
void sort_markers(model::Session& s) {
  std::stable_sort(s.markers.begin(), s.markers.end(),
                   [](const model::MemoryLocation& a, const model::MemoryLocation& b) { return a.start < b.start; });
}

// The location a command works on: `number`, else `id`, else `name`.
tl::expected<std::size_t, CommandError> resolve_location_arg(const model::Session& s, const Json& p,
                                                             std::string_view command) {
  auto fail = [&] { return bad(command, "unknown memory location (give `number`, `id` or `name`)"); };
  const auto& markers = s.markers;
  auto index_where = [&](auto pred) -> tl::expected<std::size_t, CommandError> {
    auto it = std::find_if(markers.begin(), markers.end(), pred);
    if (it == markers.end()) return fail();
    return static_cast<std::size_t>(it - markers.begin());
  };
  // The first usable field settles the matter: an unknown `number` fails even if a valid `id` is
  // also given. A `number` that does not read as an unsigned integer is passed over and `id` is
  // tried. The index returned holds only until the list is changed or sorted.
  if (const Json* v = member(p, "number")) {
    if (auto n = json_u64(*v)) return index_where([&](const model::MemoryLocation& m) { return m.number == *n; });
  }
  if (const Json* v = member(p, "id")) {
    if (auto id = json_u64(*v)) return index_where([&](const model::MemoryLocation& m) { return m.id == *id; });
  }
  if (const Json* v = member(p, "name"); v && v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    return index_where([&](const model::MemoryLocation& m) { return m.name == name; });
  }
  return fail();
}

// Anything but the two words tested, including a missing or misspelt `kind`, gives an ordinary
// marker.
model::MarkerKind kind_param(const Json& p) {
  auto kind = param_str(p, "kind");
  if (kind == "selection") return model::MarkerKind::Selection;
  if (kind == "none") return model::MarkerKind::None;
  return model::MarkerKind::Marker;
}

// Sets the insertion point and the playhead there and asks the transport to
// follow.
void locate_to(Engine& e, std::int64_t at, bool set_selection) {
  model::Session& s = e.session_mut();
  // markers_recall passes false, because it has already set the selection to suit the location's
  // kind.
  if (set_selection) s.edit.selection = model::Range{at, at};
  s.edit.playhead = at;
  e.request_transport(TransportRequest::Locate, at);
}

// Looks through all the locations for the nearest start on the wanted side, so it does not depend
// on their order. With starts at 100, 200 and 300 and the insertion point at 200, forward finds
// 300 and back finds 100.
CommandResult locate_adjacent_marker(Engine& e, bool forward) {
  const model::Session& s = e.session();
  const std::int64_t from = s.edit.selection.start;
  std::optional<std::int64_t> target;
  for (const auto& m : s.markers) {
    // The comparison is strict, so a marker right at the insertion point is not found again and
    // repeated calls keep moving on.
    if (forward ? m.start > from : m.start < from) {
      if (!target || (forward ? m.start < *target : m.start > *target)) target = m.start;
    }
  }
  Json out = Json::object();
  if (!target) {
    // With nothing further on that side neither the selection nor the playhead changes, and the
    // answer says so. A successful move reports `at` instead.
    out["moved"] = false;
    return out;
  }
  locate_to(e, *target, true);
  out["at"] = *target;
  return out;
}

}  // namespace

// The position comes from the first source that applies: `at`, then `start` with an optional
// `end`, then `end` alone, then the edit selection for a selection location, and last the
// transport or insertion point.
CommandResult markers_add(Engine& e, const Json& p) {
  constexpr std::string_view id = "markers.add";
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  auto start_arg = parse_position_arg(e, id, p, "start");
  if (!start_arg) return tl::unexpected(start_arg.error());
  auto end_arg = parse_position_arg(e, id, p, "end");
  if (!end_arg) return tl::unexpected(end_arg.error());

  const model::Session& before = e.session();
  const model::MarkerKind kind = kind_param(p);
  std::int64_t start = 0, end = 0;
  if (*at) {
    start = end = **at;
  } else if (*start_arg) {
    start = **start_arg;
    end = end_arg->value_or(start);
  } else if (*end_arg) {
    start = end = **end_arg;
  } else if (kind == model::MarkerKind::Selection) {
    start = before.edit.selection.start;
    end = before.edit.selection.end;
  } else {
    const TransportStatus& t = e.transport();
    // During playback the location is dropped at the moving position, otherwise at the insertion
    // point.
    start = t.playing ? t.position : before.edit.selection.start;
    end = before.edit.selection.start;
  }
  start = std::max<std::int64_t>(start, 0);
  // Run after the start is clamped, so the end never lies before it: 400 and 300 become 400 and
  // 400, and -50 and -10 become 0 and 0.
  end = std::max(end, start);

  TextCuts cuts;
  std::string name;
  if (auto given = param_str(p, "name")) {
    name = cuts.keep("name", *given);
  } else {
    // The default name follows the count of locations, so with three present the new one is called
    // "Marker 4".
    name = fmt::format("Marker {}", before.markers.size() + 1);
  }
  // Clamped before it is narrowed to eight bits: 300 becomes 5, where a bare cast would give 44.
  const auto ruler = static_cast<std::uint8_t>(std::clamp<std::int64_t>(param_i64_or(p, "ruler", 1), 1, 5));

  model::Session& s = e.session_mut();
  auto added = s.add_memory_location(std::move(name), kind, start, end);
  if (!added) return tl::unexpected(CommandError::failed(added.error().message()));
  std::uint32_t number = 0;
  // Adding returns only the id, so the new entry is looked up by it to set the ruler and read its
  // number.
  for (auto& m : s.markers) {
    if (m.id == *added) {
      m.ruler = ruler;
      number = m.number;
    }
  }
  Json out = Json::object();
  out["id"] = *added;
  out["number"] = number;
  cuts.tell(out);
  return out;
}

CommandResult markers_delete(Engine& e, const Json& p) {
  auto index = resolve_location_arg(e.session(), p, "markers.delete");
  if (!index) return tl::unexpected(index.error());
  model::Session& s = e.session_mut();
  s.markers.erase(s.markers.begin() + static_cast<std::ptrdiff_t>(*index));
  return Json::object();
}

// Position and colour are checked before the mutable session is taken, so a bad argument leaves
// the location as it was.
CommandResult markers_edit(Engine& e, const Json& p) {
  constexpr std::string_view id = "markers.edit";
  auto index = resolve_location_arg(e.session(), p, id);
  if (!index) return tl::unexpected(index.error());
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());

  // Kept apart from `color` because an empty colour is a valid request: the flag tells "clear it"
  // from "not mentioned".
  bool set_color = false;
  std::optional<model::Rgb> color;
  if (const Json* c = member(p, "color")) {
    set_color = true;
    if (c->is_null()) {
      color.reset();
    } else if (c->is_array() && c->size() == 3) {
      std::uint8_t rgb[3] = {};
      for (std::size_t i = 0; i < 3; ++i) {
        auto v = json_u64((*c)[i]);
        // A component above 255 is refused, since narrowing it would silently change it: 256 would
        // become 0.
        if (!v || *v > 255) return bad(id, "`color` components must be integers 0..=255");
        rgb[i] = static_cast<std::uint8_t>(*v);
      }
      color = model::Rgb{rgb[0], rgb[1], rgb[2]};
    } else {
      return bad(id, "`color` must be [r,g,b] or null");
    }
  }

  TextCuts cuts;
  model::Session& s = e.session_mut();
  model::MemoryLocation& m = s.markers[*index];
  if (set_color) m.color = color;
  // `rename` comes before `name`, so a caller can find a location by its `name` and give it a new
  // one in the same call.
  if (auto name = param_str(p, "rename")) {
    m.name = cuts.keep("rename", *name);
  } else if (auto named = param_str(p, "name")) {
    m.name = cuts.keep("name", *named);
  }
  if (auto comments = param_str(p, "comments")) m.comments = cuts.keep("comments", *comments, kCommentChars);
  if (*at) {
    const std::int64_t start = std::max<std::int64_t>(**at, 0);
    // The end has to be computed while the old start is still there, so that the length is kept:
    // 100..250 moved to 400 becomes 400..550.
    m.end = sat_add(start, sat_sub(m.end, m.start));
    m.start = start;
  }
  // Sorting comes last because `m` refers to a slot in the list, which may hold another location
  // afterwards.
  sort_markers(s);
  Json out = Json::object();
  cuts.tell(out);
  return out;
}

// A marker sets an insertion point and a selection location restores its range. A location of kind
// None leaves the edit selection alone, and only the playhead and transport move to its start.
CommandResult markers_recall(Engine& e, const Json& p) {
  auto index = resolve_location_arg(e.session(), p, "markers.recall");
  if (!index) return tl::unexpected(index.error());
  const model::MemoryLocation m = e.session().markers[*index];
  model::Session& s = e.session_mut();
  if (m.kind == model::MarkerKind::Marker) s.edit.selection = model::Range{m.start, m.start};
  if (m.kind == model::MarkerKind::Selection) {
    s.edit.selection = model::Range{std::min(m.start, m.end), std::max(m.start, m.end)};
  }
  locate_to(e, m.start, false);
  Json out = Json::object();
  out["at"] = m.start;
  return out;
}

CommandResult markers_next(Engine& e, const Json&) { return locate_adjacent_marker(e, true); }
CommandResult markers_previous(Engine& e, const Json&) { return locate_adjacent_marker(e, false); }

}  // namespace ostrel::engine::cmd
