#pragma once
// The movie interface: opening a movie, describing its video track and serving
// RGBA pictures at any time or frame index from bounded caches.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/media/isobmff/demux.hpp"
#include "ostrel/media/isobmff/source.hpp"
#include "ostrel/video/errors.hpp"
#include "ostrel/video/h264/decoder.hpp"
#include "ostrel/video/prores.hpp"

namespace ostrel::video {

// A decoded 8-bit RGBA picture; immutable and shared between threads.
struct VideoFrame {
    std::vector<std::uint8_t> pixels;  // width x height x 4, rows top to bottom
    std::uint64_t index = 0;           // presentation index
    double time = 0.0;                 // seconds
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Every alpha byte is 255 by construction (the conversion wrote no other),
    // so readers need not look.
    bool opaque = false;
};

using SharedFrame = std::shared_ptr<const VideoFrame>;

// How the chosen track is decoded; alternatives in this order.
struct H264Codec {
    media::Bytes avcc;  // rebuilt avcC record for every new decoder
};
struct ProResMovieCodec {};
struct MotionJpegCodec {};
struct UnsupportedCodec {
    std::string reason;
};
using MovieCodec = std::variant<H264Codec, ProResMovieCodec, MotionJpegCodec, UnsupportedCodec>;

// Least-recently-used frame list with an entry limit and a byte budget. The
// newest entry is always kept, whatever its size.
class FrameCache {
public:
    FrameCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}
    SharedFrame lookup(std::uint64_t index, std::uint32_t size = 0);
    void insert(std::uint64_t index, std::uint32_t size, SharedFrame frame);
    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        std::uint64_t index;
        std::uint32_t size;
        SharedFrame frame;
    };
    std::list<Entry> entries_;  // least recently used at the front
    std::size_t max_entries_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
};

inline constexpr std::size_t kFrameCacheEntries = 12;
inline constexpr std::size_t kPictureCacheEntries = 256;
inline constexpr std::size_t kFrameCacheBytes = std::size_t(256) << 20;
inline constexpr std::size_t kPictureCacheBytes = std::size_t(64) << 20;
inline constexpr std::uint64_t kMaxSampleBytes = 268435456;
// Idle handed-out frames a reader keeps for reuse.
inline constexpr std::size_t kIdleFrames = 2;
inline constexpr std::size_t kProResScratchBytes = std::size_t(64) << 20;
// Decoded H.264 pictures waiting for their frame request: at most this many,
// and at most this many bytes of planes (the one nearest the request always
// stays, so a single huge picture is still served).
inline constexpr std::size_t kPendingPictures = 32;
inline constexpr std::size_t kPendingBytes = std::size_t(256) << 20;
// `SequentialDecoder::next_sample` once the track is fed and the decoder flushed.
inline constexpr std::uint64_t kTrackExhausted = ~std::uint64_t(0);

// The H.264 decoder that frame_at keeps between requests, so that consecutive
// frames cost about one sample each.
struct SequentialDecoder {
    SequentialDecoder(h264::H264Decoder d, std::uint64_t start) : decoder(std::move(d)), next_sample(start) {}
    // The decoder's internal state is shared by its copies: readers move, never copy.
    SequentialDecoder(const SequentialDecoder&) = delete;
    SequentialDecoder& operator=(const SequentialDecoder&) = delete;
    SequentialDecoder(SequentialDecoder&&) = default;
    SequentialDecoder& operator=(SequentialDecoder&&) = default;

    h264::H264Decoder decoder;
    // Presentation key of the most recent picture the decoder gave out.
    std::optional<std::uint64_t> last_output;
    // Sample (decode order) to feed next, or kTrackExhausted.
    std::uint64_t next_sample = 0;
    // Pictures that came out ahead of their request, by presentation index.
    std::map<std::uint64_t, h264::Picture> pending;
    std::size_t pending_bytes = 0;
    // Samples fed since this decoder was started.
    std::uint64_t samples_fed = 0;
};

struct MovieReader {
    // Absent until the first H.264 frame request; replaced on every restart.
    std::optional<SequentialDecoder> sequential;
    MovieCodec codec = UnsupportedCodec{};
    media::Movie movie;
    std::string codec_id;
    std::string codec_name;
    double pixel_aspect = 1.0;
    double duration = 0.0;
    // The length a player shows: from time 0 to the end of the pictures,
    // cut at the end of the track's edit list. Pictures that an edit list
    // places before 0 are skipped, not shown; without such a list it is
    // `duration`.
    double presented_duration = 0.0;
    double frame_rate = 0.0;
    // Every sample of the track, in presentation order (the index space of
    // frame_at).
    std::uint64_t frame_count = 0;
    // The pictures a player shows over `presented_duration`: those an edit
    // list skips are not counted.
    std::uint64_t presented_frame_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool decodable = false;
    bool has_audio = false;
    bool quicktime = false;
    std::vector<std::uint64_t> presentation_order;
    std::vector<std::uint64_t> presentation_rank;
    std::vector<double> frame_times;
    FrameCache frame_cache{kFrameCacheEntries, kFrameCacheBytes};
    FrameCache picture_cache{kPictureCacheEntries, kPictureCacheBytes};
    media::SharedByteSource source;
    std::uint64_t track_index = 0;
    // Planes of the last ProRes picture, kept for the next one (only while they
    // stay under kProResScratchBytes) so that playback does not fault in fresh
    // memory every frame. Not part of the description.
    mutable ProResPicture prores_scratch;
    // Byte budget of the pending H.264 pictures (lowered by tests).
    std::size_t pending_byte_limit = kPendingBytes;
    // H.264 frames handed out, oldest first, kept so that the pixel storage of
    // one nobody else holds any more (use_count 1) goes to the next picture
    // instead of a fresh allocation. Frames still held elsewhere cost nothing
    // extra; at most kIdleFrames idle ones are kept.
    std::vector<std::shared_ptr<VideoFrame>> handed_frames;

    const media::MovieTrack* track() const {
        return track_index < movie.tracks.size() ? &movie.tracks[std::size_t(track_index)] : nullptr;
    }
};

VideoResult<MovieReader> open_movie(media::SharedByteSource source);

// Presentation index of the picture shown at `t` seconds.
std::uint64_t frame_index_at(const MovieReader& reader, double t);

// Sample operations of the movie open.
void sort_by_presentation_time(std::vector<std::uint64_t>& indices, const std::vector<media::MovieSample>& samples);
std::vector<std::uint32_t> nonzero_sample_durations(const std::vector<media::MovieSample>& samples);
std::vector<std::uint8_t> narrow_samples_to_8bit(std::span<const std::uint16_t> plane);
// Of the pictures at `frame_times` (ascending, seconds; the last one lasting
// until `last_end`), those shown in [start, end): starting inside it, or
// starting before it and still shown when it opens.
std::uint64_t presented_frame_count(std::span<const double> frame_times, double start, double end, double last_end);

// The bytes of one sample, read through the source.
media::MediaResult<media::Bytes> read_sample(const media::Movie& movie, const media::ByteSource& source,
                                             std::uint64_t track_index, std::uint64_t sample_index);
VideoResult<media::Bytes> read_video_sample(const MovieReader& reader, std::uint64_t sample_index);

// ProRes and Motion JPEG pictures, one sample each.
VideoResult<VideoFrame> decode_intra_picture(const MovieReader& reader, std::uint64_t sample_index,
                                             std::uint64_t presentation_index);
// H.264 sync-sample pictures: one sample decoded alone with a fresh decoder.
VideoResult<VideoFrame> decode_h264_picture_at(const MovieReader& reader, const media::Bytes& avcc,
                                               std::uint64_t sample_index, std::uint64_t presentation_index);
// A decoded H.264 picture converted to RGBA (4:2:0, the matrix from its VUI),
// from either form of the picture (copied planes or the decoder's frame).
VideoFrame h264_picture_to_frame(const h264::Picture& picture, std::uint64_t index, double time);
// The same into `frame`, reusing its pixel storage when the size matches.
void h264_picture_into_frame(const h264::Picture& picture, std::uint64_t index, double time, VideoFrame& frame);
// The sample (decode order) that decoding must start from to show the picture
// at a presentation index: the sync sample at or before it, stepped back past
// sync samples that are shown after it (leading pictures of an open GOP).
std::uint64_t h264_start_sample(const MovieReader& reader, std::uint64_t presentation_index);

// A picture for a time, scaled to fit a box `size` lines high.
VideoResult<SharedFrame> picture_at(MovieReader& reader, double t, std::uint32_t size);
// The full-size frame at a presentation index.
VideoResult<SharedFrame> frame_at(MovieReader& reader, std::uint64_t index);
VideoResult<SharedFrame> frame_at_time(MovieReader& reader, double t);

}  // namespace ostrel::video
