/*
 * Turns MIDI clips into a one-voice score and then into MusicXML text. Notes are rounded from
 * ticks to sixteenths, gathered into chords, laid on a grid of bars with rests in the gaps, and
 * cut into values that can be written, tied where a value or a barline splits them. build_score
 * runs that path for a session, and the XML writer only formats the parts it is given. After the
 * rounding, positions and durations count sixteenths. The title, composer and layout choices live
 * in the session's edit state, as prefixed flags and one number, and have their own read and write
 * functions.
 */
#include "ostrel/engine/score.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "ostrel/engine/helpers.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

// Four of these make a quarter note, so the tick positions used here run at 960 to the quarter.
constexpr std::int64_t kTicksPerSixteenth = 240;
// In sixteenths, and in falling order because push_span takes the first value that fits. The
// closing 1 lets every positive length be used up; 12, 6 and 3 are the dotted values.
constexpr std::array<std::uint32_t, 8> kValues{16, 12, 8, 6, 4, 3, 2, 1};
constexpr std::string_view kBarsKey = "score.bars_per_system";
constexpr std::string_view kTitlePrefix = "score.title=";
constexpr std::string_view kComposerPrefix = "score.composer=";
constexpr std::string_view kHideNames = "score.hide_names";
// Counts UTF-8 sequences rather than bytes, so the stored text can be longer than this in bytes.
constexpr std::size_t kMaxSetupText = 200;

// Rounds a tick to the nearest sixteenth, halves upward; never below 0.
std::int64_t to_sixteenths(std::int64_t tick) {
  // Adding half a step before the division does the rounding: 359 gives 479 / 240 = 1, while 360
  // gives 480 / 240 = 2. The saturating sum keeps a tick near the top of the range from
  // overflowing.
  return platform::sat_add(std::max<std::int64_t>(tick, 0), kTicksPerSixteenth / 2) / kTicksPerSixteenth;
}

bool holds_midi(const model::Track& t) {
  return t.kind == model::TrackKind::Midi || t.kind == model::TrackKind::Instrument;
}

// Notes that start together, as a span in sixteenths whose end is exclusive. Once chords_of
// returns, the pitches are ascending and without repeats.
struct Chord {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<std::uint8_t> pitches;
};

// Reduces notes in any order to chords that never overlap, with strictly rising starts. A held
// note is cut by the next onset and not resumed: a note over 0 to 8 and another over 4 to 6 become
// chords 0 to 4 and 4 to 6.
std::vector<Chord> chords_of(std::span<const ScoreNote> notes) {
  std::vector<ScoreNote> sorted(notes.begin(), notes.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ScoreNote& a, const ScoreNote& b) { return a.start < b.start; });
  std::vector<Chord> chords;
  for (const ScoreNote& n : sorted) {
    // Comparing with the last chord alone is enough because the notes are sorted by start.
    if (chords.empty() || chords.back().start != n.start) chords.push_back(Chord{n.start, n.end, {}});
    Chord& c = chords.back();
    // The longest note sets the length for all: notes over 0 to 2 and 0 to 4 share one chord of 4.
    c.end = std::max(c.end, n.end);
    c.pitches.push_back(n.pitch);
  }
  for (std::size_t i = 0; i < chords.size(); ++i) {
    auto& p = chords[i].pitches;
    // std::unique drops only neighbouring repeats, so the sort must come first. Repeats arise when
    // two notes of one pitch round to the same start.
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    // One voice: a chord ends where the next begins.
    if (i + 1 < chords.size()) chords[i].end = std::min(chords[i].end, chords[i + 1].start);
  }
  return chords;
}

// Appends a span as notated values, largest first; the pieces of a sounding
// span are tied to one another.
void push_span(std::vector<ScoreEvent>& out, const std::vector<std::uint8_t>& pitches, std::int64_t length,
               bool tie_stop, bool tie_start) {
  // Only the first piece takes the caller's tie_stop and only the last takes its tie_start. A
  // sounding length of 10 becomes 8 and 2, with a tie starting on the 8 and stopping on the 2.
  bool first = true;
  while (length > 0) {
    std::uint32_t value = 1;
    for (std::uint32_t v : kValues) {
      if (static_cast<std::int64_t>(v) <= length) {
        value = v;
        break;
      }
    }
    // Subtracted before the ties are set, so that a length still above 0 below means another piece
    // follows.
    length -= value;
    ScoreEvent e;
    e.pitches = pitches;
    e.duration = value;
    // An empty pitch list marks a rest, and rests are never tied however many pieces they need.
    if (!pitches.empty()) {
      e.tie_stop = first ? tie_stop : true;
      e.tie_start = length > 0 ? true : tie_start;
    }
    out.push_back(std::move(e));
    first = false;
  }
}

struct Spelling {
  char step;
  bool sharp;
};

// Black keys are spelled as sharps, whatever the key of the music: pitch 61 has remainder 1 and
// becomes C sharp, never D flat.
Spelling spell(std::uint8_t pitch) {
  static constexpr std::array<Spelling, 12> kSpelling{{{'C', false},
                                                       {'C', true},
                                                       {'D', false},
                                                       {'D', true},
                                                       {'E', false},
                                                       {'F', false},
                                                       {'F', true},
                                                       {'G', false},
                                                       {'G', true},
                                                       {'A', false},
                                                       {'A', true},
                                                       {'B', false}}};
  return kSpelling[pitch % 12];
}

// Control characters (C0, DEL and C1) removed, at most 200 characters kept.
std::string clean_setup_text(std::string_view text) {
  // Repairing the text first means a two-byte lead is followed by its second byte, which the C1
  // test below reads.
  const std::string valid = platform::lossy_utf8(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < kMaxSetupText;) {
    std::size_t len = platform::utf8_sequence_length(valid, i);
    // A length of 0 would leave the index in place and the loop would not end.
    if (len == 0) len = 1;
    const auto b0 = static_cast<unsigned char>(valid[i]);
    const bool c0_or_del = len == 1 && (b0 < 0x20 || b0 == 0x7F);
    // C1 controls are two bytes in UTF-8, from C2 80 to C2 9F; the first printable character after
    // them is C2 A0.
    const bool c1 = len == 2 && b0 == 0xC2 && static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
    if (!c0_or_del && !c1) {
      out.append(valid, i, len);
      // Only kept characters count towards the limit, so removed controls do not shorten the text.
      ++kept;
    }
    i += len;
  }
  return out;
}

void remove_prefixed(std::set<std::string>& flags, std::string_view prefix) {
  std::erase_if(flags, [&](const std::string& f) { return std::string_view(f).starts_with(prefix); });
}

// The set is ordered, so the smallest match wins if several flags share the prefix. A flag that is
// the bare prefix yields an empty string, not nullopt, which is how a title saved as empty stays
// empty instead of falling back to the session name.
std::optional<std::string> first_prefixed(const std::set<std::string>& flags, std::string_view prefix) {
  for (const std::string& f : flags) {
    if (std::string_view(f).starts_with(prefix)) return f.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

// A dotted value shares the name of its base, so 12 is a half and 6 a quarter; callers add the dot
// from score_is_dotted. Any duration without a case is named as a 16th.
std::string_view score_type_name(std::uint32_t duration) {
  switch (duration) {
    case 16:
      return "whole";
    case 12:
    case 8:
      return "half";
    case 6:
    case 4:
      return "quarter";
    case 3:
    case 2:
      return "eighth";
    default:
      return "16th";
  }
}

// Each of these is a base value and a half: 12 is 8 + 4, 6 is 4 + 2 and 3 is 2 + 1.
bool score_is_dotted(std::uint32_t duration) { return duration == 12 || duration == 6 || duration == 3; }

// Notes come out clip by clip and are not sorted across clips; chords_of does that later. Muted
// clips and clips without MIDI content add nothing.
std::vector<ScoreNote> score_notes_of_track(const model::Session& session, const model::Track& track) {
  std::vector<ScoreNote> out;
  for (const model::Clip& clip : active_clips(track)) {
    const auto* midi = std::get_if<model::MidiContent>(&clip.content);
    if (midi == nullptr || clip.muted) continue;
    const std::int64_t first = timebase::sample_to_tick(session.tempo, clip.start, session.sample_rate);
    const std::int64_t last = timebase::sample_to_tick(session.tempo, clip.end(), session.sample_rate);
    for (const model::Note& n : midi->sequence.notes) {
      if (n.length <= 0) continue;
      // Note starts are ticks relative to the clip, so the clip's own tick is added before
      // rounding.
      const std::int64_t at = platform::sat_add(first, n.start);
      // A note must begin inside the clip: one placed before its start or at its end is dropped,
      // not moved.
      if (at < first || at >= last) continue;
      const std::int64_t start = to_sixteenths(at);
      // The sound is cut at the clip's end, then kept at least one sixteenth long. A note at tick
      // 0 of length 60 would round to an end of 0 and is raised to 1; chords_of and the measure
      // walk need end above start.
      const std::int64_t end =
          std::max(to_sixteenths(std::min(platform::sat_add(at, n.length), last)), platform::sat_add(start, 1));
      out.push_back(ScoreNote{start, end, n.pitch});
    }
  }
  return out;
}

// Returns bars that join without gaps, since the end of one comes from the same tick and division
// as the start of the next. With bars of 16 from 0, a last_end of 16 gives one bar and 17 gives
// two.
std::vector<MeasureSpan> score_measure_grid(const timebase::TempoMap& tempo, std::int64_t last_end) {
  std::vector<MeasureSpan> grid;
  for (std::int64_t bar = 1;; ++bar) {
    const std::int64_t first = timebase::bar_to_tick(tempo, bar);
    const std::int64_t start = first / kTicksPerSixteenth;
    const std::int64_t end = timebase::bar_to_tick(tempo, platform::sat_add(bar, 1)) / kTicksPerSixteenth;
    // Stops when a bar no longer advances by a whole sixteenth, which also ends the loop if the
    // bar positions stop rising.
    if (end <= start) break;
    const timebase::MeterEvent meter = timebase::meter_at_tick(tempo, first);
    grid.push_back(MeasureSpan{start, end, meter.numerator, meter.denominator});
    // Tested after the push, so a usable first bar is kept even for a last_end of 0. Music past
    // kMaxScoreBars gets no measure and is left out.
    if (end >= last_end || grid.size() >= kMaxScoreBars) break;
  }
  return grid;
}

// Fills each bar from edge to edge, so the event durations of a measure add up to the length of
// its span. A bar without chords becomes rests alone.
std::vector<ScoreMeasure> group_notes_by_start(std::span<const MeasureSpan> grid, std::span<const ScoreNote> notes) {
  const std::vector<Chord> chords = chords_of(notes);
  static const std::vector<std::uint8_t> kRest;
  std::vector<ScoreMeasure> measures;
  measures.reserve(grid.size());
  std::size_t first = 0;  // chord ends rise strictly, so this only moves on
  for (const MeasureSpan& m : grid) {
    ScoreMeasure measure;
    measure.numerator = m.numerator;
    measure.denominator = m.denominator;
    while (first < chords.size() && chords[first].end <= m.start) ++first;
    std::int64_t cursor = m.start;
    // Starts at first without moving it, because a chord that crosses the barline is needed again
    // in the next measure.
    for (std::size_t j = first; j < chords.size() && chords[j].start < m.end; ++j) {
      const Chord& c = chords[j];
      const std::int64_t from = std::max({c.start, m.start, cursor});
      const std::int64_t to = std::min(c.end, m.end);
      if (to <= from) continue;
      if (cursor < c.start) push_span(measure.events, kRest, c.start - cursor, false, false);
      // The ties tell whether the chord reaches past either barline. A chord over 14 to 20 with a
      // barline at 16 gives a 2 that starts a tie, then a 4 in the next bar that stops it.
      push_span(measure.events, c.pitches, to - from, c.start<m.start, c.end> m.end);
      cursor = to;
    }
    if (cursor < m.end) push_span(measure.events, kRest, m.end - cursor, false, false);
    measures.push_back(std::move(measure));
  }
  return measures;
}

ScorePart collect_score_notes(std::string name, std::span<const ScoreNote> notes, std::span<const MeasureSpan> grid) {
  ScorePart part;
  part.name = std::move(name);
  if (!notes.empty()) {
    // The clef follows the mean pitch, each note weighing the same whatever its length; below 57,
    // the A under middle C, it is a bass clef. A part without notes keeps the default.
    double sum = 0.0;
    for (const ScoreNote& n : notes) sum += n.pitch;
    part.bass_clef = sum / static_cast<double>(notes.size()) < 57.0;
  }
  part.measures = group_notes_by_start(grid, notes);
  return part;
}

// All parts share one grid, so measure numbers and meter changes line up between them.
std::vector<ScorePart> collect_score_parts(std::span<const std::pair<std::string, std::vector<ScoreNote>>> parts,
                                           std::span<const MeasureSpan> grid) {
  std::vector<ScorePart> out;
  out.reserve(parts.size());
  for (const auto& [name, notes] : parts) out.push_back(collect_score_notes(name, notes, grid));
  return out;
}

// An empty track list means every MIDI or instrument track. Parts follow the session's order, not
// that of the ids.
std::vector<ScorePart> build_score(const model::Session& session, std::span<const std::uint64_t> tracks) {
  std::vector<std::pair<std::string, std::vector<ScoreNote>>> parts;
  std::optional<std::int64_t> last_end;
  for (const model::Track& t : session.tracks) {
    if (!holds_midi(t)) continue;
    if (!tracks.empty() && std::find(tracks.begin(), tracks.end(), t.id) == tracks.end()) continue;
    auto notes = score_notes_of_track(session, t);
    // All notes are collected before the grid is built, because the latest end over all tracks
    // decides how many bars each part gets.
    for (const ScoreNote& n : notes) last_end = std::max(last_end.value_or(n.end), n.end);
    parts.emplace_back(t.name, std::move(notes));
  }
  if (parts.empty()) return {};
  // Chosen tracks without any notes still get a part, and an end of 1 asks for a single bar of
  // rests.
  const auto grid = score_measure_grid(session.tempo, last_end.value_or(1));
  return collect_score_parts(parts, grid);
}

ScoreSetup read_score_setup(const model::Session& session) {
  const model::EditState& e = session.edit;
  ScoreSetup setup;
  double bars = 4.0;
  // NaN would pass through the clamp and has no valid integer conversion, so a value that is not
  // finite leaves the default of 4.
  if (auto it = e.values.find(std::string(kBarsKey)); it != e.values.end() && std::isfinite(it->second)) {
    bars = it->second;
  }
  // Clamped before the cast, then cut to a whole number: 2.9 gives 2 and 40 gives 16.
  setup.bars_per_system = static_cast<std::uint32_t>(std::trunc(std::clamp(bars, 1.0, 16.0)));
  setup.title = first_prefixed(e.flags, kTitlePrefix).value_or(session.name);
  setup.composer = first_prefixed(e.flags, kComposerPrefix).value_or("");
  setup.show_track_names = !e.has_flag(kHideNames);
  return setup;
}

void write_score_setup(const ScoreSetup& setup, model::Session& session) {
  model::EditState& e = session.edit;
  // The text is part of the flag itself, so a new title does not replace the old one. Without this
  // removal both would stay and first_prefixed could return the old one.
  remove_prefixed(e.flags, kTitlePrefix);
  remove_prefixed(e.flags, kComposerPrefix);
  e.flags.insert(fmt::format("{}{}", kTitlePrefix, clean_setup_text(setup.title)));
  e.flags.insert(fmt::format("{}{}", kComposerPrefix, clean_setup_text(setup.composer)));
  (void)e.set_value(std::string(kBarsKey), std::clamp<std::uint32_t>(setup.bars_per_system, 1, 16));
  if (setup.show_track_names) {
    e.remove_flag(kHideNames);
  } else {
    e.flags.insert(std::string(kHideNames));
  }
}

// Makes text fit for element content or a double-quoted attribute. Apostrophes pass unchanged, so
// the result does not suit a single-quoted one.
std::string xml_escape(std::string_view text) {
  const std::string valid = platform::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t len = platform::utf8_sequence_length(valid, i);
    if (len == 0) len = 1;
    const std::string_view ch(valid.data() + i, len);
    i += len;
    if (len == 1) {
      const char c = ch[0];
      // XML 1.0 allows no other control below 0x20, not even as a character reference, so these
      // are dropped rather than escaped.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (c == '"') {
        out += "&quot;";
      } else {
        out += c;
      }
      continue;
    }
    // U+FFFE and U+FFFF are not characters of XML either.
    if (ch == "\xEF\xBF\xBE" || ch == "\xEF\xBF\xBF") continue;
    out += ch;
  }
  return out;
}

std::string write_musicxml_score(std::span<const ScorePart> parts, const ScoreSetup& setup) {
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?>)");
  line(
      R"(<!DOCTYPE score-partwise PUBLIC "-//Recordare//DTD MusicXML 4.0 Partwise//EN" "http://www.musicxml.org/dtds/partwise.dtd">)");
  line(R"(<score-partwise version="4.0">)");
  line(fmt::format("  <work><work-title>{}</work-title></work>", xml_escape(setup.title)));
  line("  <identification>");
  if (!setup.composer.empty())
    line(fmt::format(R"(    <creator type="composer">{}</creator>)", xml_escape(setup.composer)));
  line("    <encoding><software>Ostrel</software></encoding>");
  line("  </identification>");
  line("  <part-list>");
  // The ids P1, P2 and so on must match those of the part elements written further down; both come
  // from the index in parts.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    line(fmt::format(R"(    <score-part id="P{}"><part-name>{}</part-name></score-part>)", i + 1,
                     xml_escape(parts[i].name)));
  }
  line("  </part-list>");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ScorePart& part = parts[i];
    line(fmt::format(R"(  <part id="P{}">)", i + 1));
    for (std::size_t m = 0; m < part.measures.size(); ++m) {
      const ScoreMeasure& measure = part.measures[m];
      line(fmt::format(R"(    <measure number="{}">)", m + 1));
      const bool first = m == 0;
      // Attributes are written at the first measure and again only when the meter changes, and
      // then hold the time signature alone.
      if (first || measure.numerator != part.measures[m - 1].numerator ||
          measure.denominator != part.measures[m - 1].denominator) {
        std::string attributes = "      <attributes>";
        // Four divisions to a quarter make one division a sixteenth, so event durations are
        // written unchanged.
        if (first) attributes += "<divisions>4</divisions><key><fifths>0</fifths></key>";
        attributes += fmt::format("<time><beats>{}</beats><beat-type>{}</beat-type></time>", measure.numerator,
                                  measure.denominator);
        if (first) {
          attributes += part.bass_clef ? "<clef><sign>F</sign><line>4</line></clef>"
                                       : "<clef><sign>G</sign><line>2</line></clef>";
        }
        attributes += "</attributes>";
        line(attributes);
      }
      for (const ScoreEvent& e : measure.events) {
        const std::string_view type = score_type_name(e.duration);
        const std::string_view dot = score_is_dotted(e.duration) ? "<dot/>" : "";
        if (e.pitches.empty()) {
          line(fmt::format("      <note><rest/><duration>{}</duration><voice>1</voice><type>{}</type>{}</note>",
                           e.duration, type, dot));
          continue;
        }
        // Each pitch is a note element of its own. From the second on it carries the chord mark,
        // without which a reader would place the pitches one after another.
        for (std::size_t p = 0; p < e.pitches.size(); ++p) {
          const Spelling s = spell(e.pitches[p]);
          // MusicXML octaves run from 0: the lowest MIDI octave is raised.
          const int octave = std::max(static_cast<int>(e.pitches[p]) / 12 - 1, 0);
          // MusicXML fixes the order of the children: chord, pitch, duration, tie, voice, type,
          // dot, accidental, notations. New elements must go in at their proper place.
          std::string note = "      <note>";
          if (p > 0) note += "<chord/>";
          note += fmt::format("<pitch><step>{}</step>", s.step);
          if (s.sharp) note += "<alter>1</alter>";
          note += fmt::format("<octave>{}</octave></pitch><duration>{}</duration>", octave, e.duration);
          if (e.tie_stop) note += R"(<tie type="stop"/>)";
          if (e.tie_start) note += R"(<tie type="start"/>)";
          note += fmt::format("<voice>1</voice><type>{}</type>{}", type, dot);
          if (s.sharp) note += "<accidental>sharp</accidental>";
          // The tie elements above concern the sound and the tied ones here the drawn curve, so
          // both are needed. A middle piece of a long note has a stop and a start.
          if (e.tie_stop || e.tie_start) {
            note += "<notations>";
            if (e.tie_stop) note += R"(<tied type="stop"/>)";
            if (e.tie_start) note += R"(<tied type="start"/>)";
            note += "</notations>";
          }
          note += "</note>";
          line(note);
        }
      }
      line("    </measure>");
    }
    line("  </part>");
  }
  line("</score-partwise>");
  return out;
}

}  // namespace ostrel::engine
