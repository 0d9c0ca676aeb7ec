// Our side of the file comparisons in ostrel_audio_io_bench, as a process of
// its own: a WAV file read a block at a time and written again through the
// streaming writer, as 24-bit FLAC or 24-bit WAV (the same bytes as the
// whole-file writers give). It links only the streaming reader and writers,
// so, as the tools beside it, it loads no decoders the job does not use.
//   ostrel_audio_convert --flac IN.wav OUT.flac
//   ostrel_audio_convert --wav-copy IN.wav OUT.wav
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/audio_io/pcm_reader.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"

using namespace ostrel::audio_io;
namespace fs = std::filesystem;

namespace {

int convert(const std::string& mode, const fs::path& in, const fs::path& out) {
  auto reader = PcmBlockReader::open_file(in);
  if (!reader) return std::fprintf(stderr, "%s\n", reader.error().message().c_str()), 1;
  auto sink = AudioSink::create_file(out);
  if (!sink) return std::fprintf(stderr, "%s\n", sink.error().message().c_str()), 1;
  const std::size_t channels = reader->info().channels;
  const std::uint32_t rate = reader->info().sample_rate;
  auto encoder = mode == "--flac"
                     ? StreamEncoder::new_flac(std::move(*sink), channels, rate, SampleEncoding::Int24, false)
                     : StreamEncoder::new_wav(std::move(*sink), channels, rate, SampleEncoding::Int24, false,
                                              reader->broadcast(), std::nullopt);
  if (!encoder) return std::fprintf(stderr, "%s\n", encoder.error().message().c_str()), 1;
  constexpr std::size_t kBlock = 16384;
  std::vector<std::vector<float>> block(channels, std::vector<float>(kBlock));
  std::vector<std::span<float>> out_spans(block.begin(), block.end());
  std::vector<std::span<const float>> in_spans(block.begin(), block.end());
  for (;;) {
    auto n = reader->read(out_spans, kBlock);
    if (!n) return std::fprintf(stderr, "%s\n", n.error().message().c_str()), 1;
    if (*n == 0) break;
    if (auto r = encoder->write_frames(in_spans, *n); !r)
      return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  }
  auto done = std::move(*encoder).finish();
  if (!done) return std::fprintf(stderr, "%s\n", done.error().message().c_str()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "--flac" || std::string(argv[1]) == "--wav-copy"))
    return convert(argv[1], argv[2], argv[3]);
  std::fprintf(stderr, "usage: ostrel_audio_convert --flac|--wav-copy IN.wav OUT\n");
  return 2;
}
