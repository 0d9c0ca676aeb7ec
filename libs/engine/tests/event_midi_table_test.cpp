// The registry rows of the event and MIDI groups: order, labels, menus,
// shortcuts, parameter hints, availability checks and flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {
namespace {

struct Row {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> menu;
  std::optional<std::string_view> shortcut;
  bool journaled, undoable;
  const char* unavailable;  // the refusal in an empty session; null: always
  std::string_view hint;
};

void check_rows(std::string_view first, const std::vector<Row>& rows) {
  const auto& r = registry();
  auto it = std::find_if(r.begin(), r.end(), [&](const CommandSpec& s) { return s.id == first; });
  ASSERT_NE(it, r.end()) << first;
  ASSERT_GE(r.end() - it, static_cast<std::ptrdiff_t>(rows.size()));
  Engine empty(model::default_session());
  for (const Row& row : rows) {
    const CommandSpec& s = *it++;
    ASSERT_EQ(s.id, row.id) << "rows out of order";
    EXPECT_EQ(s.label, row.label) << row.id;
    EXPECT_EQ(s.menu, row.menu) << row.id;
    EXPECT_EQ(s.shortcut, row.shortcut) << row.id;
    EXPECT_EQ(s.journaled, row.journaled) << row.id;
    EXPECT_EQ(s.undoable, row.undoable) << row.id;
    EXPECT_FALSE(s.viewport) << row.id;
    EXPECT_EQ(s.params, row.hint) << row.id;
    auto ok = s.available(empty);
    if (row.unavailable) {
      ASSERT_FALSE(ok.has_value()) << row.id;
      EXPECT_EQ(ok.error(), row.unavailable) << row.id;
    } else {
      EXPECT_TRUE(ok.has_value()) << row.id;
    }
  }
}

TEST(EventMidiTable, EventGroupRows) {
  const char* tracks = "the session has no tracks";
  const char* sel = "nothing is selected";
  using M = std::vector<std::string_view>;
  const M time{"Event", "Time Operations"}, tempo{"Event", "Tempo Operations"}, midi{"Event", "MIDI Operations"},
      event{"Event"};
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

// The group rows sit between their neighbours in the registry's fixed order.
TEST(EventMidiTable, GroupsInRegistryOrder) {
  const auto& r = registry();
  auto at = [&](std::string_view id) {
    return std::find_if(r.begin(), r.end(), [&](const CommandSpec& s) { return s.id == id; }) - r.begin();
  };
  EXPECT_LT(at("markers.previous"), at("edit.tab"));
  EXPECT_EQ(at("edit.copy_audio_as_midi") + 1, at("midi.notes"));
}

}  // namespace
}  // namespace ostrel::engine
