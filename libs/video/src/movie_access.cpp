// Pictures at any time and frames at any index, served from the reader's
// least-recently-used caches.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/video/convert.hpp"
#include "ostrel/video/movie.hpp"

namespace ostrel::video {

SharedFrame FrameCache::lookup(std::uint64_t index, std::uint32_t size) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->index == index && it->size == size) {
            entries_.splice(entries_.end(), entries_, it);
            return entries_.back().frame;
        }
    }
    return nullptr;
}

void FrameCache::insert(std::uint64_t index, std::uint32_t size, SharedFrame frame) {
    const auto bytes_of = [](const Entry& e) { return e.frame ? e.frame->pixels.size() : 0; };
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->index == index && it->size == size) {
            bytes_ -= bytes_of(*it);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    entries_.push_back({index, size, std::move(frame)});
    bytes_ += bytes_of(entries_.back());
    while (entries_.size() > 1 && (entries_.size() > max_entries_ || bytes_ > max_bytes_)) {
        bytes_ -= bytes_of(entries_.front());
        entries_.pop_front();
    }
}

namespace {

double round_half_away(double v) { return std::round(v); }

VideoResult<VideoFrame> decode_full(MovieReader& reader, std::uint64_t index) {
    if (const auto* u = std::get_if<UnsupportedCodec>(&reader.codec))
        return tl::unexpected(VideoError::unsupported(u->reason));
    if (index >= reader.presentation_order.size()) return tl::unexpected(VideoError::no_picture());
    const std::uint64_t sample = reader.presentation_order[std::size_t(index)];
    if (const auto* h = std::get_if<H264Codec>(&reader.codec))
        return decode_h264_picture_at(reader, h->avcc, sample, index);
    return decode_intra_picture(reader, sample, index);
}

}  // namespace

VideoResult<SharedFrame> picture_at(MovieReader& reader, double t, std::uint32_t size) {
    if (!(t >= 0.0) || !std::isfinite(t) || !(t < reader.duration)) return tl::unexpected(VideoError::no_picture());
    std::uint64_t index = frame_index_at(reader, t);
    const std::uint32_t s = std::clamp<std::uint32_t>(size, 4, 1080);
    if (std::holds_alternative<H264Codec>(reader.codec)) {
        if (index >= reader.presentation_order.size()) return tl::unexpected(VideoError::no_picture());
        const media::MovieTrack* track = reader.track();
        const std::uint64_t sync =
            track ? track->sync_sample_at_or_before(reader.presentation_order[std::size_t(index)]) : 0;
        index = sync < reader.presentation_rank.size() ? reader.presentation_rank[std::size_t(sync)] : 0;
    }
    if (auto hit = reader.picture_cache.lookup(index, s)) return hit;

    SharedFrame full = reader.frame_cache.lookup(index);
    if (!full) {
        auto decoded = decode_full(reader, index);
        if (!decoded) return tl::unexpected(decoded.error());
        full = std::make_shared<const VideoFrame>(std::move(*decoded));
    }

    const double aspect =
        reader.height == 0 ? 1.7777777777777777 : double(reader.width) * reader.pixel_aspect / double(reader.height);
    const double box_w = std::clamp(round_half_away(aspect * s), 1.0, 4096.0);
    std::uint32_t nw = 1, nh = 1;
    if (full->width != 0 && full->height != 0) {
        const double scale = std::min({double(s) / full->height, box_w / full->width, 1.0});
        nw = std::uint32_t(std::max(round_half_away(full->width * scale), 1.0));
        nh = std::uint32_t(std::max(round_half_away(full->height * scale), 1.0));
    }
    auto scaled = std::make_shared<VideoFrame>();
    scaled->index = full->index;
    scaled->time = full->time;
    scaled->width = nw;
    scaled->height = nh;
    if (nw == full->width && nh == full->height)
        scaled->pixels = full->pixels;
    else
        scaled->pixels = downscale_rgba(full->pixels, full->width, full->height, nw, nh);
    SharedFrame result = std::move(scaled);
    reader.picture_cache.insert(index, s, result);
    return result;
}

VideoResult<SharedFrame> frame_at(MovieReader& reader, std::uint64_t i) {
    if (i >= reader.presentation_order.size()) return tl::unexpected(VideoError::no_picture());
    if (auto hit = reader.frame_cache.lookup(i)) return hit;
    if (std::holds_alternative<ProResMovieCodec>(reader.codec) || std::holds_alternative<MotionJpegCodec>(reader.codec)) {
        auto decoded = decode_intra_picture(reader, reader.presentation_order[std::size_t(i)], i);
        if (!decoded) return tl::unexpected(decoded.error());
        SharedFrame frame = std::make_shared<const VideoFrame>(std::move(*decoded));
        reader.frame_cache.insert(i, 0, frame);
        return frame;
    }
    if (const auto* u = std::get_if<UnsupportedCodec>(&reader.codec))
        return tl::unexpected(VideoError::unsupported(u->reason));
    // Seam: sequential H.264 decoding (a kept decoder and a bounded map of
    // pending pictures) is wired in with the H.264 decoder.
    return tl::unexpected(VideoError::unsupported("H.264 pictures are not decoded by the movie interface yet"));
}

VideoResult<SharedFrame> frame_at_time(MovieReader& reader, double t) {
    if (!(t >= 0.0) || !std::isfinite(t) || !(t < reader.duration)) return tl::unexpected(VideoError::no_picture());
    return frame_at(reader, frame_index_at(reader, t));
}

}  // namespace ostrel::video
