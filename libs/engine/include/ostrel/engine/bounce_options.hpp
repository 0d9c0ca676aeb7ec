#pragma once
// The parameters of a mix bounce and of a stem bounce as the bounce commands
// and the GUI's Bounce dialog read them. Reading renders nothing.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

class Engine;
using Json = nlohmann::json;

// What a mix bounce renders: the main mix, or one bus.
enum class BounceSource : std::uint8_t { Main = 0, Bus = 1 };

struct BounceOptions {
  std::filesystem::path path;
  std::int64_t start = 0;
  std::int64_t end = 1;
  audio_io::EncodeOptions encode;  // no broadcast info
  bool normalize = false;          // to a peak of -0.1 dBFS
  bool fold_down = false;          // a wider mix folded down to stereo
  BounceSource source = BounceSource::Main;
  std::uint64_t bus = 0;
};

struct StemBounceOptions {
  std::filesystem::path dir;
  std::int64_t start = 0;
  std::int64_t end = 1;
  audio_io::EncodeOptions encode;
  bool fold_down = false;
};

// `file.bounce_mix`: `path`, the range (the whole session when empty),
// the format (`format`, else the target's extension, else WAV), `bit_depth`,
// `dither`, `normalize`, `fold_down` and `source`, checked in that order.
tl::expected<BounceOptions, CommandError> parse_bounce_options(const Engine& engine, const Json& params);
// `file.bounce_stems`: `dir`, the range, an exact `format` ("aif", "aiff",
// "flac", else WAV), `bit_depth`, `fold_down` and `dither`.
tl::expected<StemBounceOptions, CommandError> parse_stem_bounce_options(const Engine& engine, const Json& params);

// `fold_down`: "stereo" in any case folds down, "none" or "" does not, any
// other text is refused for `command`; a missing or non-text value is false.
tl::expected<bool, CommandError> parse_fold_down(const Json& params, std::string_view command);

// `bit_depth` by its JSON text without surrounding quotes: "16" Int16, "32"
// and "32f" Float32, anything else (and none) Int24.
audio_io::SampleEncoding bounce_sample_encoding(const Json& params);

// The format text a target's file name implies ("wav" when it has none).
std::string format_text_from_target(const std::filesystem::path& target);

}  // namespace ostrel::engine
