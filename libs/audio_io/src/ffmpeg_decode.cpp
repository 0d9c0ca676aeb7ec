// Decoding through FFmpeg, behind the program's own container checks: the
// library never sees a CAF, MP4, FLAC or WAV container whose sizes we have
// not checked, and a probed container must be the one that was checked.
// Every call into the library goes through the table of ffmpeg_library.hpp.

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bytes.hpp"
#include "ffmpeg_library.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/audio_io/container_checks.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/platform/heap.hpp"
#include "paged_bytes.hpp"
#include "read_limits.hpp"

namespace ostrel::audio_io {

using namespace detail;

namespace {

constexpr const char* kLogTarget = "ostrel_audio_io::ffmpeg_decode";
constexpr int kReadAhead = 64 * 1024;
constexpr std::uint64_t kScanLimit = 1 << 20;
constexpr std::uint64_t kLongestPacket = 1 << 20;
constexpr unsigned kMaxCorruptPackets = 1001;

std::string av_text(const FfmpegLibrary& lib, int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  lib.av_strerror(err, buf, sizeof buf);
  return buf;
}

AudioError convert_error(const FfmpegLibrary& lib, int err) {
  if (err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS) || err == AVERROR_DECODER_NOT_FOUND ||
      err == AVERROR_DEMUXER_NOT_FOUND)
    return AudioError::unsupported(av_text(lib, err));
  if (err == AVERROR(ENOMEM)) return AudioError::too_large(av_text(lib, err));
  return AudioError::malformed(av_text(lib, err));
}

// What the library may do with a file. The containers are the audio and
// movie formats we import; every other reader (stream descriptions,
// playlists, concatenation scripts) names further files or network streams,
// which an import must never reach. The demuxer only ever reads our own
// stream: any other resource it asks for is refused, and no protocol is
// allowed, so no file or socket is opened behind our back.
constexpr const char* kAllowedContainers = "wav,aiff,flac,mp3,aac,ogg,caf,mov,matroska";

bool allowed_container(const FfmpegLibrary& lib, const AVInputFormat* f) {
  return lib.av_match_list(f->name, kAllowedContainers, ',') > 0;
}

// The codecs of those formats: PCM, ADPCM, MPEG audio, AAC, ALAC, FLAC,
// Vorbis and Opus; no other decoder runs on an imported file.
bool allowed_codec(AVCodecID id) {
  if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_AMR_NB) return true;  // the PCM and ADPCM families
  switch (id) {
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS: return true;
    default: return false;
  }
}

// The library's names of the decoders for allowed_codec, comma-separated.
const std::string& allowed_decoder_names(const FfmpegLibrary& lib) {
  static std::once_flag once;
  static std::string names;
  std::call_once(once, [&lib] {
    void* it = nullptr;
    while (const AVCodec* c = lib.av_codec_iterate(&it)) {
      if (!lib.av_codec_is_decoder(c) || !allowed_codec(c->id)) continue;
      if (!names.empty()) names += ',';
      names += c->name;
    }
  });
  return names;
}

// Set when the container asked for another resource.
struct Confinement {
  bool refused_open = false;
};

int refuse_other_resources(AVFormatContext* s, AVIOContext**, const char*, int, AVDictionary**) {
  if (auto* c = static_cast<Confinement*>(s->opaque)) c->refused_open = true;
  return AVERROR(EPERM);
}

AudioError refused_container(const AVInputFormat* f) {
  const char* what = f->long_name ? f->long_name : f->name;
  return AudioError::unsupported(
      fmt::format("the file is {} ({}), not an audio or movie format that can be imported", what, f->name));
}

AudioError refused_reference() {
  return AudioError::unsupported("the file refers to another file or stream, which is never opened");
}

// The bytes from the position after the ID3 tags, as a seekable stream.
struct MemoryStream {
  const std::uint8_t* data;
  std::int64_t size;
  std::int64_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int n) {
    auto* s = static_cast<MemoryStream*>(opaque);
    const std::int64_t left = s->size - s->pos;
    if (left <= 0) return AVERROR_EOF;
    const int take = int(std::min<std::int64_t>(n, left));
    std::memcpy(buf, s->data + s->pos, std::size_t(take));
    s->pos += take;
    return take;
  }
  static std::int64_t seek(void* opaque, std::int64_t off, int whence) {
    auto* s = static_cast<MemoryStream*>(opaque);
    if (whence & AVSEEK_SIZE) return s->size;
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = s->pos; break;
      case SEEK_END: base = s->size; break;
      default: return AVERROR(EINVAL);
    }
    std::int64_t np;
    if (__builtin_add_overflow(base, off, &np) || np < 0) return AVERROR(EINVAL);
    s->pos = np;
    return np;
  }
};

// The same over a file read by position, from `base` on.
struct PagedStream {
  const PagedBytes* file;
  std::int64_t base;
  std::int64_t size;
  std::int64_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int n) {
    auto* s = static_cast<PagedStream*>(opaque);
    const std::int64_t left = s->size - s->pos;
    if (left <= 0) return AVERROR_EOF;
    const int take = int(std::min<std::int64_t>(n, left));
    if (!s->file->read(std::uint64_t(s->base + s->pos), std::span(buf, std::size_t(take)))) return AVERROR(EIO);
    s->pos += take;
    return take;
  }
  static std::int64_t seek(void* opaque, std::int64_t off, int whence) {
    auto* s = static_cast<PagedStream*>(opaque);
    if (whence & AVSEEK_SIZE) return s->size;
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = s->pos; break;
      case SEEK_END: base = s->size; break;
      default: return AVERROR(EINVAL);
    }
    std::int64_t np;
    if (__builtin_add_overflow(base, off, &np) || np < 0) return AVERROR(EINVAL);
    s->pos = np;
    return np;
  }
};

MemoryStream stream_from(const Bytes& file, std::uint64_t p) {
  return MemoryStream{file.data() + p, std::int64_t(file.size() - p)};
}
PagedStream stream_from(const PagedBytes& file, std::uint64_t p) {
  return PagedStream{&file, std::int64_t(p), std::int64_t(file.size() - p)};
}

struct IoDeleter {
  const FfmpegLibrary* lib;
  void operator()(AVIOContext* io) const {
    if (io) {
      lib->av_freep(&io->buffer);
      lib->avio_context_free(&io);
    }
  }
};
struct FormatDeleter {
  const FfmpegLibrary* lib;
  void operator()(AVFormatContext* f) const { lib->avformat_close_input(&f); }
};
struct CodecDeleter {
  const FfmpegLibrary* lib;
  void operator()(AVCodecContext* c) const { lib->avcodec_free_context(&c); }
};
struct PacketDeleter {
  const FfmpegLibrary* lib;
  void operator()(AVPacket* p) const { lib->av_packet_free(&p); }
};
struct FrameDeleter {
  const FfmpegLibrary* lib;
  void operator()(AVFrame* f) const { lib->av_frame_free(&f); }
};

// A probed container whose sizes no check vouched for. When the hint led the
// scan to look for its own container's magic, none qualified: the file is
// not what its name or content claimed, said in those terms (a 16-byte
// "RIFFjunk..." named .wav probes as a QuickTime atom).
AudioError unchecked_container(FileFormat hint, std::string_view probed) {
  switch (hint) {
    case FileFormat::Wav: return AudioError::malformed("not a RIFF/RF64 WAVE file");
    case FileFormat::Flac: return AudioError::malformed("not a FLAC file");
    case FileFormat::Aac:
    case FileFormat::Alac: return AudioError::malformed("not an MP4 or QuickTime file");
    case FileFormat::Caf: return AudioError::malformed("not a CAF file");
    default: return AudioError::malformed(fmt::format("the probed container ({}) was not size-checked", probed));
  }
}

// FFmpeg's container names mapped onto the names of our checks.
std::string probed_name(const AVInputFormat* f) {
  const std::string_view n = f->name;
  if (n == "wav") return "wave";
  if (n == "caf") return "caf";
  if (n == "flac") return "flac";
  if (n.substr(0, 3) == "mov") return "isomp4";
  return std::string(n);
}

bool is_lossy_or_companded(const FfmpegLibrary& lib, AVCodecID id) {
  if (id == AV_CODEC_ID_PCM_ALAW || id == AV_CODEC_ID_PCM_MULAW) return true;
  if (id >= AV_CODEC_ID_ADPCM_IMA_QT && id < AV_CODEC_ID_AMR_NB) return true;  // the ADPCM family
  const AVCodecDescriptor* d = lib.avcodec_descriptor_get(id);
  return d && (d->props & AV_CODEC_PROP_LOSSY);
}

SampleFormat classify(const FfmpegLibrary& lib, const AVCodecParameters* p) {
  switch (p->codec_id) {
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE: return SampleFormat::Float32;
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE: return SampleFormat::Float64;
    default: break;
  }
  if (is_lossy_or_companded(lib, p->codec_id)) return SampleFormat::Other;
  int bits = p->bits_per_raw_sample > 0 ? p->bits_per_raw_sample : p->bits_per_coded_sample;
  if (bits < 1 || bits > 32) return SampleFormat::Other;
  return int_format_for_bits(unsigned(bits));
}

FileFormat refine(FileFormat hint, AVCodecID id) {
  if (hint != FileFormat::Other) return hint;
  switch (id) {
    case AV_CODEC_ID_VORBIS: return FileFormat::Ogg;
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3: return FileFormat::Mp3;
    case AV_CODEC_ID_AAC: return FileFormat::Aac;
    case AV_CODEC_ID_FLAC: return FileFormat::Flac;
    case AV_CODEC_ID_ALAC: return FileFormat::Alac;
    default: return FileFormat::Other;
  }
}

// The ALAC frame length from the magic cookie FFmpeg carries as extradata
// (with or without its 12-byte atom header).
std::optional<std::uint64_t> alac_frame_length(const AVCodecParameters* p) {
  if (!p->extradata || p->extradata_size < 4) return std::nullopt;
  Bytes e(p->extradata, std::size_t(p->extradata_size));
  if (e.size() >= 16 && tag_at(e, 4, "alac")) return be32(e, 12);
  return be32(e, 0);
}

// The samples of one channel while a decode runs, in pages mapped for it
// alone. Growing moves the mapping rather than copying the samples, so the
// memory taken is what has been decoded, whatever length the file declared
// (a declared length too short, or none, would otherwise cost a copy of
// everything decoded so far at each growth). `take` hands the samples over
// as an exactly sized vector and gives the pages back as they are copied.
class GrowingChannel {
 public:
  GrowingChannel() = default;
  GrowingChannel(GrowingChannel&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), mapped_(std::exchange(o.mapped_, 0)), size_(std::exchange(o.size_, 0)) {}
  GrowingChannel& operator=(GrowingChannel&& o) noexcept {
    if (this != &o) {
      unmap();
      map_ = std::exchange(o.map_, nullptr);
      mapped_ = std::exchange(o.mapped_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  GrowingChannel(const GrowingChannel&) = delete;
  GrowingChannel& operator=(const GrowingChannel&) = delete;
  ~GrowingChannel() { unmap(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return mapped_ / sizeof(float); }

  // Room for `frames` in all; false when the system gives no more pages.
  // Pages are only taken as samples are written into them.
  bool reserve(std::size_t frames) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    if (frames > (SIZE_MAX - page) / sizeof(float)) return false;
    const std::size_t bytes = (frames * sizeof(float) + page - 1) / page * page;
    if (bytes <= mapped_) return true;
    void* p = map_ == nullptr
                  ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                  : ::mremap(map_, mapped_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<float*>(p);
    mapped_ = bytes;
    return true;
  }
  // `n` more samples at the end, to be written; capacity() must allow them.
  float* extend(std::size_t n) {
    float* at = map_ + size_;
    size_ += n;
    return at;
  }

  // The samples, moved a piece at a time into a vector of their exact
  // length: what the copy has passed is unmapped, so the two together never
  // take much more than the samples once.
  std::vector<float> take() {
    constexpr std::size_t kPiece = std::size_t{4} << 20;  // bytes, a whole number of pages
    std::vector<float> out;
    out.reserve(size_);
    for (std::size_t at = 0; at < size_;) {
      const std::size_t n = std::min(size_ - at, kPiece / sizeof(float));
      platform::prepare_large_buffer(out.data() + at, n * sizeof(float));
      out.insert(out.end(), map_ + at, map_ + at + n);
      at += n;
      if (n == kPiece / sizeof(float)) ::munmap(map_ + at - n, kPiece);
    }
    // The rest (the last piece and the room never written).
    const std::size_t passed = size_ / (kPiece / sizeof(float)) * kPiece;
    if (map_ != nullptr && mapped_ > passed) ::munmap(reinterpret_cast<char*>(map_) + passed, mapped_ - passed);
    map_ = nullptr;
    mapped_ = 0;
    size_ = 0;
    return out;
  }

 private:
  void unmap() {
    if (map_ != nullptr) ::munmap(map_, mapped_);
    map_ = nullptr;
    mapped_ = 0;
    size_ = 0;
  }

  float* map_ = nullptr;
  std::size_t mapped_ = 0;  // bytes, whole pages
  std::size_t size_ = 0;    // samples written
};

// `ceiling` is the most frames per channel the limits let a decode keep:
// the channels grow geometrically up to it, never beyond. False when the
// system refused the pages.
bool append_frame(const FfmpegLibrary& lib, const AVFrame* f, std::vector<GrowingChannel>& out,
                  std::uint64_t ceiling) {
  constexpr std::size_t kFirstRoom = 65536;  // frames
  const int ch = f->ch_layout.nb_channels;
  const int n = f->nb_samples;
  const auto fmt = AVSampleFormat(f->format);
  const bool planar = lib.av_sample_fmt_is_planar(fmt);
  const int bps = lib.av_get_bytes_per_sample(fmt);
  const AVSampleFormat packed = lib.av_get_packed_sample_fmt(fmt);
  const std::size_t use = std::min<std::size_t>(std::size_t(ch), out.size());
  for (std::size_t k = 0; k < use; ++k) {
    auto& dst = out[k];
    const std::size_t need = dst.size() + std::size_t(std::max(n, 0));
    if (need > dst.capacity()) {
      const std::uint64_t grown =
          std::min<std::uint64_t>(std::max<std::uint64_t>(2 * dst.capacity(), kFirstRoom), ceiling);
      if (!dst.reserve(std::max<std::size_t>(need, std::size_t(grown)))) return false;
    }
    const std::uint8_t* src = planar ? f->extended_data[k] : f->extended_data[0] + k * std::size_t(bps);
    const std::size_t step = planar ? std::size_t(bps) : std::size_t(bps) * std::size_t(ch);
    float* d = dst.extend(std::size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i, src += step) {
      float v = 0.0f;
      switch (packed) {
        case AV_SAMPLE_FMT_U8: v = float(int(src[0]) - 128) * (1.0f / 128.0f); break;
        case AV_SAMPLE_FMT_S16: {
          std::int16_t x;
          std::memcpy(&x, src, 2);
          v = float(x) * (1.0f / 32768.0f);
          break;
        }
        case AV_SAMPLE_FMT_S32: {
          std::int32_t x;
          std::memcpy(&x, src, 4);
          v = float(x) * (1.0f / 2147483648.0f);
          break;
        }
        case AV_SAMPLE_FMT_S64: {
          std::int64_t x;
          std::memcpy(&x, src, 8);
          v = float(double(x) * (1.0 / 9223372036854775808.0));
          break;
        }
        case AV_SAMPLE_FMT_FLT: std::memcpy(&v, src, 4); break;
        case AV_SAMPLE_FMT_DBL: {
          double x;
          std::memcpy(&x, src, 8);
          v = float(x);
          break;
        }
        default: break;
      }
      d[i] = std::isfinite(v) ? v : 0.0f;
    }
  }
  return true;
}

struct DecodeState {
  std::vector<GrowingChannel> channels;
  bool any_buffer = false;
  std::uint64_t total = 0;
  DecodeBudget* budget = nullptr;
  std::uint32_t rate = 0;
  std::optional<std::uint64_t> declared_frames;
  std::uint64_t ceiling = 0;
};

// The most frames per channel that the sample limit and the budget let one
// decode of `channels` channels at `rate` keep.
std::uint64_t frame_ceiling(std::uint64_t channels, std::uint32_t rate, const DecodeBudget* budget) {
  channels = std::max<std::uint64_t>(channels, 1);
  std::uint64_t most = kDecodeSampleLimit / channels;
  if (budget && budget->target_rate > 0) {
    const double frames = double(budget->max_samples) * double(rate == 0 ? 1 : rate) /
                          (double(budget->target_rate) * double(channels));
    if (frames < double(most)) most = std::uint64_t(frames);
  }
  return most + 1;
}

AudioError no_memory_for_samples() { return AudioError::too_large("the system gives no memory for the samples"); }

// One decoded buffer into the output; an error ends the decode.
std::optional<AudioError> take_frame(const FfmpegLibrary& lib, const AVFrame* f, DecodeState& st) {
  const int ch = f->ch_layout.nb_channels;
  if (ch <= 0) return std::nullopt;
  if (!st.any_buffer) {
    if (ch > 65535) return AudioError::unsupported("too many channels");
    st.channels.resize(std::size_t(ch));
    st.any_buffer = true;
    st.ceiling = frame_ceiling(std::uint64_t(ch), st.rate, st.budget);
    // An honest length is mapped at once instead of growing into it; the
    // pages are only taken as samples arrive.
    if (st.declared_frames)
      for (auto& c : st.channels)
        if (!c.reserve(std::size_t(std::min(*st.declared_frames, st.ceiling)))) return no_memory_for_samples();
  }
  st.total = sat_add(st.total, std::uint64_t(std::max(f->nb_samples, 0)));
  std::uint64_t samples;
  if (__builtin_mul_overflow(st.total, std::uint64_t(ch), &samples)) samples = UINT64_MAX;
  if (samples > kDecodeSampleLimit) return too_many_samples(samples);
  // Stops before the samples are kept: a file that lies about its length
  // costs no more than the budget.
  if (st.budget && st.budget->over(st.total, std::uint64_t(ch), st.rate)) {
    // Past what the headers declared (or with nothing declared): the need
    // named is only how far the decode got.
    if (st.budget->refused) st.budget->refused->need_exceeded = true;
    return over_budget(*st.budget);
  }
  if (!append_frame(lib, f, st.channels, st.ceiling)) return no_memory_for_samples();
  return std::nullopt;
}

// `file` is a byte span, or PagedBytes for a file read by position.
template <class B>
tl::expected<DecodedFile, AudioError> decode_guarded(const FfmpegLibrary& lib, const B& file, FileFormat hint,
                                                     DecodeBudget* budget) {
  const std::uint64_t size = file.size();
  // 1. ID3v2 tags.
  std::uint64_t p = 0;
  while (p + 10 <= size && tag_at(file, p, "ID3")) {
    const std::uint64_t tag = 10 + ((std::uint64_t(file[p + 6] & 0x7F) << 21) |
                                    (std::uint64_t(file[p + 7] & 0x7F) << 14) |
                                    (std::uint64_t(file[p + 8] & 0x7F) << 7) | std::uint64_t(file[p + 9] & 0x7F));
    if (tag > size - p) return tl::unexpected(AudioError::malformed("unexpected end of file"));
    p += tag;
  }

  // 2. The container's magic and our size checks.
  std::vector<std::string_view> magics;
  switch (hint) {
    case FileFormat::Wav: magics = {"RIFF", "RF64", "BW64"}; break;
    case FileFormat::Flac: magics = {"fLaC"}; break;
    case FileFormat::Aac:
    case FileFormat::Alac: magics = {"ftyp"}; break;
    case FileFormat::Caf: magics = {"caff"}; break;
    case FileFormat::Other: magics = {"caff", "ftyp", "fLaC", "RIFF"}; break;
    default: break;
  }
  std::optional<std::string_view> checked;
  std::uint64_t checked_at = 0;
  const std::uint64_t scan_end = std::min(p + kScanLimit, size);
  for (std::uint64_t i = p; !magics.empty() && i + 3 < scan_end; ++i) {
    bool done = false;
    for (std::string_view m : magics) {
      if (!tag_at(file, i, m)) continue;
      tl::expected<void, AudioError> r;
      if (m == "RIFF" || m == "RF64" || m == "BW64") {
        if (!(fits(file, i, 12) && tag_at(file, i + 8, "WAVE"))) continue;
        r = check_wav_info_sizes_in(file, i);
      } else if (m == "caff") {
        r = check_caf_sizes_in(file, i);
      } else if (m == "ftyp") {
        auto m4 = check_mp4_sizes_in(file, i >= 4 ? i - 4 : 0, size, 0);
        if (!m4) r = tl::unexpected(m4.error());
      } else if (m == "fLaC") {
        r = check_flac_metadata_sizes_in(file, i);
        if (r) {
          if (auto info = empty_flac_info_in(file, i)) {
            DecodedFile out;
            out.info = *info;
            out.audio.sample_rate = info->sample_rate;
            out.audio.channels.assign(info->channels, {});
            return out;
          }
        }
      }
      if (!r) return tl::unexpected(r.error());
      const std::uint8_t magic[4] = {file[i], file[i + 1], file[i + 2], file[i + 3]};
      checked = container_name_for(magic);
      checked_at = i;
      done = true;
      break;
    }
    if (done) break;
  }

  // When the library fails on a FLAC file, the metadata is the likely cause:
  // say what is wrong with it rather than the library's generic words.
  auto failed = [&](AudioError e) {
    if (checked == "flac")
      if (auto problem = flac_metadata_problem_in(file, checked_at)) return AudioError::malformed(std::move(*problem));
    return e;
  };

  // 3. Probing.
  auto stream = stream_from(file, p);
  using Stream = decltype(stream);
  auto* buffer = static_cast<std::uint8_t*>(lib.av_malloc(kReadAhead));
  if (!buffer) return tl::unexpected(AudioError::too_large("cannot allocate the read-ahead buffer"));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      lib.avio_alloc_context(buffer, kReadAhead, 0, &stream, &Stream::read, nullptr, &Stream::seek), IoDeleter{&lib});
  if (!io) {
    lib.av_free(buffer);
    return tl::unexpected(AudioError::too_large("cannot allocate the media stream"));
  }
  const AVInputFormat* probed = nullptr;
  if (int r = lib.av_probe_input_buffer2(io.get(), &probed, "", nullptr, 0, 0); r < 0 || !probed) {
    if (r == AVERROR_INVALIDDATA || !probed)
      return tl::unexpected(failed(AudioError::unsupported("no container reader recognises the file")));
    return tl::unexpected(failed(convert_error(lib, r)));
  }
  if (!allowed_container(lib, probed)) return tl::unexpected(refused_container(probed));
  const std::string name = probed_name(probed);
  if (name == "caf" || name == "isomp4" || name == "flac" || name == "wave") {
    if (!checked) return tl::unexpected(unchecked_container(hint, name));
    if (*checked != name)
      return tl::unexpected(AudioError::malformed(
          fmt::format("the probed container ({}) is not the one whose size checks ran", name)));
  }
  AVFormatContext* raw = lib.avformat_alloc_context();
  if (!raw) return tl::unexpected(AudioError::too_large("cannot allocate the container reader"));
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  Confinement confinement;
  raw->opaque = &confinement;
  raw->io_open = &refuse_other_resources;
  AVDictionary* opts = nullptr;
  lib.av_dict_set(&opts, "format_whitelist", kAllowedContainers, 0);
  lib.av_dict_set(&opts, "protocol_whitelist", "", 0);
  lib.av_dict_set(&opts, "codec_whitelist", allowed_decoder_names(lib).c_str(), 0);
  // A failed open frees the context.
  const int opened = lib.avformat_open_input(&raw, "", probed, &opts);
  lib.av_dict_free(&opts);
  if (confinement.refused_open) {
    if (opened >= 0) lib.avformat_close_input(&raw);
    return tl::unexpected(refused_reference());
  }
  if (opened < 0) return tl::unexpected(failed(convert_error(lib, opened)));
  std::unique_ptr<AVFormatContext, FormatDeleter> fmtctx(raw, FormatDeleter{&lib});
  // A movie's pictures are not needed to describe or decode its sound.
  for (unsigned i = 0; i < fmtctx->nb_streams; ++i)
    if (fmtctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) fmtctx->streams[i]->discard = AVDISCARD_ALL;
  // Fills in parameters that some containers leave to the first packets.
  (void)lib.avformat_find_stream_info(fmtctx.get(), nullptr);
  if (confinement.refused_open) return tl::unexpected(refused_reference());

  // 4. The track.
  int track = -1;
  for (unsigned i = 0; i < fmtctx->nb_streams; ++i) {
    const AVCodecParameters* cp = fmtctx->streams[i]->codecpar;
    if (cp->codec_type == AVMEDIA_TYPE_AUDIO && cp->codec_id != AV_CODEC_ID_NONE) {
      track = int(i);
      break;
    }
  }
  if (track < 0) return tl::unexpected(AudioError::unsupported("no decodable audio track"));
  // Packets of the other streams (a movie's pictures) are skipped unread.
  for (unsigned i = 0; i < fmtctx->nb_streams; ++i)
    if (int(i) != track) fmtctx->streams[i]->discard = AVDISCARD_ALL;
  AVStream* st = fmtctx->streams[track];
  const AVCodecParameters* cp = st->codecpar;
  if (cp->sample_rate <= 0) return tl::unexpected(AudioError::malformed("unknown sample rate"));
  const std::uint32_t rate = std::uint32_t(cp->sample_rate);
  const int declared_channels = std::max(cp->ch_layout.nb_channels, 0);
  if (declared_channels > 65535) return tl::unexpected(AudioError::unsupported("too many channels"));
  // The library's decoders refuse more channels with only "Invalid argument".
  if (std::uint32_t(declared_channels) > kMaxReadChannels)
    return tl::unexpected(too_many_channels("the file", std::uint32_t(declared_channels)));
  if (rate > kMaxReadSampleRate) return tl::unexpected(rate_too_high("the file", rate));

  // 5. Container and sample representation.
  const FileFormat container = refine(hint, cp->codec_id);
  const SampleFormat sample_format = classify(lib, cp);

  // 6. Declared limits.
  std::optional<std::uint64_t> declared_frames;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0 && st->time_base.num > 0)
    declared_frames = std::uint64_t(lib.av_rescale_q(st->duration, st->time_base, AVRational{1, cp->sample_rate}));
  if (declared_frames) {
    std::uint64_t samples;
    if (__builtin_mul_overflow(*declared_frames, std::uint64_t(std::max(declared_channels, 1)), &samples))
      samples = std::numeric_limits<std::uint64_t>::max();
    if (samples > kDecodeSampleLimit) return tl::unexpected(too_many_samples(samples));
    if (budget && budget->over(*declared_frames, std::uint64_t(std::max(declared_channels, 1)), rate))
      return tl::unexpected(over_budget(*budget));
  }
  if (cp->frame_size > 0 && std::uint64_t(cp->frame_size) > kLongestPacket)
    return tl::unexpected(AudioError::malformed("the file declares packets far longer than any codec uses"));
  if (cp->codec_id == AV_CODEC_ID_ALAC)
    if (auto len = alac_frame_length(cp); len && *len > kLongestPacket)
      return tl::unexpected(AudioError::malformed("the file declares packets far longer than any codec uses"));
  // FFmpeg's FLAC reader yields no packets for 32-bit streams; say so rather
  // than return silence.
  if (cp->codec_id == AV_CODEC_ID_FLAC && cp->bits_per_raw_sample == 32)
    return tl::unexpected(AudioError::unsupported("32-bit FLAC cannot be decoded"));

  // 7. The decoder.
  if (!allowed_codec(cp->codec_id))
    return tl::unexpected(
        AudioError::unsupported(fmt::format("{} audio cannot be imported", lib.avcodec_get_name(cp->codec_id))));
  const AVCodec* codec = lib.avcodec_find_decoder(cp->codec_id);
  if (!codec)
    return tl::unexpected(
        AudioError::unsupported(fmt::format("no decoder for {}", lib.avcodec_get_name(cp->codec_id))));
  std::unique_ptr<AVCodecContext, CodecDeleter> dec(lib.avcodec_alloc_context3(codec), CodecDeleter{&lib});
  if (!dec) return tl::unexpected(AudioError::too_large("cannot allocate the decoder"));
  if (int r = lib.avcodec_parameters_to_context(dec.get(), cp); r < 0)
    return tl::unexpected(failed(convert_error(lib, r)));
  dec->pkt_timebase = st->time_base;
  dec->thread_count = 1;
  AVDictionary* dec_opts_raw = nullptr;
  lib.av_dict_set(&dec_opts_raw, "codec_whitelist", allowed_decoder_names(lib).c_str(), 0);
  const int dec_opened = lib.avcodec_open2(dec.get(), codec, &dec_opts_raw);
  lib.av_dict_free(&dec_opts_raw);
  if (dec_opened < 0) return tl::unexpected(failed(convert_error(lib, dec_opened)));

  // 8. Packets.
  std::unique_ptr<AVPacket, PacketDeleter> pkt(lib.av_packet_alloc(), PacketDeleter{&lib});
  std::unique_ptr<AVFrame, FrameDeleter> frame(lib.av_frame_alloc(), FrameDeleter{&lib});
  if (!pkt || !frame) return tl::unexpected(AudioError::too_large("cannot allocate decoder buffers"));
  DecodeState state;
  state.budget = budget;
  state.rate = rate;
  state.declared_frames = declared_frames;
  unsigned corrupt = 0;
  // What a decoder's refusal of a packet says about the data, in our own
  // words: the library's texts speak of anything but the data (AAC refuses
  // bad bytes with -1, "Operation not permitted", or with "Not yet
  // implemented in FFmpeg, patches welcome" for bits that read as a feature).
  const std::string invalid_data = [&] {
    std::string name = lib.avcodec_get_name(cp->codec_id);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return fmt::format("invalid {} data", name);
  }();
  auto on_corrupt = [&](int err) -> std::optional<AudioError> {
    platform::log(platform::LogLevel::Debug, kLogTarget,
                  fmt::format("skipping corrupt packet: {} ({})", invalid_data, av_text(lib, err)));
    ++corrupt;
    if (corrupt >= kMaxCorruptPackets && !state.any_buffer)
      return AudioError::malformed(fmt::format("no decodable packets: {}", invalid_data));
    return std::nullopt;
  };
  // Once the decoder is open, its error that is no shortage and no failed
  // read is its verdict on one packet's data, a "missing feature" included:
  // damaged bits read as one, and refusing the whole file for one packet
  // would lose all the sound around it.
  auto is_corrupt = [](int err) {
    return err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_EOF && err != AVERROR(EIO) && err != AVERROR(ENOMEM);
  };
  // Drains decoded frames; returns an error, or whether decoding may go on.
  auto drain = [&]() -> tl::expected<bool, AudioError> {
    // A decoder that keeps refusing without taking anything in ends the
    // decode with what it gave.
    unsigned refusals = 0;
    while (true) {
      int r = lib.avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (is_corrupt(r)) {
        if (auto e = on_corrupt(r)) return tl::unexpected(*e);
        if (++refusals >= kMaxCorruptPackets) return false;
        continue;
      }
      if (r == AVERROR(EIO)) return false;
      if (r < 0) return tl::unexpected(convert_error(lib, r));
      auto e = take_frame(lib, frame.get(), state);
      lib.av_frame_unref(frame.get());
      if (e) return tl::unexpected(*e);
    }
  };
  bool go_on = true;
  while (go_on) {
    int r = lib.av_read_frame(fmtctx.get(), pkt.get());
    if (confinement.refused_open) return tl::unexpected(refused_reference());
    if (r == AVERROR_EOF || r == AVERROR(EIO)) break;
    if (r < 0) {
      if (!state.any_buffer) return tl::unexpected(convert_error(lib, r));
      platform::log(platform::LogLevel::Warn, kLogTarget,
                    fmt::format("stopping decode after demux error: {}", av_text(lib, r)));
      break;
    }
    if (pkt->stream_index != track) {
      lib.av_packet_unref(pkt.get());
      continue;
    }
    r = lib.avcodec_send_packet(dec.get(), pkt.get());
    lib.av_packet_unref(pkt.get());
    if (is_corrupt(r)) {
      if (auto e = on_corrupt(r)) return tl::unexpected(*e);
    } else if (r == AVERROR(EIO)) {
      break;
    } else if (r < 0 && r != AVERROR(EAGAIN)) {
      return tl::unexpected(convert_error(lib, r));
    }
    auto d = drain();
    if (!d) return tl::unexpected(d.error());
    go_on = *d;
  }
  if (go_on && lib.avcodec_send_packet(dec.get(), nullptr) >= 0) {
    auto d = drain();
    if (!d) return tl::unexpected(d.error());
  }

  // 10. The result.
  if (!state.any_buffer) {
    // Packets that all failed to decode are damage, not an empty file.
    if (corrupt > 0)
      return tl::unexpected(failed(AudioError::malformed(fmt::format("no decodable packets: {}", invalid_data))));
    if (declared_channels == 0) return tl::unexpected(failed(AudioError::malformed("stream contains no audio")));
    // A stream that promises audio but yields none is not an empty file.
    if (declared_frames && *declared_frames > 0)
      return tl::unexpected(failed(AudioError::malformed(
          fmt::format("the file declares {} frames but none could be decoded", *declared_frames))));
    state.channels.resize(std::size_t(declared_channels));
  }
  DecodedFile out;
  out.audio.channels.reserve(state.channels.size());
  for (auto& c : state.channels) out.audio.channels.push_back(c.take());
  out.audio.sample_rate = rate;
  out.info.frames = out.audio.frames();
  out.info.sample_rate = rate;
  out.info.channels = std::uint16_t(out.audio.channels.size());
  out.info.sample_format = sample_format;
  out.info.container = container;
  return out;
}

}  // namespace

// Loads the library if no decode has yet.
void quiet_decoder_library_logs() {
  if (auto lib = ffmpeg_library()) (*lib)->av_log_set_level(AV_LOG_QUIET);
}

tl::expected<DecodedFile, AudioError> decode_with_library(std::span<const std::uint8_t> file, FileFormat hint,
                                                          DecodeBudget* budget) {
  try {
    auto lib = ffmpeg_library();
    if (!lib) return tl::unexpected(lib.error());
    return decode_guarded(**lib, file, hint, budget);
  } catch (...) {
    return tl::unexpected(AudioError::malformed("decoder failed on malformed input"));
  }
}

tl::expected<DecodedFile, AudioError> decode_paged_with_library(const PagedBytes& file, FileFormat hint,
                                                                DecodeBudget* budget) {
  try {
    auto lib = ffmpeg_library();
    if (!lib) return tl::unexpected(lib.error());
    auto r = decode_guarded(**lib, file, hint, budget);
    // A failed read can pass for malformed data; say what happened instead.
    if (file.failure()) return tl::unexpected(AudioError::io(*file.failure()));
    return r;
  } catch (...) {
    return tl::unexpected(AudioError::malformed("decoder failed on malformed input"));
  }
}

}  // namespace ostrel::audio_io
