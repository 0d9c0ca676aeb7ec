// Culling of long lists to what shows in view: pixel columns, claims of
// columns, stretch maxima, and the note and marker indices kept per session
// snapshot.
#include "ostrel/ui_shell/view_culling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <imgui.h>

#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::ui_shell {

// ---- columns ----

float display_pixels_per_point() {
  // A scale that is zero, negative or not finite counts as 1, so callers get a positive number
  // they can divide by.
  const float s = ImGui::GetIO().DisplayFramebufferScale.x;
  return std::isfinite(s) && s > 0 ? s : 1.0f;
}

// The left edge is rounded down to a whole framebuffer pixel, and a partly covered last pixel gets
// a column of its own. From 10.3 to 12 at 2 pixels per point, left is floor(20.6) / 2 = 10, the
// width 0.5 and the count ceil(2 * 2) = 4.
PixelColumns PixelColumns::across(double x0, double x1, float pixels_per_point) {
  PixelColumns c;
  const double ppp = std::isfinite(pixels_per_point) && pixels_per_point > 0 ? pixels_per_point : 1.0;
  c.width = 1.0 / ppp;
  // Written as a negation so that a NaN edge fails it too; just the width is set then.
  if (!(x1 > x0) || !std::isfinite(x0) || !std::isfinite(x1)) return c;
  c.left = std::floor(x0 * ppp) / ppp;
  // The cap keeps the conversion to an integer in range and bounds what is allocated per column.
  c.count = static_cast<std::size_t>(std::min(std::ceil((x1 - c.left) * ppp), 1e7));
  return c;
}

// Gives the half-open range of columns whose centres lie in [x0, x1). With left 0 and width 1, the
// span 2.3 to 4.5 gives ceil(1.8) = 2 and ceil(4.0) = 4, so columns 2 and 3; the centre of column
// 4 is exactly 4.5 and goes to whatever starts there. Spans that meet share no column, and a span
// between two centres gets none.
std::pair<std::size_t, std::size_t> PixelColumns::covered(double x0, double x1) const {
  // The first column whose centre is at or after x: estimated, then set
  // right by the same comparison the lookups make.
  auto first_at_or_after = [&](double x) -> std::size_t {
    // A NaN counts as past the last column; it would otherwise reach the integer conversion below.
    if (std::isnan(x)) return count;
    const double est = std::ceil((x - left) / width - 0.5);
    // Clamped as a double before it is converted, since an infinite or huge estimate has no
    // integer value.
    std::size_t c = est <= 0 ? 0 : est >= static_cast<double>(count) ? count : static_cast<std::size_t>(est);
    while (c > 0 && centre(c - 1) >= x) --c;
    while (c < count && centre(c) < x) ++c;
    return c;
  };
  const std::size_t a = first_at_or_after(x0);
  const std::size_t b = first_at_or_after(x1);
  // A span that runs backwards comes out empty instead of with its end before its start.
  return {a, std::max(a, b)};
}

// Goes by the columns' edges, where covered goes by their centres: with left 10 and width 0.5,
// 11.2 is in column floor(2.4) = 2. The far edge belongs to no column, and a NaN or infinite x
// gives none either.
std::optional<std::size_t> PixelColumns::column_of(double x) const {
  if (!(x >= left)) return std::nullopt;
  const double c = std::floor((x - left) / width);
  if (c >= static_cast<double>(count)) return std::nullopt;
  return static_cast<std::size_t>(c);
}

// ---- claims ----

ColumnClaims::ColumnClaims(std::size_t columns, std::uint32_t cap)
    : size_(columns), cap_(std::max<std::uint32_t>(cap, 1)), min_(4 * std::max<std::size_t>(columns, 1), 0),
      pending_(4 * std::max<std::size_t>(columns, 1), 0) {}

// The claims are a segment tree: node 1 covers every column, and node n splits its stretch between
// 2n and 2n + 1. pending_ holds claims that cover a node's whole stretch and were not passed down,
// so a reader adds it on the way back up; min_ already includes the node's own. A node outside [a,
// b) answers with the largest value, which loses every min. One that overlaps has a child that
// overlaps, so pending_ is not added to that value.
std::uint32_t ColumnClaims::min_of(std::size_t node, std::size_t lo, std::size_t hi, std::size_t a, std::size_t b) {
  if (b <= lo || hi <= a) return std::numeric_limits<std::uint32_t>::max();
  if (a <= lo && hi <= b) return min_[node];
  const std::size_t mid = (lo + hi) / 2;
  return pending_[node] + std::min(min_of(2 * node, lo, mid, a, b), min_of(2 * node + 1, mid, hi, a, b));
}

// Adds one to each column of [a, b) by stopping at the nodes wholly inside it, so a wide range
// touches few nodes. A leaf is either inside or outside, which ends the recursion.
void ColumnClaims::add(std::size_t node, std::size_t lo, std::size_t hi, std::size_t a, std::size_t b) {
  if (b <= lo || hi <= a) return;
  if (a <= lo && hi <= b) {
    ++min_[node];
    ++pending_[node];
    return;
  }
  const std::size_t mid = (lo + hi) / 2;
  add(2 * node, lo, mid, a, b);
  add(2 * node + 1, mid, hi, a, b);
  // The children do not know of claims held at this node, so its pending count goes back on top.
  min_[node] = pending_[node] + std::min(min_[2 * node], min_[2 * node + 1]);
}

// A range is taken when at least one of its columns has fewer than cap_ claims, and then all its
// columns count one more, full ones included. With a cap of 1 and columns 2 to 4 taken, claim(4,
// 7) succeeds through columns 5 and 6, while a later claim(3, 6) is refused. An empty range, or
// one wholly past the end, is refused as well.
bool ColumnClaims::claim(std::size_t first, std::size_t last) {
  last = std::min(last, size_);
  if (first >= last) return false;
  if (min_of(1, 0, size_, first, last) >= cap_) return false;
  add(1, 0, size_, first, last);
  return true;
}

// The root's minimum speaks for every column. With no columns it stays 0, below any cap, so that
// case is answered first.
bool ColumnClaims::full() const { return size_ == 0 || min_[1] >= cap_; }

// ---- stretch maxima ----

MaxTree::MaxTree(std::span<const std::int64_t> values) : size_(values.size()) {
  // The leaves are rounded up to a power of two, and value i sits at leaves_ + i. Five values give
  // 8 leaves in an array of 16, with the values at 8 to 12 and the least integer in 13 to 15. An
  // empty tree still has one leaf.
  leaves_ = std::bit_ceil(std::max<std::size_t>(values.size(), 1));
  max_.assign(2 * leaves_, std::numeric_limits<std::int64_t>::min());
  std::copy(values.begin(), values.end(), max_.begin() + static_cast<std::ptrdiff_t>(leaves_));
  // Downwards, so both children are final before their parent reads them.
  for (std::size_t i = leaves_ - 1; i >= 1; --i) max_[i] = std::max(max_[2 * i], max_[2 * i + 1]);
}

// Finds the last leaf before the limit whose value passes, trying the right half first. The test
// must hold for every value above one that passes, since a whole subtree is skipped when its
// maximum fails. A node that straddles the limit may pass on a value beyond it, hence the second
// try on the left.
std::size_t MaxTree::find(std::size_t node, std::size_t lo, std::size_t hi, std::size_t limit,
                          const std::function<bool(std::int64_t)>& passes) const {
  if (lo >= limit || !passes(max_[node])) return npos;
  if (hi - lo == 1) return lo;
  const std::size_t mid = (lo + hi) / 2;
  const std::size_t right = find(2 * node + 1, mid, hi, limit, passes);
  return right != npos ? right : find(2 * node, lo, mid, limit, passes);
}

std::size_t MaxTree::last_before(std::size_t limit, const std::function<bool(std::int64_t)>& passes) const {
  if (size_ == 0) return npos;
  // The limit is cut to the real values, so the padding leaves are not reached.
  const std::size_t found = find(1, 0, leaves_, std::min(limit, size_), passes);
  return found < size_ ? found : npos;
}

// ---- notes ----

namespace {

// Saturating, so a very long note ends at the largest time instead of wrapping round to before its
// start.
std::int64_t note_end(const model::Note& n) { return platform::sat_add(n.start, n.length); }

}  // namespace

NoteIndex NoteIndex::build(std::span<const model::Note> notes) {
  NoteIndex ix;
  ix.by_pitch.resize(256);
  ix.sorted = std::is_sorted(notes.begin(), notes.end(),
                             [](const model::Note& a, const model::Note& b) { return a.start < b.start; });
  int lo = 255, hi = -1;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const int p = notes[i].pitch;
    // Indices are appended in rising order, so each row keeps the notes' drawing order, and their
    // start order as well when they have one.
    ix.by_pitch[static_cast<std::size_t>(p)].push_back(static_cast<std::uint32_t>(i));
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  // Without notes the range runs from 0 to -1, so a loop from lowest to highest does nothing.
  ix.lowest_pitch = notes.empty() ? 0 : lo;
  ix.highest_pitch = hi;
  // The searches halve over the starts, which needs them in order; unsorted notes go without these
  // tables and are walked.
  if (ix.sorted) {
    ix.starts_by_pitch.resize(256);
    ix.ends_by_pitch.resize(256);
    std::vector<std::int64_t> values;
    for (std::size_t p = 0; p < 256; ++p) {
      const auto& row = ix.by_pitch[p];
      if (row.empty()) continue;
      values.clear();
      auto& starts = ix.starts_by_pitch[p];
      starts.reserve(row.size());
      for (std::uint32_t i : row) {
        starts.push_back(notes[i].start);
        values.push_back(note_end(notes[i]));
      }
      // Positions in this tree and in starts are positions in the row; the velocity tree below
      // goes by position among all the notes.
      ix.ends_by_pitch[p] = MaxTree(values);
    }
    values.clear();
    for (const auto& n : notes) values.push_back(n.velocity);
    ix.velocities = MaxTree(values);
  }
  return ix;
}

// Short notes are widened: one from 100 to 100.5 with a least width of 2 ends at 102.
double NoteXMap::box_end(const model::Note& n) const {
  return std::max(end_x(note_end(n)), start_x(n.start) + min_width);
}

// Walks from the topmost note down and keeps each one that still shows in some column. A note
// whose box holds no column centre is dropped, and the walk ends once every column is taken.
void keep_topmost_notes_by_walk(std::span<const model::Note> notes, std::span<const std::uint32_t> row,
                                const NoteXMap& map, const PixelColumns& columns, std::vector<std::uint32_t>& out) {
  if (columns.count == 0 || row.empty()) return;
  ColumnClaims claims(columns.count, 1);
  // out may already hold other rows, so the reversal at the end touches just what this call
  // appended.
  const std::size_t from = out.size();
  for (std::size_t k = row.size(); k-- > 0 && !claims.full();) {
    const model::Note& n = notes[row[k]];
    const auto [a, b] = columns.covered(map.start_x(n.start), map.box_end(n));
    if (claims.claim(a, b)) out.push_back(row[k]);
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
}

// Asks per column for the topmost note over its centre, so the work follows the columns more than
// the notes. Positions in starts and ends must match those in row, the starts must not fall, and
// the map must keep the order of times.
void keep_topmost_notes_by_search(std::span<const std::uint32_t> row, const IndexedRow& indexed, const NoteXMap& map,
                                  const PixelColumns& columns, std::vector<std::uint32_t>& out) {
  if (columns.count == 0 || row.empty()) return;
  const std::span<const std::int64_t> starts = indexed.starts;
  const MaxTree& ends = *indexed.ends;
  const std::size_t from = out.size();
  std::optional<std::size_t> last_kept;  // position in `row`
  auto starts_by = [&](std::size_t k, double cx) { return map.start_x(starts[k]) <= cx; };
  std::size_t after = 0;  // the first position starting past the centre, rising with it
  for (std::size_t c = 0; c < columns.count; ++c) {
    const double cx = columns.centre(c);
    // The last note starting at or before the centre, searched from the
    // last column's onwards in growing steps.
    std::size_t lo = after, step = 1;
    // Everything before lo starts at or before the centre. From lo = 0 the probe is 1, then lo = 2
    // probes 4 and lo = 5 probes 9, until a probe starts too late; the answer then lies between lo
    // and the probe and is found by halving. If lo itself starts too late, it is the answer.
    while (lo < starts.size() && starts_by(lo, cx)) {
      const std::size_t next = std::min(starts.size(), lo + step);
      if (next < starts.size() && starts_by(next, cx)) {
        lo = next + 1;
        step *= 2;
        continue;
      }
      lo = static_cast<std::size_t>(
          std::partition_point(starts.begin() + static_cast<std::ptrdiff_t>(lo),
                               starts.begin() + static_cast<std::ptrdiff_t>(next),
                               [&](std::int64_t t) { return map.start_x(t) <= cx; }) -
          starts.begin());
      break;
    }
    after = std::max(after, lo);
    if (after == 0) continue;
    std::size_t k = after - 1;
    // ...covers it, else the last earlier one reaching past it (those
    // before k start more than the least width before the centre, or k
    // would reach it).
    const double box_end = std::max(map.end_x(ends.value(k)), map.start_x(starts[k]) + map.min_width);
    if (!(box_end > cx)) {
      // A long note can outlast later ones: with k ending at 50 and an earlier note at 80, a
      // centre at 60 belongs to the earlier note.
      k = ends.last_before(k, [&](std::int64_t end) { return map.end_x(end) > cx; });
      if (k == MaxTree::npos) continue;
    }
    // A note's columns are mostly neighbours; the rest go below.
    if (last_kept && *last_kept == k) continue;
    out.push_back(row[k]);
    last_kept = k;
  }
  // A note that shows on both sides of a shorter one above it was pushed twice: 3, 5, 3 becomes 3,
  // 5.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
  out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()), out.end());
}

// The result points into the index, so the index must outlive it.
std::optional<IndexedRow> indexed_row(const NoteIndex& index, std::size_t pitch) {
  if (!index.sorted || pitch >= index.starts_by_pitch.size()) return std::nullopt;
  return IndexedRow{index.starts_by_pitch[pitch], &index.ends_by_pitch[pitch]};
}

// The search needs a row that matches its indexed form one to one, hence the size tests, and more
// than two notes per column: over 500 columns, 1000 notes are walked and 1001 searched. Both ways
// append in drawing order.
void keep_topmost_notes(std::span<const model::Note> notes, std::span<const std::uint32_t> row,
                        std::optional<IndexedRow> indexed, const NoteXMap& map, const PixelColumns& columns,
                        std::vector<std::uint32_t>& out) {
  // A row with no more notes than columns costs no more walked.
  if (indexed && indexed->ends && indexed->ends->size() == row.size() && indexed->starts.size() == row.size() &&
      row.size() > 2 * columns.count)
    keep_topmost_notes_by_search(row, *indexed, map, columns, out);
  else
    keep_topmost_notes_by_walk(notes, row, map, columns, out);
}

namespace {

// The bars of one pixel column worth drawing, given `run` in drawing order:
// a few are all drawn (a shorter bar's dot shows beside a taller one's
// line, stacked bars deepen their soft edges); of more, those that rise
// above every later one.
void keep_column_bars(std::span<const model::Note> notes, std::span<const std::uint32_t> run,
                      std::vector<std::uint32_t>& out) {
  if (run.size() <= kFewBars) {
    out.insert(out.end(), run.begin(), run.end());
    return;
  }
  const std::size_t from = out.size();
  // Below every velocity, so the last bar is kept whatever its height. In a run long enough to be
  // thinned, velocities ending in 90, 40, 70, 70, 30 keep 30, the later 70 and 90.
  int tallest = -1;
  for (std::size_t k = run.size(); k-- > 0;) {
    if (notes[run[k]].velocity <= tallest) continue;
    tallest = notes[run[k]].velocity;
    out.push_back(run[k]);
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
}

}  // namespace

// Both ways return note indices in drawing order. The quick one needs x_of to keep the order of
// the starts, and an index built from these very notes; a different count of velocities shows that
// it was not.
std::vector<std::uint32_t> keep_velocity_bars(std::span<const model::Note> notes, const NoteIndex* index,
                                              const std::function<double(std::int64_t)>& x_of,
                                              const PixelColumns& columns) {
  std::vector<std::uint32_t> out;
  if (columns.count == 0 || notes.empty()) return out;
  std::vector<std::uint32_t> run;
  if (index == nullptr || !index->sorted || index->velocities.size() != notes.size()) {
    // Out of start order: the bars of each column gathered first.
    std::vector<std::pair<std::size_t, std::uint32_t>> placed;
    for (std::uint32_t i = 0; i < notes.size(); ++i)
      if (const auto c = columns.column_of(x_of(notes[i].start))) placed.emplace_back(*c, i);
    // Stable, so within a column the bars stay in drawing order, which keep_column_bars relies on.
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < placed.size();) {
      run.clear();
      const std::size_t c = placed[k].first;
      for (; k < placed.size() && placed[k].first == c; ++k) run.push_back(placed[k].second);
      keep_column_bars(notes, run, out);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // In start order the bars of a column are neighbours: find each column's
  // run; a long run takes its rising velocities from the last bar back.
  auto position_at = [&](std::size_t from, double x) {
    return static_cast<std::size_t>(
        std::partition_point(notes.begin() + static_cast<std::ptrdiff_t>(from), notes.end(),
                             [&](const model::Note& n) { return x_of(n.start) < x; }) -
        notes.begin());
  };
  std::size_t p = position_at(0, columns.left);
  const double right = columns.left + static_cast<double>(columns.count) * columns.width;
  while (p < notes.size()) {
    const auto c = columns.column_of(x_of(notes[p].start));
    if (!c) break;
    const std::size_t end = position_at(p, std::min(columns.left + static_cast<double>(*c + 1) * columns.width, right));
    // The edge is computed apart from column_of, and rounding may put it at or before the note's
    // own x; taking at least one note keeps the loop moving.
    const std::size_t run_end = std::max(end, p + 1);
    if (run_end - p <= kFewBars) {
      run.clear();
      for (std::size_t k = p; k < run_end; ++k) run.push_back(static_cast<std::uint32_t>(k));
      keep_column_bars(notes, run, out);
    } else {
      std::int64_t tallest = -1;
      std::size_t limit = run_end;
      const std::size_t from = out.size();
      for (;;) {
        // Each search jumps to the next taller bar further back, so the cost follows the bars
        // kept, not the length of the run. The tree spans all the notes, so a hit before p belongs
        // to an earlier column and ends the search.
        const std::size_t j = index->velocities.last_before(limit, [&](std::int64_t v) { return v > tallest; });
        if (j == MaxTree::npos || j < p) break;
        out.push_back(static_cast<std::uint32_t>(j));
        tallest = notes[j].velocity;
        limit = j;
      }
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    }
    p = run_end;
  }
  return out;
}

// ---- markers ----

MarkerIndex MarkerIndex::build(std::span<const model::MemoryLocation> markers) {
  // by_start lists the markers by start, equal starts in list order. The lists per ruler use slots
  // 1 to 5, and slot 0 stays empty.
  MarkerIndex ix;
  ix.by_start.resize(markers.size());
  std::iota(ix.by_start.begin(), ix.by_start.end(), 0u);
  ix.sorted = std::is_sorted(markers.begin(), markers.end(),
                             [](const auto& a, const auto& b) { return a.start < b.start; });
  if (!ix.sorted)
    std::stable_sort(ix.by_start.begin(), ix.by_start.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return markers[a].start < markers[b].start; });
  ix.rulers.resize(6);
  ix.selections.resize(6);
  ix.selection_ends.resize(6);
  for (std::uint32_t i : ix.by_start) {
    // Ruler 0 counts as ruler 1; a marker on a ruler above 5 stays in by_start alone.
    const std::uint32_t r = markers[i].ruler == 0 ? 1 : markers[i].ruler;
    if (r < 1 || r > 5) continue;
    ix.rulers[r].push_back(i);
    if (markers[i].kind == model::MarkerKind::Selection) ix.selections[r].push_back(i);
  }
  std::vector<std::int64_t> values;
  for (std::size_t r = 1; r <= 5; ++r) {
    values.clear();
    // Position k in this tree is position k in selections[r].
    for (std::uint32_t i : ix.selections[r]) values.push_back(markers[i].end);
    ix.selection_ends[r] = MaxTree(values);
  }
  return ix;
}

// The list must be in start order and x_of must keep that order. The result is the list's size
// when every marker lies before x.
std::size_t first_marker_at_or_after(std::span<const model::MemoryLocation> markers,
                                     std::span<const std::uint32_t> list,
                                     const std::function<double(std::int64_t)>& x_of, double x) {
  return static_cast<std::size_t>(
      std::partition_point(list.begin(), list.end(), [&](std::uint32_t i) { return x_of(markers[i].start) < x; }) -
      list.begin());
}

std::vector<MarkerLineColumn> marker_line_columns(std::span<const model::MemoryLocation> markers,
                                                  const MarkerIndex& index,
                                                  const std::function<double(std::int64_t)>& x_of, double lo,
                                                  double hi, const PixelColumns& columns, std::uint32_t cap) {
  std::vector<MarkerLineColumn> out;
  const std::span<const std::uint32_t> list = index.by_start;
  // The next double above lo makes the range open on the left: a marker exactly at lo is left out,
  // as is one at hi.
  std::size_t p = first_marker_at_or_after(markers, list, x_of, std::nextafter(lo, HUGE_VAL));
  while (p < list.size()) {
    const double x = x_of(markers[list[p]].start);
    if (!(x < hi)) break;
    const auto c = columns.column_of(x);
    if (!c) break;  // past the columns (the caller's bounds lie within them)
    // The run of lines in this column.
    const double column_end = columns.left + static_cast<double>(*c + 1) * columns.width;
    const std::size_t end =
        std::max(first_marker_at_or_after(markers, list, x_of, std::min(column_end, hi)), p + 1);
    MarkerLineColumn column{*c, {}};
    // At most cap lines are kept per column, those latest in the marker list. When the markers are
    // sorted, by_start is 0, 1, 2 and so on, so they are the run's tail. Otherwise they are picked
    // out: a run of 7, 2, 9, 4 with a cap of 2 keeps 7 and 9.
    if (index.sorted || end - p <= cap) {
      column.lines.assign(list.begin() + static_cast<std::ptrdiff_t>(end - std::min<std::size_t>(end - p, cap)),
                          list.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      column.lines.assign(list.begin() + static_cast<std::ptrdiff_t>(p), list.begin() + static_cast<std::ptrdiff_t>(end));
      const auto kept = column.lines.end() - static_cast<std::ptrdiff_t>(cap);
      std::nth_element(column.lines.begin(), kept, column.lines.end());
      column.lines.erase(column.lines.begin(), kept);
    }
    std::sort(column.lines.begin(), column.lines.end());
    out.push_back(std::move(column));
    p = end;
  }
  return out;
}

// Opaque red under half-transparent blue: r goes from 1 to 0.5, b becomes 0.5 and a is 0.5 + 0.5 *
// 1 = 1.
Rgba layered_colour(std::span<const Rgba> bottom_to_top) {
  // Over, in premultiplied terms, then back to straight alpha.
  float r = 0, g = 0, b = 0, a = 0;
  for (const Rgba& c : bottom_to_top) {
    const float keep = 1.0f - c.a;
    r = c.r * c.a + keep * r;
    g = c.g * c.a + keep * g;
    b = c.b * c.a + keep * b;
    a = c.a + keep * a;
  }
  // No layers, or none with any opacity: there is nothing to divide by.
  if (a <= 0) return Rgba{};
  return Rgba{r / a, g / a, b / a, a};
}

// ---- per-snapshot caches ----

namespace {

using SessionRef = std::shared_ptr<const model::Session>;

// Compares ownership, not addresses: a new snapshot placed where a freed one was is still told
// apart, since the weak reference keeps the old control block.
bool same_owner(const std::weak_ptr<const model::Session>& a, const SessionRef& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The indices of one snapshot's clips, and those of the snapshot before,
// whose unchanged clips carry over (most changes leave a clip's notes as
// they were; a zoom makes a new snapshot and lets the old one go). Held
// weakly: a snapshot the program let go of is never kept alive here.
struct NoteCache {
  struct Entry {
    std::uint64_t clip = 0;
    // Compared, not read through: the notes may be gone once their snapshot is.
    const model::Note* data = nullptr;
    std::size_t size = 0;
    std::uint64_t hash = 0;
    std::shared_ptr<const NoteIndex> index;
  };
  struct Generation {
    std::weak_ptr<const model::Session> owner;
    std::vector<Entry> entries;
  };
  Generation current, previous;
};

NoteCache& note_cache() {
  // One cache for the whole program with no lock around it, so note_index must not run on two
  // threads at once.
  static NoteCache cache;
  return cache;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  return h * 0xbf58476d1ce4e5b9ull;
}

// The notes' fields, hashed: equal notes hash alike from any snapshot.
std::uint64_t notes_hash(std::span<const model::Note> notes) {
  std::uint64_t h = notes.size();
  for (const auto& n : notes) {
    h = mix(h, static_cast<std::uint64_t>(n.start));
    h = mix(h, static_cast<std::uint64_t>(n.length));
    // Four small fields share one word, eight bits apart: pitch 60, velocity 100, release velocity
    // 0 and channel 1 make 0x0100643c.
    h = mix(h, std::uint64_t{n.pitch} | std::uint64_t{n.velocity} << 8 | std::uint64_t{n.release_velocity} << 16 |
                   std::uint64_t{n.channel} << 24);
  }
  return h;
}

}  // namespace

// Within one snapshot a clip is found by its id and its notes' address and count. A new snapshot
// turns the current entries into the previous ones, and a clip whose id, count and hash match
// there takes over its index; otherwise the index is built.
std::shared_ptr<const NoteIndex> note_index(const SessionRef& owner, const model::Clip& clip) {
  const auto* midi = std::get_if<model::MidiContent>(&clip.content);
  const std::span<const model::Note> notes =
      midi ? std::span<const model::Note>(midi->sequence.notes) : std::span<const model::Note>();
  // With no owner there is nothing to tie an entry to, so the index is built for this call.
  if (!owner) return std::make_shared<const NoteIndex>(NoteIndex::build(notes));
  NoteCache& cache = note_cache();
  if (!same_owner(cache.current.owner, owner)) {
    cache.previous = std::move(cache.current);
    cache.current = NoteCache::Generation{owner, {}};
  }
  for (const auto& e : cache.current.entries)
    if (e.data == notes.data() && e.size == notes.size() && e.clip == clip.id) return e.index;
  const std::uint64_t hash = notes_hash(notes);
  std::shared_ptr<const NoteIndex> index;
  // The older notes may be freed already, so their stored hash stands in for comparing them.
  for (const auto& e : cache.previous.entries)
    if (e.clip == clip.id && e.size == notes.size() && e.hash == hash) {
      index = e.index;
      break;
    }
  if (!index) index = std::make_shared<const NoteIndex>(NoteIndex::build(notes));
  // Carried-over indices are entered too, so the next snapshot finds them in turn.
  cache.current.entries.push_back({clip.id, notes.data(), notes.size(), hash, index});
  return index;
}

namespace {

struct MarkerCache {
  std::weak_ptr<const model::Session> owner;
  const model::MemoryLocation* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<const MarkerIndex> index;
};

}  // namespace

std::shared_ptr<const MarkerIndex> marker_index(const SessionRef& owner, const model::Session& session) {
  // The cache is tied to the owner, so it serves just the session the owner holds.
  if (!owner || owner.get() != &session) return std::make_shared<const MarkerIndex>(MarkerIndex::build(session.markers));
  static MarkerCache cache;
  if (same_owner(cache.owner, owner) && cache.data == session.markers.data() && cache.size == session.markers.size())
    return cache.index;
  // The markers of the snapshot before, when they are still held and equal
  // (most changes leave the markers alone), keep their index.
  const SessionRef before = cache.owner.lock();
  const bool same_markers = before && before->markers == session.markers;
  if (!same_markers) cache.index = std::make_shared<const MarkerIndex>(MarkerIndex::build(session.markers));
  // Moved on to the new snapshot even when the index stays, so that the next call returns at the
  // first test.
  cache.owner = owner;
  cache.data = session.markers.data();
  cache.size = session.markers.size();
  return cache.index;
}

}  // namespace ostrel::ui_shell
