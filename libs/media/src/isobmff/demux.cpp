// Opening a movie: the top-level walk, the movie header and the fragments.
#include <limits>

#include "isobmff/bytes.hpp"
#include "isobmff/demux_internal.hpp"

namespace ostrel::media {

namespace {

// Builds a Movie from a byte source in stages. A walk over the top-level boxes loads the payloads
// of ftyp, moov and the moofs and steps over the rest. The moov children are then read, but the
// trak payloads are only collected, because parsing them needs the timescale from mvhd, which may
// come later. Tracks are parsed next and fragments append to them in file order, all drawing on
// one DemuxBudget. Durations and sample indexes come last, once no more samples can be added.
MediaResult<void> read_mvhd(ByteSpan payload, Movie& movie) {
    BoxCursor c(payload, "mvhd");
    MEDIA_TRY(fb, c.read_full_box_header());
    if (fb.version == 1) {
        // Version 1 stores two 64-bit times here and a 64-bit duration; other versions use 32 bits
        // for each, hence the 8 bytes skipped below.
        MEDIA_CHECK(c.skip(16));
        MEDIA_TRY(ts, c.read_u32());
        MEDIA_TRY(dur, c.read_u64());
        movie.timescale = ts;
        movie.duration = dur;
    } else {
        MEDIA_CHECK(c.skip(8));
        MEDIA_TRY(ts, c.read_u32());
        MEDIA_TRY(dur, c.read_u32());
        movie.timescale = ts;
        movie.duration = dur;
    }
    return {};
}

MediaResult<TrexDefaults> read_trex(ByteSpan payload, std::uint32_t& track_id) {
    BoxCursor c(payload, "trex");
    // 24 bytes are the 4 skipped below plus five 32-bit fields, so the unchecked dereferences that
    // follow always have a value.
    if (payload.size() < 24) return tl::unexpected(MediaError::truncated("trex"));
    MEDIA_CHECK(c.skip(4));
    track_id = *c.read_u32();
    TrexDefaults d;
    d.sample_description_index = *c.read_u32();
    d.sample_duration = *c.read_u32();
    d.sample_size = *c.read_u32();
    d.sample_flags = *c.read_u32();
    return d;
}

}  // namespace

MediaResult<Movie> probe_movie_boxes(const SharedByteSource& source) {
    if (!source) return tl::unexpected(MediaError::no_moov());
    return probe_movie_boxes(*source);
}

MediaResult<Movie> probe_movie_boxes(const ByteSource& source) {
    const std::uint64_t len = source.len();
    Movie movie;
    std::optional<Bytes> ftyp, moov;
    std::vector<std::pair<std::uint64_t, Bytes>> moofs;

    std::uint64_t pos = 0;
    // len is tested first because len - 8 would wrap around for a source shorter than 8 bytes.
    while (len >= 8 && pos <= len - 8) {
        // 32 bytes hold the longest box header: size, type, 64-bit size and the 16-byte uuid type.
        std::uint8_t head[32];
        const std::size_t n = std::size_t(std::min<std::uint64_t>(32, len - pos));
        if (auto r = source.read_at(pos, std::span(head, n)); !r) {
            return tl::unexpected(MediaError::io(std::move(r.error())));
        }
        MEDIA_TRY(header, parse_box_header(ByteSpan(head, n)));
        std::uint64_t end = len;
        // A box that claims to pass the end of the source is cut there: at offset 600 with size
        // 900 in a 1000-byte source, end is 1000.
        if (header.extent == BoxExtent::Sized) end = std::min(sat_add_u64(pos, header.size), len);
        const std::uint64_t payload_start = sat_add_u64(pos, header.header_len);
        const std::uint64_t payload_size = payload_start < end ? end - payload_start : 0;
        const std::uint64_t payload_offset = payload_start < end ? header.header_len : 0;

        // The first ftyp and the first moov win and later ones are stepped over, while every moof
        // is kept together with its offset.
        if (header.type == "ftyp"_4cc && !ftyp) {
            MEDIA_TRY(p, read_box_payload(source, payload_size, pos, payload_offset, kFtypPayloadLimit));
            ftyp = std::move(p);
        } else if (header.type == "moov"_4cc && !moov) {
            MEDIA_TRY(p, read_box_payload(source, payload_size, pos, payload_offset, kMoovPayloadLimit));
            moov = std::move(p);
            movie.moov_offset = pos;
        } else if (header.type == "moof"_4cc) {
            MEDIA_TRY(p, read_box_payload(source, payload_size, pos, payload_offset, kMoovPayloadLimit));
            moofs.emplace_back(pos, std::move(p));
        }
        if (header.extent == BoxExtent::ToEnd) break;
        pos = end;
    }
    if (!moov) return tl::unexpected(MediaError::no_moov());

    if (ftyp) {
        const Bytes& f = *ftyp;
        if (f.size() < 4) return tl::unexpected(MediaError::truncated("ftyp"));
        movie.major_brand = FourCc(be32(f.data()));
        std::size_t brands = 4;
        if (f.size() >= 8) {
            movie.minor_version = be32(f.data() + 4);
            brands = 8;
        }
        // Bytes left over after the last full brand are ignored. A 20-byte payload reads brands at
        // 8, 12 and 16.
        for (std::size_t i = brands; i + 4 <= f.size(); i += 4) movie.compatible_brands.push_back(FourCc(be32(f.data() + i)));
        movie.is_quicktime = movie.major_brand == "qt  "_4cc;
    }

    std::uint64_t metadata_budget = kMetadataBudget;
    std::map<std::uint32_t, TrexDefaults> trex;
    // These spans point into moov, which has to stay alive and unchanged until the tracks are
    // parsed.
    std::vector<ByteSpan> traks;
    BoxIter it{ByteSpan(*moov)};
    for (;;) {
        // A malformed header directly inside moov fails the open, whereas inside mvex it only ends
        // the inner walk.
        MEDIA_TRY(child, read_box_header(it));
        if (!child) break;
        const ByteSpan p = child->payload;
        switch (child->type.value) {
        case "cmov"_4cc.value: return tl::unexpected(MediaError::unsupported("compressed movie header (cmov)"));
        case "meta"_4cc.value: parse_meta_box(p, movie.metadata, metadata_budget); break;
        case "udta"_4cc.value: parse_user_data(p, movie.metadata, metadata_budget); break;
        case "mvex"_4cc.value: {
            movie.is_fragmented = true;
            BoxIter inner(p);
            for (;;) {
                auto box = read_box_header(inner);
                if (!box || !*box) break;
                if ((*box)->type != "trex"_4cc) continue;
                std::uint32_t id = 0;
                MEDIA_TRY(d, read_trex((*box)->payload, id));
                trex[id] = d;
            }
            break;
        }
        case "mvhd"_4cc.value: MEDIA_CHECK(read_mvhd(p, movie)); break;
        case "trak"_4cc.value: traks.push_back(p); break;
        default: break;
        }
    }

    DemuxBudget budget = DemuxBudget::for_source_length(len);
    const TrackParseContext ctx{movie.timescale, movie.is_quicktime, len};
    movie.tracks.reserve(traks.size());
    for (const ByteSpan trak : traks) {
        MEDIA_TRY(track, parse_track(trak, ctx, budget));
        movie.tracks.push_back(std::move(track));
    }

    // Holds, for each track, the decode time at which its next fragment sample starts if no tfdt
    // says otherwise. A last sample at 9000 with duration 300 gives 9300.
    std::vector<std::int64_t> next_decode(movie.tracks.size(), 0);
    std::map<std::uint32_t, std::size_t> track_ids;
    for (std::size_t i = 0; i < movie.tracks.size(); ++i) {
        const MovieTrack& t = movie.tracks[i];
        if (!t.samples.empty()) next_decode[i] = sat_add_i64(t.samples.back().decode_time, t.samples.back().duration);
        // emplace does not overwrite, so when two tracks share an id the fragments go to the
        // first.
        track_ids.emplace(t.track_id, i);
    }
    movie.fragment_count = moofs.size();
    for (const auto& [offset, payload] : moofs) {
        MEDIA_CHECK(parse_track_fragment(offset, payload, movie.tracks, track_ids, trex, next_decode, budget));
    }

    for (MovieTrack& t : movie.tracks) {
        if (movie.is_fragmented && !moofs.empty()) {
            std::uint64_t total = 0;
            // The sum runs over the samples from moov as well as those from fragments, and the
            // declared duration is kept if it is larger.
            for (const MovieSample& s : t.samples) total = sat_add_u64(total, s.duration);
            t.media_duration = std::max(t.media_duration, total);
            if (t.timescale != 0 && movie.timescale != 0) {
                // The product of a 64-bit and a 32-bit value needs more than 64 bits. 180000 units
                // at 90000 per second become 1200 at a movie timescale of 600.
                const unsigned __int128 d = (unsigned __int128)t.media_duration * movie.timescale / t.timescale;
                const std::uint64_t converted =
                    d > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(d);
                movie.duration = std::max(movie.duration, converted);
            }
        }
        // Must follow the fragments, because the indexes cover the samples present at the time of
        // the call.
        t.build_indexes();
        // The start frame is a 32-bit number in the first sample, so that sample needs at least 4
        // bytes. A failed read leaves start_frame as it was and does not fail the open.
        if (!t.sample_entries.empty() && !t.samples.empty() && t.samples[0].size > 3) {
            if (auto* tc = std::get_if<TimecodeConfig>(&t.sample_entries[0].config)) {
                std::uint8_t b[4];
                if (source.read_at(t.samples[0].offset, b)) tc->start_frame = be32(b);
            }
        }
    }
    return movie;
}

}  // namespace ostrel::media
