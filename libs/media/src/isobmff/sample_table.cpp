// Sample tables (stbl) and their expansion into the flat sample index.
#include <algorithm>
#include <map>
#include <new>

#include <fmt/format.h>

#include "isobmff/bytes.hpp"
#include "isobmff/demux_internal.hpp"

namespace ostrel::media {

namespace {

// Reads a track's stbl and expands its compact tables into one flat list of samples.
// parse_sample_table first gathers the tables in whatever order the boxes come, then joins the
// sample groups, checks the chunk runs and picks a builder: build_pcm for PCM with a constant
// sample size, build_general for the rest. Both walk the chunks in order, with ChunkMap giving the
// samples per chunk and RunCursor the durations. Most tables stay views into the stbl payload,
// which must outlive the expansion. DemuxBudget limits what the tables can expand to.
constexpr std::uint64_t kPcmPieceBytes = 16777216;  // 16 MiB

// A table box: count entries of a fixed size after the version, flags and count.
struct Table {
    // Points into the box payload and spans exactly count entries, so an index below count needs
    // no further check.
    ByteSpan entries;
    std::uint32_t count = 0;
};

MediaResult<Table> read_table(ByteSpan payload, std::uint64_t entry_size) {
    BoxCursor c(payload, "stbl child");
    MEDIA_CHECK(c.skip(4));
    MEDIA_TRY(count, c.read_u32());
    // The product is taken in 64 bits, since a 32-bit count times the entry size could wrap and
    // pass as a short table.
    MEDIA_TRY(entries, c.read_bytes(std::uint64_t(count) * entry_size));
    return Table{entries, count};
}

// Walks (count, value) runs one sample at a time; runs of count 0 are skipped
// and after the last run every value is 0.
class RunCursor {
public:
    // An empty table yields 0 for every sample, which is how build_general handles a track without
    // ctts.
    RunCursor() = default;
    explicit RunCursor(const Table& t) : table_(t) {}

    std::uint32_t next() {
        if (!fill()) return 0;
        --left_;
        return value_;
    }
    // Sum of the values of the next k samples.
    std::uint64_t take(std::uint64_t k) {
        // Works through whole runs instead of single samples. With runs (3, 100) and (5, 200),
        // take(4) returns 300 + 200 = 500 and leaves 4 samples in the second run. Samples past the
        // last run add 0.
        std::uint64_t sum = 0;
        while (k > 0 && fill()) {
            const std::uint64_t n = std::min<std::uint64_t>(k, left_);
            sum = sat_add_u64(sum, sat_mul_u64(n, value_));
            left_ -= std::uint32_t(n);
            k -= n;
        }
        return sum;
    }

private:
    // When this returns true, left_ is at least 1, which next() relies on before it decrements.
    // The loop, rather than a single test, steps over runs with a count of 0.
    bool fill() {
        while (left_ == 0) {
            if (index_ >= table_.count) return false;
            const std::uint8_t* p = table_.entries.data() + std::size_t(index_) * 8;
            left_ = be32(p);
            value_ = be32(p + 4);
            ++index_;
        }
        return true;
    }
    Table table_;
    std::uint32_t index_ = 0;
    std::uint32_t left_ = 0;
    std::uint32_t value_ = 0;
};

// Sizes come from one of three places, tried by at() in this order: the constant, the unpacked
// stz2 table, or the stsz bytes in place.
struct Sizes {
    std::uint32_t constant = 0;  // non-zero: every sample has this size
    // The number of samples to expand. It differs from declared only when a constant size was
    // limited by the file length.
    std::uint64_t count = 0;
    std::uint64_t declared = 0;  // the box's own count, before the limit by file size
    std::vector<std::uint32_t> table;  // stz2 sizes
    ByteSpan stsz_entries;             // stsz sizes, read in place
    bool from_stz2 = false;

    // Without a constant size, i must be below count, as nothing here checks it.
    std::uint32_t at(std::uint64_t i) const {
        if (constant) return constant;
        if (from_stz2) return table[std::size_t(i)];
        return be32(stsz_entries.data() + std::size_t(i) * 4);
    }
};

// Everything gathered from stbl before expansion. A repeated box replaces the earlier table,
// except for sbgp, whose boxes are all kept.
struct Tables {
    Table stts, ctts, stsc;
    bool have_ctts = false;
    // Absent and empty differ: without an stss box every sample is a sync sample, while an empty
    // list means that none is.
    std::optional<std::vector<std::uint32_t>> stss;
    std::optional<Sizes> sizes;
    Table chunks;
    bool chunks_64 = false;
    std::vector<std::pair<FourCc, std::vector<std::pair<std::uint32_t, std::uint32_t>>>> sbgp;
    std::map<FourCc, std::vector<Bytes>> sgpd;

    // i counts from 0, while stsc numbers chunks from 1. chunks_64 has to match the table held in
    // chunks, because it sets the entry width.
    std::uint64_t chunk_offset(std::uint32_t i) const {
        return chunks_64 ? be64(chunks.entries.data() + std::size_t(i) * 8)
                         : be32(chunks.entries.data() + std::size_t(i) * 4);
    }
};

struct StscEntry {
    std::uint32_t first_chunk, samples_per_chunk, description_index;
};

// Gives each chunk (1-based, in order) its stsc entry.
class ChunkMap {
public:
    explicit ChunkMap(const Table& stsc) : stsc_(stsc) {}
    // Chunk numbers must not decrease between calls, as the position only moves forward. With
    // entries starting at chunks 1 and 5, chunks 1 to 4 get the first entry and 5 onwards the
    // second. The table needs at least one entry, since entry 0 is loaded even if nothing matched;
    // parse_sample_table makes sure of that.
    StscEntry entry_for(std::uint64_t chunk) {
        while (next_ < stsc_.count && load(next_).first_chunk <= chunk) {
            current_ = next_;
            ++next_;
        }
        return load(current_);
    }

private:
    StscEntry load(std::uint32_t i) const {
        const std::uint8_t* p = stsc_.entries.data() + std::size_t(i) * 12;
        return {be32(p), be32(p + 4), be32(p + 8)};
    }
    // Held by reference, so the table must outlive the map.
    const Table& stsc_;
    std::uint32_t current_ = 0;
    std::uint32_t next_ = 0;
};

MediaResult<void> read_stsz(ByteSpan payload, std::uint64_t source_len, Tables& t) {
    BoxCursor c(payload, "stbl child");
    MEDIA_CHECK(c.skip(4));
    MEDIA_TRY(sample_size, c.read_u32());
    MEDIA_TRY(count, c.read_u32());
    Sizes s;
    s.declared = count;
    if (sample_size != 0) {
        s.constant = sample_size;
        // A constant size needs no table bytes, so the box length puts no bound on the count. The
        // file length does: size 1000 in a file of 1000000 bytes allows at most 1000 samples.
        s.count = std::min<std::uint64_t>(count, source_len / sample_size);
    } else {
        // Here the count is bounded by the payload, because all its entries must be present.
        MEDIA_TRY(entries, c.read_bytes(std::uint64_t(count) * 4));
        s.count = count;
        s.stsz_entries = entries;
    }
    t.sizes = std::move(s);
    return {};
}

MediaResult<void> read_stz2(ByteSpan payload, Tables& t) {
    BoxCursor c(payload, "stbl child");
    MEDIA_CHECK(c.skip(4));
    MEDIA_CHECK(c.skip(3));
    MEDIA_TRY(field_size, c.read_byte());
    MEDIA_TRY(count, c.read_u32());
    if (field_size != 4 && field_size != 8 && field_size != 16) {
        return tl::unexpected(MediaError::invalid(fmt::format("stz2 field size {}", field_size)));
    }
    // Rounds up to whole bytes: five 4-bit sizes are 20 bits and take 3 bytes.
    const std::uint64_t need = (std::uint64_t(field_size) * count + 7) / 8;
    if (c.remaining() < need) return tl::unexpected(MediaError::truncated("stz2"));
    const ByteSpan d = *c.read_bytes(need);
    Sizes s;
    s.from_stz2 = true;
    s.count = count;
    s.declared = count;
    // Comes after the length check, so the allocation is at most two entries per payload byte.
    s.table.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (field_size == 4) {
            const std::uint8_t b = d[i / 2];
            // Two sizes share a byte with the high half first: 0x5A gives 5 and then 10.
            s.table[i] = (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
        } else if (field_size == 8) {
            s.table[i] = d[i];
        } else {
            s.table[i] = be16(d.data() + std::size_t(i) * 2);
        }
    }
    t.sizes = std::move(s);
    return {};
}

MediaResult<void> read_sbgp(ByteSpan payload, Tables& t) {
    BoxCursor c(payload, "stbl child");
    MEDIA_TRY(fb, c.read_full_box_header());
    MEDIA_TRY(type, c.read_fourcc());
    // Version 1 has an extra 32-bit field before the count; leaving it unread would make it pass
    // for the count.
    if (fb.version == 1) MEDIA_CHECK(c.skip(4));
    MEDIA_TRY(count, c.read_u32());
    MEDIA_TRY(entries, c.read_bytes(std::uint64_t(count) * 8));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
    // The entries were read successfully before this, so the count is already known to fit the
    // box.
    list.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        list.emplace_back(be32(entries.data() + std::size_t(i) * 8), be32(entries.data() + std::size_t(i) * 8 + 4));
    }
    t.sbgp.emplace_back(type, std::move(list));
    return {};
}

// Reads the group descriptions as opaque bytes. Their length comes from a shared default, from a
// field before each entry when that default is 0, or from the end of the box when neither gives
// one.
MediaResult<void> read_sgpd(ByteSpan payload, Tables& t) {
    BoxCursor c(payload, "stbl child");
    MEDIA_TRY(fb, c.read_full_box_header());
    MEDIA_TRY(type, c.read_fourcc());
    std::uint32_t default_length = 0;
    if (fb.version >= 1) {
        MEDIA_TRY(dl, c.read_u32());
        default_length = dl;
    }
    if (fb.version >= 2) MEDIA_CHECK(c.skip(4));
    MEDIA_TRY(count, c.read_u32());
    // No room is reserved from count, because nothing has compared it with the box length at this
    // point.
    std::vector<Bytes> list;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = default_length;
        if (default_length == 0 && fb.version >= 1) {
            MEDIA_TRY(l, c.read_u32());
            length = l;
        }
        // Version 0 stores no lengths, so where one description ends is unknown. The rest of the
        // box becomes a single description and the loop stops. A stored length of 0 is treated the
        // same way.
        if (length == 0) {
            const ByteSpan rest = *c.read_bytes(c.remaining());
            list.emplace_back(rest.begin(), rest.end());
            break;
        }
        MEDIA_TRY(bytes, c.read_bytes(length));
        list.emplace_back(bytes.begin(), bytes.end());
    }
    t.sgpd[type] = std::move(list);
    return {};
}

MediaResult<void> read_stsd(ByteSpan payload, MovieTrack& track, bool is_quicktime) {
    // Used only for its check: every entry is a box with a header of at least 8 bytes, so count
    // entries need at least 8 * count bytes.
    MEDIA_TRY(table, read_table(payload, 8));
    BoxIter it(payload, 8, payload.size());
    for (std::uint32_t i = 0; i < table.count; ++i) {
        MEDIA_TRY(child, read_box_header(it));
        // Fewer entries than declared are accepted, but a malformed one fails the track.
        if (!child) break;
        // The handler type steers how the fourcc is read, so the track must have it before its
        // stbl is parsed.
        MEDIA_TRY(entry, parse_sample_entry(child->type, child->payload, track.handler_type, is_quicktime));
        track.sample_entries.push_back(std::move(entry));
    }
    return {};
}

// Turns a failed or impossible reservation into an ordinary error, so that a huge count does not
// throw out of the parser.
MediaResult<void> reserve_samples(std::vector<MovieSample>& samples, std::uint64_t n) {
    try {
        samples.reserve(std::size_t(n));
    } catch (const std::bad_alloc&) {
        return tl::unexpected(MediaError::size_limit("sample count"));
    } catch (const std::length_error&) {
        return tl::unexpected(MediaError::size_limit("sample count"));
    }
    return {};
}

// Produces one MovieSample per stored sample. Expansion stops at the size table's count or at the
// last chunk, whichever comes first.
MediaResult<std::vector<MovieSample>> build_general(const Tables& t, DemuxBudget& budget) {
    const Sizes& sizes = *t.sizes;
    std::uint64_t n = sizes.count;
    // Samples of constant size are paid for from the byte budget shared by the whole file. The
    // count is cut to what remains, not refused.
    if (sizes.constant) n = std::min<std::uint64_t>(n, budget.bytes_left / sizes.constant);
    if (budget.samples_left < n) return tl::unexpected(MediaError::size_limit("sample count"));

    // Room for what the chunks can hold, counted without walking samples.
    std::uint64_t capacity = 0;
    {
        // The counting pass uses its own map, since a ChunkMap cannot go back to the first chunk.
        ChunkMap map(t.stsc);
        for (std::uint32_t c = 0; c < t.chunks.count && capacity < n; ++c) {
            capacity = sat_add_u64(capacity, map.entry_for(std::uint64_t(c) + 1).samples_per_chunk);
        }
    }
    std::vector<MovieSample> out;
    // The smaller bound avoids reserving for samples that no chunk holds, and the loop below never
    // exceeds it.
    MEDIA_CHECK(reserve_samples(out, std::min(n, capacity)));

    RunCursor durations(t.stts);
    RunCursor offsets = t.have_ctts ? RunCursor(t.ctts) : RunCursor();
    const std::vector<std::uint32_t>* stss = t.stss ? &*t.stss : nullptr;
    std::size_t stss_pos = 0;
    ChunkMap map(t.stsc);
    std::uint64_t i = 0;
    std::int64_t decode = 0;
    for (std::uint32_t c = 0; c < t.chunks.count && i < n; ++c) {
        const StscEntry e = map.entry_for(std::uint64_t(c) + 1);
        // Samples lie back to back within a chunk, so only the first offset is looked up and the
        // others follow from the sizes.
        std::uint64_t offset = t.chunk_offset(c);
        for (std::uint32_t s = 0; s < e.samples_per_chunk && i < n; ++s, ++i) {
            MovieSample m;
            m.offset = offset;
            m.size = sizes.at(i);
            m.duration = durations.next();
            // Taken as signed whatever the box version, so 0xFFFFFFFF shifts the sample by -1.
            const std::int32_t cto = std::int32_t(offsets.next());
            m.decode_time = decode;
            m.composition_time = sat_add_i64(decode, cto);
            m.description_index = e.description_index;
            // stss holds 1-based numbers in sorted order, so one forward pass is enough. The list
            // 1, 31 marks i = 0 and i = 30, and repeated numbers are stepped over.
            if (!stss) {
                m.is_sync = true;
            } else {
                while (stss_pos < stss->size() && (*stss)[stss_pos] < i + 1) ++stss_pos;
                m.is_sync = stss_pos < stss->size() && (*stss)[stss_pos] == i + 1;
            }
            out.push_back(m);
            offset = sat_add_u64(offset, m.size);
            decode = sat_add_i64(decode, m.duration);
        }
    }
    // Charges the samples really produced, which may be fewer than n when the chunks run out.
    if (sizes.constant) budget.bytes_left -= std::uint64_t(sizes.constant) * out.size();
    return out;
}

// PCM would give one entry per audio frame, so a whole chunk becomes one MovieSample, or several
// when it is larger than kPcmPieceBytes. Each entry's duration is the sum over the frames it
// covers.
MediaResult<std::vector<MovieSample>> build_pcm(const Tables& t, const SampleEntry& entry, const PcmFormat& pcm,
                                                DemuxBudget& budget) {
    const Sizes& sizes = *t.sizes;
    const std::uint64_t c_size = sizes.constant;
    // u samples occupy b bytes. By default that is one sample of the constant size; a version 1
    // audio entry with both fields set supplies a packet instead.
    std::uint64_t u = 1, b = c_size;
    if (entry.audio && entry.audio->version == 1 && entry.audio->samples_per_packet != 0 &&
        entry.audio->bytes_per_frame != 0) {
        u = entry.audio->samples_per_packet;
        b = entry.audio->bytes_per_frame;
    } else if (c_size == 1) {
        // A declared size of 1 is replaced by the real frame size: 16-bit stereo gives (16 + 7) /
        // 8 * 2 = 4 bytes.
        const std::uint64_t bytes = (std::uint64_t(pcm.bits_per_sample) + 7) / 8 * std::max<std::uint64_t>(pcm.channels, 1);
        b = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : bytes;
    }
    // A multiple of u, so a cut falls on a packet boundary. With b = 4 and u = 1 it is 4194304
    // samples; the inner maximum keeps it at one packet or more, so the loop below always
    // advances.
    const std::uint64_t piece_samples = std::max<std::uint64_t>(kPcmPieceBytes / std::max<std::uint64_t>(b, 1), 1) * u;
    // Tested before the reservation, which makes room for one entry per chunk.
    if (budget.samples_left < t.chunks.count) return tl::unexpected(MediaError::size_limit("chunk count"));

    std::vector<MovieSample> out;
    MEDIA_CHECK(reserve_samples(out, t.chunks.count));
    RunCursor durations(t.stts);
    ChunkMap map(t.stsc);
    std::uint64_t counted = 0;
    std::int64_t decode = 0;
    for (std::uint32_t c = 0; c < t.chunks.count && counted < sizes.count; ++c) {
        const StscEntry e = map.entry_for(std::uint64_t(c) + 1);
        // The last chunk may claim more samples than the size table has left, so it is cut to the
        // remainder.
        std::uint64_t k = std::min<std::uint64_t>(e.samples_per_chunk, sizes.count - counted);
        counted += k;
        std::uint64_t offset = t.chunk_offset(c);
        while (k > 0) {
            // Splitting can yield more entries than chunks, so the limit is tested again for each
            // one. The budget itself is reduced later by parse_sample_table.
            if (out.size() >= budget.samples_left) return tl::unexpected(MediaError::size_limit("sample count"));
            const std::uint64_t whole = sat_mul_u64(k / u, b);
            // Decided anew for each piece. A 40 MiB chunk of 4-byte frames gives 16, 16 and 8 MiB,
            // and the last piece no longer counts as split.
            const bool split = whole > kPcmPieceBytes;
            const std::uint64_t piece = split ? std::min(piece_samples, k) : k;
            const std::uint64_t duration = durations.take(piece);
            const std::uint64_t size = sat_mul_u64(piece / u, b);
            if (split) {
                // Pieces cut from a large chunk are charged by their bytes, so an inflated chunk
                // entry cannot go on splitting beyond the budget.
                if (budget.bytes_left < size) return tl::unexpected(MediaError::size_limit("PCM chunk size"));
                budget.bytes_left -= size;
            }
            MovieSample m;
            m.offset = offset;
            m.decode_time = decode;
            m.composition_time = decode;
            m.size = clamp_u32(size);
            m.duration = clamp_u32(duration);
            m.description_index = e.description_index;
            m.is_sync = true;
            out.push_back(m);
            // Uses the full size, not the clamped one stored in the sample.
            offset = sat_add_u64(offset, size);
            // The summed duration is unsigned 64-bit and may not fit the signed decode time, so it
            // is capped before the conversion.
            decode = duration > std::uint64_t(INT64_MAX) ? INT64_MAX : sat_add_i64(decode, std::int64_t(duration));
            k -= piece;
        }
    }
    return out;
}

// Why tables that declare samples expand to none; nothing when they declare
// none (an empty track, or one whose samples come in fragments).
std::optional<MediaError> empty_table_error(const Tables& t) {
    // Looks at declared, not count, to tell a track that lists no samples from one whose samples
    // were all cut away by the file size.
    const std::uint64_t declared = t.sizes ? t.sizes->declared : 0;
    if (declared == 0) {
        if (t.chunks.count > 0) return MediaError::invalid("the sample table has chunk offsets but no sample sizes");
        return std::nullopt;
    }
    // Only a constant size can get here, because the other forms set count and declared to the
    // same number.
    if (t.sizes->count == 0)
        return MediaError::invalid(
            fmt::format("the sample table's sample size {} is larger than the file", t.sizes->constant));
    if (t.chunks.count == 0)
        return MediaError::invalid(fmt::format("the sample table lists {} samples but no chunk offsets", declared));
    if (t.stsc.count == 0)
        return MediaError::invalid(
            fmt::format("the sample table lists {} samples but no sample-to-chunk entries", declared));
    return MediaError::invalid(fmt::format("the sample table's chunks hold none of its {} samples", declared));
}

}  // namespace

// A table that expands to nothing is not a failure: the call succeeds and records the reason, if
// there is one, in sample_table_error, so the other tracks stay usable. Malformed boxes do return
// an error.
MediaResult<void> parse_sample_table(ByteSpan stbl, MovieTrack& track, bool is_quicktime, std::uint64_t source_len,
                                     DemuxBudget& budget) {
    Tables t;
    BoxIter it(stbl);
    for (;;) {
        MEDIA_TRY(child, read_box_header(it));
        if (!child) break;
        const ByteSpan p = child->payload;
        switch (child->type.value) {
        case "stsd"_4cc.value: MEDIA_CHECK(read_stsd(p, track, is_quicktime)); break;
        case "stts"_4cc.value: {
            MEDIA_TRY(table, read_table(p, 8));
            t.stts = table;
            break;
        }
        case "ctts"_4cc.value: {
            MEDIA_TRY(table, read_table(p, 8));
            t.ctts = table;
            t.have_ctts = true;
            break;
        }
        case "stss"_4cc.value: {
            MEDIA_TRY(table, read_table(p, 4));
            std::vector<std::uint32_t> list(table.count);
            for (std::uint32_t i = 0; i < table.count; ++i) list[i] = be32(table.entries.data() + std::size_t(i) * 4);
            // build_general matches this list in a single forward pass and depends on ascending
            // order.
            std::sort(list.begin(), list.end());
            t.stss = std::move(list);
            break;
        }
        case "stsc"_4cc.value: {
            MEDIA_TRY(table, read_table(p, 12));
            t.stsc = table;
            break;
        }
        case "stco"_4cc.value: {
            MEDIA_TRY(table, read_table(p, 4));
            t.chunks = table;
            t.chunks_64 = false;
            break;
        }
        case "co64"_4cc.value: {
            MEDIA_TRY(table, read_table(p, 8));
            t.chunks = table;
            // Set together with the table because entries are 8 bytes wide here and 4 in stco. The
            // box that comes last wins.
            t.chunks_64 = true;
            break;
        }
        case "stsz"_4cc.value: MEDIA_CHECK(read_stsz(p, source_len, t)); break;
        case "stz2"_4cc.value: MEDIA_CHECK(read_stz2(p, t)); break;
        case "sdtp"_4cc.value: {
            BoxCursor c(p, "stbl child");
            // Confirms that the 4 bytes exist before begin() + 4 is formed.
            MEDIA_CHECK(c.skip(4));
            track.sample_dependencies.assign(p.begin() + 4, p.end());
            break;
        }
        case "sbgp"_4cc.value: MEDIA_CHECK(read_sbgp(p, t)); break;
        case "sgpd"_4cc.value: MEDIA_CHECK(read_sgpd(p, t)); break;
        default: break;
        }
    }

    // Joined after the walk because an sgpd may come after its sbgp. The descriptions are moved to
    // the first group of that type, and descriptions that no sbgp refers to are not kept.
    for (auto& [type, assignments] : t.sbgp) {
        SampleGroup g;
        g.grouping_type = type;
        g.assignments = std::move(assignments);
        if (auto found = t.sgpd.find(type); found != t.sgpd.end()) {
            g.descriptions = std::move(found->second);
            t.sgpd.erase(found);
        }
        track.sample_groups.push_back(std::move(g));
    }

    // Both builders dereference sizes, and ChunkMap reads entry 0, so all three tables must have
    // content beyond this point.
    if (!t.sizes || t.sizes->count == 0 || t.chunks.count == 0 || t.stsc.count == 0) {
        track.sample_table_error = empty_table_error(t);
        return {};
    }

    for (std::uint32_t i = 0; i < t.stsc.count; ++i) {
        const std::uint32_t first = be32(t.stsc.entries.data() + std::size_t(i) * 12);
        const std::uint32_t prev = i == 0 ? 0 : be32(t.stsc.entries.data() + std::size_t(i - 1) * 12);
        // ChunkMap relies on strictly rising values. Starting prev at 0 also rejects a first value
        // of 0, and a list such as 1, 5, 5 fails at the third entry.
        if (first <= prev) {
            return tl::unexpected(MediaError::invalid("stsc first_chunk values are not increasing from 1"));
        }
    }

    std::vector<MovieSample> samples;
    const PcmFormat* pcm = track.sample_entries.empty() ? nullptr : std::get_if<PcmFormat>(&track.sample_entries[0].config);
    // The first sample entry decides for the whole track. A constant size is required because
    // build_pcm computes byte lengths from it and does not look up single sizes.
    if (pcm && t.sizes->constant != 0) {
        MEDIA_TRY(built, build_pcm(t, track.sample_entries[0], *pcm, budget));
        samples = std::move(built);
        track.pcm_chunked = true;
    } else {
        MEDIA_TRY(built, build_general(t, budget));
        samples = std::move(built);
    }
    if (budget.samples_left < samples.size()) return tl::unexpected(MediaError::size_limit("sample count"));
    // The one place where moov samples are charged; the builders only compare against the limit.
    budget.samples_left -= samples.size();
    if (samples.empty()) track.sample_table_error = empty_table_error(t);
    track.samples = std::move(samples);
    return {};
}

// Rebuilds both lists from scratch, so it can run again after samples change. Until then the lists
// do not reflect the change.
void MovieTrack::build_indexes() {
    sync_samples.clear();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].is_sync) sync_samples.push_back(std::uint32_t(i));
    }
    composition_order.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) composition_order[i] = std::uint32_t(i);
    // The stable sort keeps decode order among samples with equal composition times.
    std::stable_sort(composition_order.begin(), composition_order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return samples[a].composition_time < samples[b].composition_time;
    });
}

std::uint32_t MovieTrack::sync_sample_at_or_before(std::uint64_t index) const {
    // Finds the first sync sample after index and steps back one. With sync samples 0, 30 and 60,
    // index 45 gives 30. If none lies at or before index, or the list is empty, the result is 0.
    const auto it = std::upper_bound(sync_samples.begin(), sync_samples.end(), index,
                                     [](std::uint64_t v, std::uint32_t s) { return v < s; });
    return it == sync_samples.begin() ? 0 : *(it - 1);
}

DemuxBudget DemuxBudget::for_source_length(std::uint64_t length) {
    DemuxBudget b;
    // One sample per 4 bytes of file, but at least 1048576 and at most 67108864. A file of
    // 40000000 bytes gets 10000000, and a tiny one still gets the minimum.
    b.samples_left = std::clamp<std::uint64_t>(length / 4, std::uint64_t(1) << 20, std::uint64_t(1) << 26);
    b.bytes_left = length;
    return b;
}

}  // namespace ostrel::media
