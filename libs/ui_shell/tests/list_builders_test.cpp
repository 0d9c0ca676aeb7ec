// Track lists, selections, clip lists, plug-in/bus/preset lists and the text
// search they share.
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/clip_list.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/list_orders.hpp"

namespace ostrel::ui_shell {
namespace list_builders_test {
namespace {

using Ids = std::vector<std::uint64_t>;

// Tests below count on these values: the name is "T" and the id, and the colour 1, 2, 3 is what a
// clip without its own colour shows in the clip list.
model::Track track(std::uint64_t id, model::TrackKind kind = model::TrackKind::Audio) {
  return model::Track::make(id, "T" + std::to_string(id), kind, {}, model::Rgb{1, 2, 3});
}

model::Clip clip(std::uint64_t id, std::string name, std::int64_t start, std::int64_t length) {
  model::Clip c;
  c.id = id;
  c.name = std::move(name);
  c.start = start;
  c.length = length;
  return c;
}

TEST(TextSearch, LowerCasesUnicodeAndMatchesContainment) {
  // The last Σ ends a word and becomes ς, the others σ, so lower-casing looks at neighbouring
  // letters; ß stays as it is.
  EXPECT_EQ(lowercase_text("ÄRGER Straße ΣΟΦΟΣ"), "ärger straße σοφος");
  // An empty search text matches everything, which is why the filters below keep all rows for "".
  EXPECT_TRUE(contains_ignore_case("", "anything"));
  EXPECT_TRUE(contains_ignore_case("érable", "ÉRABLE Reverb"));
  EXPECT_FALSE(contains_ignore_case("x", "Reverb"));
}

// Tracks: 1 audio, 2 hidden, 3 video, 4 folder (closed) holding 5, which is a
// folder (open) holding 6; 7 names a deleted folder; 8 folder (open) holding 9.
std::vector<model::Track> tree() {
  std::vector<model::Track> t{track(1), track(2), track(3, model::TrackKind::Video), track(4, model::TrackKind::Folder),
                              track(5, model::TrackKind::Folder), track(6), track(7), track(8, model::TrackKind::Folder),
                              track(9)};
  // Ids run from 1 in order, so index i holds track i + 1: t[1] is track 2.
  t[1].hidden = true;
  t[3].folder_open = false;
  t[4].folder = 4;
  t[5].folder = 5;
  t[6].folder = 99;
  t[8].folder = 8;
  return t;
}

TEST(TrackLists, AllShownAndFolderVisible) {
  const auto t = tree();
  EXPECT_EQ(all_track_ids(t), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Only the hidden track 2 and the video track 3 drop out. A closed folder has no say here, so 5
  // and 6 stay although folder 4 is shut.
  EXPECT_EQ(shown_track_ids_without_video(t), (Ids{1, 4, 5, 6, 7, 8, 9}));
  // Here the video track stays, and 5 and 6 go with the closed folder 4. Track 6 sits in an open
  // folder, so the walk has to climb past its direct parent. Track 7's folder 99 does not exist
  // and counts as no folder.
  EXPECT_EQ(folder_visible_track_ids(t), (Ids{1, 3, 4, 7, 8, 9}));
  model::Session s;
  s.tracks = t;
  EXPECT_EQ(mix_tracks(s), shown_track_ids_without_video(t));
  EXPECT_TRUE(all_track_ids(std::span<const model::Track>{}).empty());
}

TEST(TrackLists, DeepFolderChainsStopAt64Levels) {
  // Track i sits in folder i-1; the outermost folder (id 1) is closed.
  std::vector<model::Track> t;
  // Track 71 ends up with 70 folders above it and track 65 with 64. A bounded climb also comes to
  // an end if folders were ever to hold each other.
  for (std::uint64_t i = 1; i <= 71; ++i) {
    t.push_back(track(i, model::TrackKind::Folder));
    if (i > 1) t.back().folder = i - 1;
  }
  t[0].folder_open = false;
  EXPECT_TRUE(folder_visible(t, t[70]));   // 70 levels up: the closed one is past the limit
  EXPECT_FALSE(folder_visible(t, t[64]));  // 64 levels up reaches it
}

TEST(TrackLists, TargetTracks) {
  model::Session s;
  s.tracks = tree();
  s.edit.selected_tracks = {9, 2};
  const Ids explicit_ids{9, 1};
  EXPECT_EQ(target_track_ids(explicit_ids, false, false, s), (Ids{1, 9}));  // session order
  // With both flags on, the explicit ids 9 and 1 are joined with the selection 9 and 2. The shared
  // 9 appears once, and the hidden track 2 is kept because it is selected.
  EXPECT_EQ(target_track_ids(explicit_ids, true, true, s), (Ids{1, 2, 9}));
  // With the first flag alone the result is the same list as folder_visible_track_ids gives, so
  // the selected but hidden track 2 is not in it.
  EXPECT_EQ(target_track_ids(explicit_ids, true, false, s), (Ids{1, 3, 4, 7, 8, 9}));
  EXPECT_TRUE(target_track_ids({}, false, false, s).empty());
}

TEST(Selections, RangeClicksAndRows) {
  const Ids display{10, 20, 30, 40, 50};
  // Positions 1 to 4 hold 20, 30, 40 and 50; those already selected are left out, so what comes
  // back is just what the click adds.
  EXPECT_EQ(collect_selected_ids(display, 1, 4, Ids{20, 40}), (Ids{30, 50}));
  // The ends may come in either order; the result follows the display order.
  EXPECT_EQ(collect_selected_ids(display, 3, 0, Ids{}), (Ids{10, 20, 30, 40}));
  EXPECT_EQ(nearest_selected_position(display, 4, Ids{20, 40}), 3u);
  EXPECT_EQ(nearest_selected_position(display, 2, Ids{20, 40}), 1u);  // a tie takes the earlier
  // Id 99 is not on display, so there is no position to measure from.
  EXPECT_FALSE(nearest_selected_position(display, 2, Ids{99}));
  EXPECT_EQ(row_ids_in_range(display, 3, 1), (Ids{20, 30, 40}));
  // An end past the list stops at its last row.
  EXPECT_EQ(row_ids_in_range(display, 3, 100), (Ids{40, 50}));
  EXPECT_EQ(ids_with_extra(Ids{1, 2}, 7), (Ids{1, 2, 7}));
}

TEST(ClipLists, MovableClipsBoundariesAndNames) {
  model::Session s;
  s.tracks = {track(1), track(2)};
  auto& a = s.tracks[0].playlists[0].clips;
  a = {clip(11, "a", 0, 10), clip(12, "b", 20, 10), clip(13, "c", 40, 10)};
  // Either lock is enough to keep a clip from moving, so of the three clips on this track only 11
  // is left.
  a[1].edit_locked = true;
  a[2].time_locked = true;
  auto& b = s.tracks[1].playlists[0].clips;
  // The first clip ends beyond the largest 64-bit value: its end has to stop at the maximum, while
  // its span row further down keeps the full length of 100.
  b = {clip(21, "d", std::numeric_limits<std::int64_t>::max() - 5, 100), clip(22, "e", 5, 5)};
  const std::unordered_set<std::uint64_t> selected{11, 12, 13, 21};
  auto movable = movable_selected_clips_on_track(s.tracks[0], selected);
  ASSERT_EQ(movable.size(), 1u);
  EXPECT_EQ(movable[0]->id, 11u);
  EXPECT_EQ(movable_selected_clip_spans(s.tracks, selected),
            (std::vector<ClipSpanRow>{{1, 0, 10}, {2, std::numeric_limits<std::int64_t>::max() - 5, 100}}));
  s.edit.selected_tracks = {2};
  // Each clip gives its start and then its end, in clip order and unsorted, and just for the
  // selected track 2.
  EXPECT_EQ(clip_boundaries_of_tracks(s),
            (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max() - 5,
                                       std::numeric_limits<std::int64_t>::max(), 5, 10}));
  // Names come in session order, not in the order asked: 22 was named first, yet "a" of track 1
  // leads.
  EXPECT_EQ(clip_names_by_ids(s, {22, 11}), (std::vector<std::string_view>{"a", "e"}));
  // Mend: a clip on a playlist that is not the active one is named too, as
  // removing clips by id takes it from there.
  s.tracks[0].playlists.push_back(model::Playlist{});
  // The push_back may have moved the track's playlists, so `a` must not be used from here on; the
  // clips are reached through the session again.
  s.tracks[0].playlists[1].clips = {clip(14, "take 2", 0, 10)};
  EXPECT_EQ(clip_names_by_ids(s, {14, 22}), (std::vector<std::string_view>{"take 2", "e"}));
  s.tracks[0].playlists.pop_back();
  // A track whose active playlist is past its list has no clips.
  s.tracks[1].active_playlist = 5;
  EXPECT_TRUE(clip_boundaries_of_tracks(s).empty());
}

TEST(ClipLists, SourcesFoldersChecklistsGroupsObjectsColumns) {
  model::Session s;
  s.tracks = tree();
  s.tracks[0].mixer.surround = model::SurroundPan{0.5f, -0.5f, 0.25f};
  s.sources = {model::Source{7, "x"}, model::Source{9, "y"}};
  // Unlike the clip names, sources keep the order asked for; id 8 has no source and is skipped.
  auto srcs = sources_by_ids(s, Ids{9, 8, 7});
  ASSERT_EQ(srcs.size(), 2u);
  EXPECT_EQ(srcs[0]->id, 9u);
  // Track 5 is a folder itself and is not offered as its own target. Folder 4, where it already
  // sits, still is.
  EXPECT_EQ(folder_targets(s.tracks, Ids{5}),
            (std::vector<std::pair<std::uint64_t, std::string>>{{4, "T4"}, {8, "T8"}}));
  // The list takes whatever tracks it is given: the hidden track 2 and the video track 3 both get
  // a row.
  auto rows = track_checklist_rows(std::span(s.tracks).first(3), Ids{2});
  EXPECT_EQ(rows, (std::vector<TrackChecklistRow>{{"T1", 1, false}, {"T2", 2, true}, {"T3", 3, false}}));
  EXPECT_EQ(checked_ids(rows), Ids{2});
  model::Group g;
  g.id = 5;
  g.name = "Drums";
  g.letter = U'D';
  g.active = true;
  g.color = {9, 8, 7};
  EXPECT_EQ(group_rows(std::vector{g}), (std::vector<GroupRow>{{"Drums", 5, U'D', true, {9, 8, 7}}}));
  s.edit.flags.insert("object.1");
  s.edit.flags.insert("object.7");
  // The number at the end of the flag is the track id. Track 1 shows the surround position set
  // above, and track 7, which has none, gets the default 0, 1, 0.
  EXPECT_EQ(object_track_rows(s), (std::vector<ObjectTrackRow>{{"T1", 0.5f, -0.5f, 0.25f}, {"T7", 0.0f, 1.0f, 0.0f}}));

  model::EditState e;
  EXPECT_TRUE(collect_edit_view_columns(e).empty());
  e.flags.insert("edit_view.io");
  e.flags.insert("edit_view.comments");
  auto cols = collect_edit_view_columns(e);
  ASSERT_EQ(cols.size(), 2u);
  // The columns have an order of their own: "io" stands before "comments", which sorting by key
  // would reverse.
  EXPECT_EQ(cols[0].key, "io");
  EXPECT_EQ(cols[0].width, 94.0f);
  // "all" brings in every column whatever single flags are set, and those already on are not
  // listed twice: 7 in total.
  e.flags.insert("edit_view.all");
  cols = collect_edit_view_columns(e);
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(cols[0].header, "INSTRUMENT");
}

TEST(ClipLists, NotesInRubberBandIncludeEdges) {
  std::vector<model::Note> notes(3);
  notes[0].pitch = 127;  // box 0..9 at x 0..10
  notes[0].length = 10;
  notes[1].pitch = 126;  // box 9..18
  notes[1].start = 20;
  notes[1].length = 10;
  notes[2].pitch = 0;
  notes[2].length = 10;
  NoteRectQuery q;
  // The band covers x 10 to 20 and y 18 to 30. Note 0 meets it in x but ends at y 9, so it is out;
  // note 1 meets it at the corner (20, 18) alone and counts.
  q.left = 10;  // touches note 0's right edge
  q.top = 18;   // touches note 1's bottom edge
  q.right = 20;
  q.bottom = 30;
  // The results are indices into `notes`, not ids. Pitch 0 lies 127 rows of 9 points down, at y
  // 1143, far below the band.
  EXPECT_EQ(notes_in_rect(q, notes), (std::vector<std::size_t>{1}));
  q.top = 0;
  EXPECT_EQ(notes_in_rect(q, notes), (std::vector<std::size_t>{0, 1}));
}

TEST(ClipListPanel, RowsAndFilter) {
  model::Session s;
  s.sources = {model::Source{7, "Take"}};
  s.sources[0].channels = 2;
  s.tracks = {track(1)};
  s.tracks[0].playlists[0].clips = {clip(11, "Kick", 0, 10), clip(12, "Snare", 10, 10)};
  s.edit.selected_clips = {12};
  // A source has no track to take a colour from and gets a fixed grey; its label carries the
  // channel count.
  EXPECT_EQ(clip_list_row(s, ClipListRef::source(0)),
            (ClipListRow{"Take (2ch)", 7, ClipListRef::Kind::Source, {150, 150, 150}, false}));
  EXPECT_EQ(clip_list_row(s, ClipListRef::clip_at(0, 0))->color, (model::Rgb{1, 2, 3}));
  s.tracks[0].playlists[0].clips[0].color = model::Rgb{4, 5, 6};
  EXPECT_EQ(clip_list_row(s, ClipListRef::clip_at(0, 0))->color, (model::Rgb{4, 5, 6}));
  EXPECT_TRUE(clip_list_row(s, ClipListRef::clip_at(0, 1))->selected);
  // The arguments are the track's index and the clip's index in it. One past either end gives no
  // row, so a reference kept from before a deletion can be looked up.
  EXPECT_FALSE(clip_list_row(s, ClipListRef::clip_at(0, 2)));
  EXPECT_FALSE(clip_list_row(s, ClipListRef::clip_at(1, 0)));
  EXPECT_FALSE(clip_list_row(s, ClipListRef::source(1)));
  // The search runs over the text the row shows, so the channel count can be found too. The search
  // text is expected in lower case already, hence the lowercase_text call below.
  for (std::string_view q : {"take", "(2ch)", "2ch"}) EXPECT_TRUE(audio_file_matches(q, s.sources[0])) << q;
  EXPECT_EQ(clip_list_matches(s, lowercase_text("SNARE")), (std::vector<ClipListRef>{ClipListRef::clip_at(0, 1)}));
  EXPECT_EQ(clip_list_matches(s, "").size(), 3u);
}

TEST(PluginLists, FilterAndSorts) {
  std::vector<PluginBrowserRow> rows{{"a", "Reverb", "Acme", "VST3"},
                                     {"b", "reverb", "Other", "CLAP"},
                                     {"c", "Delay", "ÉCHO Labs", "CLAP"},
                                     {"clap-id", "Gate", "X", "CLAP"}};
  auto kept = rows;
  // The match comes from the vendor, "ÉCHO Labs", so name and vendor are both searched.
  filter_plugin_rows(kept, "écho");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "c");
  kept = rows;
  filter_plugin_rows(kept, "clap");  // format and id are not searched
  EXPECT_TRUE(kept.empty());
  kept = rows;
  filter_plugin_rows(kept, "");
  EXPECT_EQ(kept.size(), 4u);
  sort_browser_rows(kept);
  std::vector<std::string> order;
  for (const auto& r : kept) order.push_back(r.id);
  // Names compare without case and the format decides between equal ones. The vendor does not come
  // before it: "Acme" would have put "a" ahead of "b".
  EXPECT_EQ(order, (std::vector<std::string>{"c", "clap-id", "b", "a"}));  // same name: CLAP before VST3

  std::vector<PluginCatalogueEntry> cat{{"1", "Zed", "beta"}, {"2", "amp", "Alpha"}, {"3", "Amp", "alpha"},
                                        {"4", "Box", "Beta"}};
  // Vendor first, then name, both without case. Entries 2 and 3 are equal under that rule, so the
  // sort must be stable to keep 2 ahead.
  sort_catalogue_by_vendor(cat);
  order.clear();
  for (const auto& e : cat) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "4", "1"}));  // equal keys keep their order
  // Sorting ignores case but telling vendors apart does not, so "Alpha" and "alpha" are two
  // entries.
  EXPECT_EQ(distinct_vendors(cat), (std::vector<std::string>{"Alpha", "alpha", "Beta", "beta"}));
}

TEST(PluginLists, BuiltinPickers) {
  auto effects = builtin_plugins_matching(false, "");
  auto instruments = builtin_plugins_matching(true, "");
  // The two lists share out the whole catalogue: with the flag checks below, no plug-in is missing
  // from both.
  EXPECT_EQ(effects.size() + instruments.size(), dsp::BUILTIN_PLUGINS.size());
  for (auto* d : effects) EXPECT_FALSE(d->is_instrument);
  for (auto* d : instruments) EXPECT_TRUE(d->is_instrument);
  for (std::size_t i = 1; i < effects.size(); ++i)
    EXPECT_LE(lowercase_text(effects[i - 1]->name), lowercase_text(effects[i]->name));
  const auto first = lowercase_text(effects.at(0)->name);
  auto found = builtin_plugins_matching(false, first);
  ASSERT_FALSE(found.empty());
  // This compares pointers: separate calls must hand out the same catalogue entry, not a copy for
  // each call.
  EXPECT_EQ(found[0], effects[0]);
}

TEST(BusAndPresetLists, NamesParamsAndMarkers) {
  std::vector<model::Bus> busses{{1, "Drum Bus"}, {2, "Vox"}, {3, "drums 2"}};
  auto names = bus_name_copies(busses);
  EXPECT_EQ(names, (std::vector<std::string>{"Drum Bus", "Vox", "drums 2"}));
  // The matches are views into `names`, which has to outlive them.
  EXPECT_EQ(names_matching(names, "drum"), (std::vector<std::string_view>{"Drum Bus", "drums 2"}));
  auto found = busses_matching(busses, "vox");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->id, 2u);

  static constexpr dsp::ParamInfo infos[] = {{"gain", "Gain", {}}, {"mix", "Mix", {}}, {"freq", "Freq", {}}};
  const auto params = nlohmann::json::parse(
      R"({"mix": 0.5, "gain": 3, "freq": "high", "unknown": 1, "Mix": 2, "on": true})");
  // Keys are matched exactly against the parameter's id: "Mix" is a display name and is dropped,
  // as are "unknown" and "on". "freq" is a known id, but its value is not a number.
  EXPECT_EQ(preset_params_for_plugin(params, infos), (std::map<std::string, double>{{"gain", 3.0}, {"mix", 0.5}}));
  EXPECT_TRUE(preset_params_for_plugin(nlohmann::json::array({1}), infos).empty());
  EXPECT_TRUE(preset_params_for_plugin(nlohmann::json(), infos).empty());

  // Any name other than the two tested gives 90, which is how the end marker is told from the
  // others below.
  auto value_of = [](std::string_view n) { return n == "start" ? 10.0f : n == "loop_start" ? 20.0f : 90.0f; };
  auto off = sampler_markers(false, 1, 2, value_of);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].label, 'S');
  auto on = sampler_markers(true, 1, 2, value_of);
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(std::string({on[0].label, on[1].label, on[2].label}), "SLE");
  // The loop marker takes the second of the two colours passed in.
  EXPECT_EQ(on[1].color, 2u);
  EXPECT_EQ(on[2].value, 90.0f);
}

TEST(BusAndPresetLists, PresetNamesKeepEveryEntry) {
  EXPECT_EQ(preset_name("/p/Warm.json"), "Warm");
  // Just the last extension is cut, and the leading dot of ".hidden" does not start one.
  EXPECT_EQ(preset_name("/p/Bright.preset.json"), "Bright.preset");
  EXPECT_EQ(preset_name("/p/.hidden"), ".hidden");
  EXPECT_EQ(preset_name("/p/NoExt"), "NoExt");
  // The byte 0xff cannot occur in UTF-8, so this file has no name to show.
  EXPECT_FALSE(preset_name(std::string("/p/bad\xff.json")));
  ::ostrel::test::TempDir dir;
  ::ostrel::test::write_text(dir.path() / "Warm.json", "{}");
  ::ostrel::test::write_text(dir.path() / "Old.fxp", "x");
  auto listed = preset_names_in_folder(dir.path());
  // A folder is read in no set order, so the names are sorted before comparing. Both extensions
  // are listed; the file type does not filter.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Old", "Warm"}));
  EXPECT_TRUE(preset_names_in_folder(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace list_builders_test
}  // namespace ostrel::ui_shell
