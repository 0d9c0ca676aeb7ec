// Seeded random runs of the track structure commands: after every step the
// folders, routes, selections and groups stay consistent, and undoing every
// step gives back the session file byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/track_folders.hpp"
#include "ostrel/model/session_file.hpp"
#include "track_fixture.hpp"

namespace track_random_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using nlohmann::json;
using Route = model::Route;

namespace {

// Why the session breaks a rule, or "" when it keeps them all.
std::string broken_rule(const model::Session& s) {
  // Collected once for the selection and group checks at the end. The rules are tested in order
  // and the first one broken is returned, so a later fault can stay hidden behind an earlier one.
  std::set<std::uint64_t> ids;
  for (const auto& t : s.tracks) ids.insert(t.id);
  // A route of another kind, such as none or hardware, names no bus and so cannot miss one.
  auto missing_bus = [&](const Route& r) { return r.kind == Route::Kind::Bus && !s.bus_by_id(r.bus); };
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    const model::Track& t = s.tracks[i];
    if (t.folder) {
      const model::Track* f = s.track_by_id(*t.folder);
      if (!f || f->kind != model::TrackKind::Folder) return fmt::format("{} names no folder track", t.name);
    }
    // The chain up ends before it could revisit a track.
    const model::Track* cur = &t;
    // The step count bounds the walk: a chain without a loop has fewer links than there are
    // tracks, so exceeding that number proves a loop. A parent that is not found just ends the
    // walk, because the folder test above reports it when the outer loop is at the track naming
    // it.
    for (std::size_t steps = 0; cur->folder; ++steps) {
      if (steps > s.tracks.size()) return fmt::format("the folder chain above {} loops", t.name);
      cur = s.track_by_id(*cur->folder);
      if (!cur) break;
    }
    // Counts the contents at any depth, so the loop below knows how long the run must be. For a
    // folder at index 2 with three nested tracks, indexes 3, 4 and 5 must all be nested in it,
    // which leaves none to lie elsewhere.
    std::size_t nested = 0;
    for (const auto& u : s.tracks) nested += is_nested_in(s.tracks, u, t.id) ? 1 : 0;
    for (std::size_t k = 1; k <= nested; ++k) {
      if (i + k >= s.tracks.size() || !is_nested_in(s.tracks, s.tracks[i + k], t.id)) {
        return fmt::format("the contents of {} are not one run below it", t.name);
      }
    }
    if (missing_bus(t.mixer.input) || missing_bus(t.mixer.output)) return fmt::format("{} routes to a missing bus", t.name);
    // Send slots may be empty, so each is tested before its target is read.
    for (const auto& send : t.mixer.sends) {
      if (send && missing_bus(send->target)) return fmt::format("a send of {} names a missing bus", t.name);
    }
  }
  for (auto id : s.edit.selected_tracks) {
    if (!ids.count(id)) return fmt::format("track {} is selected but gone", id);
  }
  for (const auto& g : s.groups) {
    for (auto id : g.members) {
      if (!ids.count(id)) return fmt::format("group {} names track {} that is gone", g.name, id);
    }
  }
  return {};
}

// Draws random commands for the test below. Each choice comes from `rng`, so reseeding it repeats
// a run; adding, removing or reordering a draw changes what follows it for a given seed.
class TrackRandom : public TrackFixture {
 protected:
  std::mt19937 rng;

  // n must be at least 1, since n - 1 would wrap to the largest value for 0. The standard does not
  // fix the distribution's algorithm, so a seed may give other steps under another standard
  // library.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool coin() { return below(2) == 0; }
  std::uint64_t any_track() { return s().tracks[below(s().tracks.size())].id; }
  // Gives one to three ids drawn independently, so the same track can appear twice and the
  // commands must cope with repeated targets.
  json some_tracks() {
    json out = json::array();
    std::size_t n = 1 + below(3);
    for (std::size_t i = 0; i < n; ++i) out.push_back(any_track());
    return out;
  }
  std::optional<std::uint64_t> any_folder() {
    std::vector<std::uint64_t> folders;
    for (const auto& t : s().tracks) {
      if (t.kind == Kind::Folder) folders.push_back(t.id);
    }
    if (folders.empty()) return std::nullopt;
    return folders[below(folders.size())];
  }
  // Few names, two of them differing only in case, make clashes between tracks and between busses
  // frequent.
  std::string any_name() {
    static const char* names[] = {"Drums", "drums", "Vox", "Bass", "Keys", "Folder", "Perc"};
    return names[below(std::size(names))];
  }

  // One random step: the command and its parameters.
  std::pair<std::string, json> step() {
    // Deleting can empty the session, and the draws below need at least one track to pick from.
    if (s().tracks.empty()) return {"track.new", {{"kind", "folder"}, {"name", any_name()}}};
    switch (below(9)) {
      case 0: {
        // "folder" is listed twice so that half of the new tracks are folders.
        static const char* kinds[] = {"audio", "aux", "folder", "folder"};
        return {"track.new", {{"kind", kinds[below(4)]}, {"count", 1 + below(2)}, {"name", any_name()}}};
      }
      case 1: return {"track.group", {{"tracks", some_tracks()}}};
      case 2: {
        static const char* outs[] = {"main", "none", "Drums Bus", "FX", "fx"};
        json p = {{"tracks", some_tracks()}, {"output", outs[below(5)]}};
        if (coin()) return {"track.output", p};
        p.erase("output");
        p["input"] = outs[below(5)];
        return {"track.input", p};
      }
      case 3: {
        json p = {{"tracks", some_tracks()}};
        // A coin is tossed only when a folder exists. Otherwise the target is any track, which may
        // be no folder or one of the tracks being moved, so refusals are exercised too.
        if (auto f = any_folder(); f && coin()) p["folder"] = *f;
        else p["folder"] = any_track();
        return {"track.move_to_folder", p};
      }
      case 4: return {"track.move_to_new_folder", {{"tracks", some_tracks()}, {"name", any_name()}}};
      case 5: return {"track.remove_from_folder", {{"tracks", some_tracks()}}};
      case 6: return {"track.delete", {{"tracks", some_tracks()}}};
      case 7: return {"track.duplicate", {{"tracks", some_tracks()}, {"playlists", coin()}}};
      default: {
        if (auto f = any_folder(); f && coin()) return {"track.rename", {{"track", *f}, {"name", any_name()}}};
        return {"track.rename", {{"track", any_track()}, {"name", any_name() + " " + std::to_string(below(4))}}};
      }
    }
  }
};

}  // namespace

TEST_F(TrackRandom, StepsKeepTheRulesAndUndoRestoresTheFile) {
  std::uint64_t drums = routing_folder("Drums");
  for (const char* n : {"Kick", "Snare"}) {
    std::uint64_t m = add(Kind::Audio, n);
    nest(m, drums);
    base.track_by_id(m)->mixer.output = Route::to_bus(base.track_by_id(drums)->mixer.input.bus);
  }
  std::uint64_t vox = add(Kind::Audio, "Vox");
  // Vox sends to the folder's bus from outside the folder, and is also selected and grouped with
  // it. Deleting either track therefore has routes, selection or group members to clean up.
  base.track_by_id(vox)->mixer.sends[0] = model::SendSlot{Route::to_bus(base.track_by_id(drums)->mixer.input.bus)};
  base.edit.selected_tracks = {vox};
  base.groups.push_back(model::Group{*base.new_id(), "G", U'a', {vox, drums}});
  const std::string initial = *model::session_to_json(base);

  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    rng.seed(seed);
    start();
    ASSERT_EQ(broken_rule(s()), "");
    for (int i = 0; i < 120; ++i) {
      auto [id, params] = step();
      SCOPED_TRACE(fmt::format("seed {} step {}: {} {}", seed, i, id, params.dump()));
      // Kept to compare by value after a refusal, which must leave the session as it was.
      auto before = engine->snapshot();
      auto r = run(id, params);
      if (!r) {
        // Random parameters are often refused, and that is fine; an internal error is not.
        EXPECT_NE(r.error().kind(), CommandError::Kind::Internal) << r.error().text();
        EXPECT_TRUE(*engine->snapshot() == *before) << "a failed command changed the session";
      } else if (id == "track.rename") {
        const model::Track& t = *s().track_by_id(params["track"].get<std::uint64_t>());
        // After a rename, a folder fed by a bus must have that bus named after it. The track is
        // read after the command, so `t.name` is the new name.
        if (t.kind == Kind::Folder && t.mixer.input.kind == Route::Kind::Bus) {
          EXPECT_TRUE(bus_keeps_default_name(s().busses, t.name, t.mixer.input.bus)) << "the bus did not follow";
        }
      }
      std::string why = broken_rule(s());
      // Stops at the first broken rule, since later steps would run on a bad session. The trace
      // above gives the seed, step and command to repeat.
      ASSERT_EQ(why, "");
    }
    // Undoes until nothing is left to undo, so the text compared below should be that of the
    // starting session.
    while (engine->undo()) {
    }
    auto back = model::session_to_json(s());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, initial) << "seed " << seed;
  }
}
}  // namespace track_random_test
