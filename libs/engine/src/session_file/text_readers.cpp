/*
 * Reads JSON text straight into clip groups, recordings and their parts. One TextReader is handed
 * down by reference from the whole-text functions through the record, list and variant readers,
 * and each of them consumes just its own value, so calls must follow the order of the text. Record
 * readers describe their keys as a table of fields bound to a fresh object, and nested values are
 * reached through reader functions named in that table. The first error stops the reading and
 * travels up unchanged until read_whole adds its place in the text.
 */
#include "ostrel/engine/text_readers.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/platform/stored_path.hpp"

namespace ostrel::engine {

using json::fail;
using json::Presence;
using json::Status;
using json::TextField;
using json::TextReader;

namespace {

// A field read by one of the readers below (a Result-returning function).
template <auto Read, class T>
Status read_by(TextReader& r, void* target, void (*)()) {
  // `target` is written only after the read succeeded. The cast relies on field() having paired
  // this T with the address it stored.
  auto v = Read(r);
  if (!v) return fail(std::move(v.error()));
  *static_cast<T*>(target) = std::move(*v);
  return {};
}
// Puts a target back to its default value. field() hands it over for Optional fields and passes
// null for the other kinds.
template <class T>
void reset_target(void* target) {
  *static_cast<T*>(target) = T{};
}
// Binds a key to `target` by address, with the reader and the type fixed in the function pointers.
// The target must outlive the returned field, and what Read yields must be assignable to T.
template <auto Read, class T>
TextField field(std::string_view key, Presence presence, T& target) {
  return TextField(key, presence, &target, &read_by<Read, T>, nullptr,
                   presence == Presence::Optional ? &reset_target<T> : nullptr);
}

// An array read element by element ("a sequence").
template <auto Read>
auto read_list(TextReader& r) -> json::Result<std::vector<typename decltype(Read(r))::value_type>> {
  using T = typename decltype(Read(r))::value_type;
  if (auto s = r.begin_array("a sequence"); !s) return fail(std::move(s.error()));
  std::vector<T> out;
  for (;;) {
    // Has to be asked before each element. A false answer is the end of the array, so an empty
    // array gives an empty vector; a bad element drops the whole list.
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return out;
    auto v = Read(r);
    if (!v) return fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
}

// Record readers fill a fresh record through its fields.
template <class T, class MakeFields>
json::Result<T> read_record(TextReader& r, std::string_view name, T out, MakeFields&& make_fields) {
  // The fields hold pointers into this function's own `out`, so `make_fields` must take it by
  // reference, and the fields are of no use once `out` has been returned.
  auto fields = make_fields(out);
  auto s = json::read_text_record(r, name, std::span<const TextField>(fields.data(), fields.size()));
  if (!s) return fail(std::move(s.error()));
  return out;
}

// Variant names in the model's order, from the model's own name tables.
const std::array<std::string_view, 3> kClipContentNames = [] {
  // The order is a contract with the switch in json_read_clip_content: index 0 is audio, 1 is MIDI
  // and 2 is video.
  return std::array<std::string_view, 3>{model::clip_content_name(model::AudioContent{}),
                                         model::clip_content_name(model::MidiContent{}),
                                         model::clip_content_name(model::VideoContent{})};
}();
// Slot i holds the name of the shape whose enum value is i, so json_read_fade_shape can cast a
// matched index straight back. That needs shape values running from 0 without gaps.
const std::array<std::string_view, model::kFadeShapeCount> kFadeShapeNames = [] {
  std::array<std::string_view, model::kFadeShapeCount> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = model::fade_shape_name(static_cast<model::FadeShape>(i));
  return names;
}();
// Indexed by tag value like the fade shapes, but the size is a literal here: a new tag needs it
// raised, or its name will not be recognised.
const std::array<std::string_view, 5> kCtrlKindNames = [] {
  std::array<std::string_view, 5> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = model::ctrl_kind_name(static_cast<model::CtrlKind::Tag>(i));
  return names;
}();

// Gives the reader of one lane a name, so that it can itself be the element reader of read_list; a
// group's `lanes` is a list of such lists.
json::Result<std::vector<model::Clip>> read_lane(TextReader& r) { return read_list<&json_read_clip>(r); }

// Keys are source ids in quotes; a repeated id keeps its last path.
json::Result<std::map<std::uint64_t, std::string>> read_audio_map(TextReader& r) {
  if (auto s = r.begin_object("a map"); !s) return fail(std::move(s.error()));
  std::map<std::uint64_t, std::string> out;
  for (;;) {
    auto key = r.next_u64_key();
    if (!key) return fail(std::move(key.error()));
    // There are two layers here: the outer result carries an error, the inner optional is empty at
    // the end of the object. That is why the key is unwrapped twice below.
    if (!key->has_value()) return out;
    auto path = r.read_string();
    if (!path) return fail(std::move(path.error()));
    // A plain insert would keep the first path. With key 7 given as "a.wav" and later as "b.wav",
    // the map ends with 7 leading to "b.wav".
    out.insert_or_assign(**key, std::move(*path));
  }
}

// The string is in the stored form of a path, so it is converted and not taken as a path directly.
json::Result<std::filesystem::path> read_path(TextReader& r) {
  auto s = r.read_string("path string");
  if (!s) return fail(std::move(s.error()));
  return platform::path_from_stored_text(*s);
}

// Whole texts: one value, then nothing but white space. Every error leaves
// with its place in the text.
template <class T, class Read>
json::Result<T> read_whole(std::string_view text, Read&& read) {
  TextReader r(text);
  auto v = read(r);
  // The place is added here once, where the reader that met the error is still at hand; nested
  // readers pass their errors up without it.
  if (!v) return fail(r.placed(std::move(v.error())));
  if (auto s = r.finish(); !s) return fail(r.placed(std::move(s.error())));
  return v;
}

}  // namespace

json::Result<GroupFile> parse_group_file(std::string_view text) {
  return read_whole<GroupFile>(text, &json_read_group_file);
}

json::Result<Recording> parse_recording_file(std::string_view text) {
  return read_whole<Recording>(text, &json_read_recording);
}

// Unlike the other whole-text functions this builds a generic JSON value, with no keys or types
// expected of it.
json::Result<Json> parse_json_text(std::string_view text) {
  return read_whole<Json>(text, [](TextReader& r) { return r.read_value(); });
}

// Turns each way a group file can be refused into a bad-parameters error of the import command.
// The text must parse as a GroupFile first, then carry the right format tag, then stay within the
// clip limit.
tl::expected<GroupFile, CommandError> read_group_file_for_import(std::string_view text) {
  constexpr std::string_view command = "file.import_clip_groups";
  auto group = parse_group_file(text);
  if (!group)
    return tl::unexpected(
        CommandError::bad_params(std::string(command), fmt::format("not a clip group file: {}", group.error().display())));
  if (group->format != kGroupFileFormat)
    return tl::unexpected(CommandError::bad_params(std::string(command), "not a Ostrel clip group file"));
  std::size_t clips = 0;
  // An empty lane counts as one clip, so a file of countless empty lanes meets the limit as well.
  // Lanes of 3, 0 and 2 clips add up to 3 + 1 + 2 = 6.
  for (const auto& lane : group->lanes) clips += std::max<std::size_t>(lane.size(), 1);
  // Clips and audio entries are each held to the limit and not added together; a count equal to
  // the limit still passes.
  if (clips > kMaxGroupClips || group->audio.size() > kMaxGroupClips)
    return tl::unexpected(CommandError::bad_params(std::string(command), "clip group file has too many clips"));
  return std::move(*group);
}

// All six keys are required. The number in the array type has to change together with the list of
// fields, here and in the other record readers.
json::Result<GroupFile> json_read_group_file(TextReader& r) {
  return read_record(r, "GroupFile", GroupFile{}, [](GroupFile& g) {
    return std::array<TextField, 6>{
        json::text_required("format", g.format),
        json::text_required("version", g.version),
        json::text_required("sample_rate", g.sample_rate),
        json::text_required("length", g.length),
        field<&read_list<&read_lane>>("lanes", Presence::Required, g.lanes),
        field<&read_audio_map>("audio", Presence::Required, g.audio),
    };
  });
}

// `pass` and `punch` may be left out or be null, and both come out as an empty optional; the other
// three keys must be there.
json::Result<Recording> json_read_recording(TextReader& r) {
  return read_record(r, "Recording", Recording{}, [](Recording& rec) {
    return std::array<TextField, 5>{
        json::text_required("start", rec.start),
        field<&json_read_opt_i64>("pass", Presence::Optional, rec.pass),
        field<&json_read_opt_range>("punch", Presence::Optional, rec.punch),
        json::text_required("rate", rec.rate),
        field<&read_list<&json_read_take>>("takes", Presence::Required, rec.takes),
    };
  });
}

json::Result<Take> json_read_take(TextReader& r) {
  return read_record(r, "Take", Take{}, [](Take& t) {
    return std::array<TextField, 3>{
        json::text_required("track", t.track),
        field<&read_path>("path", Presence::Required, t.path),
        json::text_required("channels", t.channels),
    };
  });
}

// Takes both ends as they are written, without comparing them.
json::Result<model::Range> json_read_range(TextReader& r) {
  return read_record(r, "Range", model::Range{}, [](model::Range& range) {
    return std::array<TextField, 2>{json::text_required("start", range.start), json::text_required("end", range.end)};
  });
}

// Once a fade is present, its length and shape are required and only the curvature may be missing.
// So a clip without `fade_in` is accepted, while a `fade_in` holding nothing but `len` is an
// error.
json::Result<model::Fade> json_read_fade(TextReader& r) {
  return read_record(r, "Fade", model::Fade{}, [](model::Fade& f) {
    return std::array<TextField, 3>{
        json::text_required("len", f.len),
        field<&json_read_fade_shape>("shape", Presence::Required, f.shape),
        json::text_defaulted("curvature", f.curvature),
    };
  });
}

// Null means no colour. Otherwise three 8-bit numbers follow, taken in the order of the Rgb
// members: 255, 128, 0 gives Rgb{255, 128, 0}.
json::Result<std::optional<model::Rgb>> json_read_opt_rgb(TextReader& r) {
  auto null = r.read_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) return std::optional<model::Rgb>{};
  std::array<std::uint8_t, 3> rgb{};
  if (auto s = json::read_text_into(r, rgb); !s) return fail(std::move(s.error()));
  return std::optional<model::Rgb>(model::Rgb{rgb[0], rgb[1], rgb[2]});
}

// A point has no field names in the text: it is read as a pair, a 64-bit integer followed by a
// float, and the order alone tells them apart.
json::Result<model::GainPoint> json_read_gain_point(TextReader& r) {
  std::pair<std::int64_t, float> point{};
  if (auto s = json::read_text_into(r, point); !s) return fail(std::move(s.error()));
  return model::GainPoint{point.first, point.second};
}

// Only id, name, start, length and content are required. The other thirteen fields are defaulted,
// so a text that lacks them still loads; a new field should be defaulted too if older texts are to
// stay readable.
json::Result<model::Clip> json_read_clip(TextReader& r) {
  // A missing fade is length 0, EqualPower, no bend: the Fade defaults.
  return read_record(r, "Clip", model::Clip{}, [](model::Clip& c) {
    return std::array<TextField, 18>{
        json::text_required("id", c.id),
        json::text_required("name", c.name),
        json::text_required("start", c.start),
        json::text_required("length", c.length),
        field<&json_read_clip_content>("content", Presence::Required, c.content),
        json::text_defaulted("gain_db", c.gain_db),
        field<&read_list<&json_read_gain_point>>("gain_env", Presence::Defaulted, c.gain_env),
        field<&json_read_fade>("fade_in", Presence::Defaulted, c.fade_in),
        field<&json_read_fade>("fade_out", Presence::Defaulted, c.fade_out),
        json::text_defaulted("muted", c.muted),
        json::text_defaulted("edit_locked", c.edit_locked),
        json::text_defaulted("time_locked", c.time_locked),
        json::text_defaulted("rating", c.rating),
        json::text_defaulted("sync_point", c.sync_point),
        field<&json_read_opt_rgb>("color", Presence::Defaulted, c.color),
        json::text_defaulted("stretch", c.stretch),
        json::text_defaulted("group", c.group),
        json::text_defaulted("loop_id", c.loop_id),
    };
  });
}

// Reads the variant's name, then its payload, then its end, in that order because the reader moves
// through the text only once. The name alone picks the payload's type: audio and video have the
// same two keys.
json::Result<model::ClipContent> json_read_clip_content(TextReader& r) {
  auto variant = r.read_variant(kClipContentNames);
  if (!variant) return fail(std::move(variant.error()));
  if (auto s = r.require_payload(*variant, "struct variant"); !s) return fail(std::move(s.error()));
  json::Result<model::ClipContent> content;
  switch (variant->index) {
    case 0: content = json_read_clip_content_audio(r).map([](auto a) { return model::ClipContent(a); }); break;
    case 1:
      // The sequence owns its lists of notes and controller events, so it is moved into the
      // variant. map() leaves an error as it is.
      content = json_read_clip_content_midi(r).map([](auto m) { return model::ClipContent(std::move(m)); });
      break;
    // Stands for index 2, the last name in kClipContentNames. A further kind of content needs its
    // own case, or it would be read as video.
    default: content = json_read_clip_content_video(r).map([](auto v) { return model::ClipContent(v); }); break;
  }
  // After a failed payload the reader is not at the variant's end, so the payload's error is
  // returned before end_variant is tried.
  if (!content) return content;
  if (auto s = r.end_variant(*variant); !s) return fail(std::move(s.error()));
  return content;
}

json::Result<model::AudioContent> json_read_clip_content_audio(TextReader& r) {
  return read_record(r, "variant ClipContent::Audio", model::AudioContent{}, [](model::AudioContent& a) {
    return std::array<TextField, 2>{json::text_required("source", a.source), json::text_required("offset", a.offset)};
  });
}

json::Result<model::MidiContent> json_read_clip_content_midi(TextReader& r) {
  return read_record(r, "variant ClipContent::Midi", model::MidiContent{}, [](model::MidiContent& m) {
    return std::array<TextField, 1>{field<&json_read_sequence>("sequence", Presence::Required, m.sequence)};
  });
}

json::Result<model::VideoContent> json_read_clip_content_video(TextReader& r) {
  return read_record(r, "variant ClipContent::Video", model::VideoContent{}, [](model::VideoContent& v) {
    return std::array<TextField, 2>{json::text_required("source", v.source), json::text_required("offset", v.offset)};
  });
}

// A shape is a bare name without payload. The matched index becomes the enum value directly, so
// the third name in kFadeShapeNames gives the shape with value 2.
json::Result<model::FadeShape> json_read_fade_shape(TextReader& r) {
  auto variant = r.read_variant(kFadeShapeNames);
  if (!variant) return fail(std::move(variant.error()));
  if (auto s = r.unit_payload(*variant); !s) return fail(std::move(s.error()));
  if (auto s = r.end_variant(*variant); !s) return fail(std::move(s.error()));
  return static_cast<model::FadeShape>(variant->index);
}

json::Result<model::CtrlKind> json_read_ctrl_kind(TextReader& r) {
  auto variant = r.read_variant(kCtrlKindNames);
  if (!variant) return fail(std::move(variant.error()));
  // The tag is set first, with payload 0, because the kind itself knows whether a number belongs
  // to it. Kinds without one keep the 0.
  model::CtrlKind kind{static_cast<model::CtrlKind::Tag>(variant->index), 0};
  if (kind.has_payload()) {
    if (auto s = r.require_payload(*variant, "newtype variant"); !s) return fail(std::move(s.error()));
    // The payload is read as an unsigned 8-bit number, so its range is 0 to 255.
    auto number = r.read_u8();
    if (!number) return fail(std::move(number.error()));
    kind.payload = *number;
  } else if (auto s = r.unit_payload(*variant); !s) {
    return fail(std::move(s.error()));
  }
  if (auto s = r.end_variant(*variant); !s) return fail(std::move(s.error()));
  return kind;
}

// Both lists must be present, but either may be an empty array.
json::Result<model::Sequence> json_read_sequence(TextReader& r) {
  return read_record(r, "Sequence", model::Sequence{}, [](model::Sequence& s) {
    return std::array<TextField, 2>{
        field<&read_list<&json_read_note>>("notes", Presence::Required, s.notes),
        field<&read_list<&json_read_ctrl_event>>("ctrls", Presence::Required, s.ctrls),
    };
  });
}

// No field has a default: a note lacking any of the six keys makes the whole read fail.
json::Result<model::Note> json_read_note(TextReader& r) {
  return read_record(r, "Note", model::Note{}, [](model::Note& n) {
    return std::array<TextField, 6>{
        json::text_required("pitch", n.pitch),       json::text_required("velocity", n.velocity),
        json::text_required("release_velocity", n.release_velocity), json::text_required("channel", n.channel),
        json::text_required("start", n.start),       json::text_required("length", n.length),
    };
  });
}

// The kind is a nested variant with its own reader; the other three values are plain and required.
json::Result<model::CtrlEvent> json_read_ctrl_event(TextReader& r) {
  return read_record(r, "CtrlEvent", model::CtrlEvent{}, [](model::CtrlEvent& e) {
    return std::array<TextField, 4>{
        json::text_required("tick", e.tick),
        json::text_required("channel", e.channel),
        field<&json_read_ctrl_kind>("kind", Presence::Required, e.kind),
        json::text_required("value", e.value),
    };
  });
}

// read_null answers whether the value was null. If it was not, the value is still unread and is
// taken as a number next.
json::Result<std::optional<std::int64_t>> json_read_opt_i64(TextReader& r) {
  auto null = r.read_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) return std::optional<std::int64_t>{};
  auto v = r.read_i64();
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

// Null gives an empty optional; anything else must be a complete Range record, whose error is
// passed on as it is.
json::Result<std::optional<model::Range>> json_read_opt_range(TextReader& r) {
  auto null = r.read_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) return std::optional<model::Range>{};
  auto v = json_read_range(r);
  if (!v) return fail(std::move(v.error()));
  return std::optional<model::Range>(*v);
}

}  // namespace ostrel::engine
