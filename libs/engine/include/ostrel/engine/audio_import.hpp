#pragma once
// Audio files into the session: decoding and conversion to the session rate,
// registration as an unsaved source and a clip of the whole source on a
// track.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {

// Sample budgets after conversion to the session rate.
inline constexpr std::uint64_t kImportSampleBudget = 1073741824;
inline constexpr std::uint64_t kSamplerSampleBudget = 230400000;

// The import budget handed to the decoder, so that a file beyond it, or
// beyond the program's memory for audio, is refused before its samples are
// kept (import, session open, bundles). `memory` grows to what the decode
// holds; the source made from it keeps it.
inline audio_io::DecodeBudget import_decode_budget(std::uint32_t session_rate, platform::AudioMemoryHold& memory) {
  return audio_io::DecodeBudget{kImportSampleBudget, session_rate, false, &memory};
}

// Files larger than this are decoded from the open file instead of being
// read into memory first.
inline constexpr std::uint64_t kWholeReadLimit = std::uint64_t{1} << 32;

struct TooLarge {};

// The channels at `target` Hz (a source rate of 0 counts as 1), or TooLarge
// when target x channels x frames / rate exceeds the budget; checked before
// any conversion work. Equal rates return the audio unchanged.
tl::expected<audio_io::DecodedAudio, TooLarge> resample_for_session(audio_io::DecodedAudio audio,
                                                                    std::uint32_t target, std::uint64_t budget);

// The session's name for a decoded file's container.
model::FileFormat model_file_format(audio_io::FileFormat format);

// The decoder's hint from a file name: the text after the last "." (not a
// leading one), ASCII lower-cased; none for ".wav", "..", or invalid UTF-8.
std::optional<std::string> import_format_hint(std::string_view name);

// Decodes a whole file held in memory. `name` is the file name ("Audio" when
// the path has none); it gives the format hint and starts every message:
// "{}: {}" (decoder), "{}: file is too large to import", "{}: no audio".
// `hold` is the file's share of the memory for audio so far (what a check
// of its declared length took): the decode grows it and the source keeps
// it, so the file counts once.
tl::expected<ImportedAudio, CommandError> import_audio_file(std::string_view name,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::uint32_t session_rate,
                                                            platform::AudioMemoryHold hold = {});
// The same for a file read by position (too large to hold, or a movie).
tl::expected<ImportedAudio, CommandError> import_audio_reader(std::string_view name,
                                                              const audio_io::PositionalReader& reader,
                                                              std::uint32_t session_rate,
                                                              platform::AudioMemoryHold hold = {});

// Registers the audio as an unsaved source (`source_path` as its path when
// given) and places a clip of all of it at `at` on `track`, or on a new
// Audio track named after the file. Returns {track, clip, source, frames,
// channels}.
tl::expected<nlohmann::json, CommandError> import_media_file(Engine& engine, std::string_view name,
                                                             const ImportedAudio& audio,
                                                             std::optional<std::string> source_path,
                                                             std::optional<std::uint64_t> track, std::int64_t at);

// The share of the memory for audio that a file's headers declare for an
// import at `session_rate`, taken now, so that the files of one import are
// refused before any is decoded when their declared lengths together do
// not fit. A file that declares nothing takes nothing yet. Refusals read as
// `decode_file_for_import`'s.
tl::expected<platform::AudioMemoryHold, CommandError> reserve_declared_import(const std::filesystem::path& path,
                                                                             std::uint32_t session_rate);

// Reads and decodes a file for a later import; touches nothing but the
// file, so any thread may run it. The entry's path is the canonical one.
// `hold` is what `reserve_declared_import` took for the file, if anything.
tl::expected<DecodedImport, CommandError> decode_file_for_import(const std::filesystem::path& path,
                                                                 std::uint32_t session_rate,
                                                                 platform::AudioMemoryHold hold = {});

}  // namespace ostrel::engine
