// Reading one sample of the video track and decoding it alone: ProRes and
// Motion JPEG pictures, and H.264 sync samples.
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "ostrel/video/convert.hpp"
#include "ostrel/video/movie.hpp"
#include "ostrel/video/prores.hpp"

namespace ostrel::video {

// Fetches the bytes of one sample and turns them into an RGBA VideoFrame with no help from other
// samples. read_sample checks the range and reads; read_video_sample adds the track, size and
// source checks and maps media errors to VideoError, and both decoding routes go through it.
// decode_intra_picture picks ProRes or JPEG by the reader's codec, while decode_h264_picture_at
// sets up a new decoder for each call. The sample index selects the bytes; the presentation index
// labels the result. ProRes decoding moves reader.prores_scratch out and back, so such calls on
// one reader must not overlap.
media::MediaResult<media::Bytes> read_sample(const media::Movie& movie, const media::ByteSource& source,
                                             std::uint64_t track_index, std::uint64_t sample_index) {
    if (track_index >= movie.tracks.size()) return tl::unexpected(media::MediaError::track_index(track_index));
    const auto& samples = movie.tracks[std::size_t(track_index)].samples;
    if (sample_index >= samples.size()) return tl::unexpected(media::MediaError::sample_index(sample_index));
    const media::MovieSample& s = samples[std::size_t(sample_index)];
    std::uint64_t end;
    // A plain sum could wrap and pass the length test below: offset 2^64 - 4 with size 10 would
    // give an end of 6.
    if (__builtin_add_overflow(s.offset, std::uint64_t(s.size), &end))
        return tl::unexpected(media::MediaError::truncated("sample"));
    if (source.len() < end) return tl::unexpected(media::MediaError::truncated("sample data"));
    // Allocated only once the range is known to lie inside the source, so a bogus size in the
    // sample table cannot ask for more memory than the source is long.
    media::Bytes buffer(s.size);
    if (auto r = source.read_at(s.offset, buffer); !r) return tl::unexpected(media::MediaError::io(r.error()));
    return buffer;
}

VideoResult<media::Bytes> read_video_sample(const MovieReader& reader, std::uint64_t sample_index) {
    const media::MovieTrack* track = reader.track();
    if (!track) return tl::unexpected(VideoError::no_video_track());
    // The size is judged from the sample table, before read_sample allocates a buffer for it. An
    // index past the end skips this test and is refused by read_sample, so it surfaces as
    // not_readable.
    if (sample_index < track->samples.size() && track->samples[std::size_t(sample_index)].size > kMaxSampleBytes)
        return tl::unexpected(VideoError::decode("sample larger than 256 MiB"));
    if (!reader.source) return tl::unexpected(VideoError::not_readable("no byte source"));
    auto bytes = read_sample(reader.movie, *reader.source, reader.track_index, sample_index);
    if (!bytes) return tl::unexpected(VideoError::not_readable(bytes.error().message()));
    // *bytes is an lvalue, so without the move the whole sample would be copied into the result.
    return std::move(*bytes);
}

namespace {

// The index counts in presentation order. One without an entry in frame_times gives 0.0 rather
// than an error, so a missing time does not cost the picture.
double time_of(const MovieReader& reader, std::uint64_t index) {
    return index < reader.frame_times.size() ? reader.frame_times[std::size_t(index)] : 0.0;
}

VideoResult<VideoFrame> decode_prores(const MovieReader& reader, const media::Bytes& sample) {
    auto header = parse_prores_frame_header(sample);
    if (!header) return tl::unexpected(VideoError::decode(header.error().message()));
    // The decoder parses the header again, but testing the size here refuses a mismatched frame
    // before any plane is sized for it.
    if (header->width != reader.width || header->height != reader.height)
        return tl::unexpected(VideoError::decode(
            fmt::format("{}x{} frame in a {}x{} track", header->width, header->height, reader.width, reader.height)));
    // Taking the scratch picture lets the decoder reuse the capacity of its planes from the frame
    // before.
    ProResPicture pic = std::move(reader.prores_scratch);
    // The reader is left with an empty 0x0 picture, so an early return below loses only the spare
    // capacity.
    reader.prores_scratch = ProResPicture::make(0, 0, false, 10, false);
    ProResDecodeOptions options;
    // Without an explicit depth the decoder would give 12 bits for 4:4:4 and 10 otherwise, which
    // does not suit the narrowing to bytes below.
    options.explicit_depth = true;
    options.bit_depth = 8;
    if (auto r = prores_decode_frame(sample, options, pic); !r)
        return tl::unexpected(VideoError::decode(r.error().message()));
    if (std::uint64_t(pic.width) * pic.height > kMaxPicturePixels)
        return tl::unexpected(VideoError::decode("picture too large"));
    // The decoder gives 8-bit values in 16-bit planes; the alpha plane is not
    // shown.
    pic.alpha.reset();
    const std::uint32_t cw = pic.chroma_width();
    // The last argument is the full-range flag, as the H.264 path shows; ProRes is converted as
    // limited range.
    const auto k = ycbcr_coefficients(pic.matrix_coefficients, pic.height, false);
    const std::vector<std::uint8_t> y = narrow_samples_to_8bit(pic.y), cb = narrow_samples_to_8bit(pic.cb),
                                    cr = narrow_samples_to_8bit(pic.cr);
    VideoFrame frame;
    // The chroma steps are horizontal, then vertical. ProRes chroma planes have the full height,
    // so the vertical step is 1 even when 4:2:2 halves the width.
    frame.pixels = ycbcr_to_rgba(pic.width, pic.height, y, pic.width, cb, cr, cw, pic.chroma_444 ? 1 : 2, 1, k);
    frame.width = pic.width;
    frame.height = pic.height;
    // Capacity, not size, is what stays allocated between frames. Above the limit pic is simply
    // freed on return, so one huge frame does not hold its memory for the reader's lifetime.
    const std::size_t kept = (pic.y.capacity() + pic.cb.capacity() + pic.cr.capacity()) * sizeof(std::uint16_t);
    if (kept <= kProResScratchBytes) reader.prores_scratch = std::move(pic);
    return frame;
}

// Lets unique_ptr release the TurboJPEG handle on each of the early returns in decode_jpeg.
struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};

// The JPEG's own size is not compared with the track's: a picture of another
// size comes back at its own size, its memory bounded by the pixel limit.
VideoResult<VideoFrame> decode_jpeg(const MovieReader&, const media::Bytes& sample) {
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj) return tl::unexpected(VideoError::decode("cannot start the JPEG decoder"));
    // unsigned long has 32 bits on some platforms, where the casts below would cut a longer size
    // short.
    if (sample.size() > std::numeric_limits<unsigned long>::max())
        return tl::unexpected(VideoError::decode("sample too large"));
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), sample.data(), static_cast<unsigned long>(sample.size()), &w, &h, &subsamp,
                            &colorspace) != 0)
        return tl::unexpected(VideoError::decode(tjGetErrorStr2(tj.get())));
    // Comes before the product below, since a negative int cast to 64 unsigned bits would become a
    // huge number.
    if (w <= 0 || h <= 0) return tl::unexpected(VideoError::decode("JPEG without a picture size"));
    if (std::uint64_t(w) * std::uint64_t(h) > kMaxPicturePixels)
        return tl::unexpected(VideoError::decode("picture too large"));
    VideoFrame frame;
    frame.pixels.resize(std::size_t(w) * std::size_t(h) * 4);
    // Rows are packed at w * 4 bytes, matching the buffer size above. TJFLAG_LIMITSCANS makes a
    // progressive JPEG with an excessive number of scans fail instead of taking very long.
    const int rc = tjDecompress2(tj.get(), sample.data(), static_cast<unsigned long>(sample.size()),
                                 frame.pixels.data(), w, w * 4, h, TJPF_RGBA,
                                 TJFLAG_ACCURATEDCT | TJFLAG_FASTUPSAMPLE | TJFLAG_LIMITSCANS);
    // Chroma is replicated, not interpolated, as in the YCbCr converter. A warning
    // (damaged but decodable data) still gives the picture.
    if (rc != 0 && tjGetErrorCode(tj.get()) != TJERR_WARNING)
        return tl::unexpected(VideoError::decode(tjGetErrorStr2(tj.get())));
    frame.width = std::uint32_t(w);
    frame.height = std::uint32_t(h);
    return frame;
}

}  // namespace

VideoResult<VideoFrame> decode_intra_picture(const MovieReader& reader, std::uint64_t sample_index,
                                             std::uint64_t presentation_index) {
    auto sample = read_video_sample(reader, sample_index);
    if (!sample) return tl::unexpected(sample.error());
    // Starts out as the error, so a codec matching neither branch falls through to it.
    VideoResult<VideoFrame> frame = tl::unexpected(VideoError::unsupported("not an intra-frame codec"));
    if (std::holds_alternative<ProResMovieCodec>(reader.codec)) frame = decode_prores(reader, *sample);
    else if (std::holds_alternative<MotionJpegCodec>(reader.codec)) frame = decode_jpeg(reader, *sample);
    // The two decoders leave index and time unset; they are filled in here for both.
    if (frame) {
        frame->index = presentation_index;
        frame->time = time_of(reader, presentation_index);
    }
    return frame;
}

// Writes into a frame the caller owns, replacing its labels and size as well as its pixels;
// h264_picture_to_frame wraps this for a new frame.
void h264_picture_into_frame(const h264::Picture& picture, std::uint64_t index, double time, VideoFrame& frame) {
    const auto k = ycbcr_coefficients(picture.matrix_coefficients, picture.height, picture.video_full_range_flag != 0);
    // The window's samples: from its first one to the last one of its last line.
    const auto window = [](const std::uint8_t* origin, std::uint64_t stride, std::uint32_t w, std::uint32_t h) {
        // The zero-height test also keeps h - 1 from wrapping round.
        if (!origin || w == 0 || h == 0) return std::span<const std::uint8_t>{};
        // The padding after the last line is left out, as it may lie past the end of the buffer:
        // stride 64, width 50 and height 3 give 64 * 2 + 50 = 178, not 192.
        return std::span<const std::uint8_t>(origin, std::size_t(stride * (h - 1) + w));
    };
    // With picture.frame set the samples are found through the origin pointers, otherwise in the
    // picture's own planes. The spans own nothing, so the picture must stay alive through the
    // conversion.
    std::span<const std::uint8_t> luma = picture.luma, cb = picture.cb, cr = picture.cr;
    if (picture.frame) {
        luma = window(picture.luma_origin, picture.luma_stride, picture.width, picture.height);
        cb = window(picture.cb_origin, picture.chroma_stride, picture.chroma_width, picture.chroma_height);
        cr = window(picture.cr_origin, picture.chroma_stride, picture.chroma_width, picture.chroma_height);
    }
    // The steps 2, 2 mean chroma halved both ways, so this conversion fits 4:2:0 pictures only.
    ycbcr_to_rgba_into(frame.pixels, picture.width, picture.height, luma, std::size_t(picture.luma_stride), cb, cr,
                       std::size_t(picture.chroma_stride), 2, 2, k);
    frame.index = index;
    frame.time = time;
    frame.width = picture.width;
    frame.height = picture.height;
    frame.opaque = true;
}

VideoFrame h264_picture_to_frame(const h264::Picture& picture, std::uint64_t index, double time) {
    VideoFrame frame;
    h264_picture_into_frame(picture, index, time, frame);
    return frame;
}

// The decoder starts with no reference pictures, so the sample has to be one that decodes alone.
VideoResult<VideoFrame> decode_h264_picture_at(const MovieReader& reader, const media::Bytes& avcc,
                                               std::uint64_t sample_index, std::uint64_t presentation_index) {
    auto decoder = h264::H264Decoder::from_avcc(avcc);
    if (!decoder) return tl::unexpected(VideoError::decode(decoder.error().message()));
    // A stream that claims a larger picture than its track is refused before
    // its planes are allocated.
    decoder->set_declared_size(reader.width, reader.height);
    auto sample = read_video_sample(reader, sample_index);
    if (!sample) return tl::unexpected(sample.error());
    // The presentation index goes in as the tag by which the wanted picture is recognised below.
    auto pictures = decoder->decode_sample(*sample, presentation_index);
    if (!pictures) return tl::unexpected(VideoError::decode(pictures.error().message()));
    // A picture that only completes at the end of the stream (a decoder holding
    // it for reordering) comes out of the flush.
    for (auto& p : decoder->flush()) pictures->push_back(std::move(p));
    if (pictures->empty()) return tl::unexpected(VideoError::decode("no picture decoded"));
    // Falls back to the first picture when no tag matches. The pointer is taken after the flushed
    // pictures are appended, because a growing vector would leave it dangling.
    const h264::Picture* chosen = &pictures->front();
    for (const auto& p : *pictures) {
        if (p.tag == presentation_index) {
            chosen = &p;
            break;
        }
    }
    return h264_picture_to_frame(*chosen, presentation_index, time_of(reader, presentation_index));
}

}  // namespace ostrel::video
