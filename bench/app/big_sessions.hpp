// The big sessions both big-session benchmarks open: one long MIDI clip,
// and many markers with their lines across the tracks. Each benchmark picks
// its own spacing, so that its sessions fit what it drives (a session file
// the program opens, or a headless Edit window's widest zoom).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ostrel/model/session.hpp"

namespace ostrel_bench {

// One MIDI track with one clip of `notes` notes over four octaves, one
// starting every `step` ticks and each `note_steps` steps long, the clip
// and its track selected. At 120 bpm a tick is 25 samples.
inline ostrel::model::Session midi_session(std::int64_t notes, std::int64_t step, std::int64_t note_steps) {
  namespace model = ostrel::model;
  model::Session s = model::default_session();
  const auto track = *s.add_track(model::TrackKind::Midi, model::ChannelFormat{});
  model::Clip clip;
  clip.id = *s.new_id();
  clip.name = "Notes";
  clip.start = 0;
  model::MidiContent midi;
  midi.sequence.notes.reserve(static_cast<std::size_t>(notes));
  for (std::int64_t k = 0; k < notes; ++k) {
    model::Note n;
    n.start = k * step;
    n.length = note_steps * step;
    n.pitch = static_cast<std::uint8_t>(36 + (k * 7) % 48);
    n.velocity = static_cast<std::uint8_t>(40 + k % 88);
    midi.sequence.notes.push_back(n);
  }
  clip.length = (notes + note_steps) * step * 25;
  clip.content = std::move(midi);
  s.track_by_id(track)->playlists[0].clips.push_back(std::move(clip));
  s.edit.selected_tracks = {track};
  s.edit.selected_clips = {s.track_by_id(track)->playlists[0].clips[0].id};
  return s;
}

// `tracks` audio tracks and `count` markers `spacing` samples apart on the
// first marker ruler, with their lines across the tracks (View > Markers >
// Ruler Lines).
inline ostrel::model::Session marker_session(std::int64_t count, std::int64_t spacing, int tracks) {
  namespace model = ostrel::model;
  model::Session s = model::default_session();
  s.edit.flags.insert("view.marker.ruler_lines");
  for (int i = 0; i < tracks; ++i) (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  for (std::int64_t k = 0; k < count; ++k) {
    model::MemoryLocation m;
    m.id = *s.new_id();
    m.number = static_cast<std::uint32_t>(k + 1);
    m.name = "Marker " + std::to_string(k + 1);
    m.kind = model::MarkerKind::Marker;
    m.start = m.end = k * spacing;
    m.ruler = 1;
    s.markers.push_back(std::move(m));
  }
  return s;
}

}  // namespace ostrel_bench
