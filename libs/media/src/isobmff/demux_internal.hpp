#pragma once
// The stages of the movie open, each in its own source file.
#include <map>

#include "ostrel/media/isobmff/demux.hpp"

namespace ostrel::media {

struct TrackParseContext {
    std::uint32_t movie_timescale = 0;
    bool is_quicktime = false;
    std::uint64_t source_len = 0;
};

// One 'trak' payload (track.cpp).
MediaResult<MovieTrack> parse_track(ByteSpan trak, const TrackParseContext& ctx, DemuxBudget& budget);

// ISO 639-2/T code of an 'mdhd' language field.
std::string mdhd_language(std::uint16_t v);

// The edit-list shift of composition times.
std::int64_t presentation_offset_of(const std::vector<EditEntry>& edits, std::uint32_t track_timescale,
                                    std::uint32_t movie_timescale);

// One 'stbl' payload (sample_table.cpp).
MediaResult<void> parse_sample_table(ByteSpan stbl, MovieTrack& track, bool is_quicktime, std::uint64_t source_len,
                                     DemuxBudget& budget);

// One 'moof' payload at file offset `moof_offset` (fragment.cpp).
MediaResult<void> parse_track_fragment(std::uint64_t moof_offset, ByteSpan moof, std::vector<MovieTrack>& tracks,
                                       const std::map<std::uint32_t, std::size_t>& track_ids,
                                       const std::map<std::uint32_t, TrexDefaults>& trex,
                                       std::vector<std::int64_t>& next_decode_times, DemuxBudget& budget);

// Metadata (metadata.cpp); never fail.
void parse_meta_box(ByteSpan meta, std::vector<MetadataEntry>& out, std::uint64_t& budget);
void parse_user_data(ByteSpan udta, std::vector<MetadataEntry>& out, std::uint64_t& budget);

}  // namespace ostrel::media
