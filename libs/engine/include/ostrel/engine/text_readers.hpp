#pragma once
// Records read straight from JSON text: clip-group files and the autosave
// folder's `recording.json`, plus a whole text as one generic value.
//
// They follow the record rules of the session file's readers, with the
// differences of reading text (json/text_reader.hpp): members in text
// order, a repeated key refused, surplus array elements refused with
// "trailing characters", 32-bit floats scanned in single precision. Every
// error carries its place: "{} at line {} column {}".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/engine/group_file.hpp"
#include "ostrel/engine/recording.hpp"
#include "ostrel/json/error.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/edit_state.hpp"
#include "ostrel/model/fade.hpp"
#include "ostrel/model/midi_sequence.hpp"

namespace ostrel::json {
class TextReader;
}

namespace ostrel::engine {

using Json = nlohmann::json;

// Whole texts: one value, then only white space ("trailing characters").
json::Result<GroupFile> parse_group_file(std::string_view text);
json::Result<Recording> parse_recording_file(std::string_view text);
json::Result<Json> parse_json_text(std::string_view text);

// The clip-group import's reading of a file's text, as bad parameters of
// `file.import_clip_groups`: "not a clip group file: {}" with the reader's
// error, "not a Ostrel clip group file" unless `format` is exactly the
// group tag, "clip group file has too many clips" beyond kMaxGroupClips
// clips (an empty lane counting as one) or audio files. `version` is not
// looked at.
inline constexpr std::size_t kMaxGroupClips = 10000;
tl::expected<GroupFile, CommandError> read_group_file_for_import(std::string_view text);

// One value at the reader's position (white space before it is skipped).
json::Result<GroupFile> json_read_group_file(json::TextReader& r);
json::Result<Recording> json_read_recording(json::TextReader& r);
json::Result<Take> json_read_take(json::TextReader& r);
json::Result<model::Range> json_read_range(json::TextReader& r);
json::Result<model::Fade> json_read_fade(json::TextReader& r);
json::Result<model::Clip> json_read_clip(json::TextReader& r);
// Three u8: "an array of length 3"; null gives none.
json::Result<std::optional<model::Rgb>> json_read_opt_rgb(json::TextReader& r);
// [position, gain]: "a tuple of size 2".
json::Result<model::GainPoint> json_read_gain_point(json::TextReader& r);

// Enums: a string names a variant without payload, an object with one key
// names the variant and holds its payload. An empty object, a second key or
// another kind of value fails with "expected value".
json::Result<model::ClipContent> json_read_clip_content(json::TextReader& r);
json::Result<model::AudioContent> json_read_clip_content_audio(json::TextReader& r);
json::Result<model::MidiContent> json_read_clip_content_midi(json::TextReader& r);
json::Result<model::VideoContent> json_read_clip_content_video(json::TextReader& r);
json::Result<model::FadeShape> json_read_fade_shape(json::TextReader& r);
json::Result<model::CtrlKind> json_read_ctrl_kind(json::TextReader& r);

// MIDI records of a MIDI clip's content.
json::Result<model::Sequence> json_read_sequence(json::TextReader& r);
json::Result<model::Note> json_read_note(json::TextReader& r);
json::Result<model::CtrlEvent> json_read_ctrl_event(json::TextReader& r);

// Null gives none; anything else is read as the value.
json::Result<std::optional<std::int64_t>> json_read_opt_i64(json::TextReader& r);
json::Result<std::optional<model::Range>> json_read_opt_range(json::TextReader& r);

}  // namespace ostrel::engine
