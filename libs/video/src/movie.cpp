// Opening a movie: choosing and describing its video track and building the
// presentation tables.
#include <algorithm>
#include "ostrel/platform/saturating.hpp"
#include <limits>

#include <fmt/format.h>

#include "ostrel/video/movie.hpp"
#include "ostrel/video/prores.hpp"

namespace ostrel::video {

using media::CodecKind;
using media::HandlerKind;

namespace {

using platform::sat_add;

// Indexed by the numeric value of CodecKind in choose_codec, so the order must match the
// enumerators: a kind added or moved there needs the same change here.
constexpr const char* kShortNames[] = {"h264", "hevc", "av1",  "vp9",  "prores", "mjpeg", "dnxhd",    "apv",    "aac",
                                       "mp3",  "pcm",  "alac", "opus", "flac",   "ac3",   "eac3", "timecode", "unknown"};

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

std::string unsupported_reason(const std::string& short_name) {
    return fmt::format("{} pictures are not supported yet (H.264, ProRes and Motion JPEG are)", short_name);
}

struct CodecChoice {
    std::string id;
    std::string name;
    MovieCodec codec;
};

// Only the first sample entry decides. A codec that cannot be decoded is not an error here: it
// comes back as UnsupportedCodec with a reason, so the movie still opens and can be described, and
// the reason surfaces when a picture is requested.
CodecChoice choose_codec(const media::MovieTrack& track) {
    using namespace media;
    if (track.sample_entries.empty())
        return {"unknown", "unknown", UnsupportedCodec{"the video track has no sample description"}};
    const CodecConfig& config = track.sample_entries.front().config;
    const CodecKind kind = codec_kind(config);
    const std::string short_name = kShortNames[std::size_t(kind)];
    switch (kind) {
    case CodecKind::Avc: {
        const auto& avc = std::get<AvcConfig>(config);
        const char* profile = "?";
        // Only the three profiles listed as false are refused. A profile number not in the switch
        // stays supported and is named "H.264 ?".
        bool supported = true;
        switch (avc.profile) {
        case 66: profile = "Baseline"; break;
        case 77: profile = "Main"; break;
        case 88: profile = "Extended"; break;
        case 100: profile = "High"; break;
        case 110: profile = "High 10"; supported = false; break;
        case 122: profile = "High 4:2:2"; supported = false; break;
        case 244: profile = "High 4:4:4"; supported = false; break;
        default: break;
        }
        std::string name = fmt::format("H.264 {}", profile);
        if (!supported) {
            // Built before the return because it reads name, which the return moves from.
            std::string reason = fmt::format("{} (only 8-bit 4:2:0 H.264 is supported)", name);
            return {"h264", std::move(name), UnsupportedCodec{std::move(reason)}};
        }
        // The configuration record is kept with the codec because frame_at_h264 creates a new
        // decoder from it at each restart.
        return {"h264", std::move(name), H264Codec{build_avcc(avc)}};
    }
    case CodecKind::ProRes: {
        const FourCc f = std::get<ProResCodec>(config).fourcc;
        const char* variant = "";
        if (f == "apco"_4cc) variant = "422 Proxy";
        else if (f == "apcs"_4cc) variant = "422 LT";
        else if (f == "apcn"_4cc) variant = "422";
        else if (f == "apch"_4cc) variant = "422 HQ";
        else if (f == "ap4h"_4cc) variant = "4444";
        else if (f == "ap4x"_4cc) variant = "4444 XQ";
        return {"prores", fmt::format("Apple ProRes {}", variant), ProResMovieCodec{}};
    }
    case CodecKind::Jpeg:
        if (std::get<JpegCodec>(config).fourcc == "mjpb"_4cc)
            return {"mjpeg", "MJPEG", UnsupportedCodec{unsupported_reason("mjpeg")}};
        return {"mjpeg", "Motion JPEG", MotionJpegCodec{}};
    default: return {short_name, upper(short_name), UnsupportedCodec{unsupported_reason(short_name)}};
    }
}

}  // namespace

void sort_by_presentation_time(std::vector<std::uint64_t>& indices, const std::vector<media::MovieSample>& samples) {
    // An index without a sample gets the largest time and so sorts to the end instead of reading
    // out of bounds.
    const auto time = [&](std::uint64_t i) {
        return i < samples.size() ? samples[std::size_t(i)].composition_time : std::numeric_limits<std::int64_t>::max();
    };
    // std::sort is not stable, so equal times fall back to the sample index, which keeps the order
    // the same on each run.
    std::sort(indices.begin(), indices.end(), [&](std::uint64_t a, std::uint64_t b) {
        const auto ta = time(a), tb = time(b);
        return ta < tb || (ta == tb && a < b);
    });
}

// Zeros are left out so that a zero can never win as the most common duration and become the
// divisor of the frame rate.
std::vector<std::uint32_t> nonzero_sample_durations(const std::vector<media::MovieSample>& samples) {
    std::vector<std::uint32_t> out;
    for (const auto& s : samples)
        if (s.duration != 0) out.push_back(s.duration);
    return out;
}

// Expects ascending frame_times. With frames at -0.02, 0.02 and 0.06 and a window from 0 to 0.06,
// the first counts because it lasts until 0.02, the second starts inside, and the third starts at
// the end and is left out: 2.
std::uint64_t presented_frame_count(std::span<const double> frame_times, double start, double end, double last_end) {
    constexpr double kSlack = 0.0000001;  // the slack of frame_index_at
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < frame_times.size(); ++k) {
        const double t = frame_times[k];
        // The last frame has no successor to end it, so last_end stands in.
        const double next = k + 1 < frame_times.size() ? frame_times[k + 1] : last_end;
        // Shown when it starts inside the window, or starts before it and
        // is still up when the window opens.
        if (t < end - kSlack && (t >= start - kSlack || next > start + kSlack)) ++count;
    }
    return count;
}

std::vector<std::uint8_t> narrow_samples_to_8bit(std::span<const std::uint16_t> plane) {
    std::vector<std::uint8_t> out(plane.size());
    // Values are clamped, not scaled: 256 becomes 255, where a bare cast would wrap it to 0.
    for (std::size_t i = 0; i < plane.size(); ++i) out[i] = std::uint8_t(std::min<std::uint16_t>(plane[i], 255));
    return out;
}

VideoResult<MovieReader> open_movie(media::SharedByteSource source) {
    if (!source) return tl::unexpected(VideoError::not_readable("no byte source"));
    auto probed = media::probe_movie_boxes(source);
    if (!probed) return tl::unexpected(VideoError::not_readable(probed.error().message()));

    MovieReader r;
    r.movie = std::move(*probed);
    const auto& tracks = r.movie.tracks;
    std::optional<std::size_t> chosen;
    // The first enabled video track with samples wins; only if there is none does the second loop
    // accept a disabled one.
    for (std::size_t i = 0; i < tracks.size() && !chosen; ++i)
        if (tracks[i].kind == HandlerKind::Video && tracks[i].enabled && !tracks[i].samples.empty()) chosen = i;
    for (std::size_t i = 0; i < tracks.size() && !chosen; ++i)
        if (tracks[i].kind == HandlerKind::Video && !tracks[i].samples.empty()) chosen = i;
    if (!chosen) {
        // A video track whose sample table is broken is not a movie without video.
        for (const auto& t : tracks)
            if (t.kind == HandlerKind::Video && t.samples.empty() && t.sample_table_error)
                return tl::unexpected(VideoError::not_readable(t.sample_table_error->message()));
        return tl::unexpected(VideoError::no_video_track());
    }
    r.has_audio = std::any_of(tracks.begin(), tracks.end(), [](const media::MovieTrack& t) {
        return t.kind == HandlerKind::Audio && !t.samples.empty();
    });
    r.track_index = *chosen;
    // This reference, like tracks and samples, points into r.movie, which must stay unchanged
    // while they are in use.
    const media::MovieTrack& track = tracks[*chosen];
    const auto& samples = track.samples;
    const std::size_t n = samples.size();
    // Sample times count in units of the timescale: without one there are no
    // times at all, and any stand-in would invent a duration and frame rate.
    if (track.timescale == 0)
        return tl::unexpected(VideoError::not_readable("invalid data: the video track's media timescale is 0"));
    const double T = double(track.timescale);
    const std::int64_t S = track.presentation_offset;

    // The two tables are inverses: presentation_order maps a shown position to a sample,
    // presentation_rank a sample to its shown position. Composition times 0, 3, 1, 2 give the
    // order 0, 2, 3, 1 and the ranks 0, 3, 1, 2.
    r.presentation_order.resize(n);
    for (std::size_t i = 0; i < n; ++i) r.presentation_order[i] = i;
    sort_by_presentation_time(r.presentation_order, samples);
    r.presentation_rank.resize(n);
    r.frame_times.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t s = r.presentation_order[k];
        r.presentation_rank[std::size_t(s)] = k;
        // Adding the same offset to sorted times keeps frame_times ascending, which the binary
        // search in frame_index_at relies on.
        r.frame_times[k] = double(sat_add(samples[std::size_t(s)].composition_time, S)) / T;
    }

    std::int64_t end = std::numeric_limits<std::int64_t>::min();
    // Each sample is checked, since the one shown last need not be the one that ends last.
    for (const auto& s : samples) end = std::max(end, sat_add(sat_add(s.composition_time, S), std::int64_t(s.duration)));
    // Never above 0, so a late start counts towards the duration: frames from 0.5 to 2.5 s give
    // 2.5 s, frames from -0.5 to 2.5 s give 3 s.
    const double first = n ? std::min(r.frame_times.front(), 0.0) : 0.0;
    r.duration = n ? std::max(double(end) / T - first, 0.0) : 0.0;
    r.presented_duration = r.duration;
    double window_start = first;
    if (n && r.movie.timescale != 0) {
        // An edit list that plays media starts the presentation at 0 and
        // ends it after its segments; a media segment of length 0 leaves the
        // end open.
        long double listed = 0;
        bool plays_media = false, open_end = false;
        for (const auto& e : track.edits) {
            listed += static_cast<long double>(e.segment_duration);
            // A media time of -1 marks an empty edit: its length was added above, but it plays no
            // media.
            if (e.media_time == -1) continue;
            plays_media = true;
            if (e.segment_duration == 0) open_end = true;
        }
        if (plays_media && !open_end && listed > 0) {
            // Segment durations count in the movie's timescale, not the track's, hence the
            // different divisor.
            const double listed_end = double(listed / static_cast<long double>(r.movie.timescale));
            // The edits can shorten the presentation but not extend it past the media: with media
            // ending at 10 s, a listed 4 s gives 4 and a listed 12 s gives 10.
            r.presented_duration = std::max(std::min(double(end) / T, listed_end), 0.0);
            window_start = 0.0;
        }
    }
    r.frame_count = n;
    r.presented_frame_count =
        n ? presented_frame_count(r.frame_times, window_start, window_start + r.presented_duration, double(end) / T) : 0;

    auto durations = nonzero_sample_durations(samples);
    // Sorting puts equal durations side by side, so the loop below finds the most common one as
    // the longest run.
    std::sort(durations.begin(), durations.end());
    std::optional<std::uint32_t> best;
    std::size_t best_run = 0;
    for (std::size_t i = 0; i < durations.size();) {
        std::size_t j = i;
        while (j < durations.size() && durations[j] == durations[i]) ++j;
        // Strictly greater, so a tie goes to the shorter duration. At a timescale of 30000,
        // durations 1001, 1001, 2000 pick 1001, about 29.97 frames per second.
        if (j - i > best_run) {
            best_run = j - i;
            best = durations[i];
        }
        i = j;
    }
    if (best) r.frame_rate = T / double(*best);
    else r.frame_rate = r.duration > 0 ? double(r.frame_count) / r.duration : 0.0;

    const media::VisualEntry* visual = nullptr;
    if (!track.sample_entries.empty() && track.sample_entries.front().visual)
        visual = &*track.sample_entries.front().visual;
    // The sample entry's size is used only if both sides are nonzero; otherwise both come from the
    // track, so the two sources never mix.
    if (visual && visual->width != 0 && visual->height != 0) {
        r.width = visual->width;
        r.height = visual->height;
    } else {
        r.width = track.width;
        r.height = track.height;
    }
    // A zero in either spacing leaves pixel_aspect as it was, which also avoids dividing by zero.
    if (visual && visual->pixel_aspect && visual->pixel_aspect->h_spacing && visual->pixel_aspect->v_spacing)
        r.pixel_aspect = double(visual->pixel_aspect->h_spacing) / double(visual->pixel_aspect->v_spacing);

    CodecChoice choice = choose_codec(track);
    r.codec_id = std::move(choice.id);
    r.codec_name = std::move(choice.name);
    r.codec = std::move(choice.codec);

    // Widened first because a 32-bit product could wrap: 65536 x 65536 would come out as 0 and
    // pass.
    if (std::uint64_t(r.width) * r.height > kMaxPicturePixels)
        return tl::unexpected(VideoError::unsupported(fmt::format("{}x{} is larger than Ostrel decodes", r.width, r.height)));

    r.decodable = !std::holds_alternative<UnsupportedCodec>(r.codec);
    r.quicktime = r.movie.is_quicktime;
    r.source = std::move(source);
    return r;
}

// Gives the last frame that starts at or before t. With frames at 0, 0.04 and 0.08, t = 0.04 has
// two starts at or before it, so the index is 1; the slack catches a t that rounding left just
// below a start. A time before the first frame gives 0, and so does an empty table, so callers
// must still check the index against the frame count.
std::uint64_t frame_index_at(const MovieReader& reader, double t) {
    const double u = t + 0.0000001;
    const auto& ft = reader.frame_times;
    const std::size_t count = std::size_t(std::upper_bound(ft.begin(), ft.end(), u) - ft.begin());
    return count == 0 ? 0 : count - 1;
}

}  // namespace ostrel::video
