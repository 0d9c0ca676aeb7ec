// Track boxes: tkhd, edts/elst, tref and mdia (mdhd, hdlr, minf).
#include <limits>

#include "isobmff/bytes.hpp"
#include "isobmff/demux_internal.hpp"

namespace ostrel::media {

HandlerKind handler_kind(FourCc t) {
    if (t == "vide"_4cc) return HandlerKind::Video;
    if (t == "soun"_4cc) return HandlerKind::Audio;
    if (t == "tmcd"_4cc) return HandlerKind::Timecode;
    // Subtitle and caption handlers share one kind with plain text; callers that need the
    // difference must look at handler_type.
    if (t == "text"_4cc || t == "sbtl"_4cc || t == "subt"_4cc || t == "clcp"_4cc) return HandlerKind::Text;
    return HandlerKind::Other;
}

// Unpacks three 5-bit letters: 0x15C7 holds 5, 14 and 7, which gives "eng". One value outside a-z
// turns the whole code into "und".
std::string mdhd_language(std::uint16_t v) {
    // Below 0x400 the first letter's bits are all zero, so no valid code is possible. Plain zero
    // is read as English, the rest as undetermined.
    if (v < 0x400) return v == 0 ? "eng" : "und";
    // Each letter is its packed value plus 0x60; the first takes bits 15-10, so a
    // set pad bit pushes it past 'z' and the code reads as undetermined.
    const unsigned letters[3] = {(v >> 10) + 0x60u, ((v >> 5) & 0x1Fu) + 0x60u, (v & 0x1Fu) + 0x60u};
    std::string out;
    for (unsigned l : letters) {
        if (l < 'a' || l > 'z') return "und";
        out += char(l);
    }
    return out;
}

// Gives the shift, in track timescale units, from media time to presentation time. Empty edits add
// delay until the first edit with media, whose start is then subtracted; later edits are ignored.
// With an empty edit of 500 at movie timescale 1000, a track timescale of 48000 and media_time
// 1024, the result is 24000 - 1024 = 22976.
std::int64_t presentation_offset_of(const std::vector<EditEntry>& edits, std::uint32_t track_timescale,
                                    std::uint32_t movie_timescale) {
    // A 64-bit duration times a 32-bit timescale can need 96 bits, hence the 128-bit type.
    __int128 empty_sum = 0;
    for (const auto& e : edits) {
        if (e.media_time == -1) {
            empty_sum += e.segment_duration;
            continue;
        }
        __int128 shift = 0;
        // Edit durations are in movie units, media times in track units. A zero movie timescale
        // would divide by zero, so the delay then counts as 0.
        if (movie_timescale != 0) shift = empty_sum * track_timescale / movie_timescale;
        constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
        constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
        if (shift < lo) shift = lo;
        if (shift > hi) shift = hi;
        // Clamped again below, because subtracting a negative media_time can push a clamped shift
        // back out of the 64-bit range.
        __int128 r = shift - e.media_time;
        if (r < lo) r = lo;
        if (r > hi) r = hi;
        return std::int64_t(r);
    }
    // No edits, or empty edits only, give no shift.
    return 0;
}

namespace {

MediaResult<void> read_tkhd(ByteSpan payload, MovieTrack& t) {
    BoxCursor c(payload, "tkhd");
    MEDIA_TRY(fb, c.read_full_box_header());
    t.enabled = fb.flags & 1;
    if (fb.version == 1) {
        // Version 1 stores the creation and modification times as 64-bit values, 16 bytes
        // together; version 0 needs 8. The 4 bytes skipped after the track id are reserved.
        MEDIA_CHECK(c.skip(16));
        MEDIA_TRY(id, c.read_u32());
        MEDIA_CHECK(c.skip(4));
        MEDIA_TRY(duration, c.read_u64());
        t.track_id = id;
        t.header_duration = duration;
    } else {
        MEDIA_CHECK(c.skip(8));
        MEDIA_TRY(id, c.read_u32());
        MEDIA_CHECK(c.skip(4));
        MEDIA_TRY(duration, c.read_u32());
        t.track_id = id;
        t.header_duration = duration;
    }
    MEDIA_CHECK(c.skip(8));
    MEDIA_CHECK(c.read_u16());  // layer
    MEDIA_TRY(group, c.read_u16());
    MEDIA_TRY(volume, c.read_u16());
    MEDIA_CHECK(c.skip(2));
    std::array<std::int32_t, 9> matrix{};
    for (auto& m : matrix) {
        MEDIA_TRY(v, c.read_u32());
        // Matrix entries are kept as raw signed fixed-point numbers, without scaling.
        m = std::int32_t(v);
    }
    MEDIA_TRY(width, c.read_u32());
    MEDIA_TRY(height, c.read_u32());
    t.alternate_group = std::int16_t(group);
    t.volume = std::int16_t(volume);
    t.matrix = matrix;
    // Width and height are 16.16 fixed point; the shift drops the fraction, so 0x07800000 becomes
    // 1920.
    t.width = width >> 16;
    t.height = height >> 16;
    return {};
}

// Appends to t.edits rather than replacing them, so lists from several edts boxes add up in file
// order.
MediaResult<void> read_elst(ByteSpan payload, MovieTrack& t) {
    BoxCursor c(payload, "elst");
    MEDIA_TRY(fb, c.read_full_box_header());
    MEDIA_TRY(count, c.read_u32());
    const std::uint64_t entry_size = fb.version == 1 ? 20 : 12;
    // This check must stay ahead of the loop: it rules out a reserve for entries the payload can't
    // hold, and lets the loop dereference its reads without testing them. Three version 0 entries
    // need 36 bytes. The product is formed in 64 bits, where a 32-bit count times 20 fits.
    if (c.remaining() < std::uint64_t(count) * entry_size) return tl::unexpected(MediaError::truncated("elst"));
    t.edits.reserve(t.edits.size() + count);
    for (std::uint32_t i = 0; i < count; ++i) {
        EditEntry e;
        if (fb.version == 1) {
            e.segment_duration = *c.read_u64();
            e.media_time = std::int64_t(*c.read_u64());
        } else {
            e.segment_duration = *c.read_u32();
            // The signed 32-bit cast comes first so that 0xFFFFFFFF widens to -1, the mark of an
            // empty edit that presentation_offset_of looks for.
            e.media_time = std::int32_t(*c.read_u32());
        }
        e.media_rate = std::int32_t(*c.read_u32());
        t.edits.push_back(e);
    }
    return {};
}

MediaResult<void> read_mdhd(ByteSpan payload, MovieTrack& t) {
    BoxCursor c(payload, "mdhd");
    MEDIA_TRY(fb, c.read_full_box_header());
    if (fb.version == 1) {
        MEDIA_CHECK(c.skip(16));
        MEDIA_TRY(ts, c.read_u32());
        MEDIA_TRY(dur, c.read_u64());
        t.timescale = ts;
        t.media_duration = dur;
    } else {
        MEDIA_CHECK(c.skip(8));
        MEDIA_TRY(ts, c.read_u32());
        MEDIA_TRY(dur, c.read_u32());
        t.timescale = ts;
        t.media_duration = dur;
    }
    MEDIA_TRY(lang, c.read_u16());
    t.language = mdhd_language(lang);
    return {};
}

MediaResult<void> read_hdlr(ByteSpan p, MovieTrack& t) {
    // The fixed part is 24 bytes, with the handler type at offset 8; the name follows and may be
    // empty.
    if (p.size() < 24) return tl::unexpected(MediaError::truncated("hdlr"));
    t.handler_type = FourCc(be32(p.data() + 8));
    ByteSpan name;
    // QuickTime writes the name with a leading length byte, ISO files end it with a zero. The
    // first form is assumed only if the length byte accounts for exactly the rest: a 37-byte
    // payload with p[24] equal to 12. Otherwise the name runs to the first zero or to the end.
    if (p.size() > 25 && p.size() == 25u + p[24]) {
        name = p.subspan(25);
    } else {
        name = p.subspan(24);
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == 0) {
                name = name.first(i);
                break;
            }
        }
    }
    t.handler_name = utf8_lossy(name);
    return {};
}

}  // namespace

// Walks the trak children first and mdia afterwards, so the result doesn't depend on their order
// in the file. Bad box headers directly in trak or mdia fail the track, while those inside edts,
// tref or minf only end that inner walk. Errors from the box readers themselves are passed on.
MediaResult<MovieTrack> parse_track(ByteSpan trak, const TrackParseContext& ctx, DemuxBudget& budget) {
    MovieTrack t;
    std::optional<ByteSpan> mdia;
    BoxIter it(trak);
    for (;;) {
        MEDIA_TRY(child, read_box_header(it));
        if (!child) break;
        switch (child->type.value) {
        case "tkhd"_4cc.value: MEDIA_CHECK(read_tkhd(child->payload, t)); break;
        case "edts"_4cc.value: {
            BoxIter inner(child->payload);
            for (;;) {
                auto e = read_box_header(inner);
                if (!e || !*e) break;
                if ((*e)->type == "elst"_4cc) {
                    MEDIA_CHECK(read_elst((*e)->payload, t));
                    // Only the first elst in an edts box is used.
                    break;
                }
            }
            break;
        }
        case "tref"_4cc.value: {
            BoxIter inner(child->payload);
            for (;;) {
                auto r = read_box_header(inner);
                if (!r || !*r) break;
                TrackReference ref;
                ref.reference_type = (*r)->type;
                const ByteSpan p = (*r)->payload;
                ref.track_ids.reserve(p.size() / 4);
                // Each reference is a run of 32-bit track ids; leftover bytes are dropped, so a
                // 10-byte payload gives two ids.
                for (std::size_t i = 0; i + 4 <= p.size(); i += 4) ref.track_ids.push_back(be32(p.data() + i));
                t.references.push_back(std::move(ref));
            }
            break;
        }
        // Only remembered here and parsed after the loop; if mdia occurs twice, the last one
        // counts.
        case "mdia"_4cc.value: mdia = child->payload; break;
        default: break;
        }
    }
    if (!mdia) return tl::unexpected(MediaError::invalid("trak without mdia"));

    std::optional<ByteSpan> minf;
    BoxIter mit(*mdia);
    for (;;) {
        MEDIA_TRY(child, read_box_header(mit));
        if (!child) break;
        if (child->type == "hdlr"_4cc) {
            MEDIA_CHECK(read_hdlr(child->payload, t));
        } else if (child->type == "mdhd"_4cc) {
            MEDIA_CHECK(read_mdhd(child->payload, t));
        } else if (child->type == "minf"_4cc) {
            minf = child->payload;
        }
    }
    t.kind = handler_kind(t.handler_type);
    // Has to wait until both walks are done, as it needs the edits from edts and the timescale
    // from mdhd.
    t.presentation_offset = presentation_offset_of(t.edits, t.timescale, ctx.movie_timescale);

    bool have_stbl = false;
    if (minf) {
        BoxIter sit(*minf);
        for (;;) {
            auto child = read_box_header(sit);
            if (!child || !*child) break;
            if ((*child)->type == "stbl"_4cc) {
                // Runs last, when t already holds its handler, timescale and edits. A failure here
                // fails the whole track.
                MEDIA_CHECK(parse_sample_table((*child)->payload, t, ctx.is_quicktime, ctx.source_len, budget));
                have_stbl = true;
                break;
            }
        }
    }
    // A missing sample table doesn't reject the track: its header data is still returned, with the
    // reason stored beside it.
    if (!have_stbl) t.sample_table_error = MediaError::invalid("the track has no sample table");
    return t;
}

}  // namespace ostrel::media
