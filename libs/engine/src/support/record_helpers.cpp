/*
 * Writes clips and clip groups as JSON text, puts decoded group audio into a session, and helps
 * commands split, shift and re-home clips. The JSON writers nest, from group to clip to content
 * and fades, all sharing one streaming writer. Calls to it set the member order, and each begin
 * needs its matching end. The remaining helpers build health-issue records and the error texts for
 * instrument parameters.
 */
#include "ostrel/engine/record_helpers.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

// An absent value is written as null rather than left out, so the key is there in every record.
void optional_u64(json::TextWriter& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

void write_sequence(json::TextWriter& w, const model::Sequence& s) {
  w.begin_object();
  w.key("notes");
  w.begin_array();
  for (const model::Note& n : s.notes) {
    w.begin_object();
    w.member_u64("pitch", n.pitch);
    w.member_u64("velocity", n.velocity);
    w.member_u64("release_velocity", n.release_velocity);
    w.member_u64("channel", n.channel);
    w.member_i64("start", n.start);
    w.member_i64("length", n.length);
    w.end_object();
  }
  w.end_array();
  w.key("ctrls");
  w.begin_array();
  for (const model::CtrlEvent& e : s.ctrls) {
    w.begin_object();
    w.member_i64("tick", e.tick);
    w.member_u64("channel", e.channel);
    w.key("kind");
    const auto name = model::ctrl_kind_name(e.kind.tag);
    // A kind with a payload becomes an object with one member, its name mapped to the payload; the
    // others are a bare string. A reader has to accept both forms.
    if (e.kind.has_payload()) {
      w.begin_object();
      w.member_u64(name, e.kind.payload);
      w.end_object();
    } else {
      w.string(name);
    }
    w.member_i64("value", e.value);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

void write_fade_json(json::TextWriter& w, const model::Fade& fade) {
  w.begin_object();
  w.member_i64("len", fade.len);
  w.member_string("shape", model::fade_shape_name(fade.shape));
  w.member_f32("curvature", fade.curvature);
  w.end_object();
}

// The content sits inside an object whose single key names the kind of content, which is how a
// reader can tell MIDI, audio and video apart. Audio and video have the same members, so the key
// alone separates them.
void write_clip_content_json(json::TextWriter& w, const model::ClipContent& content) {
  w.begin_object();
  w.key(model::clip_content_name(content));
  w.begin_object();
  if (const auto* midi = std::get_if<model::MidiContent>(&content)) {
    w.key("sequence");
    write_sequence(w, midi->sequence);
  } else if (const auto* audio = std::get_if<model::AudioContent>(&content)) {
    w.member_u64("source", audio->source);
    w.member_i64("offset", audio->offset);
  } else {
    // `std::get` throws if the variant holds something else, so a new content type needs its own
    // branch before this one.
    const auto& video = std::get<model::VideoContent>(content);
    w.member_u64("source", video.source);
    w.member_i64("offset", video.offset);
  }
  w.end_object();
  w.end_object();
}

void write_clip_json(json::TextWriter& w, const model::Clip& c) {
  w.begin_object();
  w.member_u64("id", c.id);
  w.member_string("name", c.name);
  w.member_i64("start", c.start);
  w.member_i64("length", c.length);
  w.key("content");
  write_clip_content_json(w, c.content);
  w.member_f32("gain_db", c.gain_db);
  w.key("gain_env");
  w.begin_array();
  for (const model::GainPoint& p : c.gain_env) {
    // Each gain point is a two-element array, position first and value second, not an object with
    // named members.
    w.begin_array();
    w.i64(p.at);
    w.f32(p.value);
    w.end_array();
  }
  w.end_array();
  w.key("fade_in");
  write_fade_json(w, c.fade_in);
  w.key("fade_out");
  write_fade_json(w, c.fade_out);
  w.member_bool("muted", c.muted);
  w.member_bool("edit_locked", c.edit_locked);
  w.member_bool("time_locked", c.time_locked);
  w.member_u64("rating", c.rating);
  w.member_i64("sync_point", c.sync_point);
  w.key("color");
  if (c.color) {
    w.begin_array();
    w.u64(c.color->r);
    w.u64(c.color->g);
    w.u64(c.color->b);
    w.end_array();
  } else {
    w.null();
  }
  w.member_f64("stretch", c.stretch);
  optional_u64(w, "group", c.group);
  optional_u64(w, "loop_id", c.loop_id);
  w.end_object();
}

// Lanes are arrays of clips, told apart by position alone. An empty lane is still written as `[]`,
// so the lanes after it keep their index.
std::string group_file_to_text(const GroupFile& group) {
  json::TextWriter w({json::Layout::Pretty, json::ExponentSign::Bare});
  w.begin_object();
  w.member_string("format", group.format);
  w.member_u64("version", group.version);
  w.member_u64("sample_rate", group.sample_rate);
  w.member_i64("length", group.length);
  w.key("lanes");
  w.begin_array();
  for (const auto& lane : group.lanes) {
    w.begin_array();
    for (const auto& clip : lane) write_clip_json(w, clip);
    w.end_array();
  }
  w.end_array();
  w.key("audio");
  w.begin_object();
  // JSON member names are strings, so the numeric source id is formatted first: 12 becomes "12".
  for (const auto& [id, path] : group.audio) w.member_string(fmt::format("{}", id), path);
  w.end_object();
  w.end_object();
  return w.take();
}

std::string group_audio_name(const std::filesystem::path& path) {
  // The last component, trailing separators and "." left aside.
  std::string last;
  // Iterating a path with a trailing separator ends in an empty part, which must not replace the
  // real name: "/a/b/" gives "b", and "a/." gives "a".
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (!text.empty() && text != ".") last = text;
  }
  // A bare "/" yields the root directory as its last part, which is no use as a name, and neither
  // is "..". Names that are not valid UTF-8 also get the fallback.
  if (last.empty() || last == ".." || last == path.root_directory().native() || !platform::is_valid_utf8(last))
    return "clip group";
  return last;
}

// The ids come back in the order of `files`, so `ids[i]` belongs to `files[i]`. The first file
// that cannot be stored ends the loop and its error is returned in place of the ids.
tl::expected<std::vector<std::uint64_t>, CommandError> register_group_audio(
    model::Session& session, std::vector<std::pair<std::filesystem::path, audio_io::DecodedAudio>>&& files,
    std::vector<platform::AudioMemoryHold>&& holds) {
  std::vector<std::uint64_t> ids;
  ids.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& [path, audio] = files[i];
    // `holds` is matched to `files` by index and may be shorter; files past its end get a default
    // hold.
    platform::AudioMemoryHold hold = i < holds.size() ? std::move(holds[i]) : platform::AudioMemoryHold{};
    auto id = store_rendered_audio(session, group_audio_name(path), std::move(audio), std::nullopt,
                                   model::FileFormat::Wav, std::move(hold));
    if (!id) return tl::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  // The decoded audio has been moved out by now. Both parameters are rvalue references, so
  // clearing here empties the caller's own vector.
  files.clear();
  return ids;
}

// `source` may be null, in which case `path` is null. The id is passed separately so that the
// record can still say which source the clip refers to.
void push_health_issue(Json& issues, std::string_view code, std::string_view message, const model::Track& track,
                       const model::Playlist& playlist, bool active, const model::Clip& clip,
                       std::uint64_t source_id, const model::Source* source) {
  Json issue = Json::object();
  issue["code"] = std::string(code);
  issue["message"] = std::string(message);
  issue["track"] = track.name;
  issue["track_id"] = track.id;
  issue["playlist"] = playlist.name;
  issue["active"] = active;
  issue["clip"] = clip.name;
  issue["clip_id"] = clip.id;
  issue["source_id"] = source_id;
  issue["path"] = source != nullptr ? Json(source->path) : Json(nullptr);
  issues.push_back(std::move(issue));
}

CommandError instrument_has_no_param(std::string_view command, std::string_view plugin, std::string_view param) {
  return CommandError::bad_params(std::string(command), fmt::format("`{}` has no parameter `{}`", platform::quoted_text(plugin), platform::quoted_text(param)));
}

CommandError param_must_be_number(std::string_view command, std::string_view key) {
  return CommandError::bad_params(std::string(command), fmt::format("`{}` must be a number", key));
}

CommandError not_builtin_instrument(std::string_view command, std::string_view plugin) {
  return CommandError::bad_params(std::string(command), fmt::format("`{}` is not a built-in instrument", platform::quoted_text(plugin)));
}

CommandError sampler_has_no_param(std::string_view command, std::string_view key) {
  return CommandError::bad_params(std::string(command), fmt::format("the sampler has no parameter `{}`", platform::quoted_text(key)));
}

// The first list holds the clips whose id is in `ids`, the second the rest, both in their old
// order. Clips 1, 2, 3 with ids {3, 1} split into 1, 3 and 2. Ids that match no clip have no
// effect.
std::pair<std::vector<model::Clip>, std::vector<model::Clip>> split_clips_by_ids(
    std::vector<model::Clip>&& clips, const std::unordered_set<std::uint64_t>& ids) {
  std::pair<std::vector<model::Clip>, std::vector<model::Clip>> out;
  for (auto& clip : clips) (ids.count(clip.id) > 0 ? out.first : out.second).push_back(std::move(clip));
  // The elements are only moved-from shells at this point, so the caller is left with an empty
  // vector instead.
  clips.clear();
  return out;
}

// A track missing from the table maps to itself, and if it is listed twice the first entry wins.
std::uint64_t destination_track(std::uint64_t track, std::span<const std::pair<std::uint64_t, std::uint64_t>> table) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const auto& pair) { return pair.first == track; });
  return it != table.end() ? it->second : track;
}

std::vector<std::pair<std::uint64_t, model::Clip>> shift_clips_with_tracks(
    std::vector<std::pair<std::uint64_t, model::Clip>>&& clips, std::int64_t offset,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> table) {
  for (auto& [track, clip] : clips) {
    // The sum saturates, so a huge offset cannot wrap round to the other sign. Clips are held at 0
    // one by one, which can change their spacing: starts 100 and 300 shifted by -250 become 0 and
    // 50.
    clip.start = std::max<std::int64_t>(saturating_add(clip.start, offset), 0);
    // The table is applied once per clip, so entries do not chain: with 1 to 2 and 2 to 3, a clip
    // on track 1 lands on 2. This also lets two tracks swap.
    track = destination_track(track, table);
  }
  return std::move(clips);
}

}  // namespace ostrel::engine
