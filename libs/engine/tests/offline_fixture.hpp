#pragma once
// Sessions of real audio for the offline commands, and the sox and ffmpeg
// readings that check them.
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine::testing {

namespace fs = std::filesystem;

inline audio_io::DecodedAudio load_wav(const fs::path& path) {
  auto decoded = audio_io::decode_audio_file(test::read_bytes(path), "wav");
  EXPECT_TRUE(decoded) << path;
  return decoded ? decoded->audio : audio_io::DecodedAudio{};
}

inline void write_float_wav(const fs::path& path, const audio_io::DecodedAudio& audio) {
  audio_io::EncodeOptions options;
  options.encoding = audio_io::SampleEncoding::Float32;
  auto bytes = audio_io::encode_audio_file(audio, options);
  ASSERT_TRUE(bytes);
  test::write_bytes(path, *bytes);
}

// One audio track of the audio's channel count with one clip at `at`
// playing the whole audio.
struct AudioSession {
  model::Session s = model::default_session();
  std::uint64_t track = 0;
  std::uint64_t clip = 0;
  std::uint64_t source = 0;

  explicit AudioSession(const audio_io::DecodedAudio& audio, std::int64_t at = 0, std::string name = "Vox") {
    using Layout = model::ChannelFormat::Layout;
    track = *s.add_track(model::TrackKind::Audio,
                         model::ChannelFormat(audio.channels.size() == 2 ? Layout::Stereo : Layout::Mono), "Vox");
    model::Source src;
    src.id = source = *s.new_id();
    src.name = "input";
    src.path = "Audio Files/input.wav";
    src.channels = static_cast<std::uint16_t>(audio.channels.size());
    src.frames = audio.frames();
    src.sample_rate = s.sample_rate;
    s.sources.push_back(src);
    s.source_audio[source] = model::make_source_audio(audio);
    model::Clip c;
    c.id = clip = *s.new_id();
    c.name = std::move(name);
    c.start = at;
    c.length = static_cast<std::int64_t>(audio.frames());
    c.content = model::AudioContent{source, 0};
    s.track_by_id(track)->playlists[0].clips.push_back(c);
  }
};

// The audio the clip now plays, from its source's start.
inline audio_io::DecodedAudio clip_audio(const Engine& e, std::uint64_t clip) {
  const model::Clip* c = e.session().find_clip(clip);
  if (!c) return {};
  const auto* a = std::get_if<model::AudioContent>(&c->content);
  if (!a) return {};
  auto it = e.session().source_audio.find(a->source);
  return it == e.session().source_audio.end() ? audio_io::DecodedAudio{} : it->second->audio;
}

// `sox FILE -n remix 1 stat` (the first channel: stat reads interleaved
// samples as one signal) as name -> value ("Rough frequency", ...).
inline std::map<std::string, double> sox_stat(const fs::path& file) {
  auto r = test::run("sox " + test::shell_quote(file.string()) + " -n remix 1 stat 2>&1");
  std::map<std::string, double> out;
  static const std::regex line(R"(^([A-Za-z ()]+?)\s*:\s*(-?[0-9.eE+-]+)\s*$)");
  std::smatch m;
  std::istringstream in(r.out);
  for (std::string text; std::getline(in, text);) {
    if (std::regex_match(text, m, line)) {
      std::string key = std::regex_replace(m[1].str(), std::regex(R"(\s+)"), " ");
      out[key] = std::stod(m[2].str());
    }
  }
  return out;
}

// ffmpeg astats over all channels: "RMS level dB", "Peak level dB", ...
inline std::map<std::string, double> astats(const fs::path& file) {
  auto r = test::run("ffmpeg -nostdin -hide_banner -i " + test::shell_quote(file.string()) +
                         " -af astats=measure_perchannel=none -f null - 2>&1",
                     false);
  std::map<std::string, double> out;
  static const std::regex line(R"(\] ([A-Za-z ]+): (-?[0-9.]+|-?inf)\s*$)");
  std::smatch m;
  std::istringstream in(r.out);
  for (std::string text; std::getline(in, text);) {
    if (std::regex_search(text, m, line)) out[m[1].str()] = std::stod(m[2].str());
  }
  return out;
}

}  // namespace ostrel::engine::testing
