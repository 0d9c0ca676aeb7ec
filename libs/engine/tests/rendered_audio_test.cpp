/*
 * Checks how rendered audio becomes a source of a session and how clips are written out as files.
 * Storing picks a free path, converts the audio to the session rate, draws an id, appends a source
 * record and keeps the audio with its peaks under the same id, so the tests read the record from
 * the back of the sources and the audio from source_audio. Export takes clip ids and a directory,
 * gets the sound of each clip from a renderer and returns the number of files written. The tests
 * pass a renderer that records its calls, and then none at all.
 */
#include "ostrel/engine/rendered_audio.hpp"

#include <gtest/gtest.h>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine {
namespace rendered_audio_test {
namespace {

using ostrel::test::TempDir;

// Each channel holds the same ramp, repeating every 50 frames and rising from -0.5 to 0.48, so the
// result is the same on every run.
audio_io::DecodedAudio tone(std::size_t frames, std::uint32_t rate, std::size_t channels = 1) {
  audio_io::DecodedAudio a;
  a.sample_rate = rate;
  for (std::size_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(frames);
    for (std::size_t i = 0; i < frames; ++i) a.channels[c][i] = float((i % 50) / 50.0 - 0.5);
  }
  return a;
}

model::Source source_at(std::uint64_t id, std::string path) {
  model::Source s;
  s.id = id;
  s.path = std::move(path);
  return s;
}

TEST(RenderedAudio, PathsTakeTheSmallestFreeNumber) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "Gtr", "Audio Files/Gtr.wav"},
      {{"Audio Files/Gtr.wav"}, "Gtr", "Audio Files/Gtr-2.wav"},
      {{"Audio Files/Gtr-2.wav"}, "Gtr", "Audio Files/Gtr.wav"},
      {{"Audio Files/Gtr.wav", "Audio Files/Gtr-3.wav"}, "Gtr", "Audio Files/Gtr-2.wav"},
      // Neither leading zeros, signs nor 1 count as numbers.
      {{"Audio Files/Gtr.wav", "Audio Files/Gtr-02.wav", "Audio Files/Gtr-+2.wav", "Audio Files/Gtr-1.wav"},
       "Gtr",
       "Audio Files/Gtr-2.wav"},
      // Byte-exact comparison.
      {{"Audio Files/gtr.wav", "audio files/Gtr.wav"}, "Gtr", "Audio Files/Gtr.wav"},
      {{}, "Drums/Kick: in", "Audio Files/Kick_ in.wav"},
      {{}, "...", "Audio Files/untitled.wav"},
  };
  for (const auto& c : cases) {
    model::Session s = model::default_session();
    std::uint64_t id = 100;
    for (const auto& p : c.existing) s.sources.push_back(source_at(id++, p));
    // The existing sources are numbered from 100, so starting the counter at 500 keeps the new
    // source's id apart from theirs.
    s.next_id = 500;
    auto added = store_rendered_audio(s, c.name, tone(10, 48000), std::nullopt, model::FileFormat::Wav);
    ASSERT_TRUE(added) << c.name;
    EXPECT_EQ(s.sources.back().path, c.expected) << c.name;
  }
}

TEST(RenderedAudio, SourceRecordsAndNames) {
  // Only the last extension is dropped, and anything after the last dot counts as one, so "Vox
  // 1.2" loses its ".2". The directory part goes too, with either kind of slash, but a colon
  // stays, unlike in the paths above. A leading dot starts no extension, and "dir/.." is returned
  // whole.
  EXPECT_EQ(source_name_from("Vox 1.2"), "Vox 1");
  EXPECT_EQ(source_name_from("Vox 1.2.cm"), "Vox 1.2");
  EXPECT_EQ(source_name_from("Kick"), "Kick");
  EXPECT_EQ(source_name_from("Drums/Kick: in"), "Kick: in");
  EXPECT_EQ(source_name_from("a\\b.wav"), "b");
  EXPECT_EQ(source_name_from(".hidden"), ".hidden");
  EXPECT_EQ(source_name_from("dir/.."), "dir/..");
  EXPECT_EQ(source_name_from(""), "");

  model::Session s = model::default_session();
  s.next_id = 7;
  // 44.1 kHz into a 48 kHz session is converted; frames count after it.
  auto id = store_rendered_audio(s, "Take.1.wav", tone(44100, 44100, 2), std::nullopt, model::FileFormat::Flac);
  ASSERT_TRUE(id);
  // The id is the old value of next_id, which then moves on by one.
  EXPECT_EQ(*id, 7u);
  EXPECT_EQ(s.next_id, 8u);
  const model::Source& src = s.sources.back();
  EXPECT_EQ(src.name, "Take.1");
  EXPECT_EQ(src.channels, 2);
  // 44100 frames at 44100 Hz last one second, which is 48000 frames at the session's rate. The
  // record, the audio and the peaks must agree on that number.
  EXPECT_EQ(src.frames, 48000u);
  EXPECT_EQ(src.sample_rate, 48000u);
  EXPECT_EQ(src.format, model::FileFormat::Flac);
  EXPECT_EQ(src.time_reference, 0u);
  EXPECT_TRUE(src.unsaved);
  // Looked up with count first, so that the indexing below finds an entry and does not create an
  // empty one.
  ASSERT_TRUE(s.source_audio.count(7));
  EXPECT_EQ(s.source_audio[7]->audio.sample_rate, 48000u);
  // There is one set of peaks for each channel.
  ASSERT_EQ(s.source_audio[7]->peaks.size(), 2u);
  EXPECT_EQ(s.source_audio[7]->peaks[0].frames, 48000u);

  // A rate of 0 is stored as it is; uneven channels give the shortest.
  audio_io::DecodedAudio odd;
  odd.channels = {std::vector<float>(100), std::vector<float>(90)};
  auto id2 = store_rendered_audio(s, "odd", std::move(odd), std::string("given/path.wav"), model::FileFormat::Wav);
  ASSERT_TRUE(id2);
  // The channels have 100 and 90 frames, and the record takes the smaller number.
  EXPECT_EQ(s.sources.back().frames, 90u);
  EXPECT_EQ(s.sources.back().path, "given/path.wav");
  // The record carries the session's rate although the stored audio keeps its rate of 0, so the
  // two can differ in this case.
  EXPECT_EQ(s.sources.back().sample_rate, 48000u);
  EXPECT_EQ(s.source_audio[*id2]->audio.sample_rate, 0u);

  // Audio without channels is stored as an empty source and not refused.
  auto id3 = store_rendered_audio(s, "none", audio_io::DecodedAudio{}, std::nullopt, model::FileFormat::Wav);
  ASSERT_TRUE(id3);
  EXPECT_EQ(s.sources.back().channels, 0);
  EXPECT_EQ(s.sources.back().frames, 0u);

  // Past the largest id there is none left to draw, so storing must fail instead of reusing or
  // wrapping a number.
  s.next_id = model::kMaxId + 1;
  EXPECT_FALSE(store_rendered_audio(s, "late", tone(4, 48000), std::nullopt, model::FileFormat::Wav));
}

// Audio wrapped with its overview beforehand is stored by the same rules:
// at the session rate it is shared as it is, at another rate a converted
// copy with an overview of its own is stored.
TEST(RenderedAudio, AudioWrappedBeforehandIsStoredAlike) {
  model::Session s = model::default_session();
  const model::SharedSourceAudio ready = model::make_source_audio(tone(480, 48000, 2));
  auto id = store_rendered_audio(s, "Stem.wav", ready, std::nullopt, model::FileFormat::Wav);
  ASSERT_TRUE(id);
  // The session must hold the very audio it was given, which spares a copy and a second
  // computation of the peaks.
  EXPECT_EQ(s.source_audio.at(*id), ready);
  EXPECT_EQ(s.sources.back().name, "Stem");
  EXPECT_EQ(s.sources.back().path, "Audio Files/Stem.wav");
  EXPECT_EQ(s.sources.back().frames, 480u);
  EXPECT_TRUE(s.sources.back().unsaved);

  const model::SharedSourceAudio slow = model::make_source_audio(tone(44100, 44100));
  auto converted = store_rendered_audio(s, "Stem", slow, std::nullopt, model::FileFormat::Wav);
  ASSERT_TRUE(converted);
  const model::SharedSourceAudio& held = s.source_audio.at(*converted);
  // The rates differ, so the session gets audio of its own. One second at 44100 Hz becomes 48000
  // frames, and the peaks are made from the converted audio.
  EXPECT_NE(held, slow);
  EXPECT_EQ(held->audio.sample_rate, 48000u);
  EXPECT_EQ(held->audio.frames(), 48000u);
  ASSERT_EQ(held->peaks.size(), 1u);
  EXPECT_EQ(held->peaks[0].frames, 48000u);
  EXPECT_EQ(s.sources.back().frames, 48000u);
  // The first source, sent as "Stem.wav", already took Stem.wav: the extension is dropped before
  // the path is chosen, so both names compete for the same file.
  EXPECT_EQ(s.sources.back().path, "Audio Files/Stem-2.wav");
  EXPECT_EQ(slow->audio.sample_rate, 44100u);  // the caller's audio is left as it was
}

// A session with a two-playlist track: clip 10 active, clip 20 on the other
// playlist, clip 30 on a second track.
model::Session clip_session() {
  // Clips 10 and 30 share the name "Clip", so their files collide, and their tracks differ in
  // channel count, so the files can be told apart. Each clip is 480 frames long.
  model::Session s = model::default_session();
  auto a = s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "A");
  auto b = s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "B");
  auto clip = [](std::uint64_t id, std::string name, std::int64_t start) {
    model::Clip c;
    c.id = id;
    c.name = std::move(name);
    c.start = start;
    c.length = 480;
    c.content = model::AudioContent{1, 0};
    return c;
  };
  model::Track* ta = s.track_by_id(*a);
  ta->playlists[0].clips.push_back(clip(10, "Clip", 0));
  ta->playlists.push_back(model::Playlist{"alt", {clip(20, "Alt", 0)}});
  s.track_by_id(*b)->playlists[0].clips.push_back(clip(30, "Clip", 960));
  return s;
}

TEST(RenderedAudio, ClipExportNamesSkipsAndCounts) {
  TempDir dir;
  const model::Session s = clip_session();
  // Notes the track and start of each render call, so the test can tell how often the export asked
  // for sound.
  std::vector<std::pair<std::uint64_t, std::int64_t>> asked;
  ClipRenderer render = [&](const model::Session& session, std::uint64_t track, std::int64_t start,
                             std::int64_t end) -> tl::expected<ChannelBuffers, CommandError> {
    asked.emplace_back(track, start);
    const auto* t = session.track_by_id(track);
    // Returns a constant signal with as many channels as the track has and exactly the frames
    // asked for.
    return ChannelBuffers(t->format.channels(), std::vector<float>(std::size_t(end - start), 0.25f));
  };
  // Clip 20 lies on the playlist that is not active and 999 names no clip, so both are skipped
  // without failing the export. The repeated 10 is written a second time, which gives three files:
  // 10, 30 and 10 again.
  const std::vector<std::uint64_t> ids = {10, 20, 30, 10, 999};
  // Neither "out" nor "clips" exists yet, so the export has to create both levels.
  auto written = export_clips(s, ids, dir / "out/clips", render);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(asked.size(), 3u);
  for (const char* name : {"Clip.wav", "Clip-2.wav", "Clip-3.wav"}) {
    auto bytes = test::read_bytes(dir / "out/clips" / name);
    auto decoded = audio_io::decode_audio_file(bytes, "wav");
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(decoded->info.sample_format, audio_io::SampleFormat::Int24) << name;
    EXPECT_EQ(decoded->audio.frames(), 480u) << name;
    EXPECT_EQ(decoded->audio.sample_rate, 48000u);
  }
  // Clip-2.wav comes from clip 30 on the mono track, so its single channel shows that files are
  // numbered in the order of the ids.
  EXPECT_EQ(audio_io::decode_audio_file(test::read_bytes(dir / "out/clips/Clip-2.wav"), "wav")->audio.channels.size(),
            1u);

  // Without a renderer of its own the export hears the track through the
  // mix library's offline render.
  auto rendered = export_clips(s, ids, dir / "x");
  ASSERT_TRUE(rendered) << rendered.error().text();
  EXPECT_EQ(*rendered, 3u);
  // The new directory holds no files, so the numbering starts again at Clip.wav and ends at
  // Clip-3.wav.
  EXPECT_TRUE(std::filesystem::exists(dir / "x" / "Clip-3.wav"));
}

}  // namespace
}  // namespace rendered_audio_test
}  // namespace ostrel::engine
