// Opening a 2-hour movie (16x16 H.264 at 25 fps plus AAC, plain and
// fragmented): this program opening it as a process beside ffprobe opening
// the same file, both whole processes (start-up included), and the open alone
// in process for reference.
//   ostrel_media_bench [folder]   (default: $TMPDIR/ostrel-media-bench)
//   ostrel_media_bench --open FILE
//     opens FILE with probe_movie_boxes and prints its tracks and samples: our
//     side of the comparison, also for checking it by hand
// The movies are generated once with ffmpeg and kept in the folder.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ostrel/media/isobmff/demux.hpp"
#include "process_time.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ostrel::media;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// v must not be empty, because the result of min_element is dereferenced; bench() gets here only
// with five timings.
double min_of(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

// Makes the movie by running command unless the file is already there. An existing file is taken
// by its name alone, so after a change to the command the old movie must be deleted for the change
// to take effect.
bool ensure_movie(const fs::path& file, const std::string& command) {
    if (fs::exists(file)) return true;
    fmt::print("generating {} ...\n", file.string());
    const auto t0 = Clock::now();
    // The exit status alone is not enough: the file must also be there before the benchmark goes
    // on to open it.
    if (std::system(command.c_str()) != 0 || !fs::exists(file)) {
        fmt::print(stderr, "ffmpeg failed: {}\n", command);
        return false;
    }
    fmt::print("  took {:.1f} s\n", seconds_since(t0));
    return true;
}

// `--open FILE`: the work of our side as a process.
int open_file(const fs::path& file) {
    auto source = FileSource::open(file);
    // The comma expression prints the message and then yields 1, the exit status for main().
    if (!source) return fmt::print(stderr, "cannot open {}: {}\n", file.string(), source.error().text), 1;
    auto movie = probe_movie_boxes(SharedByteSource(*source));
    if (!movie) return fmt::print(stderr, "not a readable movie: {}\n", movie.error().message()), 1;
    for (const auto& track : movie->tracks) fmt::print("track {}: {} samples\n", track.track_id, track.samples.size());
    return 0;
}

// Times one movie in two ways: the open alone in a loop in this process, then this program and
// ffprobe as child processes. A failed open or probe ends the function before anything is printed
// to standard output for that movie.
void bench(const fs::path& file) {
    std::vector<double> ours;
    std::size_t samples = 0, tracks = 0;
    // Six runs with the first left out give the five that the last printed line speaks of.
    for (int run = 0; run < 6; ++run) {
        const auto t0 = Clock::now();
        auto source = FileSource::open(file);
        if (!source) {
            fmt::print(stderr, "cannot open {}: {}\n", file.string(), source.error().text);
            return;
        }
        auto movie = probe_movie_boxes(SharedByteSource(*source));
        // Read before the result is checked and the samples are counted, so the time covers only
        // opening the source and probing the boxes.
        const double t = seconds_since(t0);
        if (!movie) {
            fmt::print(stderr, "not a readable movie: {}\n", movie.error().message());
            return;
        }
        if (run > 0) ours.push_back(t);  // the first run warms the page cache
        tracks = movie->tracks.size();
        // Starts again at zero in each run; otherwise the printed count would be the sum over six
        // runs.
        samples = 0;
        for (const auto& track : movie->tracks) samples += track.samples.size();
    }
    // Starts this same program with --open, so that our figure includes process start-up just as
    // ffprobe's does.
    const auto ours_process = ostrel::bench::best_process_time({ostrel::bench::self_path(), "--open", file.string()}, 5);
    const auto theirs =
        ostrel::bench::best_process_time({"ffprobe", "-v", "error", "-show_format", "-show_streams", file.string()}, 5);
    // field selects wall or CPU time, so one lambda serves both columns. The n/a text is 11 wide,
    // like 8 digits plus " ms", which keeps the columns aligned when a process has no timing.
    auto ms = [](const std::optional<ostrel::bench::ProcessTime>& t, double ostrel::bench::ProcessTime::*field) {
        return t ? fmt::format("{:8.1f} ms", t.value().*field * 1000) : fmt::format("{:>11}", "n/a");
    };
    // ffprobe's time divided by ours, so above 1 means ours is faster: 30 ms against 10 ms gives
    // 3.00x. A zero time on our side gives n/a instead of a division by zero.
    auto ratio = [&](double ostrel::bench::ProcessTime::*field) {
        return ours_process && theirs && ours_process.value().*field > 0
                   ? fmt::format("{:8.2f}x", theirs.value().*field / ours_process.value().*field)
                   : fmt::format("{:>9}", "n/a");
    };
    using PT = ostrel::bench::ProcessTime;
    // MB here means a million bytes, and the integer division drops the fraction.
    fmt::print("{}: {} MB, {} tracks, {} samples\n", file.filename().string(), fs::file_size(file) / 1000000, tracks,
               samples);
    fmt::print("  whole processes, best of 5        wall         CPU\n");
    fmt::print("  ostrel_media_bench --open  {} {}\n", ms(ours_process, &PT::wall), ms(ours_process, &PT::cpu));
    fmt::print("  ffprobe -show_format ...   {} {}\n", ms(theirs, &PT::wall), ms(theirs, &PT::cpu));
    fmt::print("  ffprobe / ours             {}    {}\n", ratio(&PT::wall), ratio(&PT::cpu));
    fmt::print("  probe_movie_boxes alone, in process: {:.2f} ms (best of 5)\n", min_of(ours) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the folder handling, which would take --open as the name of a directory.
    // bench() relies on this branch for its child process.
    if (argc == 3 && std::string_view(argv[1]) == "--open") return open_file(argv[2]);
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-media-bench";
    fs::create_directories(dir);
    const fs::path plain = dir / "two_hours.mp4";
    const fs::path fragmented = dir / "two_hours_fragmented.mp4";
    // The order matters: the fragmented movie is made from the plain one, and || skips it if the
    // plain one failed. With -c copy the encoded streams are carried over unchanged, so the two
    // files differ in their container layout, not in their 7200 s x 25 = 180,000 video frames.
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
