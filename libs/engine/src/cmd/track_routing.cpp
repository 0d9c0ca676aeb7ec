// Track inputs and outputs, and gathering tracks into folder tracks. The
// folder commands keep every folder's contents in one run directly below
// it, and move members between folder busses as they change folders.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/engine/track_folders.hpp"
#include "ostrel/model/text.hpp"
#include "track_handlers.hpp"

namespace ostrel::engine::cmd {

namespace {

using trk::refuse;
using Route = model::Route;

// Sets track inputs and outputs, and moves tracks into, between and out of folders. A folder
// track's input bus collects its members, so each folder command updates three things together:
// the parent id, the output route and the position in the track list. Targets lying inside other
// targets are dropped first, because they travel with their container. Routes are changed only
// where a track fed the main output or the bus of the folder it leaves; other outputs stay as
// chosen. List edits can invalidate track pointers, so tracks are looked up again by id
// afterwards.
enum class Direction { Input, Output };

bool contains(std::span<const std::uint64_t> ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An absent bus matches nothing, so a folder without an input bus never causes a reroute.
bool routes_to(const Route& r, std::optional<std::uint64_t> bus) {
  return bus && r.kind == Route::Kind::Bus && r.bus == *bus;
}

// Works out one route from the text and gives it to all targets. The order of the tests matters:
// reserved words come first, then existing busses, then a new bus, and what is left is a hardware
// route.
CommandResult set_track_route(Engine& e, const Json& p, Direction direction) {
  constexpr std::string_view id = "track.route";
  const std::string_view key = direction == Direction::Input ? "input" : "output";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto value = param_str(p, key);
  if (!value) return refuse(id, fmt::format("`{}` required", key));
  const bool create_bus = param_bool_or(p, "create_bus", true);

  model::Session& s = e.session_mut();
  const std::string lower = model::ascii_lower(*value);
  TextCuts cuts;
  const std::string limited = cuts.keep(key, *value, kNameChars);
  // The fallback, which stands when no branch below applies.
  Route route = Route::to_hardware(limited);
  if (lower.empty() || lower == "none" || lower == "no input" || lower == "no output") {
    route = Route::none();
  } else if (lower == "main" || lower == "master" || lower == "out 1-2") {
    route = Route::main();
  } else if (const model::Bus* bus = s.bus_by_name(*value)) {
    // Searched with the full text, so a bus whose name exceeds the limit can still be found.
    route = Route::to_bus(bus->id);
  } else if (create_bus && !(lower.size() > 2 && lower.starts_with("in "))) {
    // Text such as "In 3" never gets here and stays a hardware route, while "Drums" creates a bus.
    // The bus is stereo unless the first target is an aux track, whose own format it then takes.
    const model::Track* first = s.track_by_id(targets->front());
    model::ChannelFormat format = model::ChannelFormat::Layout::Stereo;
    if (first && first->kind == model::TrackKind::Aux) format = first->format;
    // A new bus keeps the name limit; an existing one is found by its whole name.
    auto bus = s.ensure_bus(limited, format);
    if (!bus) return tl::unexpected(CommandError::failed(bus.error().message()));
    route = Route::to_bus(*bus);
  }
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) {
      (direction == Direction::Input ? track->mixer.input : track->mixer.output) = route;
    }
  }
  Json out{{std::string(key), route_to_value(route)}};
  // A route that found an existing bus by the whole text cut nothing.
  if (route.kind == Route::Kind::Hardware || (route.kind == Route::Kind::Bus && s.bus_by_name(*value) == nullptr))
    cuts.tell(out);
  return out;
}

// The targets without those that lie inside another target: they move
// with it.
std::vector<std::uint64_t> outermost(const model::Session& s, std::span<const std::uint64_t> ids) {
  return tracks_not_within(ids, s);
}

std::optional<std::size_t> index_of(const model::Session& s, std::uint64_t id) {
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    if (s.tracks[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

CommandResult track_input(Engine& e, const Json& p) { return set_track_route(e, p, Direction::Input); }
CommandResult track_output(Engine& e, const Json& p) { return set_track_route(e, p, Direction::Output); }

// The order is deliberate: the position is noted, the folder is added and moved there, its bus is
// created and routed, and only then do the targets join it.
CommandResult track_move_to_new_folder(Engine& e, const Json& p) {
  auto resolved = resolve_tracks_arg(e, "track.move_to_new_folder", p);
  if (!resolved) return tl::unexpected(resolved.error());
  TextCuts cuts;
  std::optional<std::string> name;
  if (auto given = param_str(p, "name")) name = cuts.keep("name", *given, kNameChars);

  model::Session& s = e.session_mut();
  const std::vector<std::uint64_t> targets = outermost(s, *resolved);
  // The folder takes the place, and the folder level, of the topmost target.
  std::size_t place = 0;
  std::optional<std::uint64_t> parent;
  bool found = false;
  // Walks the session's order, not the order of the targets, so the first hit is the topmost one.
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    if (contains(targets, s.tracks[i].id)) {
      place = i;
      parent = s.tracks[i].folder;
      found = true;
      break;
    }
  }
  auto folder_id = trk::add_track(s, model::TrackKind::Folder, model::ChannelFormat::Layout::Stereo,
                                  name ? *name : std::string_view("Folder"));
  if (!folder_id) return tl::unexpected(folder_id.error());
  {
    auto& tracks = s.tracks;
    auto it = std::find_if(tracks.begin(), tracks.end(), [&](const model::Track& t) { return t.id == *folder_id; });
    // The folder is lifted out and reinserted because add_track chooses its own position. The
    // parent is set while the track is out of the list.
    model::Track folder = std::move(*it);
    tracks.erase(it);
    folder.folder = found ? parent : std::nullopt;
    // The position was noted before the folder was added; the minimum keeps the insertion from
    // going past the end.
    tracks.insert(tracks.begin() + static_cast<std::ptrdiff_t>(std::min(place, tracks.size())), std::move(folder));
  }
  const std::string bus_name =
      folder_bus_name(s.busses, s.track_by_id(*folder_id)->name, std::nullopt);
  auto bus = s.ensure_bus(bus_name, model::ChannelFormat::Layout::Stereo);
  if (!bus) return tl::unexpected(CommandError::failed(bus.error().message()));
  model::Track& folder = *s.track_by_id(*folder_id);
  // Members send to this bus and the folder reads from it, which is what makes the folder sum
  // them.
  folder.mixer.input = Route::to_bus(*bus);
  // Nested in a routing folder, the new folder feeds that folder's bus as a
  // moved track would.
  if (folder.folder) {
    if (auto outer = track_input_bus(s, *folder.folder)) s.track_by_id(*folder_id)->mixer.output = Route::to_bus(*outer);
  }
  for (std::uint64_t t : targets) {
    if (model::Track* track = s.track_by_id(t)) {
      track->folder = *folder_id;
      // Only tracks that fed the main output are redirected; one sent to hardware or another bus
      // keeps its output.
      if (track->mixer.output.kind == Route::Kind::Main) track->mixer.output = Route::to_bus(*bus);
    }
  }
  // Runs after the parent ids are set, and brings the list order in line with them.
  place_tracks_in_folder(s, *folder_id, targets);
  Json out{{"folder", *folder_id}, {"bus", *bus}};
  cuts.tell(out);
  return out;
}

CommandResult track_move_to_folder(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.move_to_folder";
  auto destination = trk::required_track(e, id, p, "folder");
  if (!destination) return tl::unexpected(destination.error());
  auto resolved = resolve_tracks_arg(e, id, p);
  if (!resolved) return tl::unexpected(resolved.error());

  model::Session& s = e.session_mut();
  const model::Track* dest = s.track_by_id(*destination);
  if (!dest || dest->kind != model::TrackKind::Folder) return refuse(id, "`folder` is not a folder track");
  std::vector<std::uint64_t> kept;
  for (std::uint64_t t : *resolved) {
    // A folder cannot go into itself or into something it holds, as that would close a loop of
    // parents. With B inside A, moving A into B skips A.
    if (t == *destination || is_nested_in(s.tracks, *dest, t)) continue;
    kept.push_back(t);
  }
  // Filtered after the skip above. If A holds both B and X, and A and X are to move into B, A is
  // dropped first; otherwise X would be discarded as lying inside A.
  const std::vector<std::uint64_t> targets = outermost(s, kept);
  if (targets.empty()) return refuse(id, "nothing to move into that folder");

  const auto new_bus = track_input_bus(s, *destination);
  for (std::uint64_t t : targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    // Read before the parent is overwritten, since it is needed to tell whether the track fed its
    // former folder.
    const auto old_bus = track->folder ? track_input_bus(s, *track->folder) : std::nullopt;
    track = s.track_by_id(t);
    track->folder = *destination;
    // If the destination has no input bus, the output stays as it was.
    if (new_bus && (track->mixer.output.kind == Route::Kind::Main || routes_to(track->mixer.output, old_bus))) {
      track->mixer.output = Route::to_bus(*new_bus);
    }
  }
  place_tracks_in_folder(s, *destination, targets);
  return Json{{"folder", *destination}, {"moved", targets.size()}};
}

// Lifts each target one level, to the parent of its folder, and not straight to the top. Targets
// outside a folder are skipped and not counted.
CommandResult track_remove_from_folder(Engine& e, const Json& p) {
  auto resolved = resolve_tracks_arg(e, "track.remove_from_folder", p);
  if (!resolved) return tl::unexpected(resolved.error());
  model::Session& s = e.session_mut();
  const std::vector<std::uint64_t> targets = outermost(s, *resolved);
  std::uint64_t removed = 0;
  for (std::uint64_t t : targets) {
    const model::Track* track = s.track_by_id(t);
    if (!track || !track->folder) continue;
    // Copied out of the track because the pointer does not survive the list edits below, where the
    // id is needed again.
    const std::uint64_t folder = *track->folder;
    const model::Track* f = s.track_by_id(folder);
    const auto old_bus = track_input_bus(s, folder);
    const std::optional<std::uint64_t> new_parent = f ? f->folder : std::nullopt;
    const auto new_bus = new_parent ? track_input_bus(s, *new_parent) : std::nullopt;

    model::Track* m = s.track_by_id(t);
    m->folder = new_parent;
    // A track that fed the old folder now feeds the outer folder's bus, or the main output when
    // there is none.
    if (routes_to(m->mixer.output, old_bus)) m->mixer.output = new_bus ? Route::to_bus(*new_bus) : Route::main();
    ++removed;
    if (!f) continue;  // a folder that is gone holds no run to leave

    // The target and what it holds go below the rest of the folder.
    std::vector<model::Track> moving = track_with_members(s.tracks, t);
    // Taken out before the insertion point is searched, so that the members that remain form the
    // run to step over.
    std::erase_if(s.tracks, [&](const model::Track& x) {
      return std::any_of(moving.begin(), moving.end(), [&](const model::Track& mv) { return mv.id == x.id; });
    });
    auto at = s.tracks.end();
    // With folder F holding A, B and C, removing A turns F, A, B, C into F, B, C, A. Inserting A
    // any earlier would split the folder's contents.
    if (auto fi = index_of(s, folder)) {
      at = s.tracks.begin() + static_cast<std::ptrdiff_t>(*fi) + 1;
      while (at != s.tracks.end() && is_nested_in(s.tracks, *at, folder)) ++at;
    }
    s.tracks.insert(at, std::make_move_iterator(moving.begin()), std::make_move_iterator(moving.end()));
  }
  return Json{{"removed", removed}};
}

}  // namespace ostrel::engine::cmd
