// A file read by position seen as bytes: the container checks and the
// decoding library's stream read through a few cached pages, so a file too
// large to hold in memory is checked and decoded like one that is held.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/records.hpp"
#include "ostrel/audio_io/wav.hpp"

namespace ostrel::audio_io::detail {

class PagedBytes {
 public:
  explicit PagedBytes(const PositionalReader& file) : file_(file) {}
  std::uint64_t size() const { return file_.size; }
  // The byte at `i` (< size()); 0 after a failed read, which failed() reports.
  std::uint8_t operator[](std::uint64_t i) const;
  // Copies [pos, pos + out.size()) straight from the file.
  bool read(std::uint64_t pos, std::span<std::uint8_t> out) const;
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  static constexpr std::uint64_t kPage = 64 * 1024;
  static constexpr std::size_t kSlots = 16;
  struct Slot {
    std::uint64_t page = ~std::uint64_t{0};
    std::vector<std::uint8_t> bytes;
  };
  const PositionalReader& file_;
  mutable std::array<Slot, kSlots> slots_;
  mutable std::optional<std::string> failure_;
};

// The bounds-checked readers of bytes.hpp for paged bytes.
inline bool fits(const PagedBytes& b, std::uint64_t pos, std::uint64_t n) {
  return pos <= b.size() && n <= b.size() - pos;
}
inline bool tag_at(const PagedBytes& b, std::uint64_t pos, std::string_view tag) {
  if (!fits(b, pos, tag.size())) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (b[pos + i] != static_cast<std::uint8_t>(tag[i])) return false;
  }
  return true;
}
inline std::uint16_t le16(const PagedBytes& b, std::uint64_t p) { return std::uint16_t(b[p] | (b[p + 1] << 8)); }
inline std::uint32_t le32(const PagedBytes& b, std::uint64_t p) {
  return std::uint32_t(b[p]) | (std::uint32_t(b[p + 1]) << 8) | (std::uint32_t(b[p + 2]) << 16) |
         (std::uint32_t(b[p + 3]) << 24);
}
inline std::uint64_t le64(const PagedBytes& b, std::uint64_t p) {
  return std::uint64_t(le32(b, p)) | (std::uint64_t(le32(b, p + 4)) << 32);
}
inline std::uint16_t be16(const PagedBytes& b, std::uint64_t p) { return std::uint16_t((b[p] << 8) | b[p + 1]); }
inline std::uint32_t be24(const PagedBytes& b, std::uint64_t p) {
  return (std::uint32_t(b[p]) << 16) | (std::uint32_t(b[p + 1]) << 8) | std::uint32_t(b[p + 2]);
}
inline std::uint32_t be32(const PagedBytes& b, std::uint64_t p) {
  return (std::uint32_t(b[p]) << 24) | (std::uint32_t(b[p + 1]) << 16) | (std::uint32_t(b[p + 2]) << 8) |
         std::uint32_t(b[p + 3]);
}
inline std::uint64_t be64(const PagedBytes& b, std::uint64_t p) {
  return (std::uint64_t(be32(b, p)) << 32) | be32(b, p + 4);
}

}  // namespace ostrel::audio_io::detail

namespace ostrel::audio_io {

// The container checks for either kind of bytes (`B` is a byte span or
// PagedBytes); the public span functions are these.
template <class B>
tl::expected<void, AudioError> check_wav_info_sizes_in(const B& file, std::uint64_t pos);
template <class B>
tl::expected<void, AudioError> check_flac_metadata_sizes_in(const B& file, std::uint64_t pos);
template <class B>
std::optional<std::string> flac_metadata_problem_in(const B& file, std::uint64_t pos);
template <class B>
std::optional<SourceInfo> empty_flac_info_in(const B& file, std::uint64_t pos);
template <class B>
tl::expected<void, AudioError> check_caf_sizes_in(const B& file, std::uint64_t pos);
template <class B>
tl::expected<bool, AudioError> check_mp4_sizes_in(const B& file, std::uint64_t start, std::uint64_t end,
                                                  unsigned level);

// The WAV and AIFF chunk readers for either kind of bytes; read_wav and
// read_aiff are the span forms.
template <class B>
tl::expected<PcmReadResult, AudioError> read_wav_in(const B& file);
template <class B>
tl::expected<PcmReadResult, AudioError> read_aiff_in(const B& file);

// Marks the budget exceeded and words the refusal.
namespace detail {
AudioError over_budget(DecodeBudget& budget);
}  // namespace detail

// The library decode of paged bytes.
tl::expected<DecodedFile, AudioError> decode_paged_with_library(const detail::PagedBytes& file, FileFormat hint,
                                                                DecodeBudget* budget = nullptr);

}  // namespace ostrel::audio_io
