/*
 * Both functions turn a library error into its message text and return early, so a caller has one
 * string to print on failure. Reading takes the rate, channel count and length from the file's
 * header first, sizes one buffer per channel from them, and then fills those buffers in place.
 * Writing goes through a sink, an encoder that takes over the sink, one call with all the frames,
 * and a closing finish.
 */
#pragma once
// WAV files for the benchmarks' own processes: read whole a block at a time
// through the streaming reader (the WAV copy's input path) and written through
// the streaming writer, as 32-bit float.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "ostrel/audio_io/pcm_reader.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"
#include "ostrel/platform/heap.hpp"

namespace ostrel::bench {

struct WavAudio {
  std::vector<std::vector<float>> channels;
  std::uint32_t rate = 0;
};

inline tl::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path) {
  auto reader = audio_io::PcmBlockReader::open_file(path);
  if (!reader) return tl::unexpected(reader.error().message());
  WavAudio out;
  out.rate = reader->info().sample_rate;
  const auto frames = static_cast<std::size_t>(reader->info().frames);
  for (std::size_t c = 0; c < reader->info().channels; ++c)
    out.channels.push_back(platform::large_buffer<float>(frames));
  constexpr std::size_t kBlock = 16384;
  std::vector<std::span<float>> to(out.channels.size());
  for (std::size_t at = 0; at < frames;) {
    // The spans are rebuilt on each pass because the write position has moved. They reach to the
    // end of the buffers, while the count passed to read caps a pass at one block.
    for (std::size_t c = 0; c < to.size(); ++c) to[c] = std::span<float>(out.channels[c].data() + at, frames - at);
    auto n = reader->read(to, std::min(kBlock, frames - at));
    if (!n) return tl::unexpected(n.error().message());
    // A read of no frames would leave the position unchanged and the loop running for ever.
    if (*n == 0) break;
    at += static_cast<std::size_t>(*n);
  }
  return out;
}

inline tl::expected<void, std::string> write_float_wav(const std::filesystem::path& path,
                                                       const std::vector<std::vector<float>>& channels,
                                                       std::uint32_t rate) {
  auto sink = audio_io::AudioSink::create_file(path);
  if (!sink) return tl::unexpected(sink.error().message());
  auto encoder = audio_io::StreamEncoder::new_wav(std::move(*sink), channels.size(), rate,
                                                  audio_io::SampleEncoding::Float32, false, std::nullopt, std::nullopt);
  if (!encoder) return tl::unexpected(encoder.error().message());
  std::size_t frames = 0;
  for (const auto& c : channels) frames = std::max(frames, c.size());
  if (auto r = encoder->write_frames(channels, frames); !r) return tl::unexpected(r.error().message());
  // Finishing consumes the encoder, and its error counts as a failed write too.
  auto done = std::move(*encoder).finish();
  if (!done) return tl::unexpected(done.error().message());
  return {};
}

}  // namespace ostrel::bench
