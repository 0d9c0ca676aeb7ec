/*
 * Builds the session in memory, with no audio files read. make_session fills the source table
 * first, then gives each track the inserts from chain() and a row of clips that refer to that
 * table by id. kFfmpegChain holds the same settings as filter text, so a change to chain() must be
 * made there too.
 */
#pragma once
// The mixer benchmark's session: 64 stereo tracks, each playing clips of
// eight synthesised sources through eq_1band, compressor, gain and
// dc_offset_removal at 48 kHz. The playback benchmark renders the same one.
#include "material.hpp"
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/model/session.hpp"

namespace ostrel::bench::mix_session {

using Layout = model::ChannelFormat::Layout;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTracks = 64;
constexpr std::size_t kSources = 8;
constexpr double kSourceSeconds = 10.0;

inline std::vector<std::vector<float>> make_source(std::size_t index, std::size_t frames) {
  return bench::source_material(index, frames, kRate, 0.25);
}

// The four inserts of every track, set like the ffmpeg chain.
inline std::array<model::Insert, 4> chain() {
  model::Insert eq{"eq_1band"};
  eq.params = {{"type", 0.0f}, {"freq", 1000.0f}, {"gain", 4.0f}, {"q", 1.0f}};
  model::Insert comp{"compressor"};
  comp.params = {{"threshold", -20.0f}, {"ratio", 4.0f}, {"attack", 10.0f}, {"release", 100.0f}, {"knee", 2.0f}};
  model::Insert gain{"gain"};
  gain.params = {{"gain", -1.5f}};
  model::Insert dc{"dc_offset_removal"};
  dc.params = {{"cutoff", 5.0f}};
  return {eq, comp, gain, dc};
}

inline const std::string kFfmpegChain =
    "equalizer=f=1000:t=q:w=1:g=4,acompressor=threshold=-20dB:ratio=4:attack=10:release=100:knee=2,"
    "volume=-1.5dB,highpass=f=5";

inline model::Session make_session(double seconds) {
  model::Session s = model::default_session();
  const auto frames = static_cast<std::size_t>(kSourceSeconds * kRate);
  // Ids run from 1 to kSources, and the clips below must use the same offset.
  for (std::size_t i = 0; i < kSources; ++i)
    s.source_audio[i + 1] = model::make_source_audio(audio_io::DecodedAudio{make_source(i, frames), kRate});
  const auto inserts = chain();
  // Counts on across tracks, so no two clips made here share an id.
  std::uint64_t clip_id = 1000;
  for (std::size_t t = 0; t < kTracks; ++t) {
    const auto id = s.add_track(model::TrackKind::Audio, Layout::Stereo, fmt::format("T{}", t));
    model::Track& track = *s.track_by_id(*id);
    track.mixer.sanitize();
    for (std::size_t k = 0; k < inserts.size(); ++k) track.mixer.inserts[k] = inserts[k];
    // Clips lie end to end and the last is not trimmed: 25 s gives starts at 0, 10 and 20 s,
    // ending at 30 s. Zero seconds leaves every track without clips.
    for (double at = 0.0; at < seconds; at += kSourceSeconds) {
      model::Clip c;
      c.id = clip_id++;
      c.start = static_cast<std::int64_t>(at * kRate);
      c.length = static_cast<std::int64_t>(frames);
      // Tracks take the sources in rotation: tracks 0 and 8 both play id 1, track 7 plays id 8.
      c.content = model::AudioContent{t % kSources + 1, 0};
      c.fade_in.len = 0;
      c.fade_out.len = 0;
      track.active()->clips.push_back(c);
    }
  }
  return s;
}

}  // namespace ostrel::bench::mix_session
