// Movie fragments: moof/traf/tfhd/tfdt/trun extend the tracks' sample indexes.
#include <limits>

#include "isobmff/bytes.hpp"
#include "isobmff/demux_internal.hpp"

namespace ostrel::media {

namespace {

// Appends the samples of movie fragments to tracks that were already built from moov. For each
// traf, parse_track_fragment gathers the tfhd, tfdt and trun boxes before using them, so their
// order does not matter, then settles the defaults and runs each trun through read_trun. Two
// positions carry over: data_pos, the file offset of the next sample, lasts for one moof, and the
// next decode time of each track lasts across calls. Fragments therefore have to be passed in file
// order.
constexpr std::uint32_t kBaseDataOffset = 0x000001;
constexpr std::uint32_t kSampleDescriptionIndex = 0x000002;
constexpr std::uint32_t kDefaultDuration = 0x000008;
constexpr std::uint32_t kDefaultSize = 0x000010;
constexpr std::uint32_t kDefaultFlags = 0x000020;
constexpr std::uint32_t kDefaultBaseIsMoof = 0x020000;

// These bits belong to trun and overlap with the tfhd bits above: 0x000001 announces a base offset
// there and a data offset here. Test each set only against the flags of its own box.
constexpr std::uint32_t kDataOffset = 0x000001;
constexpr std::uint32_t kFirstSampleFlags = 0x000004;
constexpr std::uint32_t kSampleDuration = 0x000100;
constexpr std::uint32_t kSampleSize = 0x000200;
constexpr std::uint32_t kSampleFlags = 0x000400;
constexpr std::uint32_t kSampleCompositionOffset = 0x000800;

// The bit marks samples that are not sync samples, so flags of 0 mean sync.
constexpr std::uint32_t kNonSyncSample = 0x10000;

// What a sample gets when its trun lacks the field. Values come from trex and are then overridden
// by tfhd; without a trex entry they start at 0.
struct FragmentDefaults {
    std::uint32_t description_index = 0;
    std::uint32_t duration = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
};

// data_pos and next_decode are read and advanced, so the next trun of the same traf continues
// where this one stopped.
MediaResult<void> read_trun(ByteSpan payload, std::uint64_t base, std::uint64_t& data_pos,
                            const FragmentDefaults& d, MovieTrack& track, std::int64_t& next_decode,
                            DemuxBudget& budget) {
    BoxCursor c(payload, "trun");
    MEDIA_TRY(fb, c.read_full_box_header());
    MEDIA_TRY(n, c.read_u32());
    const std::uint32_t flags = fb.flags;
    // Each field present takes 4 bytes per sample. With duration and size set and 10 samples, the
    // payload needs at least 8 + 2 * 4 * 10 = 88 bytes.
    const unsigned fields = unsigned(bool(flags & kSampleDuration)) + bool(flags & kSampleSize) +
                            bool(flags & kSampleFlags) + bool(flags & kSampleCompositionOffset);
    if (fields == 0) {
        // Without per-sample fields the count costs no table bytes, so charge the budget's bytes.
        const std::uint64_t cost = sat_mul_u64(n, std::max<std::uint32_t>(d.size, 1));
        if (budget.bytes_left < cost) return tl::unexpected(MediaError::size_limit("trun sample count"));
        budget.bytes_left -= cost;
    } else if (payload.size() < 8 + std::uint64_t(fields) * 4 * n) {
        return tl::unexpected(MediaError::truncated("trun"));
    }
    // Charged before the loop, so a large count is refused before any sample is stored.
    if (budget.samples_left < n) return tl::unexpected(MediaError::size_limit("sample count"));
    budget.samples_left -= n;

    if (flags & kDataOffset) {
        MEDIA_TRY(off, c.read_u32());
        // The offset is signed. With base 1000 a raw value of 0xFFFFFF9C is -100 and gives 900;
        // results below zero become 0. Without this field data_pos simply runs on from the
        // previous trun.
        const std::int64_t delta = std::int32_t(off);
        data_pos = delta >= 0 ? sat_add_u64(base, std::uint64_t(delta))
                              : (base >= std::uint64_t(-delta) ? base - std::uint64_t(-delta) : 0);
    }
    std::optional<std::uint32_t> first_flags;
    // The optional header fields come in a fixed order, data offset first and then these flags,
    // and both must be consumed before the sample table.
    if (flags & kFirstSampleFlags) {
        MEDIA_TRY(f, c.read_u32());
        first_flags = f;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t duration = d.duration, size = d.size;
        // The special flags replace the default for sample 0 only, and a per-sample flags field
        // read below replaces either.
        std::uint32_t sample_flags = (i == 0 && first_flags) ? *first_flags : d.flags;
        std::int64_t cto = 0;
        if (flags & kSampleDuration) {
            MEDIA_TRY(v, c.read_u32());
            duration = v;
        }
        if (flags & kSampleSize) {
            MEDIA_TRY(v, c.read_u32());
            size = v;
        }
        if (flags & kSampleFlags) {
            MEDIA_TRY(v, c.read_u32());
            sample_flags = v;
        }
        if (flags & kSampleCompositionOffset) {
            MEDIA_TRY(v, c.read_u32());
            // Version 0 offsets are unsigned and later ones signed: 0xFFFFFFFF is 4294967295 in
            // the first case and -1 in the second.
            cto = fb.version >= 1 ? std::int64_t(std::int32_t(v)) : std::int64_t(v);
        }
        MovieSample m;
        m.offset = data_pos;
        m.decode_time = next_decode;
        m.composition_time = sat_add_i64(next_decode, cto);
        m.size = size;
        m.duration = duration;
        m.description_index = d.description_index;
        m.is_sync = !(sample_flags & kNonSyncSample);
        track.samples.push_back(m);
        // Decode time advances by the duration alone; the composition offset shifts only this
        // sample's presentation.
        next_decode = sat_add_i64(next_decode, duration);
        data_pos = sat_add_u64(data_pos, size);
    }
    return {};
}

}  // namespace

MediaResult<void> parse_track_fragment(std::uint64_t moof_offset, ByteSpan moof, std::vector<MovieTrack>& tracks,
                                       const std::map<std::uint32_t, std::size_t>& track_ids,
                                       const std::map<std::uint32_t, TrexDefaults>& trex,
                                       std::vector<std::int64_t>& next_decode_times, DemuxBudget& budget) {
    // Gives the first traf the moof's own offset as its base when tfhd names none. Later ones then
    // start where the previous traf's data ended.
    std::uint64_t data_pos = moof_offset;
    BoxIter it(moof);
    for (;;) {
        MEDIA_TRY(child, read_box_header(it));
        if (!child) break;
        if (child->type != "traf"_4cc) continue;

        std::optional<ByteSpan> tfhd, tfdt;
        std::vector<ByteSpan> truns;
        BoxIter tit(child->payload);
        for (;;) {
            MEDIA_TRY(box, read_box_header(tit));
            if (!box) break;
            if (box->type == "tfhd"_4cc) {
                tfhd = box->payload;
            } else if (box->type == "tfdt"_4cc) {
                tfdt = box->payload;
            } else if (box->type == "trun"_4cc) {
                truns.push_back(box->payload);
            }
        }
        // Only tfhd carries the track id, so without it the samples belong to no track.
        if (!tfhd) return tl::unexpected(MediaError::invalid("traf without tfhd"));

        BoxCursor h(*tfhd, "tfhd");
        MEDIA_TRY(hfb, h.read_full_box_header());
        MEDIA_TRY(track_id, h.read_u32());
        const auto found = track_ids.find(track_id);
        // A fragment for an unknown track is skipped without touching data_pos or the budget.
        if (found == track_ids.end()) continue;
        MovieTrack& track = tracks[found->second];
        std::int64_t& next_decode = next_decode_times[found->second];

        FragmentDefaults d;
        if (auto t = trex.find(track_id); t != trex.end()) {
            d = {t->second.sample_description_index, t->second.sample_duration, t->second.sample_size,
                 t->second.sample_flags};
        }
        std::uint64_t base;
        if (hfb.flags & kBaseDataOffset) {
            MEDIA_TRY(v, h.read_u64());
            base = v;
        } else {
            base = (hfb.flags & kDefaultBaseIsMoof) ? moof_offset : data_pos;
        }
        // The optional tfhd fields lie back to back in this order, so each one flagged has to be
        // read even if unused, or the later ones would come from the wrong bytes.
        if (hfb.flags & kSampleDescriptionIndex) {
            MEDIA_TRY(v, h.read_u32());
            d.description_index = v;
        }
        if (hfb.flags & kDefaultDuration) {
            MEDIA_TRY(v, h.read_u32());
            d.duration = v;
        }
        if (hfb.flags & kDefaultSize) {
            MEDIA_TRY(v, h.read_u32());
            d.size = v;
        }
        if (hfb.flags & kDefaultFlags) {
            MEDIA_TRY(v, h.read_u32());
            d.flags = v;
        }

        // An explicit decode time replaces the running one; without a tfdt the track goes on from
        // its last sample. 64-bit values too large for the signed type are capped.
        if (tfdt) {
            BoxCursor c(*tfdt, "tfdt");
            MEDIA_TRY(fb, c.read_full_box_header());
            if (fb.version == 1) {
                MEDIA_TRY(v, c.read_u64());
                next_decode = v > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : std::int64_t(v);
            } else {
                MEDIA_TRY(v, c.read_u32());
                next_decode = v;
            }
        }

        // A first trun without a data offset starts exactly at base.
        data_pos = base;
        for (const ByteSpan trun : truns) {
            MEDIA_CHECK(read_trun(trun, base, data_pos, d, track, next_decode, budget));
        }
    }
    return {};
}

}  // namespace ostrel::media
