// Elastic Time rendering speed: `clip.elastic_properties` with ratio 1.5 on
// a clip of an Elastic Time track beside `rubberband -t 1.5` on the same
// stereo float WAV, in seconds of audio per CPU second (best of 3). Our side
// is the command alone on audio in memory; rubberband's side is its run less
// a plain `sox` copy of the same file, which stands for reading and writing.
//
//   ostrel_elastic_bench [seconds of stereo audio, default 30]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "material.hpp"
#include "process_time.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = ostrel::model;
constexpr std::uint32_t kRate = 48000;
constexpr double kRatio = 1.5;

using ostrel::bench::cpu_seconds;

// A session with one stereo Elastic Time track holding one clip of `audio`.
std::optional<std::pair<model::Session, std::uint64_t>> make_session(std::vector<std::vector<float>> audio) {
  model::Session s = model::default_session();
  s.sample_rate = kRate;
  auto track = s.add_track(model::TrackKind::Audio, model::ChannelFormat(model::ChannelFormat::Layout::Stereo), "A");
  if (!track) return std::nullopt;
  s.track_by_id(*track)->elastic = "Polyphonic";
  const auto frames = static_cast<std::int64_t>(audio[0].size());
  ostrel::audio_io::DecodedAudio decoded{std::move(audio), kRate};
  auto source = ostrel::engine::add_unsaved_source(s, "bench", model::make_source_audio(std::move(decoded)),
                                                   std::nullopt, model::FileFormat::Wav);
  if (!source) return std::nullopt;
  model::Clip c;
  c.id = *s.new_id();
  c.name = "bench";
  c.length = frames;
  c.content = model::AudioContent{*source, 0};
  s.track_by_id(*track)->playlists[0].clips.push_back(c);
  return std::pair{std::move(s), c.id};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30.0;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  auto input = ostrel::bench::programme_material(frames, kRate, 4242, 220.0, 0.1);

  char tmpl[] = "/tmp/ostrel-elastic-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  {
    ostrel::audio_io::EncodeOptions options;
    options.encoding = ostrel::audio_io::SampleEncoding::Float32;
    auto bytes = ostrel::audio_io::encode_audio_file({input, kRate}, options);
    if (!bytes || !ostrel::audio_io::write_file_synced(in, *bytes)) return 1;
  }

  auto made = make_session(std::move(input));
  if (!made) return 1;
  const auto& [session, clip] = *made;
  double ours = 1e30;
  for (int i = 0; i < 3; ++i) {
    ostrel::engine::Engine engine(session);
    const nlohmann::json params = {{"clips", {clip}}, {"ratio", kRatio}};
    const double t0 = cpu_seconds();
    auto r = engine.execute("clip.elastic_properties", params);
    ours = std::min(ours, cpu_seconds() - t0);
    if (!r || (*r)["rendered"] != 1) {
      fmt::print(stderr, "clip.elastic_properties failed: {}\n", r ? r->dump() : r.error().text());
      return 1;
    }
  }
  const double our_speed = seconds / ours;

  std::optional<double> rubber;
  const bool have_tools = std::system("sox --version >/dev/null 2>&1") == 0 &&
                          std::system("rubberband --version >/dev/null 2>&1") == 0;
  if (have_tools) {
    const auto copy = ostrel::bench::best_process_time({"sox", "-V1", in.string(), out.string()}, 3);
    const auto run = ostrel::bench::best_process_time(
        {"rubberband", "-q", "-t", fmt::format("{}", kRatio), in.string(), out.string()}, 3);
    if (copy && run) rubber = seconds / std::max(run->cpu - copy->cpu, 1e-6);
  }

  fmt::print(
      "Elastic Time rendering, ratio {}, {} s of stereo float audio at 48 kHz; speed in seconds of audio per CPU "
      "second (best of 3)\n",
      kRatio, seconds);
  fmt::print("{:<26} {:>10} {:>12} {:>16}\n", "", "ours", "rubberband", "ours/rubberband");
  fmt::print("{:<26} {:>9.0f}x {:>12} {:>16}\n", "clip.elastic_properties", our_speed,
             rubber ? fmt::format("{:.0f}x", *rubber) : std::string("n/a"),
             rubber ? fmt::format("{:.2f}", our_speed / *rubber) : std::string("n/a"));
  fmt::print(
      "\nA ratio above 1 means the engine renders faster than rubberband. The engine works on audio already in "
      "memory; rubberband is charged for its run less a plain sox copy of the file.\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
