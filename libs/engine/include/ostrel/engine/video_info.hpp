#pragma once
// The description of an imported movie's video track, as the movie import's
// result reports it under `info`.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::video {
struct MovieReader;
}

namespace ostrel::engine {

struct VideoInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double pixel_aspect = 1.0;
  double duration = 0.0;    // seconds
  double frame_rate = 0.0;  // pictures per second
  std::uint64_t frame_count = 0;
  std::string codec;         // "h264", "prores", "mjpeg", another short name, or "unknown"
  std::string codec_detail;  // "H.264 High", "Apple ProRes 422", ...
  bool decodable = false;
  bool has_audio = false;
  bool quicktime = false;

  friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

VideoInfo video_info_from(const video::MovieReader& movie);

// All eleven keys; non-finite numbers become null.
nlohmann::json movie_info_to_value(const VideoInfo& info);

}  // namespace ostrel::engine
