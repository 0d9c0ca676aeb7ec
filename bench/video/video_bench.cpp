// Decodes a ProRes 422 HQ 1920x1080 movie and prints frames per second beside
// ffmpeg decoding the same file on one thread.
//   ostrel_video_bench [folder]   (default: $TMPDIR/ostrel-video-bench)
// The movie is generated once with ffmpeg and kept in the folder.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "ostrel/media/isobmff/source.hpp"
#include "ostrel/video/movie.hpp"
#include "ostrel/video/prores.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ostrel;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr int kFrames = 48;

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-video-bench";
    fs::create_directories(dir);
    const fs::path file = dir / "prores_hq_1080p.mov";
    if (!fs::exists(file)) {
        fmt::print("generating {} ...\n", file.string());
        // Noise keeps the bit rate near that of camera footage.
        const std::string cmd = fmt::format(
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
            "-vf noise=alls=12:allf=t -frames:v {} -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le {}",
            kFrames, file.string());
        if (std::system(cmd.c_str()) != 0 || !fs::exists(file)) {
            fmt::print(stderr, "ffmpeg failed: {}\n", cmd);
            return 1;
        }
    }
    auto source = media::FileSource::open(file);
    if (!source) {
        fmt::print(stderr, "cannot open {}: {}\n", file.string(), source.error().text);
        return 1;
    }
    auto reader = video::open_movie(media::SharedByteSource(*source));
    if (!reader) {
        fmt::print(stderr, "{}\n", reader.error().message());
        return 1;
    }
    const std::uint64_t n = reader->frame_count;
    fmt::print("{}: {} {}x{}, {} frames, {:.1f} MB\n", file.filename().string(), reader->codec_name, reader->width,
               reader->height, n, double(fs::file_size(file)) / 1e6);

    // Planar 10-bit decoding (what ffmpeg's decoder outputs), reading each sample from the file.
    double best_planes = 1e30;
    video::ProResPicture pic = video::ProResPicture::make(0, 0, false, 10, false);
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
            auto sample = video::read_video_sample(*reader, i);
            if (!sample) return fmt::print(stderr, "{}\n", sample.error().message()), 1;
            if (auto r = video::prores_decode_frame(*sample, {}, pic); !r)
                return fmt::print(stderr, "{}\n", r.error().message()), 1;
        }
        best_planes = std::min(best_planes, seconds_since(t0));
    }
    if (std::getenv("OSTREL_BENCH_PLANES_ONLY")) {
        fmt::print("ostrel prores_decode_frame (10-bit planes): {:7.1f} fps\n", double(n) / best_planes);
        return 0;
    }
    // Whole RGBA frames through the movie interface (8-bit decode and colour conversion).
    double best_rgba = 1e30;
    for (int run = 0; run < 2; ++run) {
        const auto t0 = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
            auto f = video::decode_intra_picture(*reader, reader->presentation_order[i], i);
            if (!f) return fmt::print(stderr, "{}\n", f.error().message()), 1;
        }
        best_rgba = std::min(best_rgba, seconds_since(t0));
    }
    double best_ffmpeg = 1e30;
    const std::string ff = fmt::format(
        "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i {} -f null - >/dev/null 2>&1", file.string());
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        if (std::system(ff.c_str()) != 0) {
            fmt::print(stderr, "ffmpeg decode failed\n");
            return 1;
        }
        best_ffmpeg = std::min(best_ffmpeg, seconds_since(t0));
    }
    const double ours = double(n) / best_planes, rgba = double(n) / best_rgba, theirs = double(n) / best_ffmpeg;
    fmt::print("ostrel prores_decode_frame (10-bit planes): {:7.1f} fps\n", ours);
    fmt::print("ostrel decode_intra_picture (RGBA):         {:7.1f} fps\n", rgba);
    fmt::print("ffmpeg -threads 1 (decode, null output):    {:7.1f} fps\n", theirs);
    fmt::print("ratio (planes / ffmpeg): {:.2f}x\n", ours / theirs);
    return 0;
}
