/*
 * Opens a media file and decodes it to audio, choosing between reading all its bytes into memory
 * and fetching them by offset. The choice weighs file length, the room left under the audio memory
 * limit and whether the PCM block reader accepts the file. Whole reads need their bytes reserved
 * first, and when that is refused decoding falls back to reading by position.
 */
#include "ostrel/engine/media_file.hpp"

#include <fmt/format.h>

#include "ostrel/audio_io/pcm_reader.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/platform/audio_memory.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

tl::expected<std::shared_ptr<const media::FileSource>, CommandError> open_media_file_checked(const fs::path& path) {
  auto fd = open_regular_file_checked(path);
  if (!fd) return tl::unexpected(fd.error());
  return media::FileSource::adopt(*fd);
}

tl::expected<std::vector<std::uint8_t>, CommandError> read_whole_source(const media::ByteSource& source,
                                                                        const fs::path& path) {
  std::vector<std::uint8_t> bytes;
  const std::uint64_t size = source.len();
  // Tested before the cast below, which could otherwise cut a 64-bit length short where size_t is
  // narrower.
  if (size > bytes.max_size()) {
    return tl::unexpected(CommandError::failed(fmt::format("{}: file is too large", display_path(path))));
  }
  bytes.resize(static_cast<std::size_t>(size));
  if (auto r = source.read_at(0, bytes); !r) {
    return tl::unexpected(CommandError::failed(fmt::format("{}: {}", display_path(path), r.error().text)));
  }
  return bytes;
}

audio_io::PositionalReader positional_reader(media::SharedByteSource source) {
  audio_io::PositionalReader reader;
  // The length is taken before the next statement moves `source` away. The callback then shares
  // ownership, so the reader stays usable after the caller drops its pointer.
  reader.size = source->len();
  reader.read_at = [source = std::move(source)](std::uint64_t offset,
                                                std::span<std::uint8_t> out) -> tl::expected<void, std::string> {
    if (auto r = source->read_at(offset, out); !r) return tl::unexpected(r.error().text);
    return {};
  };
  return reader;
}

// The inner min keeps the unsigned subtraction from wrapping: with a limit of 100 and 130 held,
// room is 0, not a huge number.
bool decode_by_position(const std::shared_ptr<const media::FileSource>& source) {
  // A file whose bytes the memory for audio could not hold beside what it
  // holds is read by position too: reading it whole would pass the limit
  // before the decoder can refuse it.
  const std::uint64_t room = platform::audio_memory_limit() - std::min(platform::audio_memory_limit(),
                                                                        platform::audio_memory_held());
  // The cheap length tests run first, so the PCM probe is made only for files that pass both.
  return source->len() > kWholeReadLimit || source->len() > room ||
         audio_io::PcmBlockReader::open(positional_reader(source)).has_value();
}

std::optional<platform::AudioMemoryHold> reserve_whole_read(std::uint64_t file_size) {
  auto hold = platform::reserve_audio_memory(file_size);
  if (!hold) return std::nullopt;
  return std::move(*hold);
}

tl::expected<platform::AudioMemoryHold, DeclaredRefusal> reserve_declared_share(
    const std::shared_ptr<const media::FileSource>& source, std::uint32_t session_rate) {
  platform::AudioMemoryHold hold;
  audio_io::DecodeBudget budget = import_decode_budget(session_rate, hold);
  // The refusal copies the budget's flags after the check has run, since the budget itself ends
  // with this function.
  if (auto declared = audio_io::check_declared_length(positional_reader(source), &budget); !declared)
    return tl::unexpected(DeclaredRefusal{std::move(declared.error()), budget.refused, budget.exceeded});
  return hold;
}

tl::expected<audio_io::DecodedFile, MediaDecodeError> decode_media_file(
    const std::shared_ptr<const media::FileSource>& source, const fs::path& path,
    std::optional<std::string_view> hint, audio_io::DecodeBudget& budget) {
  // Decoder errors leave the first field empty; a failed whole read fills it with text instead.
  auto failed = [](audio_io::AudioError e) { return tl::unexpected(MediaDecodeError{std::nullopt, std::move(e)}); };
  if (!decode_by_position(source)) {
    if (auto declared = audio_io::check_declared_length(positional_reader(source), &budget); !declared)
      return failed(std::move(declared.error()));
    // A length that is missing or far too short (a share smaller than the
    // file itself) would let the decode grow to the limit while the bytes
    // are held beside it: such a file is read by position.
    const std::uint64_t declared_share = budget.memory ? budget.memory->bytes() : 0;
    std::optional<platform::AudioMemoryHold> bytes_hold;
    // With a 40 MB file, a declared share of 30 MB skips the reservation, while 400 MB tries to
    // reserve 40 MB more.
    if (declared_share >= source->len()) bytes_hold = reserve_whole_read(source->len());
    // The hold is declared outside this block, so it outlives the bytes it accounts for.
    if (bytes_hold) {
      auto bytes = read_whole_source(*source, path);
      if (!bytes) return tl::unexpected(MediaDecodeError{bytes.error().text(), {}});
      auto decoded = audio_io::decode_audio_file(*bytes, hint, &budget);
      if (!decoded) return failed(std::move(decoded.error()));
      return std::move(*decoded);
    }
  }
  // Also reached when the share was too small or the reservation was refused, with the budget
  // already used by the length check.
  auto decoded = audio_io::decode_audio_reader(positional_reader(source), hint, &budget);
  if (!decoded) return failed(std::move(decoded.error()));
  return std::move(*decoded);
}

}  // namespace ostrel::engine
