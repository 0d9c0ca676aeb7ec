/*
 * Describes a session as JSON for queries and as a tab-separated text report. The session, track
 * and clip queries share track_object and clip_object, so a track or clip has the same base shape
 * whether it is asked for alone or as part of the session. The full flag travels down from the
 * query and decides whether insert parameters and automation points are written out or reduced to
 * null and a count. Field values are converted by helpers such as number_or_null and
 * route_to_value, while this code picks the keys and decides what is left out when empty.
 */
#include "ostrel/engine/inspect.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <variant>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

// Indexed by the numeric value of timebase::FrameRate, so the order here must follow that enum.
// The array size comes from kFrameRateCount: too many labels fail to compile, but too few leave
// empty labels at the end.
constexpr std::array<std::string_view, timebase::kFrameRateCount> kFrameRateLabels{
    "23.976", "24",    "25",         "29.97", "29.97 Drop", "30",     "47.952", "48",
    "50",     "59.94", "59.94 Drop", "60",    "100",        "119.88", "120",
};

// Indexed by the numeric value of model::TrackHeight::Kind, so a new kind needs its label at the
// matching position.
constexpr std::array<std::string_view, 9> kHeightLabels{"custom", "micro", "mini",    "small",        "medium",
                                                        "large",  "jumbo", "extreme", "fit to window"};

// One code point as UTF-8; U+FFFD for values that are not characters.
std::string utf8_of(char32_t c) {
  std::string out;
  platform::append_utf8(out, c);
  return out;
}

// Builds the clip fields shared by the session, track and clip queries. Keys that depend on the
// content type are added at the end, so a reader must test for "source", "notes" or "video"
// instead of expecting them.
Json clip_object(const model::Session& session, const model::Clip& clip) {
  Json o = Json::object();
  o["id"] = clip.id;
  o["name"] = clip.name;
  o["start"] = clip.start;
  o["length"] = clip.length;
  o["end"] = clip.end();
  o["start_time"] = session.format_position(clip.start, timebase::TimeFormat::MinSecs);
  o["gain_db"] = number_or_null(clip.gain_db);
  // The key is absent, not an empty array, when the clip has no envelope points.
  if (!clip.gain_env.empty()) o["gain_envelope"] = gain_points_to_json(clip.gain_env);
  o["fade_in"] = clip.fade_in.len;
  o["fade_out"] = clip.fade_out.len;
  o["muted"] = clip.muted;
  // Merges two separate locks into one flag, so the answer does not tell an edit lock from a time
  // lock.
  o["locked"] = clip.edit_locked || clip.time_locked;
  if (const auto* audio = std::get_if<model::AudioContent>(&clip.content)) {
    o["source"] = audio->source;
    o["offset"] = audio->offset;
  } else if (const auto* midi = std::get_if<model::MidiContent>(&clip.content)) {
    // Gives just the number of notes, which keeps session listings short; inspect_clip adds the
    // notes themselves under "note_list".
    o["notes"] = midi->sequence.notes.size();
  } else if (const auto* video = std::get_if<model::VideoContent>(&clip.content)) {
    o["video"] = video->source;
    o["offset"] = video->offset;
  }
  return o;
}

// Builds one track with its mixer, the clips of its active playlist and its automation. The full
// flag is handed on to the insert and automation helpers; the other fields do not depend on it.
Json track_object(const model::Session& session, const model::Track& track, bool full) {
  Json inserts = Json::array();
  for (std::size_t i = 0; i < track.mixer.inserts.size(); ++i) {
    // Empty slots are dropped, so a position in the array is not a slot number. With slots 0 and 2
    // filled the array has two entries, whose "slot" values are 0 and 2. Sends work the same way.
    if (auto slot = insert_slot_json(full, i, track.mixer.inserts[i])) inserts.push_back(std::move(*slot));
  }
  Json sends = Json::array();
  for (std::size_t i = 0; i < track.mixer.sends.size(); ++i) {
    if (auto slot = send_slot_json(i, track.mixer.sends[i])) sends.push_back(std::move(*slot));
  }
  const model::Mixer& m = track.mixer;
  Json o = Json::object();
  o["id"] = track.id;
  o["name"] = track.name;
  o["kind"] = std::string(model::track_kind_short_id(track.kind));
  o["format"] = track.format.label();
  o["volume_db"] = number_or_null(m.volume_db);
  o["pan"] = f32_slice_to_json(m.pan);
  o["surround"] = m.surround ? surround_pan_to_value(*m.surround) : Json(nullptr);
  o["mute"] = m.mute;
  o["solo"] = m.solo;
  o["record_arm"] = m.record_arm;
  o["input"] = route_to_value(m.input);
  o["output"] = route_to_value(m.output);
  o["automation_mode"] = std::string(model::automation_mode_label(m.automation_mode));
  o["inserts"] = std::move(inserts);
  o["sends"] = std::move(sends);
  Json clips = Json::array();
  // A track may have no active playlist; "playlist" is then null and "clips" an empty array, so
  // both keys are present either way.
  if (const model::Playlist* active = track.active()) {
    for (const auto& clip : active->clips) clips.push_back(clip_object(session, clip));
    o["playlist"] = active->name;
  } else {
    o["playlist"] = nullptr;
  }
  o["clips"] = std::move(clips);
  // Counts the track's playlists, while "clips" above covers the active one alone.
  o["playlists"] = track.playlists.size();
  o["hidden"] = track.hidden;
  o["inactive"] = track.inactive;
  o["view"] = track.view;
  o["height"] = std::string(track_height_label(track.height.kind));
  o["automation"] = automation_lanes_to_json(track.automation, full);
  if (track.instrument) o["instrument"] = track.instrument->plugin;
  if (!track.comments.empty()) o["comments"] = track.comments;
  return o;
}

}  // namespace

// A value beyond the table falls back to index 5, "30", instead of reading past the end.
std::string_view frame_rate_label(timebase::FrameRate rate) {
  auto i = static_cast<std::size_t>(rate);
  return i < kFrameRateLabels.size() ? kFrameRateLabels[i] : kFrameRateLabels[5];
}

// A value beyond the table falls back to index 4, "medium".
std::string_view track_height_label(model::TrackHeight::Kind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kHeightLabels.size() ? kHeightLabels[i] : kHeightLabels[4];
}

// Takes the format of the first output path. With no outputs, or with a channel count outside 2 to
// 16, the answer is "Stereo", so a one-channel first output is also reported as "Stereo".
std::string main_format_label(const model::Session& session) {
  if (session.outputs.empty()) return "Stereo";
  const model::ChannelFormat& f = session.outputs.front().format;
  std::uint32_t n = f.channels();
  if (n < 2 || n > 16) return "Stereo";
  return f.label();
}

// Combines two sources of state: the session content comes from a snapshot, while path, dirty
// flag, transport and the undo and redo labels are asked of the engine directly.
Json inspect_session(Engine& engine, bool full) {
  // Must stay in scope for the whole function, because s and the references taken from it below
  // refer to the session it points to.
  SessionRef snap = engine.snapshot();
  const model::Session& s = *snap;
  Json o = Json::object();
  o["name"] = s.name;
  if (const auto& path = engine.session_path()) {
    // An engine without a session path gives null here, so the key is present in both cases.
    o["path"] = path_answer(*path);
  } else {
    o["path"] = nullptr;
  }
  o["dirty"] = engine.is_dirty();
  o["sample_rate"] = s.sample_rate;
  o["bit_depth"] = bit_depth_to_json(s.bit_depth);
  o["frame_rate"] = std::string(frame_rate_label(s.frame_rate));
  o["tempo"] = tempo_events_to_json(s.tempo.tempos);
  o["meter"] = meter_events_to_json(s.tempo.meters);
  o["main_format"] = main_format_label(s);
  o["length_samples"] = s.content_end();

  Json tracks = Json::array();
  for (const auto& t : s.tracks) tracks.push_back(track_object(s, t, full));
  o["tracks"] = std::move(tracks);

  Json busses = Json::array();
  for (const auto& b : s.busses) {
    Json bus = Json::object();
    bus["id"] = b.id;
    bus["name"] = b.name;
    bus["format"] = b.format.label();
    busses.push_back(std::move(bus));
  }
  o["busses"] = std::move(busses);

  Json markers = Json::array();
  for (const auto& m : s.markers) {
    Json marker = Json::object();
    marker["id"] = m.id;
    marker["number"] = m.number;
    marker["name"] = m.name;
    marker["kind"] = marker_kind_to_json(m.kind);
    marker["start"] = m.start;
    marker["end"] = m.end;
    markers.push_back(std::move(marker));
  }
  o["markers"] = std::move(markers);

  Json groups = Json::array();
  for (const auto& g : s.groups) {
    Json group = Json::object();
    group["id"] = g.id;
    group["name"] = g.name;
    // The letter is stored as a single code point and has to be encoded before it can go into a
    // JSON string.
    group["letter"] = utf8_of(g.letter);
    group["members"] = u64_slice_to_json(g.members);
    group["active"] = g.active;
    groups.push_back(std::move(group));
  }
  o["groups"] = std::move(groups);

  Json sources = Json::array();
  for (const auto& src : s.sources) {
    Json source = Json::object();
    source["id"] = src.id;
    source["name"] = src.name;
    source["path"] = src.path;
    source["channels"] = src.channels;
    source["frames"] = src.frames;
    // True when source_audio has an entry for this source id; a source can be listed in the
    // session without one.
    source["loaded"] = s.source_audio.count(src.id) > 0;
    sources.push_back(std::move(source));
  }
  o["sources"] = std::move(sources);

  const model::EditState& e = s.edit;
  Json selection = Json::object();
  selection["start"] = e.selection.start;
  selection["end"] = e.selection.end;
  selection["tracks"] = u64_slice_to_json(e.selected_tracks);
  selection["clips"] = u64_slice_to_json(e.selected_clips);
  o["selection"] = std::move(selection);
  o["edit_mode"] = edit_mode_to_json(e.edit_mode);
  o["tool"] = tool_to_json(e.tool);
  // Grid and nudge are written as display labels here, whereas edit_state_to_json writes them in
  // structured form.
  o["grid"] = e.grid.label();
  o["nudge"] = e.nudge.label();
  Json zoom = Json::object();
  zoom["samples_per_px"] = number_or_null(e.zoom.samples_per_px);
  zoom["scroll"] = e.zoom.scroll;
  o["zoom"] = std::move(zoom);
  o["transport"] = transport_state_to_json(engine.transport());
  const auto& undo = engine.undo_stack();
  const auto& redo = engine.redo_stack();
  // The last entry of each stack supplies the label. The empty check has to come first, since
  // back() on an empty container is undefined.
  o["undo"] = undo.empty() ? Json(nullptr) : Json(undo.back().label);
  o["redo"] = redo.empty() ? Json(nullptr) : Json(redo.back().label);
  return o;
}

Json inspect_track(const Engine& engine, const model::Track& track, bool full) {
  return track_object(engine.session(), track, full);
}

Json clip_to_json(const Engine& engine, const model::Clip& clip) { return clip_object(engine.session(), clip); }

// Searches the tracks in order and returns the first clip with this id among those active_clips
// yields, or nullopt if none matches. The result is the shared clip object plus the id of the
// owning track and, for MIDI clips, the full note list.
std::optional<Json> inspect_clip(const Engine& engine, std::uint64_t id) {
  const model::Session& s = engine.session();
  for (const auto& track : s.tracks) {
    for (const auto& clip : active_clips(track)) {
      if (clip.id != id) continue;
      Json o = clip_object(s, clip);
      o["track"] = track.id;
      if (const auto* midi = std::get_if<model::MidiContent>(&clip.content)) {
        o["note_list"] = notes_to_json(midi->sequence.notes);
      }
      return o;
    }
  }
  return std::nullopt;
}

// An empty slot gives nullopt, which callers use to skip it. Without full, "params" is still
// present but null, so null means the values were left out, while an insert with no parameters
// gives an empty object in full mode.
std::optional<Json> insert_slot_json(bool full, std::size_t slot, const std::optional<model::Insert>& insert) {
  if (!insert) return std::nullopt;
  Json o = Json::object();
  o["slot"] = slot;
  o["plugin"] = insert->plugin;
  o["bypass"] = insert->bypass;
  o["params"] = full ? f32_map_to_json(insert->params) : Json(nullptr);
  return o;
}

// Follows the same nullopt rule for empty slots as insert_slot_json. Surround is null for a send
// without surround panning.
std::optional<Json> send_slot_json(std::size_t slot, const std::optional<model::SendSlot>& send) {
  if (!send) return std::nullopt;
  Json o = Json::object();
  o["slot"] = slot;
  o["target"] = route_to_value(send->target);
  o["level_db"] = number_or_null(send->level_db);
  o["pan"] = number_or_null(send->pan);
  o["mute"] = send->mute;
  o["pre_fader"] = send->pre_fader;
  o["surround"] = send->surround ? surround_pan_to_value(*send->surround) : Json(nullptr);
  return o;
}

// Lanes without points are skipped, so an empty result does not mean the track has no lanes. The
// type of "points" depends on full: a lane with three points gives the number 3 without it and an
// array of three objects with it.
Json automation_lanes_to_json(std::span<const model::AutomationLane> lanes, bool full) {
  Json out = Json::array();
  for (const auto& lane : lanes) {
    if (lane.points.empty()) continue;
    Json o = Json::object();
    o["param"] = lane.param.label();
    o["points"] = full ? automation_points_to_json(lane.points) : Json(lane.points.size());
    out.push_back(std::move(o));
  }
  return out;
}

// Writes the report in a fixed order: session header, file list, one block per track, then
// markers. Positions and lengths are shown as minutes and seconds.
std::string session_text_report(const model::Session& s) {
  auto time = [&](std::int64_t pos) { return s.format_position(pos, timebase::TimeFormat::MinSecs); };
  std::size_t audio_tracks = 0;
  std::size_t clips = 0;
  for (const auto& t : s.tracks) {
    if (t.kind == model::TrackKind::Audio) ++audio_tracks;
    clips += active_clips(t).size();
  }
  std::string out;
  // Joins its arguments with tabs and ends the line, so line("#", "NAME") appends "#", a tab,
  // "NAME" and a newline. Callers turn numbers into text first, because adding an integer to a
  // std::string would append it as a single character.
  auto line = [&](auto&&... fields) {
    bool first = true;
    ((out += first ? "" : "\t", out += fields, first = false), ...);
    out += '\n';
  };
  line("SESSION NAME:", s.name);
  line("SAMPLE RATE:", fmt::to_string(s.sample_rate));
  line("BIT DEPTH:", std::string(model::bit_depth_name(s.bit_depth)));
  line("TIMECODE FORMAT:", std::string(frame_rate_label(s.frame_rate)));
  line("# OF AUDIO TRACKS:", fmt::to_string(audio_tracks));
  line("# OF AUDIO CLIPS:", fmt::to_string(clips));
  line("# OF AUDIO FILES:", fmt::to_string(s.sources.size()));
  out += '\n';

  line("F I L E S  I N  S E S S I O N");
  line("Filename", "Location");
  for (const auto& src : s.sources) line(src.name, src.path);

  out += '\n';
  line("T R A C K  L I S T I N G");
  for (const auto& t : s.tracks) {
    line("TRACK NAME:", t.name);
    line("COMMENTS:", t.comments);
    // Flags are concatenated in a fixed order, so a track with all three reads "Inactive Muted
    // Solo". With none set the field after the tab is empty.
    std::string state;
    if (t.inactive) state += "Inactive ";
    if (t.mixer.mute) state += "Muted ";
    if (t.mixer.solo) state += "Solo";
    line("STATE:", state);
    line("CHANNEL", "EVENT", "CLIP NAME", "START TIME", "END TIME", "DURATION", "STATE");
    // Restarts for each track, and the increment comes before use, so the first clip of a track is
    // event 1.
    std::uint64_t event = 0;
    for (const auto& c : active_clips(t)) {
      // The seven fields must stay in step with the column headings above. The channel column is
      // the constant "1".
      line("1", fmt::to_string(++event), c.name, time(c.start), time(c.end()), time(c.length),
           c.muted ? "Muted" : "Unmuted");
    }
    out += '\n';
  }

  line("M A R K E R S  L I S T I N G");
  line("#", "LOCATION", "NAME");
  // Lists the start position alone, so a marker's end does not appear in the report.
  for (const auto& m : s.markers) line(fmt::to_string(m.number), time(m.start), m.name);
  return out;
}

std::string export_session_text(const Engine& engine) { return session_text_report(engine.session()); }

// Keeps the order of the entries, so when given a whole stack the label of its newest entry, the
// one inspect_session reports, comes last.
std::vector<std::string> undo_labels(std::span<const UndoEntry> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.label);
  return out;
}

}  // namespace ostrel::engine
