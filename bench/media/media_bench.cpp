// Times probe_movie_boxes on a 2-hour movie (16x16 H.264 at 25 fps plus AAC,
// plain and fragmented) against ffprobe opening the same file.
//   ostrel_media_bench [folder]   (default: $TMPDIR/ostrel-media-bench)
// The movies are generated once with ffmpeg and kept in the folder.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "ostrel/media/isobmff/demux.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ostrel::media;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double min_of(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

bool ensure_movie(const fs::path& file, const std::string& command) {
    if (fs::exists(file)) return true;
    fmt::print("generating {} ...\n", file.string());
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0 || !fs::exists(file)) {
        fmt::print(stderr, "ffmpeg failed: {}\n", command);
        return false;
    }
    fmt::print("  took {:.1f} s\n", seconds_since(t0));
    return true;
}

void bench(const fs::path& file) {
    std::vector<double> ours;
    std::size_t samples = 0, tracks = 0;
    for (int run = 0; run < 6; ++run) {
        const auto t0 = Clock::now();
        auto source = FileSource::open(file);
        if (!source) {
            fmt::print(stderr, "cannot open {}: {}\n", file.string(), source.error().text);
            return;
        }
        auto movie = probe_movie_boxes(SharedByteSource(*source));
        const double t = seconds_since(t0);
        if (!movie) {
            fmt::print(stderr, "not a readable movie: {}\n", movie.error().message());
            return;
        }
        if (run > 0) ours.push_back(t);  // the first run warms the page cache
        tracks = movie->tracks.size();
        samples = 0;
        for (const auto& track : movie->tracks) samples += track.samples.size();
    }
    std::vector<double> theirs;
    const std::string probe = fmt::format("ffprobe -v error -show_format -show_streams '{}' >/dev/null", file.string());
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        if (std::system(probe.c_str()) != 0) {
            fmt::print(stderr, "ffprobe failed on {}\n", file.string());
            return;
        }
        theirs.push_back(seconds_since(t0));
    }
    const double a = min_of(ours), b = min_of(theirs);
    fmt::print("{}: {} MB, {} tracks, {} samples\n", file.filename().string(), fs::file_size(file) / 1000000, tracks,
               samples);
    fmt::print("  probe_movie_boxes {:8.2f} ms (best of 5)\n", a * 1000);
    fmt::print("  ffprobe           {:8.2f} ms (best of 3)\n", b * 1000);
    fmt::print("  ffprobe / ours    {:8.1f}x\n", b / a);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-media-bench";
    fs::create_directories(dir);
    const fs::path plain = dir / "two_hours.mp4";
    const fs::path fragmented = dir / "two_hours_fragmented.mp4";
    if (!ensure_movie(plain, fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=gray:size=16x16:rate=25 "
                                         "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 7200 -c:v libx264 "
                                         "-preset ultrafast -tune zerolatency -c:a aac -b:a 8k '{}'",
                                         plain.string())) ||
        !ensure_movie(fragmented, fmt::format("ffmpeg -hide_banner -loglevel error -y -i '{}' -c copy -movflags "
                                              "frag_keyframe+empty_moov+default_base_moof -frag_duration 2000000 '{}'",
                                              plain.string(), fragmented.string()))) {
        return 1;
    }
    bench(plain);
    bench(fragmented);
    return 0;
}
