/*
 * Tests the way an audio file becomes a track: its bytes or its path are decoded and converted to
 * the session rate, and the result is then placed in an engine as a source and a clip. The
 * expectations read the engine's session back after each placement, or the exact error text where
 * the input is refused. Good files come from ffmpeg, sox or the program's own encoder, while
 * broken headers are assembled byte by byte with a small builder. Decoding needs no engine, so
 * tests hand its result to one explicitly, and placement must come after a decode that succeeded.
 */
#include "ostrel/engine/audio_import.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/session_open.hpp"

namespace ostrel::engine {
namespace audio_import_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;
using L = model::ChannelFormat::Layout;

// N channels of different sines at `rate` for `seconds`.
std::string sines(unsigned channels, unsigned rate, double seconds = 0.5) {
  // aevalsrc takes one expression per channel, separated by `|`. Channel c gets a sine of 200 +
  // 50c Hz, so three channels sound at 200, 250 and 300 Hz.
  std::string expr;
  for (unsigned c = 0; c < channels; ++c) {
    if (c) expr += "|";
    expr += "0.3*sin(" + std::to_string(200 + 50 * c) + "*2*PI*t)";
  }
  // The expression holds `|`, `*` and parentheses, which the shell would act on, so the whole
  // filter is quoted as one argument.
  return "-f lavfi -i " + shell_quote("aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds));
}

// The hint is what follows the last dot, in lower case. A dot at the end gives an empty hint,
// which is not the same as none: names without a dot, names whose only dot comes first, and
// extensions with a byte outside ASCII give nullopt.
TEST(AudioImport, FormatHints) {
  EXPECT_EQ(import_format_hint("kick.WAV"), "wav");
  EXPECT_EQ(import_format_hint("take.1.aif"), "aif");
  EXPECT_EQ(import_format_hint("x."), "");
  EXPECT_EQ(import_format_hint(".wav"), std::nullopt);
  EXPECT_EQ(import_format_hint(".."), std::nullopt);
  EXPECT_EQ(import_format_hint("Audio"), std::nullopt);
  EXPECT_EQ(import_format_hint("a.w\xFF"), std::nullopt);
}

// The budget counts samples over all channels, not frames or bytes: two channels of 1000 frames at
// an unchanged rate need exactly 2000.
TEST(AudioImport, BudgetIsCheckedBeforeConverting) {
  audio_io::DecodedAudio a;
  a.sample_rate = 48000;
  a.channels = {std::vector<float>(1000, 0.5f), std::vector<float>(1000, 0.5f)};
  EXPECT_TRUE(resample_for_session(a, 48000, 2000));
  EXPECT_FALSE(resample_for_session(a, 48000, 1999));
  // 44100 -> 48000: 2 x 1000 x 48000 / 44100 = 2176.9
  a.sample_rate = 44100;
  EXPECT_TRUE(resample_for_session(a, 48000, 2177));
  // The need is taken before frames are rounded. Each channel ends up with 1088 frames, 2176
  // samples in all, yet a budget of 2176 is refused because the estimate of 2176.9 is above it.
  EXPECT_FALSE(resample_for_session(a, 48000, 2176));
  auto converted = resample_for_session(a, 48000, 1 << 20);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->sample_rate, 48000u);
  EXPECT_EQ(converted->frames(), 1088u);
  a.sample_rate = 0;  // counts as 1 Hz
  // From 1 Hz, each frame would become 48000, so 2 x 1000 x 48000 = 96,000,000 samples are asked
  // of a budget of 1,048,576. A rate of zero thus ends in a refusal and not in a division by zero.
  EXPECT_FALSE(resample_for_session(a, 48000, 1 << 20));
}

struct ImportCase {
  const char* file;
  std::string make;  // the command that writes the file
  unsigned channels;
  // The layout the new track must get from the channel count alone. Twelve channels expect Stereo
  // here, while the source still keeps all twelve.
  L layout;
  model::FileFormat container;
};

// Formats, containers, channel counts and rates through the decoder, checked
// against ffprobe (channels) and ffmpeg's own decode (frames).
TEST(AudioImport, FilesOfEveryKindBecomeTracks) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("ffprobe");
  OSTREL_REQUIRE_TOOL("sox");
  TempDir dir;
  auto out = [&](const char* name) { return q(dir / name); };
  const std::vector<ImportCase> cases = {
      {"int16.wav", "sox -n -r 44100 -c 1 -b 16 " + out("int16.wav") + " synth 0.5 sine 440", 1, L::Mono,
       model::FileFormat::Wav},
      {"float.wav", "ffmpeg -nostdin -y -v error " + sines(2, 48000) + " -c:a pcm_f32le " + out("float.wav"), 2,
       L::Stereo, model::FileFormat::Wav},
      {"rf64.wav", "ffmpeg -nostdin -y -v error " + sines(3, 96000) + " -c:a pcm_s24le -rf64 always " + out("rf64.wav"),
       3, L::Lcr, model::FileFormat::Wav},
      {"float.aifc", "ffmpeg -nostdin -y -v error " + sines(4, 44100) + " -c:a pcm_f32be -f aiff " + out("float.aifc"),
       4, L::Quad, model::FileFormat::Aiff},
      {"six.flac", "ffmpeg -nostdin -y -v error " + sines(6, 96000) + " -c:a flac " + out("six.flac"), 6,
       L::Surround51, model::FileFormat::Flac},
      {"song.mp3", "ffmpeg -nostdin -y -v error " + sines(2, 44100) + " -c:a libmp3lame " + out("song.mp3"), 2,
       L::Stereo, model::FileFormat::Mp3},
      {"five.ogg", "ffmpeg -nostdin -y -v error " + sines(5, 48000) + " -c:a libvorbis " + out("five.ogg"), 5,
       L::Surround50, model::FileFormat::Ogg},
      {"seven.opus", "ffmpeg -nostdin -y -v error " + sines(7, 48000) + " -c:a libopus -mapping_family 1 " +
                         out("seven.opus"),
       7, L::Surround70, model::FileFormat::Ogg},
      {"eight.m4a", "ffmpeg -nostdin -y -v error " + sines(8, 48000) + " -c:a aac " + out("eight.m4a"), 8,
       L::Surround71, model::FileFormat::Aac},
      {"lossless.m4a", "ffmpeg -nostdin -y -v error " + sines(1, 44100) + " -c:a alac " + out("lossless.m4a"), 1,
       L::Mono, model::FileFormat::Alac},
      {"two.caf", "ffmpeg -nostdin -y -v error " + sines(2, 96000) + " -c:a pcm_s24be " + out("two.caf"), 2,
       L::Stereo, model::FileFormat::Caf},
      {"twelve.mkv", "ffmpeg -nostdin -y -v error " + sines(12, 48000) + " -c:a pcm_s16le " + out("twelve.mkv"), 12,
       L::Stereo, model::FileFormat::Other},
  };
  // One engine takes every case, so tracks and sources pile up. The checks below therefore find
  // theirs by the ids the import returned.
  Engine engine(model::default_session());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(make_file(c.make));
    const fs::path file = dir / c.file;
    auto probed = probe_stream(file);
    ASSERT_TRUE(probed);
    // ffprobe writes the sample rate as a JSON string but the channel count as a number, hence the
    // two ways of reading them.
    const unsigned rate = std::stoul((*probed)["sample_rate"].get<std::string>());
    const unsigned channels = (*probed)["channels"].get<unsigned>();
    ASSERT_EQ(channels, c.channels);
    // ffmpeg's decode is interleaved, so its sample count over the channels gives frames.
    // Measuring it, instead of assuming 0.5 s, lets lossy codecs that pad the audio pass.
    const double own_frames = double(ffmpeg_f32(file).size()) / channels;
    // Frames are expected at the session's 48 kHz: 22050 frames at 44100 Hz become 24000.
    const auto expected = std::uint64_t(std::llround(own_frames * 48000.0 / rate));

    auto decoded = decode_file_for_import(file, 48000);
    ASSERT_TRUE(decoded) << decoded.error().text();
    // The info keeps the file's own rate even though the decoded audio has already been converted
    // to 48 kHz.
    EXPECT_EQ(decoded->imported.info.sample_rate, rate);
    EXPECT_EQ(decoded->imported.info.container, audio_io::FileFormat(c.container));
    // No media path, no target track and position 0: a new track is made for each file.
    auto placed = import_media_file(engine, c.file, decoded->imported, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ((*placed)["channels"], channels);
    EXPECT_EQ((*placed)["frames"], expected);
    const model::Session& s = engine.session();
    const model::Track* track = s.track_by_id((*placed)["track"].get<std::uint64_t>());
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->format.layout, c.layout);
    EXPECT_EQ(track->kind, model::TrackKind::Audio);
    const model::Source* src = s.source_by_id((*placed)["source"].get<std::uint64_t>());
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->format, c.container);
    EXPECT_EQ(src->channels, channels);
    EXPECT_EQ(src->frames, expected);
    EXPECT_TRUE(src->unsaved);
  }
}

TEST(AudioImport, BroadcastTimeReferenceFollowsTheRate) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(ffmpeg(sines(1, 44100) + " -c:a pcm_s16le -write_bext 1 -metadata time_reference=44100 " +
                     q(dir / "bwf44.wav")));
  ASSERT_TRUE(ffmpeg(sines(1, 48000) + " -c:a pcm_s16le -write_bext 1 -metadata time_reference=12345 " +
                     q(dir / "bwf48.wav")));
  Engine engine(model::default_session());
  // The time reference is a sample count at the file's rate, so it has to be scaled with the
  // audio. 44100 samples at 44100 Hz are one second, or 48000 in the session; the 48 kHz file
  // keeps its 12345.
  for (auto [name, reference] : {std::pair{"bwf44.wav", 48000ull}, std::pair{"bwf48.wav", 12345ull}}) {
    auto decoded = decode_file_for_import(dir / name, 48000);
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_TRUE(decoded->imported.broadcast);
    auto placed = import_media_file(engine, name, decoded->imported, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(placed);
    EXPECT_EQ(engine.session().sources.back().time_reference, reference) << name;
  }
}

audio_io::DecodedAudio ramp(std::size_t frames, std::uint32_t rate) {
  audio_io::DecodedAudio a;
  a.sample_rate = rate;
  // The count goes to the vector's constructor, which adds one channel of `frames` zeros for the
  // loop to fill.
  a.channels.emplace_back(frames);
  for (std::size_t i = 0; i < frames; ++i) a.channels[0][i] = float(i % 100) / 100.0f;
  return a;
}

// The encoder's result is dereferenced without a check, so pass only audio it can encode. Zero
// frames are fine, as the test of refusals relies on.
std::vector<std::uint8_t> wav_bytes(const audio_io::DecodedAudio& a) {
  audio_io::EncodeOptions o;
  o.encoding = audio_io::SampleEncoding::Int16;
  return *audio_io::encode_audio_file(a, o);
}

TEST(AudioImport, NamesTracksAndPlacement) {
  Engine engine(model::default_session());
  auto kick = import_audio_file("kick.WAV", wav_bytes(ramp(4800, 48000)), 48000);
  ASSERT_TRUE(kick) << kick.error().text();
  auto first = import_media_file(engine, "kick.WAV", *kick, std::string("/media/kick.WAV"), std::nullopt, 100);
  ASSERT_TRUE(first);
  // `t` and `c` point into the current session and are read only before the next import; after it
  // the track is looked up again by id.
  const model::Track& t = engine.session().tracks.back();
  EXPECT_EQ(t.name, "kick");
  EXPECT_EQ(t.format.layout, L::Mono);
  ASSERT_EQ(t.playlists[0].clips.size(), 1u);
  const model::Clip& c = t.playlists[0].clips[0];
  EXPECT_EQ(c.start, 100);
  EXPECT_EQ(c.length, 4800);
  EXPECT_EQ(c.name, "kick");
  EXPECT_EQ(std::get<model::AudioContent>(c.content).source, (*first)["source"].get<std::uint64_t>());
  EXPECT_EQ(engine.session().sources.back().path, "/media/kick.WAV");

  // Onto the named track over the first clip: the range is cleared first.
  auto take = import_audio_file("take.1.aif", wav_bytes(ramp(1000, 48000)), 48000);
  // The bytes are WAV although the name says aif: the content decides how the file is read, and a
  // wrong extension does not stop the import.
  ASSERT_TRUE(take);
  const std::uint64_t track_id = (*first)["track"].get<std::uint64_t>();
  auto second = import_media_file(engine, "take.1.aif", *take, std::nullopt, track_id, 1000);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["track"], track_id);
  // With no media path given, the source gets a place under `Audio Files`, named after the stem
  // with a wav extension, whatever the original extension was.
  EXPECT_EQ(engine.session().sources.back().path, "Audio Files/take.1.wav");
  const auto& clips = engine.session().track_by_id(track_id)->playlists[0].clips;
  // The first clip covers 100 to 4900 and the new one 1000 to 2000. Clearing that range splits the
  // old clip, leaving 900 samples before the new clip and a remainder that starts at 2000.
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].start, 100);
  EXPECT_EQ(clips[0].length, 900);
  EXPECT_EQ(clips[1].start, 1000);
  EXPECT_EQ(clips[1].name, "take.1");
  EXPECT_EQ(clips[2].start, 2000);

  auto stray = import_media_file(engine, "x.wav", *take, std::nullopt, 987654, 0);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().text(), "no track with id 987654");

  // A name that is only a leading dot and letters has no extension to strip, as with the format
  // hint, so the track keeps the whole name.
  auto dotted = import_media_file(engine, ".wav", *take, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(dotted);
  EXPECT_EQ(engine.session().tracks.back().name, ".wav");
}

TEST(AudioImport, RefusalsNameTheFile) {
  TempDir dir;
  audio_io::DecodedAudio silent;
  silent.sample_rate = 48000;
  // Two channels without a single frame: the file is well formed and its header declares channels,
  // so the refusal is about the missing audio and not about the format.
  silent.channels.resize(2);
  auto none = import_audio_file("empty.wav", wav_bytes(silent), 48000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "empty.wav: no audio");

  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '!', '!', '!'};
  auto bad = import_audio_file("junk.mp3", junk, 48000);
  ASSERT_FALSE(bad);
  // Only the prefix is checked, since the rest is the decoder's own wording.
  EXPECT_TRUE(bad.error().text().starts_with("junk.mp3: ")) << bad.error().text();

  auto folder = decode_file_for_import(dir.path(), 48000);
  ASSERT_FALSE(folder);
  // Decoding by path names the file by its full path, while decoding from bytes above uses just
  // the name it was given.
  EXPECT_EQ(folder.error().text(), dir.path().string() + ": not a regular file");
  auto missing = decode_file_for_import(dir / "gone.wav", 48000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with((dir / "gone.wav").string() + ": ")) << missing.error().text();
}

// Fields and chunks of a crafted RIFF (little-endian) or FORM (big-endian)
// file.
struct Crafted {
  // Byte order for the numbers this object writes, chunk sizes included. A payload is copied as
  // finished bytes, so it must have been built with the same setting.
  bool big = false;
  std::vector<std::uint8_t> bytes;

  Crafted& num(std::uint64_t v, int width) {
    // Little-endian sends the lowest byte first, big-endian the highest: 0x1234 in two bytes
    // becomes 34 12 or 12 34.
    for (int i = 0; i < width; ++i) bytes.push_back(std::uint8_t(v >> (8 * (big ? width - 1 - i : i))));
    return *this;
  }
  Crafted& text(std::string_view t) {
    bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
  }
  Crafted& chunk(std::string_view id, const Crafted& payload) {
    text(id).num(payload.bytes.size(), 4);
    bytes.insert(bytes.end(), payload.bytes.begin(), payload.bytes.end());
    // Chunks start at even offsets, so an odd payload gets a zero byte after it. The size written
    // before the payload does not count that byte.
    if (payload.bytes.size() % 2) bytes.push_back(0);
    return *this;
  }
};

// A 16-byte fmt chunk at 48 kHz.
Crafted wav_fmt(unsigned tag, unsigned channels, unsigned bits) {
  // Bits are rounded up to whole bytes per sample: 40 bits in two channels align to 10 bytes. Zero
  // channels give 0, which the refusal cases need to be able to write.
  const unsigned align = channels * ((bits + 7) / 8);
  Crafted f;
  f.num(tag, 2).num(channels, 2).num(48000, 4).num(48000 * align, 4).num(align, 2).num(bits, 2);
  return f;
}

// A RIFF WAVE file of the chunks given.
std::vector<std::uint8_t> wav_file(std::initializer_list<std::pair<std::string_view, Crafted>> chunks) {
  Crafted body;
  body.text("WAVE");
  for (const auto& [id, payload] : chunks) body.chunk(id, payload);
  Crafted f;
  // The RIFF size covers all that follows it, the form name included, so the body has to be
  // complete before the header is written.
  f.text("RIFF").num(body.bytes.size(), 4);
  f.bytes.insert(f.bytes.end(), body.bytes.begin(), body.bytes.end());
  return f.bytes;
}

// COMM of `size` bytes (18 in AIFF) declaring 4 frames at 48 kHz, then 4
// frames of samples.
std::vector<std::uint8_t> aiff_file(std::size_t comm_size, unsigned channels, unsigned bits) {
  Crafted comm{true};
  comm.num(channels, 2).num(4, 4).num(bits, 2);
  // AIFF stores the rate as a ten-byte extended float, which `num` cannot write, so its bytes are
  // appended directly.
  for (std::uint8_t b : {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}) comm.bytes.push_back(b);
  // 18 keeps the chunk as built. 17 cuts the last byte of the rate and the chunk declares 17,
  // while the padding keeps SSND at an even offset.
  comm.bytes.resize(comm_size);
  Crafted ssnd{true};
  ssnd.num(0, 4).num(0, 4);
  // After the zero offset and block size come 16 zero bytes, room for 4 frames of 16-bit stereo
  // whatever `channels` and `bits` say. The cases with other values are refused for their COMM
  // fields.
  ssnd.bytes.resize(ssnd.bytes.size() + 4 * 2 * 2);
  Crafted body{true};
  body.text("AIFF").chunk("COMM", comm).chunk("SSND", ssnd);
  Crafted f{true};
  f.text("FORM").num(body.bytes.size(), 4);
  f.bytes.insert(f.bytes.end(), body.bytes.begin(), body.bytes.end());
  return f.bytes;
}

// The WAV and AIFF readers' own refusals are what the import reports, for a
// file read whole and one read by position alike.
TEST(AudioImport, HeaderRefusalsReachTheUser) {
  TempDir dir;
  Crafted samples;
  samples.bytes.resize(16);
  const std::string_view riff_junk = "RIFFjunkjunkjunk";
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"no-fmt.wav", wav_file({{"data", samples}}), "malformed audio: WAV has no fmt chunk"},
      {"no-data.wav", wav_file({{"fmt ", wav_fmt(1, 2, 16)}}), "malformed audio: WAV has no data chunk"},
      {"no-channels.wav", wav_file({{"fmt ", wav_fmt(1, 0, 16)}, {"data", samples}}),
       "malformed audio: WAV declares zero channels"},
      {"forty-bits.wav", wav_file({{"fmt ", wav_fmt(1, 2, 40)}, {"data", samples}}),
       "unsupported audio: WAV format 1 with 40 bits per sample"},
      {"short-comm.aif", aiff_file(17, 2, 16), "malformed audio: COMM chunk too short"},
      {"no-channels.aif", aiff_file(18, 0, 16), "malformed audio: AIFF declares zero or negative channels"},
      {"wide.aif", aiff_file(18, 2, 33), "unsupported audio: AIFF sample size 33"},
      // Mend: a RIFF file that is no WAVE form is refused in the WAV reader's
      // words, not as a container whose size checks did not run.
      {"RIFFjunk.wav", {riff_junk.begin(), riff_junk.end()}, "malformed audio: not a RIFF/RF64 WAVE file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    test::write_bytes(file, c.bytes);
    Engine engine(model::default_session());
    // The command reads the file by path, and the call further down gets the same bytes whole.
    // Both must give the same message, with the bare file name and not the directory.
    auto result = engine.execute("file.import_audio", {{"path", file.string()}});
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().text(), std::string(c.name) + ": " + c.error);
    auto whole = import_audio_file(c.name, c.bytes, 48000);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text(), std::string(c.name) + ": " + c.error);
  }
}

TEST(AudioImport, DecodedEntriesAreFoundByCanonicalPath) {
  TempDir dir;
  test::write_bytes(dir / "a.wav", wav_bytes(ramp(480, 44100)));
  fs::create_directory_symlink(dir.path(), dir / "link");
  auto entry = decode_file_for_import(dir / "link/a.wav", 48000);
  ASSERT_TRUE(entry) << entry.error().text();
  // The path asked for goes through the symlink, but the entry is stored under the resolved one,
  // so different spellings of a path meet in one entry.
  EXPECT_EQ(entry->path, dir / "a.wav");
  EXPECT_EQ(entry->sample_rate, 48000u);
  EXPECT_EQ(entry->imported.info.sample_rate, 44100u);
  EXPECT_EQ(entry->imported.audio->audio.sample_rate, 48000u);
  EXPECT_EQ(entry->imported.audio->audio.frames(), 522u);  // round(480 x 48000 / 44100)

  Engine engine(model::default_session());
  engine.add_decoded_audio(std::move(*entry));
  EXPECT_TRUE(engine.take_decoded_audio(dir / "link" / "a.wav"));
  // Taking an entry removes it: the first call found it through the link, so even the direct path
  // finds nothing now.
  EXPECT_FALSE(engine.take_decoded_audio(dir / "a.wav"));
}

// A file past 4 GiB (an M4A followed by a sparse `free` box) is decoded from
// the open file: nothing near its size is ever held in memory.
TEST(AudioImport, FilesBeyondFourGigabytesAreReadInPlace) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const fs::path file = dir / "huge.m4a";
  ASSERT_TRUE(ffmpeg(sines(2, 44100, 1.0) + " -c:a aac " + q(file)));
  // Decoded before the file grows, as the reference for both reads of the large one.
  const auto small = decode_file_for_import(file, 48000);
  ASSERT_TRUE(small) << small.error().text();
  // A box size of 1 means that the real size follows in 64 bits, needed here as it is above 4 GiB.
  // That size includes the 16 header bytes already written, so truncate extends the file by the
  // rest, without writing data.
  ASSERT_TRUE(python("import os, struct\n"
                     "p = " + shell_quote(file.string()) + "\n"
                     "size = (4 << 30) + 4096\n"
                     "with open(p, 'r+b') as f:\n"
                     "    f.seek(0, 2)\n"
                     "    f.write(struct.pack('>I4sQ', 1, b'free', size))\n"
                     "    f.truncate(f.tell() - 16 + size)\n"));
  // Guards the test itself: at or below this limit the file would not be sure to take the path
  // that reads in place.
  ASSERT_GT(fs::file_size(file), kWholeReadLimit);

  auto entry = decode_file_for_import(file, 48000);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->imported.audio->audio, small->imported.audio->audio);
  // The cached loader is a second way to the same file and must give the same samples as the
  // import.
  LoadCache cache;
  auto loaded = load_source_audio_cached(cache, file, 48000);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ((*loaded)->audio, small->imported.audio->audio);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in KiB, so the bound is 1 GiB, a quarter of the file. It is the peak of
  // the whole process so far, so tests run earlier in the same process count towards it.
  EXPECT_LT(usage.ru_maxrss, 1024 * 1024) << "peak resident KiB";
}

}  // namespace
}  // namespace audio_import_test
}  // namespace ostrel::engine
