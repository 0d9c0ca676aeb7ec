// A small file that decodes to more audio than a session may hold is refused
// before its samples are kept: the import limit goes into the decoder, for
// imports, session media and bundle media alike. Each decode runs in a child
// process whose peak resident memory is measured.
#include <gtest/gtest.h>

#include "audio_memory_room.hpp"
#include "media_oracle.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/session_bundle.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/audio_memory.hpp"
#include "ostrel/test_support/child_watch.hpp"

namespace ostrel::engine {
namespace decode_bounds_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;

// 3.5 hours of 8 kHz stereo digital silence, made by the reference encoder:
// about 0.4 MB of FLAC for 201.6 million samples, 806 MB as floats and more
// than 2^30 samples at 48 kHz.
constexpr std::uint64_t kFrames = 8000ull * 3600 * 7 / 2;

// `frames` of 8 kHz stereo digital silence as FLAC.
fs::path make_silent_flac(const fs::path& out, std::uint64_t frames) {
  EXPECT_TRUE(make_file("head -c " + std::to_string(frames * 4) +
                        " /dev/zero | flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                        "--sample-rate=8000 -o " + q(out) + " -"));
  return out;
}

fs::path make_long_flac(const TempDir& dir) { return make_silent_flac(dir / "long.flac", kFrames); }

// The same stream with STREAMINFO's total sample count cleared ("unknown"),
// so that nothing declares the length before decoding.
fs::path without_length(const fs::path& flac) {
  auto bytes = test::read_bytes(flac);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
  bytes[21] &= 0xF0;
  std::fill(bytes.begin() + 22, bytes.begin() + 26, 0);
  const fs::path out = flac.parent_path() / "unknown length.flac";
  test::write_bytes(out, bytes);
  return out;
}

void write_session_naming(const fs::path& file, const std::string& media) {
  model::Session s = model::default_session();
  model::Source src;
  src.id = 1;
  src.name = "long";
  src.path = media;
  s.sources.push_back(src);
  s.next_id = 2;
  test::write_text(file, *model::session_to_json(s));
}

// What an import of `file` at `rate` says: "imported", or its refusal.
std::string import_result(const fs::path& file, std::uint32_t rate) {
  auto r = decode_file_for_import(file, rate);
  return r ? std::string("imported") : r.error().text();
}

std::string first_or_none(const tl::expected<std::vector<std::string>, CommandError>& missing) {
  if (!missing) return "failed: " + missing.error().text();
  return missing->empty() ? std::string("none missing") : missing->front();
}

TEST(DecodeBounds, LongFilesAreRefusedBeforeTheirSamplesAreKept) {
  OSTREL_REQUIRE_TOOL("flac");
  if (!ostrel::test::have_python_modules("zipfile")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3");
  TempDir dir;
  const fs::path flac = make_long_flac(dir);
  ASSERT_LT(fs::file_size(flac), 1u << 20);
  const fs::path unknown = without_length(flac);
  write_session_naming(dir / "Song.ostp", "long.flac");
  ASSERT_TRUE(python("import zipfile\n"
                     "with zipfile.ZipFile(" + q(dir / "Song.ostpz") + ", 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    z.write(" + q(dir / "Song.ostp") + ", 'Song.ostp')\n"
                     "    z.write(" + q(flac) + ", 'long.flac')\n"));
  const auto bundle = test::read_bytes(dir / "Song.ostpz");

  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expect;
    std::uint64_t most_kib;  // peak growth allowed
  };
  constexpr std::uint64_t kDeclared = 64 * 1024;
  const std::vector<Case> cases = {
      {"import of a file that declares its length",
       [&] { return import_result(flac, 48000); },
       "long.flac: file is too large to import", kDeclared},
      {"session media",
       [&] {
         Engine engine(model::default_session());
         return first_or_none(open_session_file(engine, dir / "Song.ostp", dir / "Song.ostp"));
       },
       (dir / "long.flac").string() + ": too large to load", kDeclared},
      {"bundle media",
       [&] {
         Engine engine(model::default_session());
         return first_or_none(open_session_bundle(engine, "Song.ostpz", bundle));
       },
       "long.flac: too large to load", kDeclared},
      // Without a declared length the decoder stops where the limit is
      // reached: at 192 kHz that is 22.4 million frames of the 100.8 million.
      {"import of a file that hides its length",
       [&] { return import_result(unknown, 192000); },
       "unknown length.flac: file is too large to import", 384 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ChildWatch watch;
    watch.deadline = std::chrono::seconds(120);
    const auto report = test::run_in_child(c.run, watch);
    ASSERT_TRUE(report.finished);
    EXPECT_EQ(report.result, c.expect);
    EXPECT_LT(report.peak_growth_kib, c.most_kib + test::kSanitizerHeldBackKib) << "peak resident growth in KiB";
  }
}

// A file read whole is judged by the length its headers declare before the
// rest of it is read: a 360 MB FLAC whose STREAMINFO declares six hours of
// 48 kHz stereo (2,073,600,000 samples) is refused without reading it, on
// import and as session media.
TEST(DecodeBounds, FilesDeclaringTooMuchAreRefusedBeforeTheyAreRead) {
  OSTREL_REQUIRE_TOOL("flac");
  TempDir dir;
  const fs::path six = dir / "six.flac";
  ASSERT_TRUE(make_file("head -c 192000 /dev/zero | flac -s --force-raw-format --endian=little --sign=signed "
                        "--channels=2 --bps=16 --sample-rate=48000 -o " + q(six) + " -"));
  auto bytes = test::read_bytes(six);
  constexpr std::uint64_t kSixHours = 48000ull * 3600 * 6;
  bytes[21] = static_cast<std::uint8_t>((bytes[21] & 0xF0) | ((kSixHours >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<std::uint8_t>(kSixHours >> (24 - 8 * i));
  test::write_bytes(six, bytes);
  fs::resize_file(six, 360ull << 20);
  write_session_naming(dir / "Six.ostp", "six.flac");

  const std::string refused = "audio too large: 2073600000 samples exceeds the 1073741824-sample decode limit";
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expect;
  } cases[] = {
      {"import", [&] { return import_result(six, 48000); }, "six.flac: " + refused},
      {"session media",
       [&] {
         Engine engine(model::default_session());
         return first_or_none(open_session_file(engine, dir / "Six.ostp", dir / "Six.ostp"));
       },
       six.string() + ": " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto report = test::run_in_child(c.run);
    ASSERT_TRUE(report.finished);
    EXPECT_EQ(report.result, c.expect);
    // Reading the file whole would take 360 MiB.
    EXPECT_LT(report.peak_growth_kib, 16 * 1024 + test::kSanitizerHeldBackKib) << "peak resident growth in KiB";
  }
}

// Below the decode limit, the memory for audio decides the same way: a file
// that declares its length is refused before decoding; one that hides it
// stops as soon as what it decoded would pass the room left.
TEST(DecodeBounds, TheMemoryForAudioIsHeldBeforeSamplesAreDecoded) {
  OSTREL_REQUIRE_TOOL("flac");
  TempDir dir;
  // Ten minutes: 9.6 million samples, 37 MiB as floats, 0.28 GiB at 48 kHz
  // with the overview and the decoded form beside it while it is converted.
  const fs::path flac = make_silent_flac(dir / "ten.flac", 8000ull * 600);
  const fs::path unknown = without_length(flac);
  constexpr std::uint64_t kRoom = 64ull << 20;
  // Loading the decoding library alone takes some 30 MiB.
  constexpr std::uint64_t kLibrary = 64 * 1024;
  struct Case {
    fs::path file;
    std::string expect;
    std::uint64_t most_kib;  // peak growth allowed
  } cases[] = {
      {flac, "ten.flac needs 0.28 GiB", kLibrary},
      // Stopped where the room ran out, a packet past it: the file needs
      // more than that.
      {unknown, "unknown length.flac needs more than 64 MiB", kLibrary + kRoom / 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const auto report = test::run_in_child([&] {
      AudioMemoryRoom room(kRoom);
      return import_result(c.file, 48000);
    });
    ASSERT_TRUE(report.finished);
    EXPECT_EQ(report.result.substr(0, c.expect.size()), c.expect) << report.result;
    EXPECT_NE(report.result.find(" of memory for its samples; the program may hold "), std::string::npos)
        << report.result;
    EXPECT_LT(report.peak_growth_kib, c.most_kib + test::kSanitizerHeldBackKib) << "peak resident growth in KiB";
  }
}

// A file whose STREAMINFO declares `frames` (0: "unknown") in place of its
// own length, written beside it under `name`.
fs::path declaring(const fs::path& flac, std::uint64_t frames, const std::string& name) {
  auto bytes = test::read_bytes(flac);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
  bytes[21] = static_cast<std::uint8_t>((bytes[21] & 0xF0) | ((frames >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
  const fs::path out = flac.parent_path() / name;
  test::write_bytes(out, bytes);
  return out;
}

// Mono 48 kHz 16-bit FLAC (blocks of 4096 frames) of `frames` from
// `samples`: digital silence from /dev/zero (a small file), white noise
// from /dev/urandom (about as large as its samples).
fs::path make_mono_flac(const fs::path& out, std::uint64_t frames, const char* samples = "/dev/zero") {
  EXPECT_TRUE(make_file("head -c " + std::to_string(frames * 2) + " " + samples +
                        " | flac -s --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 "
                        "--sample-rate=48000 -o " + q(out) + " -"));
  return out;
}

// A file that declares no length, or too short a one, is decoded only as
// far as the room left in the memory for audio: each decoded block counts
// as it comes, the samples kept so far are never copied to grow (a buffer
// doubled by copying would briefly take twice what it holds), and the
// file's bytes are not held beside them, so the process's peak stays near
// the room. One that declares nothing and fits is taken whole, holding one
// exact copy.
TEST(DecodeBounds, FilesHidingOrUnderstatingTheirLengthStopWithinTheRoom) {
  OSTREL_REQUIRE_TOOL("flac");
  TempDir dir;
  constexpr std::uint64_t kFits = 3ull << 20;  // 3.1 million frames, about 14 MiB held
  const fs::path fits = declaring(make_mono_flac(dir / "fits.flac", kFits), 0, "fits unknown.flac");
  {
    const std::uint64_t base = platform::audio_memory_held();
    AudioMemoryRoom room(audio_io::held_audio_bytes(kFits) + (1ull << 20));
    auto r = decode_file_for_import(fits, 48000);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->imported.audio->audio.channels.size(), 1u);
    EXPECT_EQ(r->imported.audio->audio.frames(), kFits);
    EXPECT_EQ(r->imported.audio->audio.channels[0].capacity(), kFits);
    const std::uint64_t held = platform::audio_memory_held() - base;
    EXPECT_GE(held, kFits * sizeof(float));
    EXPECT_LE(held, kFits * 5);  // the samples and their overview, nothing doubled
  }

  // 2^25 frames (11.7 minutes), 151 MiB held if they were taken. The room
  // lies just past 2^24 frames, where a buffer grown by doubling from the
  // declared length would copy itself.
  const fs::path whole = make_mono_flac(dir / "whole.flac", 1ull << 25);
  // 20 million frames of noise: a 40 MB file, 76 MiB as floats.
  const fs::path noise = make_mono_flac(dir / "noise.flac", 20000000, "/dev/urandom");
  ASSERT_GT(fs::file_size(noise), 36u << 20);
  constexpr std::uint64_t kRoom = 80ull << 20;
  // The decoder's own buffers and the file's bytes (the decoding library
  // itself was loaded above, before the children start).
  constexpr std::uint64_t kWorkingKib = 16 * 1024;
  const struct Case {
    const fs::path& from;
    std::uint64_t declared;
    const char* name;
  } cases[] = {{whole, 0, "unknown.flac"},
               {whole, 1ull << 20, "short.flac"},
               {whole, 48000, "one second.flac"},
               {noise, 0, "unknown noise.flac"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = declaring(c.from, c.declared, c.name);
    const auto report = test::run_in_child([&] {
      AudioMemoryRoom room(kRoom);
      return import_result(file, 48000);
    });
    ASSERT_TRUE(report.finished);
    EXPECT_TRUE(report.result.starts_with(std::string(c.name) + " needs more than 80 MiB of memory for its samples; "))
        << report.result;
    EXPECT_LT(report.peak_growth_kib, kRoom / 1024 + kWorkingKib + test::kSanitizerHeldBackKib)
        << "peak resident growth in KiB";
  }
}

}  // namespace
}  // namespace decode_bounds_test
}  // namespace ostrel::engine
