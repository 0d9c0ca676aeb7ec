#pragma once
// Our side of a benchmark run as a whole process, file to file like the
// command-line tools beside it: a WAV imported as the program imports a file
// (a new track holding one clip of it), and the audio a command left in a
// clip written out as a 32-bit float WAV.
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "audio_files.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::bench {

struct ImportedClip {
  std::uint64_t track = 0;
  std::uint64_t clip = 0;
  std::int64_t frames = 0;
};

inline tl::expected<ImportedClip, std::string> import_wav(engine::Engine& e, const std::filesystem::path& file) {
  auto decoded = engine::decode_file_for_import(file, e.session().sample_rate);
  if (!decoded) return tl::unexpected(decoded.error().text());
  auto placed =
      engine::import_media_file(e, file.filename().string(), decoded->imported, std::nullopt, std::nullopt, 0);
  if (!placed) return tl::unexpected(placed.error().text());
  return ImportedClip{(*placed)["track"].get<std::uint64_t>(), (*placed)["clip"].get<std::uint64_t>(),
                      (*placed)["frames"].get<std::int64_t>()};
}

// The whole source the clip now plays (a rendering command gives the clip a
// source of its own).
inline tl::expected<void, std::string> write_clip_source(const model::Session& s, std::uint64_t clip,
                                                         const std::filesystem::path& file) {
  const model::Clip* c = s.find_clip(clip);
  const auto* content = c ? std::get_if<model::AudioContent>(&c->content) : nullptr;
  if (!content) return tl::unexpected(fmt::format("clip {} holds no audio", clip));
  const auto audio = s.source_audio.find(content->source);
  if (audio == s.source_audio.end() || !audio->second)
    return tl::unexpected(fmt::format("source {} has no audio", content->source));
  return write_float_wav(file, audio->second->audio.channels, s.sample_rate);
}

}  // namespace ostrel::bench
