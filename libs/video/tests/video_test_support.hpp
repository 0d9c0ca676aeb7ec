/*
 * Supports tests that check video code against the ffmpeg command-line tool. A test first passes
 * the skip macro, lets ffmpeg produce reference data, widens raw 16-bit samples where needed, and
 * then measures how far two planes differ.
 */
#pragma once
// Helpers of the video tests: running ffmpeg as an oracle and comparing planes
// (folders and files come from the shared test support).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/test_support/test_support.hpp"

namespace ostrel::video::test {

using ::ostrel::test::have_tool;
using ::ostrel::test::read_bytes;
using ::ostrel::test::TempDir;

inline bool have_ffmpeg() {
    // The static makes the tool lookup run once per process; later calls reuse the answer.
    static const bool ok = have_tool("ffmpeg");
    return ok;
}

#define OSTREL_REQUIRE_FFMPEG()                                                                   \
    do {                                                                                          \
        if (!::ostrel::video::test::have_ffmpeg()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg not found"); \
    } while (0)

// Runs ffmpeg quietly; true on success.
inline bool ffmpeg(const std::string& args) {
    // The arguments reach a shell unchanged, so callers must quote paths themselves.
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::vector<std::uint16_t> as_u16le(const std::uint8_t* p, std::size_t count) {
    std::vector<std::uint16_t> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = std::uint16_t(p[2 * i] | (p[2 * i + 1] << 8));
    return v;
}

struct PlaneDiff {
    double psnr = 0;
    unsigned max_diff = 0;
};

template <class A, class B>
PlaneDiff compare_plane(const A& a, const B& b, double peak) {
    PlaneDiff d;
    // Empty or unequally sized planes return psnr 0 but also max_diff 0, so judge a mismatch by
    // psnr.
    if (a.size() != b.size() || a.empty()) return d;
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int diff = int(a[i]) - int(b[i]);
        se += double(diff) * diff;
        d.max_diff = std::max<unsigned>(d.max_diff, unsigned(std::abs(diff)));
    }
    const double mse = se / double(a.size());
    // Identical planes get 200 instead of a division by zero. With peak 255 and mse 1 the result
    // is about 48.13 dB.
    d.psnr = mse == 0 ? 200.0 : 10.0 * std::log10(peak * peak / mse);
    return d;
}

}  // namespace ostrel::video::test
