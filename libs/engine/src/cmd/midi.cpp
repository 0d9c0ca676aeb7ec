// Single notes of one MIDI clip, addressed by their position in the clip's
// sorted note list, and new empty MIDI clips.
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "edit_common.hpp"
#include "groups.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/midi/smf.hpp"
#include "ostrel/platform/saturating.hpp"
#include "spec_row.hpp"

namespace ostrel::engine::cmd {

namespace {

const Json* member(const Json& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> u64_member(const Json& p, std::string_view key) {
  const Json* m = member(p, key);
  return m ? json_u64(*m) : std::nullopt;
}

tl::expected<std::uint64_t, CommandError> clip_param(std::string_view id, const Json& p) {
  if (auto clip = u64_member(p, "clip")) return *clip;
  return bad(id, "`clip` id required");
}

// The sequence of the clip on an active playlist; "no such clip" or "not a
// MIDI clip" otherwise (`midi.notes` says the latter for both).
tl::expected<model::Sequence*, CommandError> find_sequence(std::string_view id, model::Session& s, std::uint64_t clip,
                                                           bool missing_is_not_midi) {
  model::Clip* c = s.find_clip(clip);
  if (!c) return bad(id, missing_is_not_midi ? "not a MIDI clip" : "no such clip");
  auto* midi = std::get_if<model::MidiContent>(&c->content);
  if (!midi) return bad(id, "not a MIDI clip");
  return &midi->sequence;
}

std::uint8_t clamp_u8(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return static_cast<std::uint8_t>(std::clamp(v, lo, hi));
}

// The first position holding a note equal to `note`.
std::optional<std::size_t> position_of(const std::vector<model::Note>& notes, const model::Note& note) {
  auto it = std::find(notes.begin(), notes.end(), note);
  if (it == notes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - notes.begin());
}

// A JSON integer that fits the signed 64-bit range; floats and anything
// else leave the field as it is.
std::optional<std::int64_t> exact_integer(const Json& p, std::string_view key) {
  const Json* m = member(p, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return m->get<std::int64_t>();
}

CommandResult midi_notes(Engine& e, const Json& p) {
  constexpr std::string_view id = "midi.notes";
  auto clip = clip_param(id, p);
  if (!clip) return tl::unexpected(clip.error());
  const model::Clip* c = e.session().find_clip(*clip);
  const auto* midi = c ? std::get_if<model::MidiContent>(&c->content) : nullptr;
  if (!midi) return bad(id, "not a MIDI clip");
  Json out = Json::object();
  out["notes"] = notes_to_json(midi->sequence.notes);
  return out;
}

CommandResult midi_new_clip(Engine& e, const Json& p) {
  constexpr std::string_view id = "midi.new_clip";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  const std::uint64_t track_id = tracks->front();
  const model::Track* track = e.session().track_by_id(track_id);
  if (!track || (track->kind != model::TrackKind::Midi && track->kind != model::TrackKind::Instrument)) {
    return bad(id, "not a MIDI or instrument track");
  }
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  auto [start, end] = *range;
  if (start >= end) {
    // One bar around the position.
    const model::Session& s = e.session();
    const timebase::GridValue bar = timebase::GridValue::note_value(timebase::NoteValue::Bar);
    const std::int64_t a = bar.floor(start, s.sample_rate, s.tempo, s.frame_rate);
    const std::int64_t b = bar.next_line(start, s.sample_rate, s.tempo, s.frame_rate);
    start = std::min(a, b);
    end = std::max(a, b);
  }
  const std::string name = track->name;
  model::Session& s = e.session_mut();
  auto clip_id = s.new_id();
  if (!clip_id) return tl::unexpected(CommandError::failed(clip_id.error().message()));
  model::Clip clip;
  clip.id = *clip_id;
  clip.name = name;
  clip.content = model::MidiContent{};
  clip.start = start;
  clip.length = std::max<std::int64_t>(platform::sat_sub(end, start), 1);
  place_clip(s, track_id, std::move(clip));
  Json out = Json::object();
  out["clip"] = *clip_id;
  out["start"] = start;
  out["end"] = end;
  return out;
}

CommandResult midi_note_add(Engine& e, const Json& p) {
  constexpr std::string_view id = "midi.note_add";
  auto clip = clip_param(id, p);
  if (!clip) return tl::unexpected(clip.error());
  model::Note note;
  note.pitch = clamp_u8(param_i64_or(p, "pitch", 60), 0, 127);
  note.velocity = clamp_u8(param_i64_or(p, "velocity", 100), 1, 127);
  note.channel = clamp_u8(param_i64_or(p, "channel", 0), 0, 15);
  note.start = std::max<std::int64_t>(param_i64_or(p, "start_ticks", 0), 0);
  note.length = std::max<std::int64_t>(param_i64_or(p, "length_ticks", 480), 1);
  note.release_velocity = 64;
  auto seq = find_sequence(id, e.session_mut(), *clip, false);
  if (!seq) return tl::unexpected(seq.error());
  auto& notes = (*seq)->notes;
  notes.push_back(note);
  midi::sort_sequence(**seq);
  Json out = Json::object();
  out["index"] = *position_of(notes, note);
  out["notes"] = notes.size();
  return out;
}

CommandResult midi_note_edit(Engine& e, const Json& p) {
  constexpr std::string_view id = "midi.note_edit";
  auto clip = clip_param(id, p);
  if (!clip) return tl::unexpected(clip.error());
  auto index = u64_member(p, "index");
  if (!index) return bad(id, "`index` required");
  auto seq = find_sequence(id, e.session_mut(), *clip, false);
  if (!seq) return tl::unexpected(seq.error());
  auto& notes = (*seq)->notes;
  if (*index >= notes.size()) return bad(id, "index out of range");
  model::Note& n = notes[static_cast<std::size_t>(*index)];
  if (auto v = exact_integer(p, "pitch")) n.pitch = clamp_u8(*v, 0, 127);
  if (auto v = exact_integer(p, "start_ticks")) n.start = std::max<std::int64_t>(*v, 0);
  if (auto v = exact_integer(p, "length_ticks")) n.length = std::max<std::int64_t>(*v, 1);
  if (auto v = exact_integer(p, "velocity")) n.velocity = clamp_u8(*v, 1, 127);
  const model::Note edited = n;
  midi::sort_sequence(**seq);
  Json out = Json::object();
  out["note"] = note_to_value(edited);
  auto at = position_of(notes, edited);
  out["index"] = at ? Json(*at) : Json(nullptr);
  return out;
}

CommandResult midi_note_delete(Engine& e, const Json& p) {
  constexpr std::string_view id = "midi.note_delete";
  auto clip = clip_param(id, p);
  if (!clip) return tl::unexpected(clip.error());
  const Json* list = member(p, "indices");
  const std::vector<std::uint64_t> indices =
      list && list->is_array() ? json_u64_array(*list) : std::vector<std::uint64_t>{};
  auto seq = find_sequence(id, e.session_mut(), *clip, false);
  if (!seq) return tl::unexpected(seq.error());
  auto& notes = (*seq)->notes;
  const std::size_t before = notes.size();
  remove_notes_at_indices(notes, indices);
  Json out = Json::object();
  out["deleted"] = before - notes.size();
  return out;
}

CommandResult midi_notes_move(Engine& e, const Json& p) {
  constexpr std::string_view id = "midi.notes_move";
  auto clip = clip_param(id, p);
  if (!clip) return tl::unexpected(clip.error());
  const Json* list = member(p, "indices");
  const std::vector<std::uint64_t> indices =
      list && list->is_array() ? json_u64_array(*list) : std::vector<std::uint64_t>{};
  const std::int64_t ticks = param_i64_or(p, "ticks", 0);
  const std::int64_t semitones = param_i64_or(p, "semitones", 0);
  auto seq = find_sequence(id, e.session_mut(), *clip, false);
  if (!seq) return tl::unexpected(seq.error());
  auto& notes = (*seq)->notes;
  for (const std::uint64_t i : std::set<std::uint64_t>(indices.begin(), indices.end())) {
    if (i >= notes.size()) break;
    model::Note& n = notes[static_cast<std::size_t>(i)];
    n.start = std::max<std::int64_t>(platform::sat_add(n.start, ticks), 0);
    n.pitch = clamp_u8(platform::sat_add(std::int64_t{n.pitch}, semitones), 0, 127);
  }
  const std::vector<model::Note> moved = notes_at_indices(notes, indices);
  midi::sort_sequence(**seq);
  // Each moved note claims the first equal note not claimed before it;
  // equal notes sit together in the sorted list.
  auto key_less = [](const model::Note& a, const model::Note& b) {
    return std::tie(a.start, a.pitch, a.channel, a.length, a.velocity) <
           std::tie(b.start, b.pitch, b.channel, b.length, b.velocity);
  };
  std::vector<bool> claimed(notes.size(), false);
  std::vector<std::uint64_t> positions;
  for (const auto& m : moved) {
    auto [lo, hi] = std::equal_range(notes.begin(), notes.end(), m, key_less);
    for (auto it = lo; it != hi; ++it) {
      const auto i = static_cast<std::size_t>(it - notes.begin());
      if (!claimed[i] && *it == m) {
        claimed[i] = true;
        positions.push_back(i);
        break;
      }
    }
  }
  std::sort(positions.begin(), positions.end());
  Json out = Json::object();
  out["moved"] = indices.size();
  out["indices"] = u64_slice_to_json(positions);
  return out;
}

}  // namespace

std::vector<CommandSpec> midi_commands() {
  constexpr std::nullopt_t none = std::nullopt;
  std::vector<CommandSpec> out;
  out.push_back(spec_row("midi.notes", "List MIDI Notes", {}, none, "{clip}", kQuery, &midi_notes));
  CommandSpec new_clip = spec_row("midi.new_clip", "New MIDI Clip", {"Clip"}, none,
                                  "{track, start?, end?|length?} (default: the edit selection, or 1 bar)",
                                  kJournaledUndoable, &midi_new_clip);
  new_clip.available = &require_tracks;
  out.push_back(std::move(new_clip));
  out.push_back(spec_row("midi.note_add", "Add Note", {}, none,
                         "{clip, pitch, start_ticks, length_ticks?: 480, velocity?: 100, channel?: 0}",
                         kJournaledUndoable, &midi_note_add));
  out.push_back(spec_row("midi.note_edit", "Edit Note", {}, none,
                         "{clip, index, pitch?, start_ticks?, length_ticks?, velocity?}", kJournaledUndoable,
                         &midi_note_edit));
  out.push_back(spec_row("midi.note_delete", "Delete Notes", {}, none, "{clip, indices: [n]}", kJournaledUndoable,
                         &midi_note_delete));
  out.push_back(spec_row("midi.notes_move", "Move Notes", {}, none, "{clip, indices: [n], ticks?: 0, semitones?: 0}",
                         kJournaledUndoable, &midi_notes_move));
  return out;
}

}  // namespace ostrel::engine::cmd
