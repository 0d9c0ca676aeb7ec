// Culling of long lists against plain oracles: what a column shows when
// every mark is drawn in order (the last note over a column's centre, the
// bars rising above the later ones of a column, the last lines of a
// column), and the lookups against plain walks.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/midi_editor.hpp"
#include "ostrel/ui_shell/view_culling.hpp"
#include "session_parts.hpp"

namespace ostrel::ui_shell {
namespace view_culling_test {
namespace {

using test::note;

TEST(PixelColumns, CoverWhatReachesTheirCentres) {
  // Ten columns one unit wide, with centres at 10.5, 11.5 and so on to 19.5.
  const PixelColumns c = PixelColumns::across(10.0, 20.0, 1.0f);
  EXPECT_EQ(c.count, 10u);
  // `first` and `last` are a half-open range of columns. From 12.2 to 15.0 the centres 12.5, 13.5
  // and 14.5 are reached, giving 2 to 5. A span that reaches no centre gives an empty range, and
  // one past the right edge stops at the count, 10.
  const struct {
    double x0, x1;
    std::size_t first, last;
  } cases[] = {
      {10.0, 20.0, 0, 10}, {10.5, 11.5, 0, 1}, {10.6, 11.5, 1, 1},  // past the first centre: none
      {9.0, 10.4, 0, 0},   {12.2, 15.0, 2, 5}, {25.0, 30.0, 10, 10},
  };
  for (const auto& t : cases) EXPECT_EQ(c.covered(t.x0, t.x1), std::make_pair(t.first, t.last)) << t.x0;
  // A point belongs to the column it lies in, whatever its distance from the centre. The right
  // edge is outside.
  EXPECT_EQ(c.column_of(10.0), 0u);
  EXPECT_EQ(c.column_of(19.99), 9u);
  EXPECT_EQ(c.column_of(20.0), std::nullopt);
  EXPECT_EQ(c.column_of(9.99), std::nullopt);
  // Two pixels a point: columns half a point wide.
  const PixelColumns fine = PixelColumns::across(10.0, 20.0, 2.0f);
  EXPECT_EQ(fine.count, 20u);
  // The centres are now 10.25 and 10.75, so one unit covers two columns.
  EXPECT_EQ(fine.covered(10.0, 11.0), std::make_pair(std::size_t{0}, std::size_t{2}));
}

TEST(ColumnClaims, KeepAMarkWhileAColumnOfItHasRoom) {
  // Six columns with room for one mark each.
  ColumnClaims one(6, 1);
  // Spans leave out their end, so this takes columns 2 and 3.
  EXPECT_TRUE(one.claim(2, 4));
  EXPECT_FALSE(one.claim(2, 4)) << "covered whole";
  EXPECT_TRUE(one.claim(1, 3)) << "column 1 still free";
  EXPECT_FALSE(one.claim(3, 3)) << "an empty span claims nothing";
  EXPECT_FALSE(one.full());
  // Columns 0, 4 and 5 were still free. One free column is enough to be accepted, and afterwards
  // none has room.
  EXPECT_TRUE(one.claim(0, 6));
  EXPECT_TRUE(one.full());

  ColumnClaims three(4, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(three.claim(1, 2));
  EXPECT_FALSE(three.claim(1, 2));
  // Column 1 already holds its three, but the others are empty, so the mark is kept. Those then
  // hold one of three each, which is why the claims are not full.
  EXPECT_TRUE(three.claim(0, 4));
  EXPECT_FALSE(three.full());
}

TEST(MaxTree, FindsTheLastEntryPassingAsAWalkDoes) {
  // A fixed seed makes each run use the same lists, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::int64_t> v(1 + rng() % 300);
    for (auto& x : v) x = static_cast<std::int64_t>(rng() % 1000);
    const MaxTree tree(v);
    for (int q = 0; q < 40; ++q) {
      // The limit can be one past the size, to check that it is cut to the end of the list.
      const std::size_t limit = rng() % (v.size() + 2);
      // Values stop at 999 and bounds at 1099, so some searches find nothing and must return npos.
      const std::int64_t bound = static_cast<std::int64_t>(rng() % 1100);
      std::size_t want = MaxTree::npos;
      // The limit itself is left out. The test happens before the decrement, so the body starts at
      // limit - 1 and the unsigned index does not wrap inside it.
      for (std::size_t j = std::min(limit, v.size()); j-- > 0;)
        if (v[j] > bound) {
          want = j;
          break;
        }
      // A value that passes means that larger ones pass too, the kind of question a tree of maxima
      // can answer.
      EXPECT_EQ(tree.last_before(limit, [&](std::int64_t x) { return x > bound; }), want);
    }
  }
  EXPECT_EQ(MaxTree().last_before(5, [](std::int64_t) { return true; }), MaxTree::npos);
}

// What drawing every note of a row in order shows: per column, the last
// note whose box covers the column's centre.
std::vector<std::uint32_t> shown_notes(std::span<const model::Note> notes, std::span<const std::uint32_t> row,
                                       const NoteXMap& map, const PixelColumns& columns) {
  // One note can be on top in many columns; the set keeps it once and returns the indices in
  // rising order, as the culling does.
  std::set<std::uint32_t> shown;
  for (std::size_t c = 0; c < columns.count; ++c) {
    const double cx = columns.centre(c);
    std::optional<std::uint32_t> top;
    // No early exit: a later note is drawn over an earlier one, so the last hit must win. A box
    // includes its left edge but not its right.
    for (std::uint32_t i : row)
      if (map.start_x(notes[i].start) <= cx && cx < map.box_end(notes[i])) top = i;
    if (top) shown.insert(*top);
  }
  return {shown.begin(), shown.end()};
}

TEST(NoteCulling, KeepsExactlyTheNotesThatShow) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    // Notes in start order on a few pitches, from sparse to dozens a column.
    const std::size_t count = 1 + rng() % 3000;
    const std::int64_t spread = 1 + static_cast<std::int64_t>(rng() % 200);
    std::vector<model::Note> notes;
    std::int64_t t = 0;
    for (std::size_t k = 0; k < count; ++k) {
      // The step can be 0, so notes may share a start, but starts never go down, which the index
      // needs in order to count as sorted.
      t += static_cast<std::int64_t>(rng() % static_cast<unsigned>(spread));
      // Mostly short, now and then a long one reaching far right.
      const std::int64_t length = rng() % 20 == 0 ? 1 + static_cast<std::int64_t>(rng() % 50000)
                                                  : 1 + static_cast<std::int64_t>(rng() % 400);
      notes.push_back(note(60 + static_cast<int>(rng() % 3), t, length));
    }
    const NoteIndex index = NoteIndex::build(notes);
    ASSERT_TRUE(index.sorted);
    // The last start lands somewhere from x 48 to below 1248, so in some rounds notes run past the
    // right edge at 900.
    const double ppt = (400.0 + static_cast<double>(rng() % 800)) / static_cast<double>(t + 500);
    // Short notes are widened to this, so their boxes overlap neighbours that their ticks would
    // not reach.
    const double min_width = round % 2 ? 3.0 : 2.0;
    const NoteXMap map{[&](std::int64_t tick) { return 48.0 + static_cast<double>(tick) * ppt; },
                       [&](std::int64_t tick) { return 48.0 + static_cast<double>(tick) * ppt; }, min_width};
    // The left edge is from 40 to 99 while notes begin at 48, so some rounds cut off the first
    // notes. Every third round uses half-width columns.
    const PixelColumns columns = PixelColumns::across(40.0 + rng() % 60, 900.0, round % 3 == 0 ? 2.0f : 1.0f);
    for (int p = 60; p < 63; ++p) {
      const auto& row = index.by_pitch[static_cast<std::size_t>(p)];
      const auto want = shown_notes(notes, row, map, columns);
      // Three results for one row: the plain walk, the search through the index, and the function
      // that chooses between them. All must equal the oracle.
      std::vector<std::uint32_t> walked, searched, chosen;
      keep_topmost_notes_by_walk(notes, row, map, columns, walked);
      const auto indexed = indexed_row(index, static_cast<std::size_t>(p));
      ASSERT_TRUE(indexed);
      keep_topmost_notes_by_search(row, *indexed, map, columns, searched);
      keep_topmost_notes(notes, row, indexed, map, columns, chosen);
      EXPECT_EQ(walked, want) << "round " << round << " pitch " << p;
      EXPECT_EQ(searched, want) << "round " << round << " pitch " << p;
      EXPECT_EQ(chosen, want);
      EXPECT_LE(chosen.size(), columns.count) << "at most a note a column";
    }
  }
}

// The Edit window's map: ticks to samples through a tempo, rounded, ends cut
// at the clip's end, samples to x at a wide zoom; bars at least 2 wide.
TEST(NoteCulling, EditBarsAtAWideZoomKeepTheNotesThatShow) {
  std::vector<model::Note> notes;
  // 7 and 48 share no factor, so all 48 pitches are used and each returns every 48 notes. That is
  // 1440 ticks, 36000 samples or 0.36 pixels, while a note of 60 ticks is 0.015 pixels wide and is
  // widened to 2.
  for (std::int64_t k = 0; k < 200000; ++k) notes.push_back(note(36 + static_cast<int>((k * 7) % 48), k * 30, 60, 40 + static_cast<int>(k % 88)));
  const NoteIndex index = NoteIndex::build(notes);
  const double spt = 25.0, spp = 100000.0, lane_origin = 308.0;
  const std::int64_t clip_end = 200002 * 30 * 25;
  auto sample = [&](std::int64_t tick) { return static_cast<std::int64_t>(std::llround(static_cast<double>(tick) * spt)); };
  // Positions pass through float, so neighbouring values may be rounded. The oracle and the
  // culling take the same map and see the same rounding.
  auto x_at = [&](std::int64_t s) { return static_cast<float>((static_cast<double>(s)) / spp + lane_origin); };
  const NoteXMap map{[&](std::int64_t t) { return static_cast<double>(x_at(sample(t))); },
                     [&](std::int64_t t) { return static_cast<double>(x_at(std::min(sample(t), clip_end))); }, 2.0};
  const PixelColumns columns = PixelColumns::across(308.0, 1046.0, 1.0f);
  // 36 and 83 are the lowest and highest pitch in use, with two between them.
  for (int p : {36, 37, 60, 83}) {
    const auto& row = index.by_pitch[static_cast<std::size_t>(p)];
    std::vector<std::uint32_t> kept;
    keep_topmost_notes(notes, row, indexed_row(index, static_cast<std::size_t>(p)), map, columns, kept);
    EXPECT_EQ(kept, shown_notes(notes, row, map, columns)) << p;
  }
}

TEST(NoteCulling, IndexesNotesOutOfStartOrderWithoutSearching) {
  // The starts 500, 0, 100 and 7 are out of order, and 300 % 256 makes the last pitch 44.
  const std::vector<model::Note> notes{note(60, 500, 10), note(62, 0, 10), note(60, 100, 10), note(300 % 256, 7, 1)};
  const NoteIndex index = NoteIndex::build(notes);
  EXPECT_FALSE(index.sorted);
  EXPECT_TRUE(index.ends_by_pitch.empty());
  EXPECT_FALSE(indexed_row(index, 60));
  // The row keeps list order, not start order: note 0 at tick 500 comes before note 2 at tick 100.
  EXPECT_EQ(index.by_pitch[60], (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(index.lowest_pitch, 44);
  EXPECT_EQ(index.highest_pitch, 62);
  const NoteIndex empty = NoteIndex::build({});
  // With no notes the range is turned round, so a loop from lowest to highest pitch does nothing.
  EXPECT_LT(empty.highest_pitch, empty.lowest_pitch);
}

// What drawing every velocity bar in order shows of its column: a few bars
// all show; of more, the bars rising above all later ones there.
std::vector<std::uint32_t> shown_bars(std::span<const model::Note> notes,
                                      const std::function<double(std::int64_t)>& x_of, const PixelColumns& columns) {
  // Bars are grouped by the column of their start, and those outside the columns are dropped.
  std::map<std::size_t, std::vector<std::uint32_t>> by_column;
  for (std::uint32_t i = 0; i < notes.size(); ++i)
    if (auto c = columns.column_of(x_of(notes[i].start))) by_column[*c].push_back(i);
  std::vector<std::uint32_t> out;
  for (const auto& [c, bars] : by_column) {
    int tallest = -1;
    // Walks from the last bar back. In a crowded column ending in velocities 40, 90, 60, it keeps
    // 60 and 90 and drops 40, which is hidden behind them. An equal height is dropped too, as the
    // later bar covers it.
    for (std::size_t k = bars.size(); k-- > 0;) {
      const int v = notes[bars[k]].velocity;
      if (bars.size() <= kFewBars || v > tallest) out.push_back(bars[k]);
      tallest = std::max(tallest, v);
    }
  }
  // Bars were added column by column and backwards within each, so they are sorted to compare with
  // a list in note order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NoteCulling, VelocityBarsShowWhatDrawingThemAllShows) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    std::vector<model::Note> notes;
    std::int64_t t = 0;
    // From chords apart to dozens of bars a column.
    const unsigned gap = round % 2 ? 40u : 4000u;
    for (std::size_t k = 0, n = 1 + rng() % 4000; k < n; ++k) {
      // About a third of the steps are 0, which makes chords whose bars share one x.
      t += rng() % 3 == 0 ? 0 : static_cast<std::int64_t>(rng() % gap);
      notes.push_back(note(60, t, 10, 1 + static_cast<int>(rng() % 127)));
    }
    // Starts are spread from x 49 to below 749, inside the columns from 45 to 752, so no bar is
    // lost at the edges.
    const double ppt = 700.0 / static_cast<double>(t + 1);
    auto x_of = [&](std::int64_t tick) { return 49.0 + static_cast<double>(tick) * ppt; };
    const PixelColumns columns = PixelColumns::across(45.0, 752.0, 1.0f);
    const auto want = shown_bars(notes, x_of, columns);
    const NoteIndex index = NoteIndex::build(notes);
    EXPECT_EQ(keep_velocity_bars(notes, &index, x_of, columns), want) << round;
    // Without an index the answer must be the same.
    EXPECT_EQ(keep_velocity_bars(notes, nullptr, x_of, columns), want) << round;
  }
}

TEST(NoteSelection, AnswersAsTheLinearSearchOfTheSelection) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    const std::size_t count = rng() % 500;
    std::vector<std::size_t> selected;
    // Indices may repeat and may lie up to 9 past the last note, as in a selection that is out of
    // step with its notes.
    for (std::size_t k = 0, n = rng() % 50; k < n; ++k) selected.push_back(rng() % (count + 10));
    const NoteSelection selection(selected, count);
    // Asks past the end as well: an index at or above the count is not contained, even if the
    // selection lists it.
    for (std::size_t i = 0; i < count + 20; ++i)
      EXPECT_EQ(selection.contains(i),
                i < count && std::find(selected.begin(), selected.end(), i) != selected.end())
          << i;
  }
}

model::MemoryLocation marker(std::int64_t start, std::uint32_t ruler = 1,
                             model::MarkerKind kind = model::MarkerKind::Marker, std::int64_t end = -1) {
  model::MemoryLocation m;
  m.start = start;
  // A negative end means none was given, and the marker then ends where it starts.
  m.end = end < 0 ? start : end;
  m.ruler = ruler;
  m.kind = kind;
  return m;
}

TEST(MarkerCulling, IndexesRulersAndSelectionsByStart) {
  const std::vector<model::MemoryLocation> markers{
      marker(50, 0), marker(10, 2, model::MarkerKind::Selection, 90), marker(10, 1), marker(5, 1, model::MarkerKind::Selection, 20),
      marker(7, 9)};
  const MarkerIndex index = MarkerIndex::build(markers);
  EXPECT_FALSE(index.sorted);
  // The starts in this order are 5, 7, 10, 10 and 50. Markers 1 and 2 tie at 10 and keep their
  // list order.
  EXPECT_EQ(index.by_start, (std::vector<std::uint32_t>{3, 4, 1, 2, 0}));
  EXPECT_EQ(index.rulers[1], (std::vector<std::uint32_t>{3, 2, 0})) << "ruler 0 shows on ruler 1";
  EXPECT_EQ(index.rulers[2], (std::vector<std::uint32_t>{1}));
  // Marker 3 is in the ruler's list above and here as well: a selection is indexed in both.
  EXPECT_EQ(index.selections[1], (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(index.selection_ends[2].size(), 1u);
}

// What drawing every line in session order shows: per column, the last
// `cap` lines strictly inside (lo, hi).
std::vector<MarkerLineColumn> shown_lines(std::span<const model::MemoryLocation> markers,
                                          const std::function<double(std::int64_t)>& x_of, double lo, double hi,
                                          const PixelColumns& columns, std::uint32_t cap) {
  std::map<std::size_t, std::vector<std::uint32_t>> by_column;
  for (std::uint32_t i = 0; i < markers.size(); ++i) {
    const double x = x_of(markers[i].start);
    // Both limits are left out. A line exactly at `lo` is not shown, although a column may start
    // there.
    if (x > lo && x < hi)
      if (auto c = columns.column_of(x)) by_column[*c].push_back(i);
  }
  // Each column keeps its last min(size, cap) lines, still in session order: of 6 lines with a cap
  // of 4, the last four.
  std::vector<MarkerLineColumn> out;
  for (const auto& [c, lines] : by_column)
    out.push_back({c, {lines.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(lines.size(), cap)), lines.end()}});
  return out;
}

TEST(MarkerCulling, LinesKeepTheLastOfEachColumn) {
  std::mt19937 rng(9);
  for (int round = 0; round < 30; ++round) {
    std::vector<model::MemoryLocation> markers;
    // The count can be 0, so an empty list is covered too.
    for (std::size_t k = 0, n = rng() % 5000; k < n; ++k)
      markers.push_back(marker(static_cast<std::int64_t>(rng() % 100000)));
    // Even rounds are sorted by start and odd ones stay as drawn, so the index is tried with both
    // kinds of list.
    if (round % 2 == 0)
      std::stable_sort(markers.begin(), markers.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    const MarkerIndex index = MarkerIndex::build(markers);
    // Lines run from x 100 to just under 1350, so some lie on either side of the range from 200 to
    // 1000.
    auto x_of = [](std::int64_t p) { return 100.0 + static_cast<double>(p) / 80.0; };
    const PixelColumns columns = PixelColumns::across(200.0, 1000.0, 1.0f);
    for (std::uint32_t cap : {1u, 4u, 24u}) {
      EXPECT_EQ(marker_line_columns(markers, index, x_of, 200.0, 1000.0, columns, cap),
                shown_lines(markers, x_of, 200.0, 1000.0, columns, cap))
          << "round " << round << " cap " << cap;
    }
  }
}

TEST(MarkerCulling, LayeredColourIsWhatTheLayersShow) {
  // Blending the layers one by one over a background, and blending their
  // one colour over it, give the same pixel.
  const std::vector<Rgba> layers{{0.25f, 0.2f, 0.1f, 0.27f}, {0.9f, 0.5f, 0.1f, 0.4f}, {0.25f, 0.2f, 0.1f, 0.27f}};
  // A match over three backgrounds checks alpha as well as colour: a wrong alpha could pass over
  // one of them by chance.
  for (const Rgba background : {Rgba{0, 0, 0, 1}, Rgba{1, 1, 1, 1}, Rgba{0.2f, 0.6f, 0.3f, 1}}) {
    Rgba pixel = background;
    for (const Rgba& c : layers) {
      pixel.r = c.r * c.a + (1 - c.a) * pixel.r;
      pixel.g = c.g * c.a + (1 - c.a) * pixel.g;
      pixel.b = c.b * c.a + (1 - c.a) * pixel.b;
    }
    // The one colour is not multiplied by its alpha, since the checks do that. What it lets
    // through must be the product over the layers, 0.73 * 0.6 * 0.73 or about 0.32, so its alpha
    // is about 0.68.
    const Rgba one = layered_colour(layers);
    EXPECT_NEAR(one.r * one.a + (1 - one.a) * background.r, pixel.r, 1e-6f);
    EXPECT_NEAR(one.g * one.a + (1 - one.a) * background.g, pixel.g, 1e-6f);
    EXPECT_NEAR(one.b * one.a + (1 - one.a) * background.b, pixel.b, 1e-6f);
  }
  // No layers give alpha 0, which leaves the background as it was.
  EXPECT_EQ(layered_colour({}).a, 0.0f);
}

}  // namespace
}  // namespace view_culling_test
}  // namespace ostrel::ui_shell
