// Format detection and dispatch to the PCM readers or the decoding library.
#include "ostrel/audio_io/decode.hpp"

#include <fmt/format.h>

#include <string>

#include "bytes.hpp"
#include "ostrel/audio_io/aiff.hpp"
#include "ostrel/audio_io/pcm.hpp"
#include "ostrel/audio_io/pcm_reader.hpp"
#include "ostrel/audio_io/wav.hpp"
#include "ostrel/platform/heap.hpp"
#include "paged_bytes.hpp"
#include "pcm_convert.hpp"

namespace ostrel::audio_io {

using namespace detail;

// Judges the format by content alone and gives nullopt when nothing matches or fewer than four
// bytes are there. `nested` is set for the one look behind an ID3 tag: a second tag found there
// counts as MP3 at once, so the recursion goes no deeper than one step.
std::optional<FileFormat> sniff_audio_format(std::span<const std::uint8_t> b, bool nested) {
  const std::size_t n = b.size();
  if (n < 4) return std::nullopt;
  bool skip_magic = false;
  if ((tag_at(b, 0, "RIFF") || tag_at(b, 0, "RF64") || tag_at(b, 0, "BW64")) && n >= 12 && tag_at(b, 8, "WAVE"))
    return FileFormat::Wav;
  if (tag_at(b, 0, "FORM") && n >= 12) {
    if (tag_at(b, 8, "AIFC") || tag_at(b, 8, "AIFF")) return FileFormat::Aiff;
    skip_magic = true;
  }
  if (!skip_magic) {
    if (b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return FileFormat::Other;
    if (tag_at(b, 0, "OggS")) return FileFormat::Ogg;
    if (tag_at(b, 0, "caff")) return FileFormat::Caf;
    if (tag_at(b, 0, "fLaC")) return FileFormat::Flac;
  }
  if (n > 7) {
    if (tag_at(b, 4, "ftyp")) {
      // A plain byte search, not a walk through the boxes: the first "stsd" anywhere in `b`
      // decides. The codec's name lies 16 bytes on, past the box type, the version and flags, the
      // entry count and the entry's size, 4 bytes each. If those 20 bytes are not all there, the
      // file counts as AAC.
      for (std::size_t o = 0; o + 4 <= n; ++o) {
        if (tag_at(b, o, "stsd")) {
          if (o + 20 > n) return FileFormat::Aac;
          return tag_at(b, o + 16, "alac") ? FileFormat::Alac : FileFormat::Aac;
        }
      }
      return FileFormat::Aac;
    }
    if (tag_at(b, 0, "ID3") && n >= 10) {
      if (nested) return FileFormat::Mp3;
      // The tag's size is four bytes of 7 bits each and leaves out the 10-byte header. Bytes 00 00
      // 02 01 give 2 * 128 + 1 = 257, so the audio starts at 267, or at 277 when the flag below
      // announces a footer.
      std::uint64_t tag = 10 + ((std::uint64_t(b[6] & 0x7F) << 21) | (std::uint64_t(b[7] & 0x7F) << 14) |
                                (std::uint64_t(b[8] & 0x7F) << 7) | std::uint64_t(b[9] & 0x7F));
      if (b[5] & 0x10) tag += 10;
      // A tag that runs past the bytes at hand, or one with nothing recognisable behind it, leaves
      // MP3 as the answer.
      if (tag <= n)
        if (auto inner = sniff_audio_format(b.subspan(std::size_t(tag)), true)) return inner;
      return FileFormat::Mp3;
    }
  }
  // An MPEG audio frame starts with eleven set bits. Nonzero layer bits (0x06) mean MP3: FF FB has
  // 0x02 there. ADTS AAC keeps them zero under a twelve-bit sync, as in FF F1. FF E0 passes
  // neither test and stays unknown.
  if (b[0] == 0xFF && b[1] >= 0xE0) {
    if ((b[1] & 0x06) != 0) return FileFormat::Mp3;
    if (b[1] >= 0xF0) return FileFormat::Aac;
  }
  return std::nullopt;
}

// Content outranks the name: a FLAC stream called "x.wav" is still FLAC. The extension is read
// only when sniffing finds nothing, without its leading dots and in ASCII lower case, so ".WAV"
// and "wav" are the same.
FileFormat detect_audio_format(std::span<const std::uint8_t> file, std::optional<std::string_view> extension) {
  if (auto f = sniff_audio_format(file, false)) return *f;
  if (!extension) return FileFormat::Other;
  std::string_view e = *extension;
  while (!e.empty() && e.front() == '.') e.remove_prefix(1);
  std::string s(e);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (s == "wav" || s == "bwf" || s == "wave" || s == "rf64") return FileFormat::Wav;
  if (s == "aif" || s == "aiff" || s == "aifc") return FileFormat::Aiff;
  if (s == "flac") return FileFormat::Flac;
  if (s == "mp3" || s == "mp2" || s == "mp1") return FileFormat::Mp3;
  if (s == "ogg" || s == "oga") return FileFormat::Ogg;
  if (s == "aac" || s == "m4a" || s == "m4b" || s == "mp4" || s == "adts") return FileFormat::Aac;
  if (s == "caf") return FileFormat::Caf;
  return FileFormat::Other;
}

// Not a pure test: with `memory` set it also grows that reservation and may fill `refused`. The
// estimate is done in double so that a huge declared length cannot wrap round to a small one. At a
// target of 48000 Hz, 441000 stereo frames at 44100 Hz become 48000 * 2 * 441000 / 44100 = 960000
// samples. Exactly `max_samples` still passes, and a rate of 0 counts as 1 Hz.
bool DecodeBudget::over(std::uint64_t frames, std::uint64_t channels, std::uint32_t rate) {
  const double from = rate == 0 ? 1.0 : double(rate);
  const double converted = double(target_rate) * double(channels) * double(frames) / from;
  if (converted > double(max_samples)) return true;
  if (memory == nullptr) return false;
  // Within max_samples (at most 2^30 here), so neither figure overflows.
  std::uint64_t need = held_audio_bytes(std::uint64_t(converted));
  // When the rates differ, the source samples are counted on top of the converted ones: for 441000
  // stereo frames that adds 3528000 bytes.
  if (rate != target_rate) need += frames * channels * sizeof(float);
  if (auto r = memory->grow_to(need); !r) {
    refused = r.error();
    return true;
  }
  return false;
}

namespace detail {

// Call this once `over` has returned true. `exceeded` marks the budget itself, so the cause need
// not be read from the error's text; a memory refusal keeps its own reason in `refused`.
AudioError over_budget(DecodeBudget& budget) {
  budget.exceeded = true;
  return AudioError::too_large(fmt::format("more than {} samples at {} Hz", budget.max_samples, budget.target_rate));
}

}  // namespace detail

namespace {

tl::expected<DecodedFile, AudioError> decode_pcm_file(std::span<const std::uint8_t> file, PcmFile pcm,
                                                      DecodeBudget* budget) {
  // The declared length decides before any sample is converted.
  if (budget && budget->over(pcm.info.frames, pcm.info.channels, pcm.info.sample_rate))
    return tl::unexpected(over_budget(*budget));
  std::span<const std::uint8_t> data;
  // The header's offset and length are cut to the bytes present, as `subspan` must not reach past
  // the end. With an offset of 44, a length of 1000 and a file of 544 bytes, 500 bytes are left.
  // An offset at or past the end leaves `data` empty.
  if (pcm.data_offset < file.size()) {
    const std::uint64_t len = std::min<std::uint64_t>(pcm.data_len, file.size() - pcm.data_offset);
    data = file.subspan(std::size_t(pcm.data_offset), std::size_t(len));
  }
  auto channels = decode_raw_pcm(data, pcm.layout, pcm.info.channels, pcm.info.frames);
  if (!channels) return tl::unexpected(channels.error());
  DecodedFile out;
  out.broadcast = std::move(pcm.broadcast);
  out.info = pcm.info;
  out.audio.channels = std::move(*channels);
  out.audio.sample_rate = pcm.info.sample_rate;
  // Replaces the header's count, copied with `info` above, by the frames the decoded channels
  // hold.
  out.info.frames = out.audio.frames();
  return out;
}

}  // namespace

tl::expected<DecodedFile, AudioError> decode_audio_file(std::span<const std::uint8_t> file,
                                                        std::optional<std::string_view> extension,
                                                        DecodeBudget* budget) {
  const FileFormat format = detect_audio_format(file, extension);
  // The format may rest on the extension alone, so the magic is tested again before the header
  // reader runs. A file named .aiff without it goes to the library at the end, with AIFF as a mere
  // hint.
  if (format == FileFormat::Aiff && file.size() >= 12 && tag_at(file, 0, "FORM") &&
      (tag_at(file, 8, "AIFC") || tag_at(file, 8, "AIFF"))) {
    auto r = read_aiff(file);
    if (!r) return tl::unexpected(r.error());
    if (std::holds_alternative<NotHandled>(*r)) return decode_with_library(file, FileFormat::Aiff, budget);
    return decode_pcm_file(file, std::get<PcmFile>(std::move(*r)), budget);
  }
  if (format == FileFormat::Wav && file.size() >= 12 &&
      (tag_at(file, 0, "RIFF") || tag_at(file, 0, "RF64") || tag_at(file, 0, "BW64")) && tag_at(file, 8, "WAVE")) {
    auto r = read_wav(file);
    if (!r) return tl::unexpected(r.error());
    if (auto* nh = std::get_if<NotHandled>(&*r)) {
      auto lib = decode_with_library(file, FileFormat::Wav, budget);
      // The library's result has no broadcast data, so what the header reader found is put in
      // here.
      if (lib) lib->broadcast = nh->broadcast;
      return lib;
    }
    return decode_pcm_file(file, std::get<PcmFile>(std::move(*r)), budget);
  }
  return decode_with_library(file, format, budget);
}

namespace {

// PCM WAV and AIFF read a block at a time straight into the channels: the
// values decode_audio_file gives, without the file's bytes held whole or the
// decoding library.
tl::expected<DecodedFile, AudioError> decode_pcm_blocks(PcmBlockReader reader) {
  // A reference into `reader`, which therefore has to stay in place until the function ends.
  const SourceInfo& info = reader.info();
  // Must come before the buffers below, whose size is the declared frame count.
  if (auto r = detail::check_decode_size(info.frames, info.channels); !r) return tl::unexpected(r.error());
  DecodedFile out;
  out.info = info;
  out.broadcast = reader.broadcast();
  out.audio.sample_rate = info.sample_rate;
  const auto frames = static_cast<std::size_t>(info.frames);
  for (std::size_t c = 0; c < info.channels; ++c) out.audio.channels.push_back(platform::large_buffer<float>(frames));
  constexpr std::size_t kBlock = 65536;
  std::vector<std::span<float>> to(out.audio.channels.size());
  for (std::size_t at = 0; at < frames;) {
    // Each round aims the spans at the part not yet filled, since the reader writes from the start
    // of what it is given. 150000 frames take blocks of 65536, 65536 and 18928.
    for (std::size_t c = 0; c < to.size(); ++c) to[c] = std::span<float>(out.audio.channels[c]).subspan(at);
    auto n = reader.read(to, std::min(kBlock, frames - at));
    if (!n) return tl::unexpected(n.error());
    // A read of no frames leaves `at` where it is, so without this the loop would never end.
    if (*n == 0) break;
    at += static_cast<std::size_t>(*n);
  }
  out.info.frames = out.audio.frames();
  return out;
}

}  // namespace

tl::expected<DecodedFile, AudioError> decode_audio_reader(const PositionalReader& file,
                                                          std::optional<std::string_view> extension,
                                                          DecodeBudget* budget) {
  // The format from the first bytes (an MP4's sample description may lie
  // beyond them: such a file counts as AAC, as when the box is not found).
  std::vector<std::uint8_t> head(std::size_t(std::min<std::uint64_t>(file.size, 64 * 1024)));
  if (auto r = file.read_at(0, head); !r) return tl::unexpected(AudioError::io(r.error()));
  const FileFormat format = detect_audio_format(head, extension);
  // A WAV or AIFF header is judged by its own reader, as decode_audio_file
  // judges it: its refusal is the answer, and only a coding it leaves to
  // the library goes there.
  std::optional<BroadcastInfo> broadcast;
  // An empty result goes on to the library under the sniffed format. Otherwise there is an error
  // to return, a block reader to decode with, or a `NotHandled` whose broadcast data is kept for
  // the library's result.
  if (auto header = PcmBlockReader::open_header(file)) {
    if (!*header) return tl::unexpected(header->error());
    if (auto* pcm = std::get_if<PcmBlockReader>(&**header)) {
      // The budget is checked against the length the block reader will
      // allocate, before any sample is read.
      const SourceInfo& info = pcm->info();
      if (budget && budget->over(info.frames, info.channels, info.sample_rate))
        return tl::unexpected(over_budget(*budget));
      return decode_pcm_blocks(std::move(*pcm));
    }
    broadcast = std::get<NotHandled>(**header).broadcast;
  }
  PagedBytes paged(file);
  auto decoded = decode_paged_with_library(paged, format, budget);
  // Only a WAV result takes the broadcast data; for other formats it is dropped.
  if (decoded && format == FileFormat::Wav) decoded->broadcast = std::move(broadcast);
  return decoded;
}

}  // namespace ostrel::audio_io
