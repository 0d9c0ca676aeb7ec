/*
 * Fills a session in memory without opening any media, so the file paths in it are only text.
 * Tracks are added first and found again by id when their contents are set. Most ids come from the
 * session's counter, so tests read them back from the session instead of writing them out. Tests
 * compare exact dumps and a golden report against these values, so a change here changes those
 * expectations.
 */
#pragma once
// A small session with one track of each content kind, used by the
// inspection and query tests.
#include <cstdint>
#include <string>

#include "ostrel/model/session.hpp"

namespace ostrel::engine::testing {

// The id is the caller's to choose and is not checked against any session; fields not passed keep
// their defaults.
inline model::Clip make_clip(std::uint64_t id, std::string name, std::int64_t start, std::int64_t length,
                             model::ClipContent content) {
  model::Clip c;
  c.id = id;
  c.name = std::move(name);
  c.start = start;
  c.length = length;
  c.content = std::move(content);
  return c;
}

// Tracks "Vox" (stereo audio: two clips, the second muted, an insert in
// slot 3, a send in slot j, volume automation), "Keys" (MIDI, one clip with
// two notes) and "Picture" (video); a bus, a marker, a group and an audio
// file.
inline model::Session inspected_session() {
  using model::ChannelFormat;
  model::Session s = model::new_session("Report", 48000);
  s.frame_rate = timebase::FrameRate::Fps25;
  auto vox = *s.add_track(model::TrackKind::Audio, ChannelFormat(ChannelFormat::Layout::Stereo), "Vox");
  auto keys = *s.add_track(model::TrackKind::Midi, ChannelFormat(ChannelFormat::Layout::Mono), "Keys");
  auto pic = *s.add_track(model::TrackKind::Video, ChannelFormat(ChannelFormat::Layout::Stereo), "Picture");

  model::Source src;
  src.id = *s.new_id();
  src.name = "vox_01";
  src.path = "Audio Files/vox_01.wav";
  src.channels = 2;
  // 480000 frames at 48000 are 10 seconds, the same as the movie's duration.
  src.frames = 480000;
  src.sample_rate = 48000;
  s.sources.push_back(src);

  model::VideoSource movie;
  movie.id = *s.new_id();
  movie.name = "cut";
  movie.path = "cut.mov";
  movie.duration = 10.0;
  s.videos.push_back(movie);

  model::Track& v = *s.track_by_id(vox);
  auto c1 = make_clip(*s.new_id(), "Verse", 48000, 96000, model::AudioContent{src.id, 4800});
  // 0.1 has no exact float value; widened to double it prints as 0.10000000149011612, which the
  // clip test expects.
  c1.gain_db = 0.1f;
  c1.fade_in.len = 480;
  c1.gain_env = {{0, -3.0f}, {1000, 0.0f}};
  auto c2 = make_clip(*s.new_id(), "Chorus", 192000, 48000, model::AudioContent{src.id, 0});
  c2.muted = true;
  c2.time_locked = true;
  v.playlists[0].clips = {c1, c2};
  v.mixer.inserts[3] = model::Insert{"eq_7band", {{"gain", -2.5f}, {"freq", 1000.0f}}, true, true, "", {}, {}};
  model::SendSlot send;
  // The id is written directly, not taken from a bus, so reports must show the route from the
  // stored number.
  send.target = model::Route::to_bus(77);
  send.level_db = -6.0f;
  v.mixer.sends[9] = send;
  v.automation.push_back({model::AutoParam::volume(), {{0, -6.0f}, {1000, 0.0f}}, true});
  // A lane without points, which the track's automation list leaves out.
  v.automation.push_back({model::AutoParam::pan(0), {}, true});
  v.mixer.solo = true;
  v.mixer.record_arm = true;
  v.mixer.input = model::Route::to_hardware("In 1-2");

  model::Track& k = *s.track_by_id(keys);
  model::Sequence seq;
  // Values in order: pitch, velocity, release velocity, channel, start, length.
  seq.notes = {{60, 100, 0, 0, 0, 960}, {64, 90, 64, 1, 960, 480}};
  k.playlists[0].clips = {make_clip(*s.new_id(), "Keys 1", 0, 48000, model::MidiContent{seq})};
  k.mixer.mute = true;
  k.comments = "take two";
  k.instrument = model::Insert{"sampler", {}, false, true, "", {}, {}};

  model::Track& p = *s.track_by_id(pic);
  // Ends at 480000, later than any other clip, which sets the session's reported length.
  p.playlists[0].clips = {make_clip(*s.new_id(), "cut", 0, 480000, model::VideoContent{movie.id, 0})};
  p.inactive = true;
  p.mixer.mute = true;
  p.mixer.solo = true;

  (void)s.ensure_bus("FX", ChannelFormat(ChannelFormat::Layout::Stereo));
  (void)s.add_memory_location("Intro", model::MarkerKind::Marker, 96000, 96000);
  model::Group g;
  g.id = *s.new_id();
  g.name = "Band";
  g.letter = U'B';
  g.members = {vox, keys};
  g.active = true;
  g.edit = true;
  s.groups.push_back(g);
  return s;
}

}  // namespace ostrel::engine::testing
