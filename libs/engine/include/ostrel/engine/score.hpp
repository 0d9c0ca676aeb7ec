#pragma once
// The score of the session's MIDI and instrument tracks: one voice per staff
// in sixteenth notes, the score settings kept in the edit state, and the
// MusicXML writer. The SVG page (score_svg.hpp) engraves the same model.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

struct ScoreSetup {
  std::string title;
  std::string composer;  // empty when none
  std::uint32_t bars_per_system = 4;
  bool show_track_names = true;

  friend bool operator==(const ScoreSetup&, const ScoreSetup&) = default;
};

// Durations count sixteenths and are one of 16, 12, 8, 6, 4, 3, 2, 1.
struct ScoreEvent {
  std::vector<std::uint8_t> pitches;  // ascending, no repeats; empty for a rest
  std::uint32_t duration = 0;
  bool tie_start = false;  // the sound goes on into the next event
  bool tie_stop = false;   // it comes from the previous one

  friend bool operator==(const ScoreEvent&, const ScoreEvent&) = default;
};

struct ScoreMeasure {
  std::vector<ScoreEvent> events;  // in time order, filling the measure
  std::uint32_t numerator = 4;
  std::uint32_t denominator = 4;

  friend bool operator==(const ScoreMeasure&, const ScoreMeasure&) = default;
};

struct ScorePart {
  std::string name;
  std::vector<ScoreMeasure> measures;
  bool bass_clef = false;

  friend bool operator==(const ScorePart&, const ScorePart&) = default;
};

// A note rounded to the sixteenth grid: [start, end) in sixteenths.
struct ScoreNote {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint8_t pitch = 0;
};

// One bar of the measure grid shared by all parts, in sixteenths.
struct MeasureSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint32_t numerator = 4;
  std::uint32_t denominator = 4;

  friend bool operator==(const MeasureSpan&, const MeasureSpan&) = default;
};

inline constexpr std::size_t kMaxScoreBars = 2000;

// The parts of the MIDI and instrument tracks in session order (only those
// in `tracks` when it is not empty), tracks without notes included.
std::vector<ScorePart> build_score(const model::Session& session, std::span<const std::uint64_t> tracks);

// The notes of one track's active playlist on the sixteenth grid: unmuted
// MIDI clips only, notes cut at their clip's end, none shorter than a
// sixteenth.
std::vector<ScoreNote> score_notes_of_track(const model::Session& session, const model::Track& track);

// Bars from bar 1 until one reaches `last_end` (1 when there are no notes),
// at most kMaxScoreBars.
std::vector<MeasureSpan> score_measure_grid(const timebase::TempoMap& tempo, std::int64_t last_end);

// Chords (notes sharing a start), cut so that they never overlap, laid into
// the measures with rests between them and ties across bar lines.
std::vector<ScoreMeasure> group_notes_by_start(std::span<const MeasureSpan> grid, std::span<const ScoreNote> notes);
// One part: its measures and the clef from the mean pitch.
ScorePart collect_score_notes(std::string name, std::span<const ScoreNote> notes, std::span<const MeasureSpan> grid);
std::vector<ScorePart> collect_score_parts(std::span<const std::pair<std::string, std::vector<ScoreNote>>> parts,
                                           std::span<const MeasureSpan> grid);

ScoreSetup read_score_setup(const model::Session& session);
void write_score_setup(const ScoreSetup& setup, model::Session& session);

// A MusicXML 4.0 partwise document. Pitches below C0 are written in octave 0.
std::string write_musicxml_score(std::span<const ScorePart> parts, const ScoreSetup& setup);

// Text for XML content and attributes: "&", "<", ">" and '"' as entities,
// characters that XML 1.0 does not allow dropped, invalid UTF-8 replaced.
std::string xml_escape(std::string_view text);

// Notated values: 16 whole ... 1 sixteenth; dotted for 12, 6 and 3.
std::string_view score_type_name(std::uint32_t duration);
bool score_is_dotted(std::uint32_t duration);

}  // namespace ostrel::engine
