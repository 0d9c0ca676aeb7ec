#pragma once
// Parts of sessions the frame tests build: notes, and sources whose audio
// the session holds.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/audio_io/decoded_audio.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::ui_shell::test {

inline model::Note note(int pitch, std::int64_t start, std::int64_t length, int velocity = 100) {
  model::Note n;
  n.pitch = static_cast<std::uint8_t>(pitch);
  n.start = start;
  n.length = length;
  n.velocity = static_cast<std::uint8_t>(velocity);
  return n;
}

// A mono source of `samples` at the session's rate, its audio held by the
// session; its id.
inline std::uint64_t add_mono_source(model::Session& s, std::string name, std::string path,
                                     std::vector<float> samples) {
  model::Source src;
  src.id = *s.new_id();
  src.name = std::move(name);
  src.path = std::move(path);
  src.channels = 1;
  src.frames = samples.size();
  src.sample_rate = s.sample_rate;
  audio_io::DecodedAudio audio;
  audio.sample_rate = s.sample_rate;
  audio.channels.push_back(std::move(samples));
  s.sources.push_back(src);
  s.source_audio[src.id] = model::make_source_audio(std::move(audio));
  return src.id;
}

}  // namespace ostrel::ui_shell::test
