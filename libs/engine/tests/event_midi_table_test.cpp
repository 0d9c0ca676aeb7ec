// The registry rows of the event, MIDI, instrument, sampler, health and
// clip-effect groups: order, labels, menus, shortcuts, parameter hints,
// availability checks and flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {
namespace event_midi_table_test {
namespace {

// One expected registry row, compared field by field with the CommandSpec of the same id. The
// tables fill the members by position, so the members cannot be reordered without rewriting every
// entry below. The views point at string literals, which outlive the tests.
struct Row {
  std::string_view id;
  std::string_view label;
  // The menu path from the outer menu inwards, such as Event and then Tempo Operations. An empty
  // path is an expectation too: the registry must then give the command no menu.
  std::vector<std::string_view> menu;
  // An empty optional requires that the registry has no shortcut for the command; it does not mean
  // "don't check".
  std::optional<std::string_view> shortcut;
  // The tables use three combinations: both set for edits, journaled alone for commands such as
  // markers.recall, and neither for queries such as midi.notes. No row is undoable without being
  // journaled.
  bool journaled, undoable;
  const char* unavailable;  // the refusal in an empty session; null: always
  // Compared as a whole string with the spec's parameter text, so rewording a hint in the registry
  // needs the same change here.
  std::string_view hint;
};

// Walks the registry in step with `rows`, starting at the command `first`. The rows must be
// consecutive: one inserted inside the run shifts the rest and fails, while one added after the
// last expected row is not noticed. A fatal assertion returns from this helper only, so a test
// that checks several runs still goes on to its next call.
void check_rows(std::string_view first, const std::vector<Row>& rows) {
  const auto& r = registry();
  auto it = std::find_if(r.begin(), r.end(), [&](const CommandSpec& s) { return s.id == first; });
  // Must come before any use of the iterator, since an unknown id leaves it at the end of the
  // registry.
  ASSERT_NE(it, r.end()) << first;
  // Makes sure the walk below cannot step past the end: for the 22 rows that start at event.tempo,
  // at least 22 entries must remain from there. The cast keeps both sides signed, as an iterator
  // difference is.
  ASSERT_GE(r.end() - it, static_cast<std::ptrdiff_t>(rows.size()));
  // One engine serves the whole run. Only availability checks are made on it and no command is
  // executed, so each row is judged against the same session without tracks or selection.
  Engine empty(model::default_session());
  for (const Row& row : rows) {
    // The iterator advances once per expected row, whichever of the non-fatal checks below fail,
    // so one wrong label or hint does not disturb the rows after it.
    const CommandSpec& s = *it++;
    // Fatal, because once the ids differ the two lists are out of step and every later comparison
    // would report a misleading mismatch.
    ASSERT_EQ(s.id, row.id) << "rows out of order";
    EXPECT_EQ(s.label, row.label) << row.id;
    EXPECT_EQ(s.menu, row.menu) << row.id;
    EXPECT_EQ(s.shortcut, row.shortcut) << row.id;
    EXPECT_EQ(s.journaled, row.journaled) << row.id;
    EXPECT_EQ(s.undoable, row.undoable) << row.id;
    // Not a column of the tables, because no command in these groups may be a viewport command;
    // those record neither undo steps nor journal entries.
    EXPECT_FALSE(s.viewport) << row.id;
    EXPECT_EQ(s.params, row.hint) << row.id;
    // Asks the spec's own check directly instead of calling `execute`, where explicit targets in
    // the parameters can override a refusal.
    auto ok = s.available(empty);
    if (row.unavailable) {
      // Fatal, because the next line reads the error, which exists only when the check refused.
      ASSERT_FALSE(ok.has_value()) << row.id;
      EXPECT_EQ(ok.error(), row.unavailable) << row.id;
    } else {
      EXPECT_TRUE(ok.has_value()) << row.id;
    }
  }
}

// One run of 22 rows: 16 under `event.` followed directly by 6 under `markers.`, so this also
// fixes that the marker commands follow event.midi_note without a gap.
TEST(EventMidiTable, EventGroupRows) {
  // The two refusals belong to different checks. Inserting or cutting time only asks for a track,
  // while the note operations ask for a selection; an empty session fails both, and the text shows
  // which check a row uses.
  const char* tracks = "the session has no tracks";
  const char* sel = "nothing is selected";
  using M = std::vector<std::string_view>;
  const M time{"Event", "Time Operations"}, tempo{"Event", "Tempo Operations"}, midi{"Event", "MIDI Operations"},
      event{"Event"};
  // Shorthand that keeps the shortcut column narrow in the tables.
  const auto no = std::nullopt;
  check_rows("event.tempo",
             {
                 {"event.tempo", "Tempo Change", {}, no, true, true, nullptr,
                  "{bpm, at?: position (default session start)}"},
                 {"event.tempo_remove", "Remove Tempo Change", {}, no, true, true, nullptr, "{at}"},
                 {"event.meter", "Change Meter...", time, no, true, true, nullptr,
                  "{numerator, denominator, at?: position}"},
                 {"event.tempo_scale", "Scale...", tempo, no, true, true, nullptr, "{factor}"},
                 {"event.tempo_constant", "Constant...", tempo, no, true, true, nullptr, "{bpm, start?, end?}"},
                 {"event.insert_time", "Insert Time...", time, no, true, true, tracks, "{start?, length | end}"},
                 {"event.cut_time", "Cut Time...", time, no, true, true, tracks, "{start?, end?}"},
                 {"event.quantize", "Quantize...", midi, "Alt+0", true, true, sel,
                  "{grid?: 1/16 | ticks, strength?: 100, swing?: 0, clips?}"},
                 {"event.transpose", "Transpose...", midi, "Alt+T", true, true, sel, "{semitones, clips?}"},
                 {"event.change_velocity", "Change Velocity...", midi, no, true, true, sel,
                  "{set?|add?|scale?|min?,max?, clips?}"},
                 {"event.change_duration", "Change Duration...", midi, "Alt+P", true, true, sel,
                  "{set?|add?|scale?|legato?: gap, clips?}"},
                 {"event.remove_duplicate_notes", "Remove Duplicate Notes", event, no, true, true, sel, "{clips?}"},
                 {"event.add_key_change", "Add Key Change...", event, no, true, true, nullptr,
                  "{key: 'C major', at?}"},
                 {"event.renumber_bars", "Renumber Bars...", event, no, true, true, nullptr, "{}"},
                 {"event.all_notes_off", "All MIDI Notes Off", event, "Cmd+Shift+.", true, true, nullptr, "{}"},
                 {"event.midi_note", "Add MIDI Note", {}, no, true, true, sel,
                  "{clip, pitch, start_ticks, length_ticks, velocity?: 100}"},
                 {"markers.add", "New Memory Location", {}, "Enter", true, true, nullptr,
                  "{name?, at?, start?, end?, kind?: marker|selection|none, ruler?: 1..5}"},
                 {"markers.delete", "Delete Memory Location", {}, no, true, true, nullptr, "{number | id}"},
                 {"markers.edit", "Edit Memory Location", {}, no, true, true, nullptr,
                  "{number | id, name?, comments?, at?, color?: [r,g,b] | null}"},
                 {"markers.recall", "Recall Memory Location", {}, "Period + n + Period", true, false, nullptr,
                  "{number}"},
                 {"markers.next", "Go to Next Marker", {}, no, true, false, nullptr, "{}"},
                 {"markers.previous", "Go to Previous Marker", {}, no, true, false, nullptr, "{}"},
             });
}

// The rows with a null refusal take their clip as a parameter and are available even in an empty
// session. midi.new_clip is the exception, as it needs a track to put the clip on.
TEST(EventMidiTable, MidiGroupRows) {
  const auto no = std::nullopt;
  check_rows("midi.notes",
             {
                 {"midi.notes", "List MIDI Notes", {}, no, false, false, nullptr, "{clip}"},
                 {"midi.new_clip", "New MIDI Clip", {"Clip"}, no, true, true, "the session has no tracks",
                  "{track, start?, end?|length?} (default: the edit selection, or 1 bar)"},
                 {"midi.note_add", "Add Note", {}, no, true, true, nullptr,
                  "{clip, pitch, start_ticks, length_ticks?: 480, velocity?: 100, channel?: 0}"},
                 {"midi.note_edit", "Edit Note", {}, no, true, true, nullptr,
                  "{clip, index, pitch?, start_ticks?, length_ticks?, velocity?}"},
                 {"midi.note_delete", "Delete Notes", {}, no, true, true, nullptr, "{clip, indices: [n]}"},
                 {"midi.notes_move", "Move Notes", {}, no, true, true, nullptr,
                  "{clip, indices: [n], ticks?: 0, semitones?: 0}"},
             });
}

TEST(EventMidiTable, OperationsGroupRows) {
  // Two distinct refusals that both apply in an empty session: the commands that work on a time
  // range, such as event.identify_beat, ask for an edit selection, while those that work on clips
  // report that nothing is selected.
  const char* edit = "make an edit selection first";
  const char* sel = "nothing is selected";
  using M = std::vector<std::string_view>;
  const M time{"Event", "Time Operations"}, tempo{"Event", "Tempo Operations"}, midi{"Event", "MIDI Operations"},
      event{"Event"};
  const auto no = std::nullopt;
  check_rows(
      "event.time_ops_window",
      {
          {"event.time_ops_window", "Time Operations Window", time, no, false, false, nullptr,
           "{} \u2014 tempo/meter map, song start and selection for the Time Operations window"},
          {"event.tempo_ops_window", "Tempo Operations Window", tempo, no, false, false, nullptr, "{}"},
          {"event.midi_ops_window", "MIDI Operations Window", midi, no, false, false, nullptr,
           "{} \u2014 input quantize and stored performances"},
          {"event.move_song_start", "Move Song Start...", time, no, true, true, nullptr,
           "{to: position} \u2014 moves the song start; tick-based clips and later tempo/meter events move with it"},
          {"event.tempo_linear", "Linear...", tempo, no, true, true, nullptr,
           "{start?, end?, start_bpm?, end_bpm, resolution?: '1/8'|ticks}"},
          {"event.tempo_parabolic", "Parabolic...", tempo, no, true, true, nullptr,
           "{start?, end?, start_bpm?, end_bpm, curvature?: -1..1 (0.5), resolution?}"},
          {"event.tempo_s_curve", "S-Curve...", tempo, no, true, true, nullptr,
           "{start?, end?, start_bpm?, end_bpm, resolution?}"},
          {"event.tempo_stretch", "Stretch...", tempo, no, true, true, nullptr,
           "{start?, end?, factor? | length?: new length} \u2014 scales the tempo inside the selection so it lasts "
           "`factor` times as long"},
          {"event.select_split_notes", "Select/Split Notes...", midi, no, true, true, sel,
           "{clips?, pitch_from?: 0, pitch_to?: 127, action?: select|split} \u2014 split moves the matching notes "
           "to a new MIDI track"},
          {"event.input_quantize", "Input Quantize...", midi, no, true, false, nullptr,
           "{enabled?: bool, grid?: '1/16'|ticks, strength?: 0..100, swing?: 0..100}"},
          {"event.step_input", "Step Input...", midi, no, true, true, "the session has no tracks",
           "{track?, pitch?: 60 | pitches?: [..], duration?: '1/8'|ticks, velocity?: 100, rest?: bool, "
           "advance?: true}"},
          {"event.restore_performance", "Restore Performance...", midi, no, true, true, sel,
           "{clips?} \u2014 returns MIDI clips to their stored original performance"},
          {"event.flatten_performance", "Flatten Performance...", midi, no, true, true, sel,
           "{clips?} \u2014 makes the current notes the performance that Restore returns to"},
          {"event.midi_track_offsets", "MIDI Track Offsets", event, no, true, false, nullptr,
           "{track?, offset?: samples|{seconds}} \u2014 sets (or lists) per-track MIDI playback offsets"},
          {"event.midi_rtp", "MIDI Real-Time Properties", event, no, true, false, nullptr,
           "{tracks?, velocity?: \u00b1127, transpose?: \u00b1127, duration?: % (100), delay?: ticks, clear?: bool}"},
          {"event.extract_chords", "Extract Chords from Selection", event, no, true, true, edit,
           "{tracks?, start?, end?} \u2014 names the chord in each bar and adds it as a marker on Markers 2"},
          {"event.beat_mapper", "Beat Mapper", event, no, true, true, edit,
           "{tracks?, start?, end?, sensitivity?: 0.5, separate?: false, set_tempo?: false}"},
          {"event.identify_beat", "Identify Beat...", event, "Cmd+I", true, true, edit,
           "{start?, end?, bars?: 1, beats?: 0} \u2014 sets the tempo so the selection lasts that many bars"},
          {"event.retrospective_record", "Retrospective Record", event, no, true, true, nullptr,
           "{track?, notes?: [{pitch, start?: position | start_ticks?, length_ticks?: 240, velocity?: 100}]} "
           "\u2014 turns captured MIDI into a clip (input quantize applies)"},
      });
}

// Three separate runs, because each call only requires its own rows to be consecutive. Nothing
// here fixes where the runs lie relative to each other.
TEST(EventMidiTable, InstrumentSamplerHealthAndClipRows) {
  const char* sel = "nothing is selected";
  using M = std::vector<std::string_view>;
  const M clip{"Clip"}, clip_fx{"Clip", "Clip Effects"};
  const auto no = std::nullopt;
  // A run of a single row: the outer braces make the vector, the inner ones its only Row.
  check_rows("session.audio_health",
             {{"session.audio_health", "Session Audio Health", {}, no, false, false, nullptr,
               "{}; checks all audio clips, including inactive playlists; no filesystem or signal analysis"}});
  check_rows("mix.instrument",
             {
                 {"mix.instrument", "Set Instrument", {}, no, true, true, sel,
                  "{track?, plugin: id, params?: {id: value}} \u2014 an instrument track's instrument: built-in, "
                  "`clap:`, `vst3:` or `au:` id; `params` sets built-in parameters (clamped into range; unknown ids "
                  "and other fields are errors)"},
                 {"mix.instrument_param", "Set Instrument Parameter", {}, no, true, true, sel,
                  "{track?, param, value}: one parameter of an instrument track's built-in instrument (clamped into "
                  "range)"},
                 {"mix.sampler_load", "Load Sampler Sample", {}, no, true, true, sel,
                  "{track?, path, params?: {root_note, key_low, key_high, attack, loop_mode, \u2026}}: an "
                  "instrument track plays the file through the built-in Sampler (made its instrument if it is not "
                  "already) \u2192 {track, source, name, frames, channels, sample_rate}"},
                 {"mix.sampler_clear", "Clear Sampler Sample", {}, no, true, true, sel,
                  "{track?}: the track's Sampler stops playing its sample"},
             });
  check_rows(
      "clip.regroup",
      {
          {"clip.regroup", "Regroup", clip, "Cmd+Alt+R", true, true, sel,
           "{clips?} \u2014 puts the clips back into one clip group (reusing their most common group)"},
          {"clip.unloop", "Unloop...", clip, no, true, true, sel,
           "{clips?, mode?: remove|flatten} \u2014 remove = keep only the original clip; flatten = keep the copies "
           "as ordinary clips"},
          {"clip.effects_set", "Set Clip Effects", {}, no, true, true, sel,
           "{clips?, params: {name: number}} \u2014 stores clip-effect settings on the clips"},
          {"clip.effects_bypass", "Bypass", clip_fx, no, true, true, sel,
           "{clips?, value?: bool} (toggles when omitted)"},
          {"clip.effects_render", "Render", clip_fx, no, true, true, sel,
           "{clips?} \u2014 renders clip gain and fades into new audio and clears the clip effects"},
          {"clip.conform_to_tempo", "Conform to Tempo", clip, no, true, true, sel,
           "{clips?, source_bpm?} \u2014 stretches audio clips so their length in bars follows the session tempo; "
           "the first conform records the clip's tempo"},
          {"clip.remove_pitch_shift", "Remove Pitch Shift", clip, no, true, true, sel,
           "{clips?} \u2014 re-renders vari-speed (stretched) clips with pitch preserved"},
      });
}

// Every row of these groups reaches its own handler: run with explicit
// targets that name nothing, none answers Unsupported.
TEST(EventMidiTable, NoRowIsLeftUnbuilt) {
  // The session needs a real instrument track, because the parameters below name it and the
  // instrument and sampler commands work on one.
  model::Session s = model::default_session();
  (void)s.add_track(model::TrackKind::Instrument, model::ChannelFormat(), "Inst");
  Engine e(std::move(s));
  // The same parameters go to every command, whether or not its hint lists them. Naming targets
  // explicitly lets `execute` get past refusals such as "nothing is selected", which would
  // otherwise hide whether a handler exists. The empty clip list leaves clip commands nothing to
  // change.
  const nlohmann::json params = {{"clips", nlohmann::json::array()}, {"track", "Inst"}, {"start", 0}, {"end", 48000}};
  std::size_t seen = 0;
  for (const auto& spec : registry()) {
    const std::string_view id = spec.id;
    // Prefixes pick up later additions by themselves: "mix.instrument" also covers
    // mix.instrument_param, and "clip.effects_" covers set, bypass and render. Ids under
    // `markers.` and `midi.` match none of these conditions and are skipped.
    const bool ours = id.starts_with("event.") || id.starts_with("mix.instrument") ||
                      id.starts_with("mix.sampler_") || id == "session.audio_health" || id == "clip.regroup" ||
                      id == "clip.unloop" || id.starts_with("clip.effects_") || id == "clip.conform_to_tempo" ||
                      id == "clip.remove_pitch_shift";
    if (!ours) continue;
    ++seen;
    // All commands run on the same engine in registry order, so changes made by one that succeeds
    // are still there for the next.
    auto r = e.execute(id, params);
    if (!r) {
      // Success passes, and so does any other kind of error, for example over a missing parameter.
      // Only Unsupported counts as having no handler.
      EXPECT_NE(r.error().kind(), CommandError::Kind::Unsupported) << id << ": " << r.error().text();
    }
  }
  // Keeps the loop from passing because it matched too little. The terms are a floor of 20 for
  // `event.` rows, then 1 for audio health, 4 for `mix.` and 7 for `clip.`, 32 in all; the tables
  // above list 35 `event.` rows, so adding commands does not break it.
  EXPECT_GE(seen, 20u + 1u + 4u + 7u);
}

// The group rows sit between their neighbours in the registry's fixed order.
TEST(EventMidiTable, GroupsInRegistryOrder) {
  const auto& r = registry();
  // Gives a command's index in the registry. An unknown id gives the registry's size, one past the
  // last index, so a missing left-hand id fails either check below.
  auto at = [&](std::string_view id) {
    return std::find_if(r.begin(), r.end(), [&](const CommandSpec& s) { return s.id == id; }) - r.begin();
  };
  // Only the order matters here, and other rows may lie between. As markers.previous ends the run
  // checked in EventGroupRows, that whole run comes before edit.tab.
  EXPECT_LT(at("markers.previous"), at("edit.tab"));
  // Stricter than the check above: midi.notes, the first row of the MIDI run, must follow
  // immediately.
  EXPECT_EQ(at("edit.copy_audio_as_midi") + 1, at("midi.notes"));
}

}  // namespace
}  // namespace event_midi_table_test
}  // namespace ostrel::engine
