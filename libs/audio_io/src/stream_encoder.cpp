// The incremental WAV / AIFF / FLAC writer and the whole-file writers on it.
#include "ostrel/audio_io/stream_encoder.hpp"

#include <algorithm>
#include <array>
#include <new>

#include <fmt/format.h>

#include "bytes.hpp"
#include "ostrel/audio_io/aiff.hpp"
#include "ostrel/audio_io/flac.hpp"
#include "ostrel/audio_io/wav.hpp"
#include "ostrel/platform/heap.hpp"

namespace ostrel::audio_io {

namespace {

AudioError failed_error() { return AudioError::encode(kStreamFailedText); }

// The spans view the caller's vectors without copying samples, so those vectors must outlive the
// result and stay unresized.
std::vector<std::span<const float>> slices_of(const std::vector<std::vector<float>>& ch) {
  std::vector<std::span<const float>> s;
  s.reserve(ch.size());
  for (auto& c : ch) s.emplace_back(c);
  return s;
}

}  // namespace

// Checks the shape before the sink is touched, then fills in the settings that header_for and
// write_frames read, and lets start write the first header.
tl::expected<StreamEncoder, AudioError> StreamEncoder::new_wav(AudioSink sink, std::size_t channels,
                                                               std::uint32_t sample_rate, SampleEncoding encoding,
                                                               bool dither, std::optional<BroadcastInfo> bext,
                                                               std::optional<std::uint32_t> channel_mask,
                                                               bool force_rf64) {
  StreamEncoder e(Kind::Wav, std::move(sink));
  if (auto r = check_audio_buffer_shape(channels, sample_rate); !r) return tl::unexpected(r.error());
  e.channels_ = channels;
  e.rate_ = sample_rate;
  e.encoding_ = encoding;
  e.bits_ = encoding_bits(encoding);
  e.bext_ = std::move(bext);
  e.mask_ = channel_mask;
  e.force_rf64_ = force_rf64;
  // The dither states belong to the encoder and not to a call, so they carry over when the audio
  // arrives in several write_frames calls.
  e.dither_ = new_dither_states(e.bits_, dither, channels);
  return start(std::move(e));
}

tl::expected<StreamEncoder, AudioError> StreamEncoder::new_aiff(AudioSink sink, std::size_t channels,
                                                                std::uint32_t sample_rate, SampleEncoding encoding,
                                                                bool dither) {
  StreamEncoder e(Kind::Aiff, std::move(sink));
  if (auto r = check_audio_buffer_shape(channels, sample_rate); !r) return tl::unexpected(r.error());
  e.channels_ = channels;
  e.rate_ = sample_rate;
  e.encoding_ = encoding;
  e.bits_ = encoding_bits(encoding);
  e.dither_ = new_dither_states(e.bits_, dither, channels);
  return start(std::move(e));
}

// Unlike the PCM kinds, FLAC takes its bit depth from check_flac_params, which can refuse the
// encoding.
tl::expected<StreamEncoder, AudioError> StreamEncoder::new_flac(AudioSink sink, std::size_t channels,
                                                                std::uint32_t sample_rate, SampleEncoding encoding,
                                                                bool dither) {
  StreamEncoder e(Kind::Flac, std::move(sink));
  auto bits = check_flac_params(channels, sample_rate, encoding);
  if (!bits) return tl::unexpected(bits.error());
  e.channels_ = channels;
  e.rate_ = sample_rate;
  e.encoding_ = encoding;
  e.bits_ = *bits;
  e.dither_ = new_dither_states(e.bits_, dither, channels);
  // Samples wait here between calls until a block is full. A block never grows beyond
  // kFlacBlockSize, so the reserved room is enough.
  e.blocks_.resize(channels);
  for (auto& b : e.blocks_) b.reserve(kFlacBlockSize);
  return start(std::move(e));
}

// Writes a header for zero frames, because the final count is not known yet; finish_impl writes
// over it. That works only if the header's length does not depend on the frame count.
tl::expected<StreamEncoder, AudioError> StreamEncoder::start(StreamEncoder e) {
  auto pos = e.sink_.position();
  if (!pos) return tl::unexpected(pos.error());
  // The sink may already hold data, so the header's place is remembered instead of being taken as
  // 0.
  e.header_pos_ = *pos;
  std::vector<std::uint8_t> header;
  if (e.kind_ == Kind::Flac) {
    // The four-byte stream marker does not change at the end, so finish_impl skips it and rewrites
    // what follows.
    header = {'f', 'L', 'a', 'C'};
    auto si = build_streaminfo(e.channels_, e.rate_, e.bits_, 0);
    header.insert(header.end(), si.begin(), si.end());
  } else {
    auto h = e.header_for(0);
    if (!h) return tl::unexpected(h.error());
    header = std::move(*h);
  }
  if (auto r = e.sink_.write_all(header); !r) return tl::unexpected(r.error());
  return e;
}

// Serves WAV and AIFF; callers deal with FLAC before they get here, since any kind but WAV is
// given an AIFF header.
tl::expected<std::vector<std::uint8_t>, AudioError> StreamEncoder::header_for(std::uint64_t frames) const {
  if (kind_ == Kind::Wav)
    return build_wav_header(channels_, rate_, std::uint16_t(bits_), encoding_is_float(encoding_), bext_, mask_, frames,
                            force_rf64_);
  return build_aiff_header(channels_, rate_, encoding_, frames);
}

tl::expected<void, AudioError> StreamEncoder::check_total(std::uint64_t total) const {
  if (kind_ == Kind::Flac) {
    if (total > kFlacMaxFrames) return tl::unexpected(AudioError::too_large("too many frames for FLAC"));
    return {};
  }
  // The header builder knows the size limits of its format, so a trial header is built for the
  // total and thrown away; its error is the answer.
  auto h = header_for(total);
  if (!h) return tl::unexpected(h.error());
  return {};
}

tl::expected<void, AudioError> StreamEncoder::check_room(std::uint64_t more) const {
  // The saturating sum keeps a huge request huge, so it cannot wrap round to a small total that
  // would pass.
  return check_total(detail::sat_add(frames_, more));
}

tl::expected<void, AudioError> StreamEncoder::write_frames(const std::vector<std::vector<float>>& channels,
                                                           std::uint64_t count) {
  auto s = slices_of(channels);
  return write_frames(ChannelSlices(s), count);
}

// Appends count frames. A total that is too large is refused before anything is written, so the
// encoder remains usable after that error; an error during the writing itself is final.
tl::expected<void, AudioError> StreamEncoder::write_frames(ChannelSlices channels, std::uint64_t count) {
  if (failed_) return tl::unexpected(failed_error());
  const std::uint64_t total = detail::sat_add(frames_, count);
  if (auto r = check_total(total); !r) return r;
  tl::expected<void, AudioError> r;
  if (kind_ == Kind::Flac) {
    r = write_flac(channels, count);
  } else {
    r = encode_pcm_block(sink_, scratch_, channels, count, dither_, bits_, encoding_is_float(encoding_),
                         kind_ == Kind::Aiff);
  }
  if (!r) {
    // Part of the block may already be in the sink, and the buffered samples may be out of step
    // with frames_, so later writes and finish are refused.
    failed_ = true;
    return r;
  }
  frames_ = total;
  return {};
}

// Fills the per-channel blocks and sends out a FLAC frame whenever they are full. What remains
// stays in blocks_ for the next call or for finish_impl.
tl::expected<void, AudioError> StreamEncoder::write_flac(ChannelSlices channels, std::uint64_t count) {
  // Eight is the largest number of channels a FLAC stream can have.
  std::array<std::span<const std::int64_t>, 8> spans;
  std::uint64_t i = 0;
  while (i < count) {
    const std::size_t have = blocks_[0].size();
    // Takes as much as fits. Were the block size 4096, with 4000 samples waiting and 200 arriving,
    // the first pass would take 96 and complete the block, and the second would take the other
    // 104.
    const std::size_t take = std::size_t(std::min<std::uint64_t>(kFlacBlockSize - have, count - i));
    for (std::size_t c = 0; c < channels_; ++c) {
      auto& blk = blocks_[c];
      std::span<const float> src = c < channels.size() ? channels[c] : std::span<const float>();
      if (!dither_[c].dither) {
        // Runs of plain quantizing; missing samples are silence.
        std::int32_t q[kFlacBlockSize];
        // A channel may be shorter than count. With 10 samples, i at 8 and take 4, two samples are
        // quantized and two zeros follow, which keeps the blocks of all channels equally long.
        const std::size_t have_src = src.size() > i ? std::size_t(std::min<std::uint64_t>(take, src.size() - i)) : 0;
        // The offset is added only when there is something to read, so no pointer past the end of
        // a short channel is formed.
        quantize_run(src.data() + (have_src ? i : 0), have_src, dither_[c].bits, q);
        std::fill(q + have_src, q + take, 0);
        blk.insert(blk.end(), q, q + take);
        continue;
      }
      for (std::size_t j = 0; j < take; ++j) {
        const std::uint64_t idx = i + j;
        // A missing sample still passes through the quantizer as 0.0, so the dither also runs over
        // the padding.
        blk.push_back(dither_[c].quantize(idx < src.size() ? src[std::size_t(idx)] : 0.0f));
      }
    }
    i += take;
    // Every channel received the same take, so the length of the first block speaks for the
    // others.
    if (blocks_[0].size() == kFlacBlockSize) {
      for (std::size_t c = 0; c < channels_; ++c) spans[c] = blocks_[c];
      scratch_.clear();
      if (auto r = encode_flac_frame(std::span(spans.data(), channels_), flac_frame_, rate_, bits_, scratch_); !r)
        return r;
      if (auto r = sink_.write_all(scratch_); !r) return r;
      // The spans point into the blocks, so these are emptied after encoding and writing; clear
      // keeps their capacity for the next block.
      for (auto& b : blocks_) b.clear();
      // The frame number is part of the encoded frame, so it has to go up by one per frame, here
      // and across calls.
      ++flac_frame_;
    }
  }
  return {};
}

// Callable on an rvalue only, as it uses up the encoder: on success the sink moves to the caller.
tl::expected<AudioSink, AudioError> StreamEncoder::finish() && {
  auto r = finish_impl();
  // A failed finish closes the sink, so no caller holds a half-written file open.
  if (!r) sink_.close();
  return r;
}

// Completes the audio data first, then goes back to replace the provisional header with one for
// the real frame count, and leaves the sink flushed and positioned at its end.
tl::expected<AudioSink, AudioError> StreamEncoder::finish_impl() {
  if (failed_) return tl::unexpected(failed_error());
  std::uint64_t header_at = header_pos_;
  std::vector<std::uint8_t> header;
  if (kind_ == Kind::Flac) {
    // The last FLAC block may be shorter than the others, so the remaining samples are encoded as
    // they are, without padding.
    if (!blocks_[0].empty()) {
      std::array<std::span<const std::int64_t>, 8> spans;
      for (std::size_t c = 0; c < channels_; ++c) spans[c] = blocks_[c];
      scratch_.clear();
      if (auto r = encode_flac_frame(std::span(spans.data(), channels_), flac_frame_, rate_, bits_, scratch_); !r)
        return tl::unexpected(r.error());
      if (auto r = sink_.write_all(scratch_); !r) return tl::unexpected(r.error());
      for (auto& b : blocks_) b.clear();
      ++flac_frame_;
    }
    auto si = build_streaminfo(channels_, rate_, bits_, frames_);
    header.assign(si.begin(), si.end());
    // Steps over the four marker bytes, since the new header holds just the stream information.
    header_at += 4;
  } else {
    const std::uint64_t data = detail::sat_mul(detail::sat_mul(bits_ / 8, channels_), frames_);
    // WAV and AIFF chunks are padded to an even length. Three mono frames of 24 bits make 9 bytes,
    // so one zero byte follows; the header is still built from the unpadded frame count.
    if (data & 1) {
      const std::uint8_t zero = 0;
      if (auto r = sink_.write_all(std::span(&zero, 1)); !r) return tl::unexpected(r.error());
    }
    auto h = header_for(frames_);
    if (!h) return tl::unexpected(h.error());
    header = std::move(*h);
  }
  if (auto r = sink_.seek_to(header_at); !r) return tl::unexpected(r.error());
  if (auto r = sink_.write_all(header); !r) return tl::unexpected(r.error());
  // Without this the sink would be handed back positioned just behind the header, and anything the
  // caller appended would overwrite the audio.
  if (auto r = sink_.seek_end(); !r) return tl::unexpected(r.error());
  if (auto r = sink_.flush(); !r) return tl::unexpected(r.error());
  return std::move(sink_);
}

namespace {

std::size_t shortest(const DecodedAudio& a) { return std::size_t(a.frames()); }

// Takes the encoder still wrapped in its result, so the three writers below can pass the creation
// call straight in and have its error returned here. The audio goes through in a single
// write_frames call.
tl::expected<std::vector<std::uint8_t>, AudioError> run_whole(tl::expected<StreamEncoder, AudioError> enc,
                                                              const DecodedAudio& audio, std::uint64_t frames) {
  if (!enc) return tl::unexpected(enc.error());
  if (auto r = enc->write_frames(audio.channels, frames); !r) return tl::unexpected(r.error());
  auto sink = std::move(*enc).finish();
  if (!sink) return tl::unexpected(sink.error());
  return sink->take_bytes();
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, AudioError> write_wav(const DecodedAudio& audio, SampleEncoding encoding,
                                                              bool dither, const std::optional<BroadcastInfo>& bext) {
  if (auto r = check_audio_buffer_shape(audio.channels.size(), audio.sample_rate); !r) return tl::unexpected(r.error());
  const std::uint64_t frames = shortest(audio);
  // Built to learn the header's length and to refuse an oversized file before memory is reserved;
  // the encoder makes its own header later. The arguments must match those given to new_wav below.
  auto header = build_wav_header(audio.channels.size(), audio.sample_rate, std::uint16_t(encoding_bits(encoding)),
                                 encoding_is_float(encoding), bext, std::nullopt, frames, false);
  if (!header) return tl::unexpected(header.error());
  const std::uint64_t data = detail::sat_mul(detail::sat_mul(encoding_bits(encoding) / 8, audio.channels.size()), frames);
  std::vector<std::uint8_t> buf;
  try {
    // The extra byte is for the padding of odd data. For 1000 stereo frames of 16 bits, data is 2
    // * 2 * 1000 = 4000 bytes, and the header's length and 1 are added. A saturated sum makes
    // reserve throw, which the handler turns into an error.
    buf.reserve(std::size_t(detail::sat_add(detail::sat_add(header->size(), data), 1)));
    platform::prepare_large_buffer(buf.data(), buf.capacity());
  } catch (const std::exception&) {
    return tl::unexpected(AudioError::too_large(fmt::format("cannot allocate {} bytes for WAV output", data)));
  }
  return run_whole(StreamEncoder::new_wav(AudioSink::memory(std::move(buf)), audio.channels.size(), audio.sample_rate,
                                          encoding, dither, bext, std::nullopt, false),
                   audio, frames);
}

tl::expected<std::vector<std::uint8_t>, AudioError> write_aiff(const DecodedAudio& audio, SampleEncoding encoding,
                                                               bool dither) {
  if (auto r = check_audio_buffer_shape(audio.channels.size(), audio.sample_rate); !r) return tl::unexpected(r.error());
  const std::uint64_t frames = shortest(audio);
  // As in write_wav, this header gives the size check and the length to reserve, and is then
  // dropped.
  auto header = build_aiff_header(audio.channels.size(), audio.sample_rate, encoding, frames);
  if (!header) return tl::unexpected(header.error());
  const std::uint64_t data = detail::sat_mul(detail::sat_mul(encoding_bits(encoding) / 8, audio.channels.size()), frames);
  const std::uint64_t total = detail::sat_add(detail::sat_add(header->size(), data), 1);
  std::vector<std::uint8_t> buf;
  try {
    buf.reserve(std::size_t(total));
    platform::prepare_large_buffer(buf.data(), buf.capacity());
  } catch (const std::exception&) {
    return tl::unexpected(AudioError::too_large(fmt::format("cannot allocate {} bytes for AIFF output", total)));
  }
  return run_whole(StreamEncoder::new_aiff(AudioSink::memory(std::move(buf)), audio.channels.size(),
                                           audio.sample_rate, encoding, dither),
                   audio, frames);
}

tl::expected<std::vector<std::uint8_t>, AudioError> write_flac(const DecodedAudio& audio, SampleEncoding encoding,
                                                               bool dither) {
  if (auto r = check_audio_buffer_shape(audio.channels.size(), audio.sample_rate); !r) return tl::unexpected(r.error());
  const std::uint64_t frames = shortest(audio);
  // Checked before reserving, so unsupported settings cost no allocation; new_flac runs the same
  // check again for callers that stream.
  if (auto r = check_flac_params(audio.channels.size(), audio.sample_rate, encoding); !r)
    return tl::unexpected(r.error());
  // The raw PCM size is the base of the reservation: 6400 bytes reserve 6400 + 100 + 4096 = 10596.
  const std::uint64_t pcm = detail::sat_mul(detail::sat_mul(encoding_bits(encoding) / 8, audio.channels.size()), frames);
  std::vector<std::uint8_t> buf;
  try {
    // Room for incompressible audio, so the buffer is never copied while it
    // grows; pages that stay unused cost no memory.
    buf.reserve(std::size_t(std::max<std::uint64_t>(8, detail::sat_add(pcm + pcm / 64, 4096))));
  } catch (const std::exception&) {
    return tl::unexpected(AudioError::too_large("cannot allocate FLAC output"));
  }
  if (frames > kFlacMaxFrames) return tl::unexpected(AudioError::too_large("too many frames for FLAC"));
  return run_whole(StreamEncoder::new_flac(AudioSink::memory(std::move(buf)), audio.channels.size(),
                                           audio.sample_rate, encoding, dither),
                   audio, frames);
}

}  // namespace ostrel::audio_io
