#pragma once
// What a frame draws of the long lists a session can hold (notes, markers):
// only what shows in view, at most a few marks per pixel column. The lists
// are indexed once per session snapshot (sorted, with the largest ends of
// their stretches) and searched each frame, so a frame costs what it shows,
// not what the session holds. What is left out is what later marks cover
// whole in their pixel column: the picture stays the same.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/model/midi_sequence.hpp"

namespace ostrel::model {
struct Session;
struct Clip;
struct MemoryLocation;
}  // namespace ostrel::model

namespace ostrel::ui_shell {

// The pixel columns across a span of x (points): column c covers
// [left + c * width, left + (c + 1) * width). A mark covers the columns whose
// centre it reaches.
struct PixelColumns {
  double left = 0;
  double width = 1;  // points per column: 1 / pixels per point
  std::size_t count = 0;

  // The columns of [x0, x1) at the display's density (1 when not finite).
  static PixelColumns across(double x0, double x1, float pixels_per_point);
  double centre(std::size_t c) const { return left + (static_cast<double>(c) + 0.5) * width; }
  // [first, last): the columns whose centre lies in [x0, x1).
  std::pair<std::size_t, std::size_t> covered(double x0, double x1) const;
  // The column holding x, if x lies across the columns.
  std::optional<std::size_t> column_of(double x) const;
};

// Physical pixels per point of the display the frame is drawn for.
float display_pixels_per_point();

// Marks claiming spans of columns, topmost first: a mark is kept while some
// column of its span has been claimed fewer than `cap` times.
class ColumnClaims {
 public:
  ColumnClaims(std::size_t columns, std::uint32_t cap);
  // Claims [first, last) when some column there has room; false otherwise
  // (then nothing changes).
  bool claim(std::size_t first, std::size_t last);
  bool full() const;

 private:
  std::uint32_t min_of(std::size_t node, std::size_t lo, std::size_t hi, std::size_t a, std::size_t b);
  void add(std::size_t node, std::size_t lo, std::size_t hi, std::size_t a, std::size_t b);
  std::size_t size_ = 0;
  std::uint32_t cap_ = 1;
  std::vector<std::uint32_t> min_, pending_;
};

// The largest value of each stretch of a list, to find the last entry
// before a position whose value passes a bound in O(log n).
class MaxTree {
 public:
  MaxTree() = default;
  explicit MaxTree(std::span<const std::int64_t> values);
  std::size_t size() const { return size_; }
  std::int64_t value(std::size_t i) const { return max_[leaves_ + i]; }
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
  // The largest j < limit whose value passes; `passes` must hold for every
  // value above one that passes. npos when none does.
  std::size_t last_before(std::size_t limit, const std::function<bool(std::int64_t)>& passes) const;

 private:
  std::size_t find(std::size_t node, std::size_t lo, std::size_t hi, std::size_t limit,
                   const std::function<bool(std::int64_t)>& passes) const;
  std::size_t size_ = 0, leaves_ = 0;
  std::vector<std::int64_t> max_;
};

// A clip's notes indexed for drawing: the indices of each pitch in
// ascending order, and (when the notes are in start order, as the engine
// keeps them) the largest note ends over stretches of each pitch and the
// largest velocities over stretches of all notes.
struct NoteIndex {
  bool sorted = false;
  int lowest_pitch = 0, highest_pitch = -1;  // over all notes; highest < lowest without notes
  std::vector<std::vector<std::uint32_t>> by_pitch;     // 256 lists
  std::vector<std::vector<std::int64_t>> starts_by_pitch;  // the notes' starts, per pitch list; empty unless sorted
  std::vector<MaxTree> ends_by_pitch;                    // start + length, per pitch list; empty unless sorted
  MaxTree velocities;                                 // empty unless sorted

  static NoteIndex build(std::span<const model::Note> notes);
};

// Clips with fewer notes are drawn by walking them; an index is not worth it.
inline constexpr std::size_t kIndexedNotes = 64;

// The index of a clip's notes in a session snapshot, built once per
// snapshot and clip; `owner` is the snapshot that holds the clip (an index
// is built afresh, uncached, without one).
std::shared_ptr<const NoteIndex> note_index(const std::shared_ptr<const model::Session>& owner,
                                            const model::Clip& clip);

// How notes map to x: a note's box spans [start_x(start), max(end_x(start +
// length), start_x(start) + min_width)); both maps never decrease.
struct NoteXMap {
  std::function<double(std::int64_t)> start_x;
  std::function<double(std::int64_t)> end_x;
  double min_width = 0;
  double box_end(const model::Note& n) const;
};

// The notes of one row (pitch) that show at some column: for each column
// the note of the highest index whose box covers its centre. `row` holds
// indices in ascending order; for notes in start order, the row's starts
// and ends (the index's lists) let the search look up each column instead
// of walking the row. Appends in ascending order.
struct IndexedRow {
  std::span<const std::int64_t> starts;
  const MaxTree* ends = nullptr;
};
void keep_topmost_notes(std::span<const model::Note> notes, std::span<const std::uint32_t> row,
                        std::optional<IndexedRow> indexed, const NoteXMap& map, const PixelColumns& columns,
                        std::vector<std::uint32_t>& out);
// The two ways of it: walking the row from its last note, and looking up
// the topmost note of each column (notes in start order only).
void keep_topmost_notes_by_walk(std::span<const model::Note> notes, std::span<const std::uint32_t> row,
                                const NoteXMap& map, const PixelColumns& columns, std::vector<std::uint32_t>& out);
void keep_topmost_notes_by_search(std::span<const std::uint32_t> row, const IndexedRow& indexed, const NoteXMap& map,
                                  const PixelColumns& columns, std::vector<std::uint32_t>& out);
// The row of `pitch` as the index holds it, for the search (none unless
// the notes are in start order).
std::optional<IndexedRow> indexed_row(const NoteIndex& index, std::size_t pitch);

// Velocity bars: a bar stands at x_of(start), a line up to its velocity
// with a dot wider than the line on top. A pixel column of a few bars
// draws them all (a shorter bar's dot shows beside a taller one's line);
// in a column of more, a bar is left out when a later one is at least as
// tall. With an index of notes in start order each column is looked up;
// otherwise the notes are walked. Ascending indices.
inline constexpr std::size_t kFewBars = 8;
std::vector<std::uint32_t> keep_velocity_bars(std::span<const model::Note> notes, const NoteIndex* index,
                                              const std::function<double(std::int64_t)>& x_of,
                                              const PixelColumns& columns);

// The session's markers indexed for drawing: all of them by start (in
// session order among equal starts), those of each marker ruler (ruler 1
// also shows ruler 0), and the selections of each ruler with the largest
// ends over stretches. Lists hold indices into the markers.
struct MarkerIndex {
  bool sorted = false;  // the session's markers are in start order
  std::vector<std::uint32_t> by_start;
  std::vector<std::vector<std::uint32_t>> rulers;      // [0] unused, 1..5
  std::vector<std::vector<std::uint32_t>> selections;  // per ruler, kind Selection
  std::vector<MaxTree> selection_ends;                 // per ruler: `end` of its selections

  static MarkerIndex build(std::span<const model::MemoryLocation> markers);
};

std::shared_ptr<const MarkerIndex> marker_index(const std::shared_ptr<const model::Session>& owner,
                                                const model::Session& session);

// The first entry of `list` (indices into `markers`, by start) whose x is
// at or after `x`.
std::size_t first_marker_at_or_after(std::span<const model::MemoryLocation> markers,
                                     std::span<const std::uint32_t> list,
                                     const std::function<double(std::int64_t)>& x_of, double x);

// Marker lines of one x each, drawn where lo < x < hi in session order,
// gathered by pixel column: per column the last `cap` lines (those under
// them add no visible colour), ascending indices into `markers`. A column
// of many lines is painted as one mark of their blended colour: the
// software renderer pays for every line's pixels.
struct MarkerLineColumn {
  std::size_t column = 0;
  std::vector<std::uint32_t> lines;
  friend bool operator==(const MarkerLineColumn&, const MarkerLineColumn&) = default;
};
std::vector<MarkerLineColumn> marker_line_columns(std::span<const model::MemoryLocation> markers,
                                                  const MarkerIndex& index,
                                                  const std::function<double(std::int64_t)>& x_of, double lo,
                                                  double hi, const PixelColumns& columns, std::uint32_t cap);

// Straight-alpha RGBA colours drawn one over the other (the first at the
// bottom) as one colour: what a pixel shows is the same.
struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
};
Rgba layered_colour(std::span<const Rgba> bottom_to_top);

}  // namespace ostrel::ui_shell
