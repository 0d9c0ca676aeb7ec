// The event group's registry rows, in their fixed order.
#include <nlohmann/json.hpp>

#include "event_handlers.hpp"
#include "groups.hpp"
#include "ostrel/engine/availability.hpp"
#include "spec_row.hpp"

namespace ostrel::engine::cmd {

namespace {

// Wraps spec_row for this table: it takes the parameter text last, where it reads well at the end
// of a row, and adds the availability check, which is set on the finished spec.
CommandSpec row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::optional<std::string_view> shortcut, RowFlags flags, AvailableFn available, HandlerFn handler,
                std::string_view params) {
  CommandSpec s = spec_row(id, label, std::move(menu), shortcut, params, flags, handler);
  s.available = available;
  return s;
}

}  // namespace

// Each row ties a command id to its label, menu path, shortcut, flags, availability check and
// handler. The rows come out in the order they are pushed, so moving one changes the order callers
// see.
std::vector<CommandSpec> event_commands() {
  using M = std::vector<std::string_view>;
  // An empty path, for commands that name no menu, such as the tempo and memory location rows that
  // follow.
  const M none_menu{};
  const M time_ops{"Event", "Time Operations"};
  const M tempo_ops{"Event", "Tempo Operations"};
  const M midi_ops{"Event", "MIDI Operations"};
  const M event{"Event"};
  // The three checks sort the rows by what they need: inserting and cutting time ask for tracks,
  // the note editing rows ask for a selection, and the others are always available.
  const auto any = &always_available;
  const auto tracks = &require_tracks;
  const auto selected = &require_selection;
  // Rows that take `J` are the three that step through or recall memory locations. They move the
  // selection and playhead but leave the locations as they are. Each other row takes `JU`.
  const auto JU = kJournaledUndoable;
  const auto J = kJournaled;
  constexpr std::nullopt_t none = std::nullopt;

  std::vector<CommandSpec> out;
  // Matches the 22 rows below. It only spares reallocations, so a further row works without
  // changing it.
  out.reserve(22);
  // The last string describes the JSON arguments as text, with `?` after a name that may be left
  // out. Nothing here checks it against the handler, so the two have to be changed together.
  out.push_back(row("event.tempo", "Tempo Change", none_menu, none, JU, any, &event_tempo,
                    "{bpm, at?: position (default session start)}"));
  out.push_back(row("event.tempo_remove", "Remove Tempo Change", none_menu, none, JU, any, &event_tempo_remove,
                    "{at}"));
  out.push_back(row("event.meter", "Change Meter...", time_ops, none, JU, any, &event_meter,
                    "{numerator, denominator, at?: position}"));
  out.push_back(row("event.tempo_scale", "Scale...", tempo_ops, none, JU, any, &event_tempo_scale, "{factor}"));
  out.push_back(row("event.tempo_constant", "Constant...", tempo_ops, none, JU, any, &event_tempo_constant,
                    "{bpm, start?, end?}"));
  out.push_back(row("event.insert_time", "Insert Time...", time_ops, none, JU, tracks, &event_insert_time,
                    "{start?, length | end}"));
  out.push_back(row("event.cut_time", "Cut Time...", time_ops, none, JU, tracks, &event_cut_time, "{start?, end?}"));
  out.push_back(row("event.quantize", "Quantize...", midi_ops, "Alt+0", JU, selected, &event_quantize,
                    "{grid?: 1/16 | ticks, strength?: 100, swing?: 0, clips?}"));
  out.push_back(row("event.transpose", "Transpose...", midi_ops, "Alt+T", JU, selected, &event_transpose,
                    "{semitones, clips?}"));
  out.push_back(row("event.change_velocity", "Change Velocity...", midi_ops, none, JU, selected,
                    &event_change_velocity, "{set?|add?|scale?|min?,max?, clips?}"));
  out.push_back(row("event.change_duration", "Change Duration...", midi_ops, "Alt+P", JU, selected,
                    &event_change_duration, "{set?|add?|scale?|legato?: gap, clips?}"));
  out.push_back(row("event.remove_duplicate_notes", "Remove Duplicate Notes", event, none, JU, selected,
                    &event_remove_duplicate_notes, "{clips?}"));
  out.push_back(row("event.add_key_change", "Add Key Change...", event, none, JU, any, &event_add_key_change,
                    "{key: 'C major', at?}"));
  out.push_back(row("event.renumber_bars", "Renumber Bars...", event, none, JU, any, &event_renumber_bars, "{}"));
  out.push_back(row("event.all_notes_off", "All MIDI Notes Off", event, "Cmd+Shift+.", JU, any, &event_all_notes_off,
                    "{}"));
  out.push_back(row("event.midi_note", "Add MIDI Note", none_menu, none, JU, selected, &event_midi_note,
                    "{clip, pitch, start_ticks, length_ticks, velocity?: 100}"));
  // The memory location commands belong to this group but carry the `markers.` prefix in their
  // ids. Their handlers read a missing or unknown `kind` as marker and clamp `ruler` to 1..5.
  out.push_back(row("markers.add", "New Memory Location", none_menu, "Enter", JU, any, &markers_add,
                    "{name?, at?, start?, end?, kind?: marker|selection|none, ruler?: 1..5}"));
  out.push_back(row("markers.delete", "Delete Memory Location", none_menu, none, JU, any, &markers_delete,
                    "{number | id}"));
  // A null `color` is not the same as leaving it out: null clears the colour, while a missing one
  // keeps it.
  out.push_back(row("markers.edit", "Edit Memory Location", none_menu, none, JU, any, &markers_edit,
                    "{number | id, name?, comments?, at?, color?: [r,g,b] | null}"));
  out.push_back(row("markers.recall", "Recall Memory Location", none_menu, "Period + n + Period", J, any,
                    &markers_recall, "{number}"));
  out.push_back(row("markers.next", "Go to Next Marker", none_menu, none, J, any, &markers_next, "{}"));
  out.push_back(row("markers.previous", "Go to Previous Marker", none_menu, none, J, any, &markers_previous, "{}"));
  return out;
}

}  // namespace ostrel::engine::cmd
