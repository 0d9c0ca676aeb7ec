// Mix and edit groups: creating, changing, switching and deleting them.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/group_arg.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/model/text.hpp"
#include "ostrel/timebase/text.hpp"
#include "track_handlers.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

using trk::find;
using trk::refuse;

// Handlers that append, edit, flip and erase entries in the session's list of groups. Each one
// resolves its JSON arguments first and hands a failure straight back, so a bad argument leaves
// the groups as they were. The resolvers yield ids, not positions, and the edits then find their
// group by id in the mutable session. A group holds only the ids of its member tracks, so nothing
// here changes a track.
constexpr std::size_t kGroupNameChars = 256;

// The first of a..y that no group uses, else z.
char32_t free_letter(std::span<const model::Group> groups) {
  for (char32_t c = U'a'; c < U'z'; ++c) {
    if (std::none_of(groups.begin(), groups.end(), [&](const model::Group& g) { return g.letter == c; })) return c;
  }
  // With a to y all taken, each further group gets z, so a letter does not identify a group the
  // way its id does.
  return U'z';
}

// Only a JSON true or false counts. A number or a string such as "true" reads as absent, so
// callers fall back to their default or leave the field alone.
std::optional<bool> bool_param(const Json& p, std::string_view key) {
  const Json* v = find(p, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// The pointer leads into s.groups, so adding or erasing a group can leave it dangling.
model::Group* group_by_id(model::Session& s, std::uint64_t id) {
  for (auto& g : s.groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

}  // namespace

CommandResult track_group(Engine& e, const Json& p) {
  auto members = resolve_tracks_arg(e, "track.group", p);
  if (!members) return tl::unexpected(members.error());
  model::Session& s = e.session_mut();
  auto id = trk::new_id(s);
  if (!id) return tl::unexpected(id.error());
  model::Group g;
  g.id = *id;
  g.letter = free_letter(s.groups);
  TextCuts cuts;
  auto name = param_str(p, "name");
  // The default counts the groups before this one is added: with two in the list, the new one
  // becomes "Group 3".
  g.name = name ? cuts.keep("name", *name, kGroupNameChars) : fmt::format("Group {}", s.groups.size() + 1);
  g.members = std::move(*members);
  g.edit = bool_param(p, "edit").value_or(true);
  g.mix = bool_param(p, "mix").value_or(true);
  g.active = true;
  auto non_master = std::count_if(s.tracks.begin(), s.tracks.end(),
                                  [](const model::Track& t) { return t.kind != model::TrackKind::Master; });
  // The remainder keeps the index inside the palette however many tracks there are.
  g.color = model::TRACK_PALETTE[static_cast<std::size_t>(non_master) % model::TRACK_PALETTE.size()];
  g.attributes = {"volume", "mute", "solo", "record"};
  s.groups.push_back(std::move(g));
  // The id comes from the local copy because g has been moved into the list.
  Json out{{"group", *id}};
  cuts.tell(out);
  return out;
}

// A partial update: keys that are absent leave their fields unchanged. All checks run before the
// first write, so a refused name does not leave new members behind.
CommandResult track_group_modify(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.group_modify";
  auto group = resolve_group_arg(e.session(), p, id);
  if (!group) return tl::unexpected(group.error());
  std::optional<std::vector<std::uint64_t>> members;
  // Looked up here first because the resolver can fall back to the selection; without the key, the
  // members must stay as they are.
  if (const Json* v = find(p, "tracks")) {
    if (!v->is_array()) return refuse(id, "`tracks` must be an array of track ids or names");
    auto resolved = resolve_tracks_or_selection(e, id, p);
    if (!resolved) return tl::unexpected(resolved.error());
    if (resolved->empty()) return refuse(id, "a group needs at least one track");
    members = std::move(*resolved);
  }
  TextCuts cuts;
  std::optional<std::string> name;
  if (auto text = param_str(p, "name")) {
    const std::string_view trimmed = timebase::trim_unicode_whitespace(*text);
    if (trimmed.empty()) return refuse(id, "`name` must not be empty");
    // The name as it would be stored is the one that must be free.
    std::string kept = cuts.keep("name", trimmed, kGroupNameChars);
    for (const auto& g : e.session().groups) {
      // The group itself is skipped, so giving it the name it already has succeeds.
      if (g.id != *group && g.name == kept) {
        return refuse(id, fmt::format("a group named `{}` already exists", platform::quoted_text(kept)));
      }
    }
    name = std::move(kept);
  }
  model::Group* g = group_by_id(e.session_mut(), *group);
  if (!g) return refuse(id, "unknown `group`");
  if (name) g->name = std::move(*name);
  if (members) g->members = std::move(*members);
  if (auto edit = bool_param(p, "edit")) g->edit = *edit;
  if (auto mix = bool_param(p, "mix")) g->mix = *mix;
  Json out{{"group", g->id}, {"name", g->name}, {"tracks", g->members}, {"edit", g->edit}, {"mix", g->mix}};
  cuts.tell(out);
  return out;
}

CommandResult track_group_toggle(Engine& e, const Json& p) {
  auto group = resolve_group_arg(e.session(), p, "track.group_toggle");
  if (!group) return tl::unexpected(group.error());
  model::Group* g = group_by_id(e.session_mut(), *group);
  g->active = !g->active;
  return Json{{"active", g->active}};
}

CommandResult track_ungroup(Engine& e, const Json& p) {
  auto group = resolve_group_arg(e.session(), p, "track.ungroup");
  if (!group) return tl::unexpected(group.error());
  std::erase_if(e.session_mut().groups, [&](const model::Group& g) { return g.id == *group; });
  return Json::object();
}

}  // namespace ostrel::engine::cmd
