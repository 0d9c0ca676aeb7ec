/*
 * Checks the session that build_demo_session returns, down to its ids, sample positions, mixer
 * settings and the exact bits of its audio, then exercises add_demo_audio_track and
 * insert_with_defaults on their own. The DemoSession tests share one session through demo(), built
 * on first use and only read afterwards, so they can run in any order. They reach into it by track
 * name with track() and by source id with buffer(). The sample numbers follow from 104 bpm at
 * 48000 Hz: a beat is 27692 whole samples, a bar 110768, and bar 5 begins at 4 * 110768 = 443072.
 */
#include "ostrel/engine/demo_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/helpers.hpp"

namespace ostrel::engine {
namespace demo_session_test {
namespace {

using model::TrackKind;

// The function-local static is built at the first call and then handed out by const reference, so
// these tests do not pay for rendering the audio again each time.
const model::Session& demo() {
  static const model::Session s = build_demo_session();
  return s;
}

// The result refers into `s`, so the session has to outlive it.
const model::Track& track(const model::Session& s, std::string_view name) {
  auto it = std::find_if(s.tracks.begin(), s.tracks.end(), [&](const model::Track& t) { return t.name == name; });
  EXPECT_NE(it, s.tracks.end()) << name;
  return *it;
}

const std::vector<float>& buffer(const model::Session& s, std::uint64_t source, std::size_t channel = 0) {
  return s.source_audio.at(source)->audio.channels.at(channel);
}

// The ids read as one running count across all kinds of object: bus 1, then source 2, track 3 and
// clip 4 for Kick, and so on up to the markers at 29 to 32, which leaves next_id at 33. Creating
// one more object early in the build therefore shifts the later ids in these tests.
TEST(DemoSession, TracksInOrderWithTheirIdsKindsAndColours) {
  const model::Session& s = demo();
  struct Row {
    std::string_view name;
    std::uint64_t id;
    TrackKind kind;
    model::ChannelFormat::Layout layout;
    model::Rgb colour;
    float fader;
  };
  const auto& p = model::TRACK_PALETTE;
  using L = model::ChannelFormat::Layout;
  const Row rows[] = {
      {"Kick", 3, TrackKind::Audio, L::Mono, p[7], -3.0f},
      {"Snare", 6, TrackKind::Audio, L::Mono, p[6], -4.0f},
      {"Hats", 9, TrackKind::Audio, L::Mono, p[5], -10.0f},
      {"Bass", 12, TrackKind::Audio, L::Mono, p[10], -5.0f},
      {"Pad", 15, TrackKind::Audio, L::Stereo, p[1], -8.0f},
      {"Keys", 23, TrackKind::Instrument, L::Stereo, p[2], -9.0f},
      {"Lead", 24, TrackKind::Instrument, L::Stereo, p[9], -12.0f},
      {"Verb", 27, TrackKind::Aux, L::Stereo, p[12], -4.0f},
      {"Master", 28, TrackKind::Master, L::Stereo, model::kMasterColor, 0.0f},
  };
  // A wrong track count stops the test here, before the loop indexes s.tracks by the table's
  // length.
  ASSERT_EQ(s.tracks.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const model::Track& t = s.tracks[i];
    EXPECT_EQ(t.name, rows[i].name);
    EXPECT_EQ(t.id, rows[i].id);
    EXPECT_EQ(t.kind, rows[i].kind);
    EXPECT_EQ(t.format, model::ChannelFormat(rows[i].layout));
    EXPECT_EQ(t.color, rows[i].colour);
    EXPECT_EQ(t.mixer.volume_db, rows[i].fader);
  }
  EXPECT_EQ(s.name, "Midnight Groove");
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.next_id, 33u);
  ASSERT_EQ(s.tempo.tempos.size(), 1u);
  // One tempo and one meter at position 0 hold for the whole song, so all bars have the same
  // length: 60 / 104 * 48000 = 27692.3 samples a beat, used as 27692, times 4.
  EXPECT_EQ(s.tempo.tempos[0], (timebase::TempoEvent{0, 104.0}));
  ASSERT_EQ(s.tempo.meters.size(), 1u);
  EXPECT_EQ(s.tempo.meters[0], (timebase::MeterEvent{0, 4, 4}));
  ASSERT_EQ(s.busses.size(), 1u);
  EXPECT_EQ(s.busses[0].id, 1u);
  EXPECT_EQ(s.busses[0].name, "Verb");
}

// The clip ids show the order of the splits: Snare gets 17, Kick 18, Snare 19, Kick 20, then Bass
// 21 and 22. The first piece of a split clip keeps its old id, so Kick still begins with 4.
TEST(DemoSession, SourcesClipsAndSplits) {
  const model::Session& s = demo();
  ASSERT_EQ(s.sources.size(), 5u);
  const std::pair<std::uint64_t, std::string_view> sources[] = {
      {2, "Kick"}, {5, "Snare"}, {8, "Hats"}, {11, "Bass"}, {14, "Pad"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.sources[i].id, sources[i].first);
    EXPECT_EQ(s.sources[i].name, sources[i].second);
    EXPECT_TRUE(s.sources[i].unsaved);
    // 2754432 is 24 bars (2658432) plus 96000 samples, two seconds at 48000 Hz.
    EXPECT_EQ(s.source_audio.at(sources[i].first)->audio.frames(), 2754432u);
  }
  // Clip ids in timeline order per track.
  const std::pair<std::string_view, std::vector<std::uint64_t>> clips[] = {
      {"Kick", {4, 18, 20}}, {"Snare", {7, 17, 19}}, {"Hats", {10}}, {"Bass", {13, 21, 22}}, {"Pad", {16}},
      {"Keys", {25}},        {"Lead", {26}},         {"Verb", {}},   {"Master", {}}};
  for (const auto& [name, ids] : clips) {
    SCOPED_TRACE(name);
    std::vector<std::uint64_t> got;
    for (const auto& c : active_clips(track(s, name))) got.push_back(c.id);
    EXPECT_EQ(got, ids);
  }
  // Bars count from 1, so bar(5) lies four bars in, at 443072.
  const auto bar = [&](std::int64_t b) { return s.tempo.bar_beat_to_sample({b, 1, 0}, 48000); };
  const auto& kick = active_clips(track(s, "Kick"));
  EXPECT_EQ(kick[0].start, bar(5));
  EXPECT_EQ(kick[1].start, bar(13));
  EXPECT_EQ(kick[2].start, bar(21));
  const auto& bass = active_clips(track(s, "Bass"));
  EXPECT_EQ(bass[1].start, bar(9));
  EXPECT_EQ(bass[2].start, bar(17));
  for (std::string_view name : {"Kick", "Snare", "Hats", "Bass", "Pad"}) {
    const auto& last = active_clips(track(s, name)).back();
    // The 24 bars end at 2658432 and the clips run 24000 samples past that. The fade-out has the
    // same 24000 samples, so it starts just where the last bar ends.
    EXPECT_EQ(last.end(), 2682432) << name;
    EXPECT_EQ(last.fade_out, (model::Fade{24000, model::FadeShape::SCurve, 0.0f})) << name;
  }
  EXPECT_EQ(active_clips(track(s, "Hats"))[0].start, 0);
  // The buffers line up with the timeline.
  const auto& first = active_clips(track(s, "Kick"))[0];
  // A clip's offset equals its start because the buffer begins at song time 0. With an offset of 0
  // the Kick clip at bar 5 would play its silent lead-in instead.
  EXPECT_EQ(std::get<model::AudioContent>(first.content).offset, first.start);
}

TEST(DemoSession, AudioIsSilentBeforeBarFiveWhereItShouldBe) {
  const model::Session& s = demo();
  // Kick, Snare and Bass. The second check keeps a buffer that is silent throughout from passing.
  for (std::uint64_t source : {2u, 5u, 11u}) {
    const auto& b = buffer(s, source);
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 443072, [](float v) { return v == 0.0f; })) << source;
    EXPECT_TRUE(std::any_of(b.begin() + 443072, b.end(), [](float v) { return v != 0.0f; })) << source;
  }
  const auto& hats = buffer(s, 8);
  EXPECT_TRUE(std::any_of(hats.begin(), hats.begin() + 100, [](float v) { return v != 0.0f; }));
  const auto& pad_left = buffer(s, 14, 0);
  const auto& pad_right = buffer(s, 14, 1);
  EXPECT_NE(pad_left, pad_right);  // detuned apart
  for (const auto& [id, audio] : s.source_audio) {
    for (const auto& ch : audio->audio.channels) {
      // The bound also rejects broken arithmetic: NaN compares false and infinity is not below 4.
      EXPECT_TRUE(std::all_of(ch.begin(), ch.end(), [](float v) { return std::abs(v) < 4.0f; })) << id;
    }
  }
}

TEST(DemoSession, BuildsTheSameSessionEveryTime) {
  const model::Session again = build_demo_session();
  EXPECT_TRUE(again == demo());
  // Audio is compared by content through both handles, so the two builds need not share buffers.
  for (const auto& [id, audio] : demo().source_audio) EXPECT_EQ(again.source_audio.at(id)->audio, audio->audio) << id;
}

// The parts of the demo are made on threads of their own; the audio stays
// what it was, sample for sample (FNV-1a over every sample's bits).
TEST(DemoSession, AudioDigestIsUnchanged) {
  std::uint64_t h = 14695981039346656037ull;
  // The digest depends on the order of the walk as well as on the samples: sources as source_audio
  // yields them, then channels, then frames.
  for (const auto& [id, audio] : demo().source_audio)
    for (const auto& channel : audio->audio.channels)
      for (float v : channel) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        // Shifting takes the low byte first whatever the machine's byte order: 1.0f, bits
        // 0x3F800000, goes in as 00, 00, 80, 3F. Hashing bits also tells -0.0f from 0.0f, which
        // compare equal as floats.
        for (int k = 0; k < 4; ++k) h = (h ^ ((bits >> (8 * k)) & 0xFF)) * 1099511628211ull;
      }
  EXPECT_EQ(h, 0xea92607e7b33f50dull);
}

TEST(DemoSession, MidiMixerAutomationMarkersAndView) {
  const model::Session& s = demo();
  const auto& keys = std::get<model::MidiContent>(active_clips(track(s, "Keys"))[0].content).sequence;
  const auto& lead = std::get<model::MidiContent>(active_clips(track(s, "Lead"))[0].content).sequence;
  EXPECT_EQ(keys.notes.size(), 180u);
  EXPECT_EQ(lead.notes.size(), 20u);
  EXPECT_TRUE(keys.ctrls.empty());
  EXPECT_TRUE(lead.ctrls.empty());
  EXPECT_EQ(keys.notes[0].pitch, 60);
  EXPECT_EQ(keys.notes[0].length, 920);
  // The last note starts at 26880, which is 56 steps of 480, and ends at 30690, 30 short of step
  // 64.
  EXPECT_EQ(lead.notes.back().start, 15360 + 480 * 24);
  EXPECT_EQ(lead.notes.back().length, 480 * 8 - 30);

  for (std::string_view name : {"Keys", "Lead"}) {
    ASSERT_TRUE(track(s, name).instrument) << name;
    EXPECT_EQ(track(s, name).instrument->plugin, "subtractive_synth");
  }
  // The same route is the Verb track's input and the target of the sends below, which is what
  // joins them.
  const model::Route verb = model::Route::to_bus(1);
  EXPECT_EQ(track(s, "Verb").mixer.input, verb);
  const std::pair<std::string_view, float> sends[] = {{"Snare", -10}, {"Pad", -8}, {"Keys", -12}, {"Lead", -6}};
  for (const auto& [name, level] : sends) {
    const auto& send = track(s, name).mixer.sends[0];
    ASSERT_TRUE(send) << name;
    EXPECT_EQ(send->target, verb);
    EXPECT_EQ(send->level_db, level);
    EXPECT_FALSE(send->pre_fader);
    EXPECT_TRUE(send->follow_main_pan);
  }
  EXPECT_FALSE(track(s, "Kick").mixer.sends[0]);
  // One pan value per channel: a mono track has one, the stereo Pad has two, hard left and hard
  // right.
  EXPECT_EQ(track(s, "Hats").mixer.pan, std::vector<float>{0.35f});
  EXPECT_EQ(track(s, "Kick").mixer.pan, std::vector<float>{0.0f});
  EXPECT_EQ(track(s, "Pad").mixer.pan, (std::vector<float>{-1.0f, 1.0f}));

  // Inserts fill the ten slots from the front and the rest must be empty; Snare's empty list
  // covers a track with none.
  const std::pair<std::string_view, std::vector<std::string_view>> inserts[] = {
      {"Kick", {"eq_7band", "compressor"}}, {"Bass", {"compressor", "saturator"}}, {"Pad", {"chorus"}},
      {"Verb", {"plate_reverb"}},           {"Master", {"maximizer"}},           {"Snare", {}}};
  for (const auto& [name, ids] : inserts) {
    const auto& slots = track(s, name).mixer.inserts;
    ASSERT_EQ(slots.size(), 10u) << name;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (i < ids.size()) {
        ASSERT_TRUE(slots[i]) << name << i;
        EXPECT_EQ(slots[i]->plugin, ids[i]);
        EXPECT_EQ(slots[i]->params.size(), dsp::builtin_descriptor(ids[i])->params.size());
      } else {
        EXPECT_FALSE(slots[i]) << name << i;
      }
    }
  }

  const auto* lane = track(s, "Pad").automation_lane(model::AutoParam::volume());
  ASSERT_NE(lane, nullptr);
  ASSERT_EQ(lane->points.size(), 4u);
  // The second point falls on bar 5.
  EXPECT_EQ(lane->points[1].at, 443072);
  EXPECT_EQ(lane->points[3].value, -24.0f);

  ASSERT_EQ(s.markers.size(), 4u);
  const std::string_view names[] = {"Intro", "Verse", "Chorus", "Outro"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.markers[i].name, names[i]);
    EXPECT_EQ(s.markers[i].id, 29 + i);
  }
  EXPECT_EQ(s.edit.selected_tracks, std::vector<std::uint64_t>{3});
  // Start equals end, so this is an insertion point at bar 5 and not a range; selected track 3 is
  // Kick.
  EXPECT_EQ(s.edit.selection, (model::Range{443072, 443072}));
  EXPECT_EQ(s.edit.main_counter, timebase::TimeFormat::BarsBeats);
  // The full source length over 1400 pixels, about 1967.45 samples to a pixel.
  EXPECT_DOUBLE_EQ(s.edit.zoom.samples_per_px, 2754432.0 / 1400.0);
}

TEST(DemoAudioTrack, PlacesAStemFromItsBar) {
  model::Session s = model::new_session("t", 48000);
  // A bar of the default map is 96000 samples at this rate, so the bar argument 4 used below puts
  // the clip at 384000.
  const timebase::TempoMap map = timebase::TempoMap::default_map();
  struct Case {
    std::size_t channels;
    model::ChannelFormat::Layout layout;
    std::int64_t song_end;
    std::int64_t length;
  };
  using L = model::ChannelFormat::Layout;
  // The clip ends 72000 samples before song_end: 2754432 - 384000 - 72000 = 2298432. In the last
  // case the same sum gives -71000, and the length stops at 1. Twelve channels come out as stereo
  // and none as mono.
  const Case cases[] = {{1, L::Mono, 2754432, 2754432 - 384000 - 72000},
                        {3, L::Lcr, 2754432, 2754432 - 384000 - 72000},
                        {12, L::Stereo, 2754432, 2754432 - 384000 - 72000},
                        {0, L::Mono, 2754432, 2754432 - 384000 - 72000},
                        {2, L::Stereo, 384000 + 1000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    // Sixteen samples are enough, since the clip's length is worked out from song_end and not from
    // the stem.
    std::vector<std::vector<float>> stem(c.channels, std::vector<float>(16, 0.5f));
    const std::uint64_t id = add_demo_audio_track(
        s, "Stem", model::make_source_audio(audio_io::DecodedAudio{stem, 48000}), 4, 3, map, 48000, c.song_end, 48000.0);
    // The cases add to one session under the same track name, so the track is found by its
    // returned id.
    const model::Track* t = s.track_by_id(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->format, model::ChannelFormat(c.layout));
    EXPECT_EQ(t->color, model::TRACK_PALETTE[3]);
    const auto& clip = active_clips(*t)[0];
    EXPECT_EQ(clip.start, 384000);
    EXPECT_EQ(clip.length, c.length);
    EXPECT_EQ(clip.fade_out.len, 24000);
    EXPECT_EQ(std::get<model::AudioContent>(clip.content).offset, 384000);
  }
  // The stem is stored as rendered audio: shared as it is at the session's
  // rate, converted to it otherwise.
  const auto stem = model::make_source_audio(audio_io::DecodedAudio{{std::vector<float>(4800, 0.5f)}, 48000});
  // The stem is already at 48000 Hz, so the session must hold the very handle passed in.
  const std::uint64_t kept = add_demo_audio_track(s, "Kept", stem, 0, 0, map, 48000, 2754432, 48000.0);
  const auto kept_content = std::get<model::AudioContent>(active_clips(*s.track_by_id(kept))[0].content);
  EXPECT_EQ(s.source_audio.at(kept_content.source), stem);
  // 2400 frames at 24000 Hz last 0.1 s, which makes 4800 frames at 48000 Hz.
  const std::uint64_t slow = add_demo_audio_track(
      s, "Slow", model::make_source_audio(audio_io::DecodedAudio{{std::vector<float>(2400, 0.5f)}, 24000}), 0, 0,
      map, 48000, 2754432, 48000.0);
  const auto slow_content = std::get<model::AudioContent>(active_clips(*s.track_by_id(slow))[0].content);
  EXPECT_EQ(s.source_audio.at(slow_content.source)->audio.sample_rate, 48000u);
  EXPECT_EQ(s.source_audio.at(slow_content.source)->audio.frames(), 4800u);
}

TEST(DemoAudioTrack, InsertWithDefaults) {
  const model::Insert comp = insert_with_defaults("compressor");
  const auto* d = dsp::builtin_descriptor("compressor");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(comp.params.size(), d->params.size());
  // Together with the equal sizes above, finding each descriptor id here proves that the insert
  // has no extra parameters.
  for (const auto& p : d->params) EXPECT_EQ(comp.params.at(std::string(p.id)), p.default_value) << p.id;
  EXPECT_EQ(comp.preset, "<default settings>");
  EXPECT_TRUE(comp.active);
  EXPECT_FALSE(comp.bypass);
  // An id that is not a built-in plugin still yields an insert, with no parameters.
  EXPECT_TRUE(insert_with_defaults("clap:org.example.thing").params.empty());
}

}  // namespace
}  // namespace demo_session_test
}  // namespace ostrel::engine
