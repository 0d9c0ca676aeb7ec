// Folder tracks and what follows them: moving tracks into and out of
// folders, deleting and duplicating tracks with their routing repaired.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/track_folders.hpp"
#include "track_fixture.hpp"

namespace track_folders_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using nlohmann::json;
using Route = model::Route;

namespace {

class FolderCommands : public TrackFixture {
 protected:
  std::uint64_t bus_of(std::uint64_t folder) const { return t(folder).mixer.input.bus; }
  std::optional<std::uint64_t> folder_of(std::uint64_t id) const { return t(id).folder; }
};

}  // namespace

// The named tracks are T4 and T2, in that order, at places 4 and 2. The folder takes place 2, the
// higher of them, and the members follow it in session order, so T3 drops below T4.
TEST_F(FolderCommands, NewFolderTakesTheTopmostPlace) {
  std::vector<std::uint64_t> ids;
  for (const char* n : {"T1", "T2", "T3", "T4", "T5"}) ids.push_back(add(Kind::Audio, n));
  std::uint64_t own = *base.ensure_bus("Own", Layout::Stereo);
  base.track_by_id(ids[3])->mixer.output = Route::to_bus(own);
  // Occupies the name the command would choose first, so the new bus has to become "Folder 1 Bus
  // 2" instead of feeding the folder from a bus that already exists.
  base.ensure_bus("Folder 1 Bus", Layout::Stereo).value();
  start();
  json r = ok("track.move_to_new_folder", {{"tracks", {ids[3], ids[1]}}});
  auto folder = r["folder"].get<std::uint64_t>();
  EXPECT_EQ(names(), (std::vector<std::string>{"T1", "Folder 1", "T2", "T4", "T3", "T5"}));
  EXPECT_EQ(t(folder).kind, Kind::Folder);
  EXPECT_EQ(t(folder).mixer.input, Route::to_bus(r["bus"].get<std::uint64_t>()));
  EXPECT_EQ(s().bus_by_id(bus_of(folder))->name, "Folder 1 Bus 2");
  EXPECT_EQ(folder_of(ids[1]), folder);
  EXPECT_EQ(t(ids[1]).mixer.output, Route::to_bus(bus_of(folder))) << "Main follows the folder";
  EXPECT_EQ(t(ids[3]).mixer.output, Route::to_bus(own)) << "a bus of its own stays";

  json named = ok("track.move_to_new_folder", {{"track", ids[4]}, {"name", "Keys"}});
  EXPECT_EQ(t(named["folder"].get<std::uint64_t>()).name, "Keys");
  EXPECT_EQ(s().bus_by_id(named["bus"].get<std::uint64_t>())->name, "Keys Bus");
}

// The session starts as Outer, A, B, Inner, C, with A and B in Outer and C in Inner. A new folder
// takes over the level of the track it is made for, so N lands in Outer at A's place.
TEST_F(FolderCommands, NewFolderInsideAFolderStaysAtItsLevel) {
  std::uint64_t outer = routing_folder("Outer");
  std::uint64_t a = add(Kind::Audio, "A"), b = add(Kind::Audio, "B");
  nest(a, outer);
  nest(b, outer);
  std::uint64_t inner = routing_folder("Inner");
  std::uint64_t c = add(Kind::Audio, "C");
  nest(c, inner);
  start();
  // A folder and its member both named: the member moves with its folder.
  auto made = ok("track.move_to_new_folder", {{"tracks", {a}}, {"name", "N"}})["folder"].get<std::uint64_t>();
  EXPECT_EQ(names(), (std::vector<std::string>{"Outer", "N", "A", "B", "Inner", "C"}));
  EXPECT_EQ(folder_of(made), outer);
  EXPECT_EQ(t(made).mixer.output, Route::to_bus(bus_of(outer)));
  EXPECT_EQ(folder_of(b), outer);
  // C is listed before Inner, yet only Inner is moved as such. Moving C on its own would take it
  // out of Inner and put it directly under M.
  ok("track.move_to_new_folder", {{"tracks", {c, inner}}, {"name", "M"}});
  EXPECT_EQ(names(), (std::vector<std::string>{"Outer", "N", "A", "B", "M", "Inner", "C"}));
  EXPECT_EQ(folder_of(c), inner);
}

// The session starts as F, G, Inner, A, B, C, Hw, with Inner in G and A in F. A feeds its old
// folder's bus, B and C go to Main, and Hw goes to hardware.
TEST_F(FolderCommands, MoveToFolder) {
  std::uint64_t f = routing_folder("F");
  std::uint64_t g = routing_folder("G");
  std::uint64_t inner = routing_folder("Inner");
  nest(inner, g);
  std::uint64_t a = add(Kind::Audio, "A"), b = add(Kind::Audio, "B"), c = add(Kind::Audio, "C");
  nest(a, f);
  base.track_by_id(a)->mixer.output = Route::to_bus(base.track_by_id(f)->mixer.input.bus);
  std::uint64_t hw = add(Kind::Audio, "Hw");
  base.track_by_id(hw)->mixer.output = Route::to_hardware("Out 3-4");
  start();
  // The list order c, a, b, hw does not matter: the tracks arrive as A, B, C, Hw. The folder is
  // given by name and comes back as an id.
  json r = ok("track.move_to_folder", {{"tracks", {c, a, b, hw}}, {"folder", "Inner"}});
  EXPECT_EQ(r, (json{{"folder", inner}, {"moved", 4}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"F", "G", "Inner", "A", "B", "C", "Hw"}));
  // An output on Main or on the bus of the folder just left is moved to the new folder's bus. A
  // hardware output is neither and stays.
  for (auto id : {a, b, c}) EXPECT_EQ(t(id).mixer.output, Route::to_bus(bus_of(inner)));
  EXPECT_EQ(t(hw).mixer.output, Route::to_hardware("Out 3-4"));

  const std::string m = "bad parameters for `track.move_to_folder`: ";
  // Inner is the destination and G contains it, so both drop out of the list. With none left the
  // command fails rather than reporting zero moves.
  EXPECT_EQ(err("track.move_to_folder", {{"tracks", {g, inner}}, {"folder", inner}}),
            m + "nothing to move into that folder");
  EXPECT_EQ(err("track.move_to_folder", {{"track", a}, {"folder", "C"}}), m + "`folder` is not a folder track");
  EXPECT_EQ(err("track.move_to_folder", {{"track", a}}), m + "`folder` required");
  EXPECT_EQ(err("track.move_to_folder", {{"track", a}, {"folder", "Nope"}}), m + "no track named `Nope`");
  EXPECT_EQ(err("track.move_to_folder", {{"track", a}, {"folder", 1.5}}), m + "`folder` must be a track id or name");
  // The destination and a folder above it are dropped; the rest moves.
  ok("track.move_to_folder", {{"tracks", {g, inner, f}}, {"folder", inner}});
  EXPECT_EQ(folder_of(f), inner);
  // F has been empty since A left it, so it moves alone, and it goes below Inner's last member,
  // Hw.
  EXPECT_EQ(names(), (std::vector<std::string>{"G", "Inner", "A", "B", "C", "Hw", "F"}));
}

// Removal lifts a track by one level, not to the top: A goes from Inner to Outer, while C, whose
// folder Top has no parent, ends at the top level.
TEST_F(FolderCommands, RemoveFromFolder) {
  std::uint64_t outer = routing_folder("Outer");
  std::uint64_t inner = routing_folder("Inner");
  nest(inner, outer);
  std::uint64_t a = add(Kind::Audio, "A"), b = add(Kind::Audio, "B");
  nest(a, inner);
  nest(b, inner);
  base.track_by_id(a)->mixer.output = Route::to_bus(base.track_by_id(inner)->mixer.input.bus);
  std::uint64_t top = routing_folder("Top");
  std::uint64_t c = add(Kind::Audio, "C");
  nest(c, top);
  base.track_by_id(c)->mixer.output = Route::to_bus(base.track_by_id(top)->mixer.input.bus);
  std::uint64_t loose = add(Kind::Audio, "Loose");
  start();
  EXPECT_EQ(ok("track.remove_from_folder", {{"track", a}})["removed"], 1);
  // A steps below B, the last member left in Inner. If it stayed above B it would stand among the
  // members of a folder it no longer belongs to.
  EXPECT_EQ(names(), (std::vector<std::string>{"Outer", "Inner", "B", "A", "Top", "C", "Loose"}));
  EXPECT_EQ(folder_of(a), outer);
  EXPECT_EQ(t(a).mixer.output, Route::to_bus(bus_of(outer)));
  ok("track.remove_from_folder", {{"track", c}});
  EXPECT_EQ(folder_of(c), std::nullopt);
  EXPECT_EQ(t(c).mixer.output, Route::main());
  // A track in no folder is not an error; it is only left out of the count.
  EXPECT_EQ(ok("track.remove_from_folder", {{"track", loose}})["removed"], 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Outer", "Inner", "B", "A", "Top", "C", "Loose"}));
}

// The function is called directly on `base`, so no engine is needed. The expected order equals the
// starting one: G belongs right after M, F's last member, and G1 has to come along behind G
// although only G is listed.
TEST_F(FolderCommands, PlaceTracksInFolderKeepsRuns) {
  std::uint64_t f = add(Kind::Folder, "F", Layout::Stereo);
  std::uint64_t m = add(Kind::Audio, "M");
  nest(m, f);
  std::uint64_t g = add(Kind::Folder, "G", Layout::Stereo);
  std::uint64_t g1 = add(Kind::Audio, "G1");
  nest(g1, g);
  add(Kind::Audio, "X");
  std::vector<std::uint64_t> ids{g};
  place_tracks_in_folder(base, f, ids);
  std::vector<std::string> order;
  for (const auto& tr : base.tracks) order.push_back(tr.name);
  EXPECT_EQ(order, (std::vector<std::string>{"F", "M", "G", "G1", "X"}));
}

// Deleting a folder keeps its members and repairs the places that refer to the folder or its bus:
// outputs, inputs, sends, the selection and groups. Inner sits in Outer, so Outer's bus is the
// next one up.
TEST_F(FolderCommands, DeleteReroutesMembers) {
  std::uint64_t outer = routing_folder("Outer");
  std::uint64_t inner = routing_folder("Inner");
  nest(inner, outer);
  std::uint64_t a = add(Kind::Audio, "A"), b = add(Kind::Audio, "B");
  nest(a, inner);
  nest(b, inner);
  // Read before the delete, because the folder that names this bus is gone afterwards.
  const std::uint64_t inner_bus = base.track_by_id(inner)->mixer.input.bus;
  base.track_by_id(a)->mixer.output = Route::to_bus(inner_bus);
  base.track_by_id(b)->mixer.output = Route::to_hardware("Out 3-4");
  std::uint64_t aux = add(Kind::Aux, "Return", Layout::Stereo);
  base.track_by_id(aux)->mixer.input = Route::to_bus(inner_bus);
  std::uint64_t other = add(Kind::Audio, "Other");
  base.track_by_id(other)->mixer.sends[3] = model::SendSlot{Route::to_bus(inner_bus)};
  base.track_by_id(other)->mixer.sends[4] = model::SendSlot{Route::main()};
  base.edit.selected_tracks = {inner, other};
  base.groups.push_back(model::Group{*base.new_id(), "G", U'a', {inner}});
  start();
  EXPECT_EQ(ok("track.delete", {{"track", inner}})["deleted"], 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"Outer", "A", "B", "Return", "Other"}));
  EXPECT_EQ(folder_of(a), outer);
  EXPECT_EQ(t(a).mixer.output, Route::to_bus(bus_of(outer)));
  EXPECT_EQ(t(b).mixer.output, Route::to_hardware("Out 3-4"));
  EXPECT_EQ(s().bus_by_id(inner_bus), nullptr);
  EXPECT_EQ(t(aux).mixer.input, Route::none());
  EXPECT_FALSE(t(other).mixer.sends[3].has_value());
  EXPECT_TRUE(t(other).mixer.sends[4].has_value());
  EXPECT_EQ(s().edit.selected_tracks, std::vector<std::uint64_t>{other});
  ASSERT_EQ(s().groups.size(), 1u) << "an empty group stays";
  EXPECT_TRUE(s().groups[0].members.empty());

  // The folder together with its parent: members go to the top level.
  ok("track.delete", {{"tracks", {outer}}});
  EXPECT_EQ(folder_of(a), std::nullopt);
  EXPECT_EQ(t(a).mixer.output, Route::main());
}

TEST_F(FolderCommands, DeleteFolderWithParentAndPlainFolders) {
  std::uint64_t top = routing_folder("Top");
  std::uint64_t mid = routing_folder("Mid");
  nest(mid, top);
  std::uint64_t low = routing_folder("Low");
  nest(low, mid);
  std::uint64_t a = add(Kind::Audio, "A");
  nest(a, low);
  base.track_by_id(a)->mixer.output = Route::to_bus(base.track_by_id(low)->mixer.input.bus);
  // Unlike routing_folder, this one has no input bus, so there is no bus for its members to be
  // moved off and none to delete.
  std::uint64_t plain = add(Kind::Folder, "Plain", Layout::Stereo);
  std::uint64_t p1 = add(Kind::Audio, "P1");
  nest(p1, plain);
  std::uint64_t bus = *base.ensure_bus("Elsewhere", Layout::Stereo);
  base.track_by_id(p1)->mixer.output = Route::to_bus(bus);
  start();
  // The search for a new parent goes up from Low past Mid, since both are being deleted, and stops
  // at Top. A's output goes from Low's bus straight to Top's, not to Mid's, which is going away.
  ok("track.delete", {{"tracks", {low, mid}}});
  EXPECT_EQ(folder_of(a), top);
  EXPECT_EQ(t(a).mixer.output, Route::to_bus(bus_of(top)));
  ok("track.delete", {{"track", plain}});
  EXPECT_EQ(folder_of(p1), std::nullopt);
  EXPECT_EQ(t(p1).mixer.output, Route::to_bus(bus)) << "a plain folder leaves routing alone";
  EXPECT_NE(s().bus_by_id(bus), nullptr);
}

// Outer and Inner read the same bus, so deleting Inner takes away the bus that A would normally be
// moved to. A then belongs to Outer but plays to Main; an output on the deleted bus would point at
// nothing.
TEST_F(FolderCommands, DeleteWithABusSharedByTwoFoldersLeavesNoRouteBehind) {
  std::uint64_t outer = routing_folder("Outer");
  std::uint64_t inner = add(Kind::Folder, "Inner", Layout::Stereo);
  nest(inner, outer);
  const std::uint64_t shared = base.track_by_id(outer)->mixer.input.bus;
  base.track_by_id(inner)->mixer.input = Route::to_bus(shared);
  std::uint64_t a = add(Kind::Audio, "A");
  nest(a, inner);
  base.track_by_id(a)->mixer.output = Route::to_bus(shared);
  start();
  ok("track.delete", {{"track", inner}});
  EXPECT_EQ(s().bus_by_id(shared), nullptr);
  EXPECT_EQ(t(a).mixer.output, Route::main());
  EXPECT_EQ(folder_of(a), outer);
}

// The result pairs the bus that members must leave with the route they get instead, or is empty
// when the folder has no bus.
TEST_F(FolderCommands, RouteAfterFolderRemoval) {
  std::uint64_t g = routing_folder("G");
  std::uint64_t f = routing_folder("F");
  nest(f, g);
  std::uint64_t plain = add(Kind::Folder, "Plain", Layout::Stereo);
  const std::uint64_t fb = base.track_by_id(f)->mixer.input.bus, gb = base.track_by_id(g)->mixer.input.bus;
  std::vector<std::uint64_t> only_f{f}, both{f, g};
  EXPECT_EQ(member_route_after_folder_removal(base, only_f, f), (std::pair{fb, Route::to_bus(gb)}));
  // G is on the list as well and has no parent, so the climb from F ends at Main.
  EXPECT_EQ(member_route_after_folder_removal(base, both, f), (std::pair{fb, Route::main()}));
  EXPECT_EQ(member_route_after_folder_removal(base, both, plain), std::nullopt);
  base.track_by_id(g)->folder = 424242;  // a parent that is gone
  std::vector<std::uint64_t> with_g{f, g};
  EXPECT_EQ(member_route_after_folder_removal(base, with_g, f), (std::pair{fb, Route::main()}));
  EXPECT_EQ(track_input_bus(base, plain), std::nullopt);
  EXPECT_EQ(track_input_bus(base, 999), std::nullopt);
}

TEST_F(FolderCommands, Duplicate) {
  std::uint64_t vox = add(Kind::Audio, "Vox");
  auto& c = clip(vox, 0, 100);
  const std::uint64_t clip_id = c.id;
  // The value is filed under the clip's id. A copied clip gets a new id, so the value must be
  // written again under that one or the copy would lose its gain.
  base.edit.values["clip_fx." + std::to_string(clip_id) + ".gain"] = -3.0;
  base.track_by_id(vox)->mixer.inserts[0] = model::Insert{"gain"};
  base.track_by_id(vox)->mixer.sends[0] = model::SendSlot{Route::main()};
  base.track_by_id(vox)->automation.push_back(model::AutomationLane{model::AutoParam::volume(), {{0, -3.0f}}, true});
  base.track_by_id(vox)->playlists.push_back(model::Playlist{"Alt", {}});
  std::uint64_t b = add(Kind::Audio, "B");
  base.groups.push_back(model::Group{*base.new_id(), "G", U'a', {vox}});
  start();
  json r = ok("track.duplicate", {{"tracks", {vox, b}}});
  ASSERT_EQ(r["tracks"].size(), 2u);
  auto copy = r["tracks"][0].get<std::uint64_t>();
  EXPECT_EQ(names(), (std::vector<std::string>{"Vox", "Vox.dup", "B", "B.dup"}));
  EXPECT_EQ(s().edit.selected_tracks, (std::vector<std::uint64_t>{copy, r["tracks"][1].get<std::uint64_t>()}));
  const auto& cc = t(copy).playlists[0].clips.at(0);
  EXPECT_NE(cc.id, clip_id);
  EXPECT_GT(cc.id, copy) << "the track's id comes before its clips'";
  EXPECT_EQ(s().edit.values.at("clip_fx." + std::to_string(cc.id) + ".gain"), -3.0);
  EXPECT_EQ(t(copy).mixer, t(vox).mixer);
  EXPECT_EQ(t(copy).automation, t(vox).automation);
  EXPECT_EQ(s().groups[0].members, std::vector<std::uint64_t>{vox});

  // Turning a part off empties it but keeps its frame: the playlists remain, by name and without
  // clips, and the insert slots keep their count.
  auto bare = ok("track.duplicate", {{"track", vox}, {"playlists", false}, {"inserts", false}, {"sends", false},
                                     {"automation", false}})["tracks"][0].get<std::uint64_t>();
  EXPECT_EQ(t(bare).name, "Vox.dup 1");
  ASSERT_EQ(t(bare).playlists.size(), 2u);
  EXPECT_TRUE(t(bare).playlists[0].clips.empty());
  EXPECT_EQ(t(bare).playlists[1].name, "Alt");
  EXPECT_EQ(t(bare).mixer.inserts.size(), t(vox).mixer.inserts.size());
  for (const auto& slot : t(bare).mixer.inserts) EXPECT_FALSE(slot.has_value());
  for (const auto& slot : t(bare).mixer.sends) EXPECT_FALSE(slot.has_value());
  EXPECT_TRUE(t(bare).automation.empty());
  auto with = ok("track.duplicate", {{"track", vox}, {"playlists", "no"}})["tracks"][0].get<std::uint64_t>();
  EXPECT_EQ(t(with).playlists[0].clips.size(), 1u) << "a value that is not a boolean counts as true";
}

// Mend (issue 29): a duplicated routing folder follows its members and reads a bus of its own.
TEST_F(FolderCommands, DuplicatedRoutingFolderFollowsItsMembersWithABusOfItsOwn) {
  std::uint64_t drums = routing_folder("Drums");
  std::uint64_t kick = add(Kind::Audio, "Kick"), snare = add(Kind::Audio, "Snare");
  nest(kick, drums);
  nest(snare, drums);
  base.track_by_id(kick)->mixer.output = Route::to_bus(base.track_by_id(drums)->mixer.input.bus);
  add(Kind::Audio, "After");
  start();
  auto copy = ok("track.duplicate", {{"track", drums}})["tracks"][0].get<std::uint64_t>();
  // Only the folder is copied, not Kick or Snare. The copy goes below Snare, because right after
  // Drums it would cut Drums off from its members.
  EXPECT_EQ(names(), (std::vector<std::string>{"Drums", "Kick", "Snare", "Drums.dup", "After"}));
  // On a shared bus Kick would sound through both folders, and deleting either one would remove
  // the bus from the other, as the shared-bus test above shows.
  EXPECT_NE(bus_of(copy), bus_of(drums));
  EXPECT_EQ(s().bus_by_id(bus_of(copy))->name, "Drums.dup Bus");
  EXPECT_EQ(folder_of(kick), drums);
  EXPECT_EQ(t(kick).mixer.output, Route::to_bus(bus_of(drums)));
}
}  // namespace track_folders_test
