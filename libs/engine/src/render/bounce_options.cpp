/*
 * Turns the JSON parameters of the two bounce commands into option structs, filling in defaults
 * and answering bad input with an error that names the command. parse_bounce_options and
 * parse_stem_bounce_options are the entry points, and they share the helpers for range, sample
 * encoding and fold-down. Parameters are read in a fixed order and the first bad one ends the
 * parse. The engine is consulted for the range and for bus names but is not changed.
 */
#include "ostrel/engine/bounce_options.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/timebase/text.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

constexpr std::string_view kMix = "file.bounce_mix";
constexpr std::string_view kStems = "file.bounce_stems";

CommandError bad(std::string_view command, std::string message) {
  return CommandError::bad_params(std::string(command), std::move(message));
}

// Changes the letters A to Z and nothing else, whatever the locale, so the bytes of multi-byte
// UTF-8 characters pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty or reversed range bounces the whole session, at least a sample.
tl::expected<std::pair<std::int64_t, std::int64_t>, CommandError> bounce_range(const Engine& engine,
                                                                               std::string_view command,
                                                                               const Json& params) {
  auto range = parse_range_args(engine, command, params);
  if (!range) return tl::unexpected(range.error());
  // Both given bounds are dropped here: 500 to 500 in a session that ends at 96000 gives 0 to
  // 96000. An empty session gives 0 to 1.
  if (range->first >= range->second)
    return std::pair<std::int64_t, std::int64_t>{0, std::max<std::int64_t>(engine.session().content_end(), 1)};
  return *range;
}

}  // namespace

audio_io::SampleEncoding bounce_sample_encoding(const Json& params) {
  if (!params.is_object()) return audio_io::SampleEncoding::Int24;
  auto it = params.find("bit_depth");
  if (it == params.end()) return audio_io::SampleEncoding::Int24;
  // Working on the dumped JSON text lets the number 16 and the string "16" be read alike once the
  // quotes are stripped. Unrecognized values fall back to 24 bits without an error.
  std::string text = it->dump();
  std::string_view t = text;
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t == "16") return audio_io::SampleEncoding::Int16;
  if (t == "32" || t == "32f") return audio_io::SampleEncoding::Float32;
  return audio_io::SampleEncoding::Int24;
}

// Takes the format from the file extension: "mix.final.FLAC" gives "flac". A name without a dot,
// or with just a leading one such as ".flac", counts as having no extension and gives "wav".
std::string format_text_from_target(const fs::path& target) {
  const std::string name = target.filename().native();
  // The last dot of ".." is at index 1, so the check for a leading dot below would not catch it.
  if (name == "..") return "wav";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "wav";
  const std::string ext = name.substr(dot + 1);
  if (!platform::is_valid_utf8(ext)) return "wav";
  return ascii_lower(ext);
}

// Returns whether to fold down to stereo. A missing, blank or "none" value means no; other text is
// refused, so that a misspelling does not quietly produce a file with all its channels.
tl::expected<bool, CommandError> parse_fold_down(const Json& params, std::string_view command) {
  auto text = param_str(params, "fold_down");
  if (!text) return false;
  const std::string_view trimmed = timebase::trim_unicode_whitespace(*text);
  if (ascii_lower(trimmed) == "stereo") return true;
  if (trimmed == "none" || trimmed.empty()) return false;
  return tl::unexpected(bad(command, fmt::format("unknown fold_down `{}` (use \"stereo\")", platform::quoted_text(trimmed))));
}

tl::expected<BounceOptions, CommandError> parse_bounce_options(const Engine& engine, const Json& params) {
  auto path = required_path_param(kMix, params);
  if (!path) return tl::unexpected(path.error());
  BounceOptions o;
  o.path = std::move(*path);
  auto range = bounce_range(engine, kMix, params);
  if (!range) return tl::unexpected(range.error());
  o.start = range->first;
  o.end = range->second;

  // An explicit format wins over the extension, so "mix.flac" with format "wav" is written as WAV
  // under that name.
  const std::string format =
      param_str(params, "format") ? std::string(*param_str(params, "format")) : format_text_from_target(o.path);
  auto file_format = audio_io::audio_format_from_name(format);
  if (!file_format) {
    return tl::unexpected(
        bad(kMix, fmt::format("cannot write `{}` files (supported: {})", platform::quoted_text(format), "wav, aif, aiff, flac")));
  }
  o.encode.format = *file_format;
  o.encode.encoding = bounce_sample_encoding(params);
  o.encode.dither = param_bool_or(params, "dither", true);
  o.normalize = param_bool_or(params, "normalize", false);
  auto fold = parse_fold_down(params, kMix);
  if (!fold) return tl::unexpected(fold.error());
  o.fold_down = *fold;

  if (auto source = param_str(params, "source")) {
    const std::string_view name = timebase::trim_unicode_whitespace(*source);
    // A blank source or "main" in any case leaves the source at its default. The check comes
    // before the lookup, so a bus that is itself called Main cannot be chosen by name.
    if (!name.empty() && ascii_lower(name) != "main") {
      const model::Bus* bus = engine.session().bus_by_name(name);
      if (bus == nullptr) return tl::unexpected(bad(kMix, fmt::format("unknown bus `{}`", platform::quoted_text(name))));
      o.source = BounceSource::Bus;
      // The bus is passed on by id, which is what bounce_mix looks it up by.
      o.bus = bus->id;
    }
  }
  return o;
}

// Like parse_bounce_options, but for a folder of files: there is no file name to take a format
// from, and neither normalize nor source is read.
tl::expected<StemBounceOptions, CommandError> parse_stem_bounce_options(const Engine& engine, const Json& params) {
  auto dir = required_path_param(kStems, params, "dir");
  if (!dir) return tl::unexpected(dir.error());
  StemBounceOptions o;
  o.dir = std::move(*dir);
  auto range = bounce_range(engine, kStems, params);
  if (!range) return tl::unexpected(range.error());
  o.start = range->first;
  o.end = range->second;
  const auto format = param_str(params, "format");
  // WAV is the starting choice and stays for a missing format or for text that the two tests below
  // do not match.
  o.encode.format = audio_io::FileFormat::Wav;
  if (format && (*format == "aif" || *format == "aiff")) o.encode.format = audio_io::FileFormat::Aiff;
  if (format && *format == "flac") o.encode.format = audio_io::FileFormat::Flac;
  o.encode.encoding = bounce_sample_encoding(params);
  auto fold = parse_fold_down(params, kStems);
  if (!fold) return tl::unexpected(fold.error());
  o.fold_down = *fold;
  o.encode.dither = param_bool_or(params, "dither", true);
  return o;
}

}  // namespace ostrel::engine
