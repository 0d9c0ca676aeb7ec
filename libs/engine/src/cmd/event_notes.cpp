// Note operations of the event group over a set of MIDI clips: quantize,
// transpose, velocity, duration, duplicates, one added note, all notes off.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "edit_common.hpp"
#include "event_handlers.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/midi/note_edit.hpp"
#include "ostrel/midi/smf.hpp"

namespace ostrel::engine::cmd {

namespace {

// The pointer leads into `p`, so it holds only while `p` lives unchanged. A key that is present
// with a JSON null still gives a non-null pointer, so callers test the type of the value
// themselves.
const Json* member(const Json& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

// Null stands both for an id with no clip and for a clip whose content is not MIDI; callers treat
// the two alike. The pointer leads into the session's own clip, so it must not be kept across a
// change that adds or removes clips.
model::Sequence* midi_sequence(model::Session& s, std::uint64_t clip) {
  model::Clip* c = s.find_clip(clip);
  if (!c) return nullptr;
  auto* midi = std::get_if<model::MidiContent>(&c->content);
  return midi ? &midi->sequence : nullptr;
}

// Runs `edit` on the notes of every target MIDI clip (in list order, repeats
// included), sorting each sequence afterwards; answers {"notes": count}.
CommandResult edit_notes(Engine& e, std::string_view id, const Json& p,
                         const std::function<void(model::Sequence&)>& edit) {
  auto clips_arg = resolve_clips_arg(e, id, p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  const std::vector<std::uint64_t> clips = std::move(*clips_arg);
  model::Session& s = e.session_mut();
  std::uint64_t notes = 0;
  for (std::uint64_t id : clips) {
    model::Sequence* seq = midi_sequence(s, id);
    // Targets without a MIDI sequence are passed over without an error and add nothing to the
    // count, so a mixed selection of audio and MIDI clips can be edited in one go.
    if (!seq) continue;
    edit(*seq);
    // An edit may move starts or change pitches, so the order is restored here once for all
    // callers rather than in each edit.
    midi::sort_sequence(*seq);
    // Counts the notes the clip holds after the edit, changed or not. A clip of 10 notes listed
    // twice is edited twice and adds 20.
    notes += seq->notes.size();
  }
  Json out = Json::object();
  out["notes"] = notes;
  return out;
}

// `grid` as ticks: a note-value text, a whole number of ticks, else 1/16.
std::int64_t quantize_grid(const Json& p) {
  // The default of 240 ticks is a sixteenth of the 3840 ticks that "1/1" stands for. It also
  // serves for "1/16", which has no entry in the table and reaches the final return of the text
  // branch.
  const Json* g = member(p, "grid");
  if (!g) return 240;
  if (g->is_string()) {
    std::string_view text = g->get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return 240;
    // Blanks around the text are cut before the lookup, so " 1/8 " finds 480. The comparison is
    // otherwise exact, and the check above ensures that there is at least one character left.
    text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
    struct Entry {
      std::string_view text;
      std::int64_t ticks;
    };
    // Ticks are shares of 3840: 1/32 gives 3840 / 32 = 120. The "t" entries are two thirds of the
    // plain value, so 1/8t is 480 * 2 / 3 = 320.
    static constexpr Entry kTable[] = {{"1", 3840},  {"1/1", 3840}, {"bar", 3840},  {"1/2", 1920}, {"1/4", 960},
                                       {"1/8", 480}, {"1/8t", 320}, {"1/16t", 160}, {"1/32", 120}, {"1/64", 60}};
    for (const auto& entry : kTable) {
      if (entry.text == text) return entry.ticks;
    }
    return 240;
  }
  // The lower limit turns a grid of 0 into 1 tick, so no zero step reaches the quantizer; the
  // upper limit is four times the "bar" entry.
  if (auto u = json_u64(*g)) return static_cast<std::int64_t>(std::clamp<std::uint64_t>(*u, 1, 15360));
  // An integer for which json_u64 gives no value, as a negative one, becomes the smallest grid
  // instead of the default.
  if (g->is_number_integer()) return 1;
  return 240;
}

// A percentage as a share 0..1; the default when absent or not finite.
float percent_param(const Json& p, std::string_view key, double fallback) {
  // For example 50 gives 0.5, 150 gives 1.0 and -10 gives 0.0. The finite test has to come before
  // the clamp, because std::clamp hands a NaN through unchanged.
  double v = fallback;
  if (const Json* m = member(p, key); m && m->is_number() && std::isfinite(m->get<double>())) v = m->get<double>();
  return static_cast<float>(std::clamp(v / 100.0, 0.0, 1.0));
}

// An empty result means that the key is absent or not an integer, which a plain default of 0 could
// not tell from a given 0. The change builders below rely on this to pick their mode by the key
// that is present.
std::optional<std::int64_t> integer_member(const Json& p, std::string_view key) {
  const Json* m = member(p, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  return param_i64_or(p, key, 0);
}

std::optional<float> number_member(const Json& p, std::string_view key) {
  const Json* m = member(p, key);
  if (!m || !m->is_number()) return std::nullopt;
  return static_cast<float>(m->get<double>());
}

midi::VelocityChange velocity_change(const Json& p) {
  if (const Json* m = member(p, "set")) {
    // The minimum is taken before the cast to eight bits, since 300 would otherwise wrap to 44
    // instead of becoming 127.
    if (auto v = json_u64(*m))
      return midi::VelocityChange::set(static_cast<std::uint8_t>(std::min<std::uint64_t>(*v, 127)));
  }
  if (auto delta = integer_member(p, "add")) {
    return midi::VelocityChange::add(static_cast<std::int32_t>(std::clamp<std::int64_t>(*delta, -127, 127)));
  }
  if (auto factor = number_member(p, "scale")) return midi::VelocityChange::scale(std::clamp(*factor, 0.0f, 10.0f));
  const auto lo = static_cast<std::uint8_t>(std::clamp<std::int64_t>(param_i64_or(p, "min", 1), 1, 127));
  const auto hi = static_cast<std::uint8_t>(std::clamp<std::int64_t>(param_i64_or(p, "max", 127), 1, 127));
  return midi::VelocityChange::limit(lo, hi);
}

// Chosen as in velocity_change, by the first usable key of set, add and scale. Without any of them
// the change is legato with a value of at least 0, so a call with no parameters at all still
// changes durations.
midi::DurationChange duration_change(const Json& p) {
  if (auto v = integer_member(p, "set")) return midi::DurationChange::set(std::max<std::int64_t>(*v, 1));
  if (auto v = integer_member(p, "add")) return midi::DurationChange::add(*v);
  if (auto factor = number_member(p, "scale")) return midi::DurationChange::scale(std::clamp(*factor, 0.01f, 100.0f));
  return midi::DurationChange::legato(std::max<std::int64_t>(param_i64_or(p, "legato", 0), 0));
}

}  // namespace

CommandResult event_quantize(Engine& e, const Json& p) {
  midi::QuantizeOptions options;
  // The options are built once, before the clips are resolved, so all target clips share the same
  // grid, strength and swing.
  options.grid = quantize_grid(p);
  options.strength = percent_param(p, "strength", 100.0);
  options.swing = percent_param(p, "swing", 0.0);
  return edit_notes(e, "event.quantize", p, [&](model::Sequence& seq) { midi::quantize_notes(seq.notes, options); });
}

CommandResult event_transpose(Engine& e, const Json& p) {
  // A shift of 127 already reaches from one end of the pitch range to the other, so a larger one
  // could make no difference.
  const std::int64_t semitones = std::clamp<std::int64_t>(param_i64_or(p, "semitones", 0), -127, 127);
  return edit_notes(e, "event.transpose", p, [&](model::Sequence& seq) {
    for (auto& n : seq.notes) {
      // The sum is formed in 64 bits so that it cannot wrap in the eight-bit pitch. Notes pushed
      // past an end stay at that end: 120 raised by 12 becomes 127, so different pitches can meet
      // there, and transposing back does not part them.
      n.pitch = static_cast<std::uint8_t>(std::clamp<std::int64_t>(std::int64_t{n.pitch} + semitones, 0, 127));
    }
  });
}

CommandResult event_change_velocity(Engine& e, const Json& p) {
  const midi::VelocityChange change = velocity_change(p);
  return edit_notes(e, "event.change_velocity", p, [&](model::Sequence& seq) { midi::change_note_velocities(seq.notes, change); });
}

CommandResult event_change_duration(Engine& e, const Json& p) {
  const midi::DurationChange change = duration_change(p);
  return edit_notes(e, "event.change_duration", p, [&](model::Sequence& seq) { midi::change_note_durations(seq.notes, change); });
}

// Has its own loop because it answers the number of notes removed, where edit_notes answers the
// number that remain.
CommandResult event_remove_duplicate_notes(Engine& e, const Json& p) {
  auto clips_arg = resolve_clips_arg(e, "event.remove_duplicate_notes", p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  const std::vector<std::uint64_t> clips = std::move(*clips_arg);
  model::Session& s = e.session_mut();
  std::uint64_t removed = 0;
  for (std::uint64_t id : clips) {
    if (model::Sequence* seq = midi_sequence(s, id)) removed += midi::remove_duplicate_events(*seq);
  }
  Json out = Json::object();
  out["removed"] = removed;
  return out;
}

CommandResult event_midi_note(Engine& e, const Json& p) {
  constexpr std::string_view id = "event.midi_note";
  // One clip, not a list: an id that names no clip is kept so that it is
  // refused below rather than read as no clip given.
  auto clips_arg = resolve_clips_arg(e, id, p, UnknownClipIds::Keep);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  const std::vector<std::uint64_t> clips = std::move(*clips_arg);
  // Reached when neither the parameters nor whatever resolve_clips_arg falls back on yield a clip.
  if (clips.empty()) return bad(id, "`clip` required");
  model::Note note;
  note.pitch = static_cast<std::uint8_t>(std::clamp<std::int64_t>(param_i64_or(p, "pitch", 60), 0, 127));
  // The lowest velocity is 1 because MIDI reads a note-on with velocity 0 as a note-off.
  note.velocity = static_cast<std::uint8_t>(std::clamp<std::int64_t>(param_i64_or(p, "velocity", 100), 1, 127));
  note.channel = static_cast<std::uint8_t>(std::clamp<std::int64_t>(param_i64_or(p, "channel", 0), 0, 15));
  // The start counts from the start of the clip, not of the session, and the length of at least 1
  // tick below keeps the note from being empty.
  note.start = std::max<std::int64_t>(param_i64_or(p, "start_ticks", 0), 0);
  note.length = std::max<std::int64_t>(param_i64_or(p, "length_ticks", 960), 1);
  note.release_velocity = 64;
  model::Session& s = e.session_mut();
  // Further clips in the list are ignored; the note goes into the first one.
  model::Sequence* seq = midi_sequence(s, clips.front());
  if (!seq) return bad(id, "not a MIDI clip");
  seq->notes.push_back(note);
  // The note was appended at the end whatever its start, so the sequence has to be sorted again.
  midi::sort_sequence(*seq);
  Json out = Json::object();
  out["notes"] = seq->notes.size();
  return out;
}

CommandResult event_all_notes_off(Engine& e, const Json&) {
  // Goes to the transport as a request; the session and its notes are not touched.
  e.request_transport(TransportRequest::AllNotesOff);
  return Json::object();
}

}  // namespace ostrel::engine::cmd
