// Opens arbitrary bytes as a movie: every failure must be an error value.
#include <cstddef>
#include <cstdint>

#include "ostrel/media/bitstream.hpp"
#include "ostrel/media/isobmff/demux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel::media;
    const MemorySource source(Bytes(data, data + size));
    auto movie = probe_movie_boxes(source);
    if (!movie) {
        (void)movie.error().message();
        return 0;
    }
    for (const MovieTrack& t : movie->tracks) {
        if (!t.samples.empty()) (void)t.sync_sample_at_or_before(t.samples.size() - 1);
        for (const SampleEntry& e : t.sample_entries) {
            if (const auto* avc = std::get_if<AvcConfig>(&e.config)) (void)build_avcc(*avc);
        }
    }
    // The splitting functions take sample bytes straight from files too.
    (void)split_annex_b({data, size});
    (void)split_length_prefixed({data, size}, 4);
    return 0;
}
