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
  reader.size = source->len();
  reader.read_at = [source = std::move(source)](std::uint64_t offset,
                                                std::span<std::uint8_t> out) -> tl::expected<void, std::string> {
    if (auto r = source->read_at(offset, out); !r) return tl::unexpected(r.error().text);
    return {};
  };
  return reader;
}

bool decode_by_position(const std::shared_ptr<const media::FileSource>& source) {
  // A file whose bytes the memory for audio could not hold beside what it
  // holds is read by position too: reading it whole would pass the limit
  // before the decoder can refuse it.
  const std::uint64_t room = platform::audio_memory_limit() - std::min(platform::audio_memory_limit(),
                                                                        platform::audio_memory_held());
  return source->len() > kWholeReadLimit || source->len() > room ||
         audio_io::PcmBlockReader::open(positional_reader(source)).has_value();
}

bool whole_read_fits(std::uint64_t file_size, std::uint64_t declared_share) {
  const std::uint64_t limit = platform::audio_memory_limit(), held = platform::audio_memory_held();
  return declared_share >= file_size && held <= limit && file_size <= limit - held;
}

}  // namespace ostrel::engine
