// Pictures at any time and frames at any index, served from the reader's
// least-recently-used caches.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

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

std::size_t picture_bytes(const h264::Picture& p) {
    if (p.frame) return std::size_t(p.frame->width() * p.frame->height() * 3 / 2);
    return p.luma.capacity() + p.cb.capacity() + p.cr.capacity();
}

// A frame to convert the next picture into: a handed-out one that nobody else
// holds any more, or a new one.
std::shared_ptr<VideoFrame> reusable_frame(MovieReader& reader) {
    auto& kept = reader.handed_frames;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->use_count() != 1) continue;
        // Pairs with the release of the last other holder: its reads of the
        // pixels happen before they are overwritten.
        std::atomic_thread_fence(std::memory_order_acquire);
        auto frame = std::move(*it);
        kept.erase(it);
        return frame;
    }
    return std::make_shared<VideoFrame>();
}

void keep_handed_frame(MovieReader& reader, std::shared_ptr<VideoFrame> frame) {
    auto& kept = reader.handed_frames;
    kept.push_back(std::move(frame));
    // Idle frames beyond the few kept go, oldest first; so do frames beyond a
    // bound on the list (dropping one still held elsewhere frees nothing).
    std::size_t idle = 0;
    for (std::size_t i = kept.size(); i-- > 0;) {
        if (kept[i].use_count() != 1) continue;
        if (++idle > kIdleFrames) kept.erase(kept.begin() + std::ptrdiff_t(i));
    }
    const std::size_t bound = kFrameCacheEntries + 2 * kIdleFrames + 4;
    if (kept.size() > bound) kept.erase(kept.begin(), kept.begin() + std::ptrdiff_t(kept.size() - bound));
}

void drop_pending(SequentialDecoder& seq, std::map<std::uint64_t, h264::Picture>::iterator it) {
    seq.pending_bytes -= picture_bytes(it->second);
    seq.pending.erase(it);
}

// Whether frame i needs a decoder started afresh at sample k: none yet, or the
// running one cannot reach i by going on (exhausted, behind a later sync sample,
// or already past i without keeping it).
bool needs_restart(const MovieReader& reader, std::uint64_t i, std::uint64_t k) {
    const auto& seq = reader.sequential;
    if (!seq) return true;
    if (seq->pending.contains(i)) return false;
    // Going on from sync sample k itself is the same as starting there, and keeps
    // the references that leading pictures of an open GOP need.
    return seq->next_sample == kTrackExhausted || k > seq->next_sample || (seq->last_output && *seq->last_output >= i);
}

VideoResult<SharedFrame> frame_at_h264(MovieReader& reader, const media::Bytes& avcc, std::uint64_t i) {
    const media::MovieTrack* track = reader.track();
    const std::uint64_t k = h264_start_sample(reader, i);
    if (needs_restart(reader, i, k)) {
        auto decoder = h264::H264Decoder::from_avcc(avcc);
        if (!decoder) return tl::unexpected(VideoError::decode(decoder.error().message()));
        decoder->set_declared_size(reader.width, reader.height);
        // Complete frames are converted straight from the decoder's planes.
        decoder->set_copy_output(false);
        reader.sequential.reset();
        reader.sequential.emplace(std::move(*decoder), k);
    }
    SequentialDecoder& seq = *reader.sequential;
    const std::uint64_t sample_count = track ? track->samples.size() : 0;
    const std::uint64_t passes = reader.presentation_order.size() + 2;
    std::optional<std::string> failure;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        while (!seq.pending.empty() && seq.pending.begin()->first < i) drop_pending(seq, seq.pending.begin());
        if (auto it = seq.pending.find(i); it != seq.pending.end()) {
            const double time = i < reader.frame_times.size() ? reader.frame_times[std::size_t(i)] : 0.0;
            auto fresh = reusable_frame(reader);
            h264_picture_into_frame(it->second, i, time, *fresh);
            SharedFrame frame = fresh;
            keep_handed_frame(reader, std::move(fresh));
            drop_pending(seq, it);
            reader.frame_cache.insert(i, 0, frame);
            return frame;
        }
        if (seq.next_sample == kTrackExhausted) break;

        std::vector<h264::Picture> out;
        if (seq.next_sample >= sample_count) {
            seq.next_sample = kTrackExhausted;
            out = seq.decoder.flush();
        } else {
            const std::uint64_t n = seq.next_sample++;
            const std::uint64_t key = n < reader.presentation_rank.size() ? reader.presentation_rank[std::size_t(n)] : 0;
            // A broken sample does not end the request: the error is kept for the
            // case that the frame never comes out, and decoding goes on.
            if (track->samples[std::size_t(n)].size > kMaxSampleBytes) {
                failure = "sample larger than 256 MiB";
            } else if (!reader.source) {
                failure = "no byte source";
            } else if (auto bytes = read_sample(reader.movie, *reader.source, reader.track_index, n); !bytes) {
                failure = bytes.error().message();
            } else {
                ++seq.samples_fed;
                auto decoded = seq.decoder.decode_sample(*bytes, key);
                if (decoded) {
                    out = std::move(*decoded);
                } else {
                    failure = decoded.error().message();
                    // The pictures that became ready in a failing call wait in the
                    // decoder for its next call; an empty one hands them on now,
                    // so a stream that fails in every sample cannot pile them up.
                    if (auto held = seq.decoder.decode_sample({}, key)) out = std::move(*held);
                }
            }
        }
        for (auto& picture : out) {
            seq.last_output = picture.tag;
            if (picture.tag < i) continue;
            if (auto old = seq.pending.find(picture.tag); old != seq.pending.end()) drop_pending(seq, old);
            seq.pending_bytes += picture_bytes(picture);
            seq.pending.emplace(picture.tag, std::move(picture));
        }
        // The farthest-ahead pictures go first; the nearest one always stays.
        while (seq.pending.size() > 1 &&
               (seq.pending.size() > kPendingPictures || seq.pending_bytes > reader.pending_byte_limit))
            drop_pending(seq, std::prev(seq.pending.end()));
    }
    return tl::unexpected(VideoError::decode(failure ? *failure : fmt::format("frame {} was not produced", i)));
}

}  // namespace

std::uint64_t h264_start_sample(const MovieReader& reader, std::uint64_t presentation_index) {
    const media::MovieTrack* track = reader.track();
    if (!track || presentation_index >= reader.presentation_order.size()) return 0;
    std::uint64_t k = track->sync_sample_at_or_before(reader.presentation_order[std::size_t(presentation_index)]);
    // A leading picture of an open GOP is shown before its sync sample and refers
    // to the GOP before it; a few steps back cover real streams and keep damaged
    // tables cheap.
    const auto& rank = reader.presentation_rank;
    for (int step = 0; step < 8 && k > 0 && k < rank.size() && rank[std::size_t(k)] > presentation_index; ++step)
        k = track->sync_sample_at_or_before(k - 1);
    return k;
}

VideoResult<SharedFrame> picture_at(MovieReader& reader, double t, std::uint32_t size) {
    if (!(t >= 0.0) || !std::isfinite(t) || !(t < reader.duration)) return tl::unexpected(VideoError::no_picture());
    std::uint64_t index = frame_index_at(reader, t);
    const std::uint32_t s = std::clamp<std::uint32_t>(size, 4, 1080);
    if (std::holds_alternative<H264Codec>(reader.codec)) {
        if (index >= reader.presentation_order.size()) return tl::unexpected(VideoError::no_picture());
        const std::uint64_t sync = h264_start_sample(reader, index);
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
    scaled->opaque = full->opaque;  // box averages of 255 stay 255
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
    return frame_at_h264(reader, std::get<H264Codec>(reader.codec).avcc, i);
}

VideoResult<SharedFrame> frame_at_time(MovieReader& reader, double t) {
    if (!(t >= 0.0) || !std::isfinite(t) || !(t < reader.duration)) return tl::unexpected(VideoError::no_picture());
    return frame_at(reader, frame_index_at(reader, t));
}

}  // namespace ostrel::video
