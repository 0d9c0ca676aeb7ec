// The Scroll to Track dialog's list: the filter over the names, the arrows'
// highlight and the track Enter picks.
#include <gtest/gtest.h>

#include "ostrel/ui_shell/track_picker.hpp"

namespace ostrel::ui_shell {
namespace track_picker_test {
namespace {

using Ids = std::vector<std::uint64_t>;

std::vector<model::Track> tracks() {
  std::vector<model::Track> out;
  const std::pair<std::uint64_t, const char*> rows[] = {
      {7, "Kick In"}, {3, "Snare Top"}, {9, "SNARE Bottom"}, {4, "Ärger Gtr"}, {12, "Over 50% ## not markup"}};
  for (const auto& [id, name] : rows) out.push_back(model::Track::make(id, name, model::TrackKind::Audio, {}, {1, 2, 3}));
  out[2].hidden = true;  // listed all the same
  return out;
}

Ids ids_of(const std::vector<TrackPickerRow>& rows) {
  Ids out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(TrackPicker, FilterKeepsSessionOrderAndIgnoresCase) {
  const auto all = tracks();
  const struct {
    const char* filter;
    Ids want;
  } cases[] = {
      {"", {7, 3, 9, 4, 12}},
      {"   ", {7, 3, 9, 4, 12}},
      {"snare", {3, 9}},
      {"  Snare ", {3, 9}},
      {"ärger", {4}},
      {"ÄRG", {4}},
      {"## not", {12}},
      {"50%", {12}},
      {"i", {7}},
      {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(track_picker_rows(all, c.filter)), c.want) << c.filter;
  const auto rows = track_picker_rows(all, "bottom");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].index, 2u);
  EXPECT_EQ(all[rows[0].index].name, "SNARE Bottom") << "shown as written, not lower-cased";
  EXPECT_TRUE(track_picker_rows({}, "").empty());
}

TEST(TrackPicker, ChoiceAndArrowsStayOnListedRows) {
  const auto rows = track_picker_rows(tracks(), "");  // 7 3 9 4 12
  const auto none = std::optional<std::uint64_t>();
  const struct {
    std::optional<std::uint64_t> highlighted;
    int down, up;
    std::optional<std::uint64_t> step, choice;
  } cases[] = {
      // No presses: the highlight stays; a highlight not listed leaves the
      // first row chosen.
      {none, 0, 0, none, 7},
      {9, 0, 0, 9, 9},
      {99, 0, 0, 99, 7},
      // Down and Up move one row a press from the chosen row.
      {none, 1, 0, 3, 3},
      {7, 1, 0, 3, 3},
      {3, 2, 0, 4, 4},
      {4, 0, 1, 9, 9},
      {99, 1, 0, 3, 3},
      // Held at the ends.
      {12, 3, 0, 12, 12},
      {7, 0, 2, 7, 7},
      {3, 1, 1, 3, 3},
  };
  for (const auto& c : cases) {
    const auto stepped = track_picker_step(rows, c.highlighted, c.down, c.up);
    EXPECT_EQ(stepped, c.step) << c.highlighted.value_or(0) << " " << c.down << " " << c.up;
    EXPECT_EQ(track_picker_choice(rows, stepped), c.choice) << c.highlighted.value_or(0);
  }
  // Nothing listed: nothing to pick, and the arrows change nothing.
  const std::vector<TrackPickerRow> empty;
  EXPECT_EQ(track_picker_choice(empty, 7), none);
  EXPECT_EQ(track_picker_step(empty, 7, 1, 0), std::optional<std::uint64_t>(7));
}

// The list is kept from frame to frame: names are lower-cased and measured
// again only when what they depend on changed.
TEST(TrackPicker, ListIsWorkedOutAgainOnlyWhenFilterSessionOrFontChange) {
  auto all = tracks();
  int measured = 0;
  const TextWidth width = [&](std::string_view name) {
    ++measured;
    return static_cast<float>(name.size());
  };
  TrackPickerList list;
  const struct {
    const char* step;
    const char* filter;
    std::uint64_t revision;
    float font;
    bool redone;
    int measured;  // names measured so far
    Ids ids;
  } steps[] = {
      {"first frame", "", 5, 13.0f, true, 5, {7, 3, 9, 4, 12}},
      {"same again", "", 5, 13.0f, false, 5, {7, 3, 9, 4, 12}},
      {"filter typed", "snare", 5, 13.0f, true, 5, {3, 9}},
      {"filter kept", "snare", 5, 13.0f, false, 5, {3, 9}},
      {"font grown", "snare", 5, 16.0f, true, 10, {3, 9}},
      {"session changed", "snare", 6, 16.0f, true, 15, {3, 9}},
      {"filter cleared", "", 6, 16.0f, true, 15, {7, 3, 9, 4, 12}},
  };
  for (const auto& c : steps) {
    EXPECT_EQ(refresh_track_picker_list(list, all, c.filter, c.revision, c.font, width), c.redone) << c.step;
    EXPECT_EQ(measured, c.measured) << c.step;
    EXPECT_EQ(ids_of(list.rows), c.ids) << c.step;
  }
  EXPECT_EQ(list.widest, 22.0f) << "the longest name, over every track";

  // A renamed track (a new revision) is listed and measured under its new
  // name; one more track under the same revision is never read through a
  // stale place.
  all[1].name = "Snare Top with a much longer name";
  ASSERT_TRUE(refresh_track_picker_list(list, all, "longer", 7, 16.0f, width));
  EXPECT_EQ(ids_of(list.rows), Ids{3});
  EXPECT_EQ(list.widest, 33.0f);
  all.push_back(model::Track::make(20, "Longer Still", model::TrackKind::Audio, {}, {1, 2, 3}));
  ASSERT_TRUE(refresh_track_picker_list(list, all, "longer", 7, 16.0f, width));
  EXPECT_EQ(ids_of(list.rows), (Ids{3, 20}));
  EXPECT_EQ(list.rows[1].index, 5u);
}

}  // namespace
}  // namespace track_picker_test
}  // namespace ostrel::ui_shell
