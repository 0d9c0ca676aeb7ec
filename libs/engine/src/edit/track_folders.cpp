/*
 * Names the busses that belong to folder tracks, places tracks inside a folder, and chooses a new
 * route when folders are removed. A folder is tied to its bus through its mixer input, which
 * track_input_bus reads. Default names all come from folder_bus_name, so bus_keeps_default_name
 * can compute the name again and compare it.
 */
#include "ostrel/engine/track_folders.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/names.hpp"

namespace ostrel::engine {

namespace {

bool contains(std::span<const std::uint64_t> ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool name_taken(std::span<const model::Bus> busses, std::string_view name, std::optional<std::uint64_t> own) {
  return std::any_of(busses.begin(), busses.end(),
                     [&](const model::Bus& b) { return b.name == name && (!own || b.id != *own); });
}

}  // namespace

std::optional<std::uint64_t> track_input_bus(const model::Session& session, std::uint64_t track) {
  const model::Track* t = session.track_by_id(track);
  if (!t || t->mixer.input.kind != model::Route::Kind::Bus) return std::nullopt;
  return t->mixer.input.bus;
}

// Shortens the front of the name to fit kNameChars while keeping its last kept_end bytes and any
// number. "Drums Bus" with kept_end 4 becomes "Drums Bus 2" when taken. The bus given as own does
// not count as a clash.
std::string unique_bus_name(std::span<const model::Bus> busses, std::string_view base,
                            std::optional<std::uint64_t> own, std::size_t kept_end) {
  // A kept_end beyond the base would wrap the unsigned subtraction and make substr throw.
  kept_end = std::min(kept_end, base.size());
  const std::string_view head = base.substr(0, base.size() - kept_end);
  const std::string_view end = base.substr(base.size() - kept_end);
  auto candidate = [&](std::string_view number) {
    const std::size_t fixed = std::min(kNameChars, end.size() + number.size());
    return first_chars_of(head, kNameChars - fixed) + std::string(end) + std::string(number);
  };
  const std::string name = candidate("");
  if (!name_taken(busses, name, own)) return name;
  // Among busses.size() + 1 numbers at least one is free.
  for (std::size_t n = 2;; ++n) {
    std::string numbered = candidate(fmt::format(" {}", n));
    // The test on n bounds the loop: with 3 busses it tries 2 to 5 at most.
    if (!name_taken(busses, numbered, own) || n > busses.size() + 1) return numbered;
  }
}

std::string folder_bus_name(std::span<const model::Bus> busses, std::string_view track_name,
                            std::optional<std::uint64_t> own) {
  constexpr std::string_view kSuffix = " Bus";
  return unique_bus_name(busses, fmt::format("{}{}", track_name, kSuffix), own, kSuffix.size());
}

// Passing the bus as own keeps its present name from forcing a number. The answer depends on the
// other busses' names too, and is true for a bus that isn't found.
bool bus_keeps_default_name(std::span<const model::Bus> busses, std::string_view track_name, std::uint64_t bus) {
  const std::string wanted = folder_bus_name(busses, track_name, bus);
  for (const auto& b : busses) {
    if (b.id == bus) return b.name == wanted;
  }
  return true;
}

// Only the order of session.tracks changes here; no track's folder field is written. Moving x into
// F turns F, a (in F), b, x into F, a, x, b.
void place_tracks_in_folder(model::Session& session, std::uint64_t folder, std::span<const std::uint64_t> ids) {
  std::vector<model::Track> moving = tracks_with_members_except(session.tracks, ids, folder);
  if (moving.empty()) return;
  std::vector<std::uint64_t> moving_ids;
  moving_ids.reserve(moving.size());
  for (const auto& t : moving) moving_ids.push_back(t.id);
  std::erase_if(session.tracks, [&](const model::Track& t) { return contains(moving_ids, t.id); });

  auto& tracks = session.tracks;
  // The folder is looked up after the erase, which shifts positions and invalidates iterators. If
  // it isn't in the list, the tracks go to the end.
  auto at = std::find_if(tracks.begin(), tracks.end(), [&](const model::Track& t) { return t.id == folder; });
  if (at != tracks.end()) {
    ++at;
    while (at != tracks.end() && is_nested_in(tracks, *at, folder)) ++at;
  }
  tracks.insert(at, std::make_move_iterator(moving.begin()), std::make_move_iterator(moving.end()));
}

// Pairs the folder's input bus with the input bus of its nearest ancestor that isn't removed, or
// with main if there is none or it has no bus input. The removed folders must still be in the
// session, since the climb reads their parents from it.
std::optional<std::pair<std::uint64_t, model::Route>> member_route_after_folder_removal(
    const model::Session& session, std::span<const std::uint64_t> removed, std::uint64_t track) {
  const model::Track* t = session.track_by_id(track);
  if (!t || t->kind != model::TrackKind::Folder || t->mixer.input.kind != model::Route::Kind::Bus) {
    return std::nullopt;
  }
  const std::uint64_t bus = t->mixer.input.bus;
  std::optional<std::uint64_t> parent = t->folder;
  // The step limit also ends the climb if the parent links form a loop.
  for (int step = 0; step < kMaxFolderDepth && parent && contains(removed, *parent); ++step) {
    const model::Track* p = session.track_by_id(*parent);
    parent = p ? p->folder : std::nullopt;
  }
  if (parent) {
    if (auto b = track_input_bus(session, *parent)) return std::pair{bus, model::Route::to_bus(*b)};
  }
  return std::pair{bus, model::Route::main()};
}

}  // namespace ostrel::engine
