#pragma once
// A small session for the transport, view, option and setup command tests:
// two audio tracks (one clip on "Gtr"), a MIDI track, a bus and the default
// output path, with an edit selection and a selected track.
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine::testing {

inline model::Session settings_session() {
  using model::ChannelFormat;
  model::Session s = model::default_session();
  auto stereo = ChannelFormat(ChannelFormat::Layout::Stereo);
  std::uint64_t gtr = *s.add_track(model::TrackKind::Audio, stereo, "Gtr");
  std::uint64_t vox = *s.add_track(model::TrackKind::Audio, ChannelFormat(ChannelFormat::Layout::Mono), "Vox");
  (void)s.add_track(model::TrackKind::Midi, ChannelFormat(ChannelFormat::Layout::Mono), "Keys");
  (void)vox;
  model::Clip clip;
  clip.id = *s.new_id();
  clip.name = "riff";
  clip.start = 48000;
  clip.length = 96000;
  s.track_by_id(gtr)->active()->clips.push_back(clip);
  (void)s.ensure_bus("Drums", stereo);
  s.edit.selection = {48000, 96000};
  s.edit.selected_tracks = {gtr};
  return s;
}

inline std::uint64_t track_id(const model::Session& s, std::string_view name) {
  return s.track_by_name(name)->id;
}

}  // namespace ostrel::engine::testing
