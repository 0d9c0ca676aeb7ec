// Media the clips play: audio files (Source) and movie files (VideoSource).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::model {

// Container format of an audio file; written as the variant name.
enum class FileFormat : std::uint8_t { Wav, Aiff, Flac, Mp3, Ogg, Aac, Alac, Caf, Other };

std::string_view file_format_name(FileFormat format);
std::optional<FileFormat> file_format_from_name(std::string_view name);

// Fields in the order of the session file.
struct Source {
  std::uint64_t id = 0;
  std::string name{};
  std::string path{};
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  FileFormat format = FileFormat::Wav;
  // Sample position at which the audio was recorded; 0 when it carries none.
  std::uint64_t time_reference = 0;
  // The audio lives only in the session's memory until the next save.
  bool unsaved = false;

  friend bool operator==(const Source&, const Source&) = default;
};

// Fields in the order of the session file.
struct VideoSource {
  std::uint64_t id = 0;
  std::string name{};
  std::string path{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Frames per second and length in seconds; finite and not negative.
  double frame_rate = 0.0;
  double duration = 0.0;
  std::string codec{};
  // Never saved: why the movie was not found when the session was opened.
  std::optional<std::string> offline{};

  // The saved fields; `offline` describes this computer, not the session.
  friend bool operator==(const VideoSource& a, const VideoSource& b) {
    return a.id == b.id && a.name == b.name && a.path == b.path && a.width == b.width && a.height == b.height &&
           a.frame_rate == b.frame_rate && a.duration == b.duration && a.codec == b.codec;
  }
};

}  // namespace ostrel::model
