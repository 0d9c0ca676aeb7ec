#pragma once
// The ISO-BMFF (MP4/QuickTime) demuxer: one call reads a movie's headers into
// tracks with complete sample indexes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/media/isobmff/codec.hpp"
#include "ostrel/media/isobmff/source.hpp"

namespace ostrel::media {

struct MovieSample {
    std::uint64_t offset = 0;
    std::int64_t decode_time = 0;
    std::int64_t composition_time = 0;  // without the edit-list shift
    std::uint32_t size = 0;
    std::uint32_t duration = 0;
    std::uint32_t description_index = 0;  // 1-based
    bool is_sync = false;

    friend bool operator==(const MovieSample&, const MovieSample&) = default;
};

enum class HandlerKind : std::uint8_t { Video = 0, Audio = 1, Timecode = 2, Text = 3, Other = 4 };
HandlerKind handler_kind(FourCc handler_type);

struct EditEntry {
    std::uint64_t segment_duration = 0;  // movie timescale
    std::int64_t media_time = 0;         // media timescale; -1 is an empty edit
    std::int32_t media_rate = 0;         // 16.16

    friend bool operator==(const EditEntry&, const EditEntry&) = default;
};

struct TrackReference {
    FourCc reference_type;
    std::vector<std::uint32_t> track_ids;
};

struct SampleGroup {
    FourCc grouping_type;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> assignments;  // (sample count, description index)
    std::vector<Bytes> descriptions;
};

struct MovieTrack {
    std::uint32_t track_id = 0;
    bool enabled = true;
    std::uint64_t header_duration = 0;
    std::int16_t alternate_group = 0;
    std::int16_t volume = 0;
    std::array<std::int32_t, 9> matrix{65536, 0, 0, 0, 65536, 0, 0, 0, 1073741824};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t timescale = 0;
    std::uint64_t media_duration = 0;
    std::string language = "und";
    FourCc handler_type;
    std::string handler_name;
    HandlerKind kind = HandlerKind::Other;
    std::vector<EditEntry> edits;
    std::int64_t presentation_offset = 0;  // composition time + this = presentation time
    std::vector<TrackReference> references;
    std::vector<SampleEntry> sample_entries;
    std::vector<MovieSample> samples;
    Bytes sample_dependencies;
    std::vector<SampleGroup> sample_groups;
    std::vector<std::uint32_t> sync_samples;
    std::vector<std::uint32_t> composition_order;
    bool pcm_chunked = false;  // PCM entries hold whole chunks (or 16 MiB pieces)
    // Why the sample table gave no samples although it declares some (a table
    // missing or inconsistent), so that callers can say so.
    std::optional<MediaError> sample_table_error;

    void build_indexes();
    // The last sync sample at or before `index`; 0 when there is none.
    std::uint32_t sync_sample_at_or_before(std::uint64_t index) const;
};

struct MetadataEntry {
    std::string key;
    std::string value;

    friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

struct Movie {
    std::vector<FourCc> compatible_brands;
    std::vector<MovieTrack> tracks;
    std::vector<MetadataEntry> metadata;
    std::uint64_t duration = 0;
    std::uint64_t moov_offset = 0;
    std::uint64_t fragment_count = 0;
    FourCc major_brand;
    std::uint32_t minor_version = 0;
    std::uint32_t timescale = 0;
    bool is_quicktime = true;
    bool is_fragmented = false;
};

// Caps on the samples and bytes that the sample tables of one open may describe.
struct DemuxBudget {
    std::uint64_t samples_left = 0;
    std::uint64_t bytes_left = 0;

    static DemuxBudget for_source_length(std::uint64_t length);
};

struct TrexDefaults {
    std::uint32_t sample_description_index = 0;
    std::uint32_t sample_duration = 0;
    std::uint32_t sample_size = 0;
    std::uint32_t sample_flags = 0;
};

inline constexpr std::uint64_t kFtypPayloadLimit = 65536;
inline constexpr std::uint64_t kMoovPayloadLimit = 1073741824;
inline constexpr std::uint64_t kMetadataBudget = 4194304;

// Reads the headers of a whole movie (never the media data).
MediaResult<Movie> probe_movie_boxes(const SharedByteSource& source);
MediaResult<Movie> probe_movie_boxes(const ByteSource& source);

}  // namespace ostrel::media
