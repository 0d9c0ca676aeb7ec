/*
 * Copies the facts of an opened movie into a VideoInfo and writes such a record out as a JSON
 * object. The two functions share nothing but that struct, so a new field has to be added to both
 * of them.
 */
#include "ostrel/engine/video_info.hpp"

#include <nlohmann/json.hpp>

#include "ostrel/engine/json_forms.hpp"
#include "ostrel/video/movie.hpp"

namespace ostrel::engine {

VideoInfo video_info_from(const video::MovieReader& movie) {
  VideoInfo info;
  info.width = movie.width;
  info.height = movie.height;
  info.pixel_aspect = movie.pixel_aspect;
  // What a player shows: an edit list's cuts are not part of the movie.
  info.duration = movie.presented_duration;
  info.frame_rate = movie.frame_rate;
  // The presented count goes with the presented duration above; a count of stored frames would
  // disagree with it when an edit list cuts some away.
  info.frame_count = movie.presented_frame_count;
  // An empty id or name becomes "unknown", so neither codec field leaves here blank.
  info.codec = movie.codec_id.empty() ? "unknown" : movie.codec_id;
  info.codec_detail = movie.codec_name.empty() ? "unknown" : movie.codec_name;
  info.decodable = movie.decodable;
  info.has_audio = movie.has_audio;
  info.quicktime = movie.quicktime;
  return info;
}

nlohmann::json movie_info_to_value(const VideoInfo& info) {
  nlohmann::json out = nlohmann::json::object();
  out["width"] = info.width;
  out["height"] = info.height;
  out["pixel_aspect"] = number_or_null(info.pixel_aspect);
  out["duration"] = number_or_null(info.duration);
  out["frame_rate"] = number_or_null(info.frame_rate);
  out["frame_count"] = info.frame_count;
  out["codec"] = info.codec;
  out["codec_detail"] = info.codec_detail;
  out["decodable"] = info.decodable;
  out["has_audio"] = info.has_audio;
  out["quicktime"] = info.quicktime;
  return out;
}

}  // namespace ostrel::engine
