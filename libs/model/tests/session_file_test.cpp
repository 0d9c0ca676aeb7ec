/*
 * Checks that a session written as JSON text reads back unchanged, that malformed text gives exact
 * error messages, and that readable but out-of-range values are repaired on reading. Round-trip
 * tests write a session, read it, write it again, and compare both the objects and the text. Valid
 * sessions come from default_session() or from Builder, which derives a random one from a seed.
 * Broken input starts from base_document(), whose JSON tree the tests edit before reading it. The
 * tests share no mutable state, so they can run in any order, and jq serves as a second,
 * independent JSON parser.
 */
#include "ostrel/model/session_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/test_support/test_support.hpp"

namespace ostrel::model {
namespace session_file_test {
namespace {

namespace fs = std::filesystem;
using Layout = ChannelFormat::Layout;
using nlohmann::json;

fs::path data_dir() { return fs::path(OSTREL_TEST_DATA_DIR); }

std::string write(const Session& s) {
  // A failed write is recorded as a non-fatal failure and yields an empty string, so the calling
  // test carries on. Reading that empty string then fails too, and the first message in the log is
  // the one that matters.
  auto text = session_to_json(s);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return text.value_or(std::string{});
}

// The display text of reading `text`, or "ok".
std::string read_error(std::string_view text) {
  auto s = session_from_json(text);
  // Success maps to a plain word so that the table of malformed files can also hold a case that
  // must load: it simply expects "ok".
  return s ? "ok" : s.error().display();
}

// `jq -e .` must accept every file we write.
void expect_jq_accepts(const std::string& text, const std::string& name) {
  // The directory object has to outlive the jq run, so it is a named local. `name` becomes part of
  // the file name and also labels a failure.
  const test::TempDir dir("ostrel-session-file");
  const auto path = dir / (name + ".ostp");
  test::write_text(path, text);
  // Only the exit status counts, so the echoed document is thrown away. With -e, jq also fails
  // when the result is null or false, which a session object never is.
  EXPECT_TRUE(test::run("jq -e . " + test::shell_quote(path.string()) + " >/dev/null").ok()) << name;
}

// ---------------------------------------------------------------------------
// The default session

TEST(SessionFile, DefaultSessionMatchesGoldenFileAndRoundTrips) {
  const Session session = default_session();
  const std::string golden = test::read_text(data_dir() / "default_session.ostp");
  // Stops an empty golden file from matching the empty string that write() returns on failure,
  // which would let the comparison below pass.
  ASSERT_FALSE(golden.empty());
  const std::string text = write(session);
  EXPECT_EQ(text, golden);
  // The text ends at the closing brace with no newline after it, so the golden file must not gain
  // one, for example from an editor that adds it on save.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // No raw tab may appear at all: indentation uses spaces, and a tab inside a string has to be
  // written as an escape.
  EXPECT_EQ(text.find('\t'), std::string::npos);

  auto read = session_from_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, session);
  // Equal objects could still be printed differently, so the text is compared as well as the
  // session.
  EXPECT_EQ(write(*read), text);
}

// ---------------------------------------------------------------------------
// Randomised sessions built through the model's own operations

struct Builder {
  // The only source of randomness. A seed fixes the whole sequence of draws, so adding, removing
  // or moving one draw changes everything generated after it for every seed.
  std::mt19937_64 rng;
  Session s = default_session();

  explicit Builder(std::uint64_t seed) : rng(seed) {}

  // Gives 0 to n-1, and n must be above zero because it is the divisor. pick(6) == 0 is therefore
  // a one-in-six chance, and a loop counting down from pick(4) to above zero runs 0 to 3 times.
  int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  bool coin() { return (rng() & 1) != 0; }
  float f32(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
  double f64(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  // Both ends are included, unlike the half-open ranges of f32 and f64, and lo must not exceed hi.
  // Callers rely on this: i64(0, length - 1) can reach the last position of a clip and is valid
  // for a length of 1.
  std::int64_t i64(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); }
  // Ids are taken from the session rather than from rng, because random ones could repeat and
  // reading rejects duplicate ids.
  std::uint64_t id() { return s.new_id().value(); }

  std::string text() {
    // Each piece is complete UTF-8, so any joining of them stays valid. Among them are characters
    // that need escaping, two- and four-byte sequences, and an empty piece, which makes an empty
    // result possible.
    static const char* parts[] = {"Kick", "Snare \"top\"", "back\\slash", "tab\there", "ctl\x01", "caf\xc3\xa9",
                                  "\xf0\x9f\x8e\xb8", "/path/x", "", "\x7f"};
    std::string t;
    // Joins one to three pieces, since the loop also runs for i == 0. The result stays far below
    // the 256 characters at which reading cuts a track name.
    for (int i = pick(3); i >= 0; --i) t += parts[pick(10)];
    return t;
  }

  ChannelFormat format() {
    // One format in six is ambisonic, with an argument of 1 to 7. The rest are cast from 0 to 26,
    // so a layout with a higher value would not be covered until the 27 is raised.
    if (pick(6) == 0) return ChannelFormat::ambisonics(static_cast<std::uint8_t>(1 + pick(7)));
    return static_cast<Layout>(pick(27));
  }

  std::optional<Rgb> color() {
    if (coin()) return std::nullopt;
    // Braced initialisers are evaluated left to right, so the three draws happen in a fixed order
    // and a seed gives the same colour with any compiler.
    return Rgb{static_cast<std::uint8_t>(pick(256)), static_cast<std::uint8_t>(pick(256)),
               static_cast<std::uint8_t>(pick(256))};
  }

  Route route(std::uint64_t bus) {
    switch (pick(4)) {
      case 0: return Route::none();
      case 1: return Route::main();
      // The caller passes the id of a bus that is already in the session, so this route has a real
      // target.
      case 2: return Route::to_bus(bus);
      default: return Route::to_hardware(text());
    }
  }

  SurroundPan surround() {
    return SurroundPan{f32(-1, 1), f32(-1, 1), f32(0, 1), f32(0, 1), f32(0, 100), f32(-144, 12)};
  }

  Sequence sequence(int notes) {
    Sequence seq;
    // Note lengths start at 1 because reading raises a length of 0 to 1.
    for (int i = 0; i < notes; ++i)
      seq.notes.push_back(Note{static_cast<std::uint8_t>(pick(128)), static_cast<std::uint8_t>(1 + pick(127)),
                               static_cast<std::uint8_t>(pick(128)), static_cast<std::uint8_t>(pick(16)),
                               i64(0, 100000), i64(1, 4000)});
    for (int i = pick(6); i > 0; --i) {
      CtrlKind kind;
      switch (pick(5)) {
        case 0: kind = CtrlKind::cc(static_cast<std::uint8_t>(pick(128))); break;
        case 1: kind = CtrlKind::pitch_bend(); break;
        case 2: kind = CtrlKind::channel_pressure(); break;
        case 3: kind = CtrlKind::poly_pressure(static_cast<std::uint8_t>(pick(128))); break;
        default: kind = CtrlKind::program(); break;
      }
      // The value range is that of a signed 14-bit pitch bend, but it is used for every kind, so a
      // cc event may also carry -8192 and must keep it.
      seq.ctrls.push_back(CtrlEvent{i64(0, 100000), static_cast<std::uint8_t>(pick(16)), kind,
                                    static_cast<std::int32_t>(i64(-8192, 8191))});
    }
    return seq;
  }

  Fade fade(std::int64_t max_len) {
    // The length is capped by the clip as well as by 4800: a clip of 1000 gets a fade of 0 to
    // 1000, one of 480000 gets at most 4800. Each fade is capped on its own, so two of them can
    // overlap.
    return Fade{i64(0, std::min<std::int64_t>(4800, max_len)), static_cast<FadeShape>(pick(5)), f32(-1, 1)};
  }

  Clip clip(std::int64_t start, ClipContent content) {
    Clip c;
    c.id = id();
    c.name = text();
    c.start = start;
    // Drawn before the envelope, fades and sync point, which all take their limits from it. It is
    // at least 1 because reading drops clips of length 0.
    c.length = i64(1, 480000);
    c.content = std::move(content);
    c.gain_db = f32(-24, 12);
    for (int i = pick(4); i > 0; --i) c.gain_env.push_back(GainPoint{i64(0, c.length), f32(-60, 6)});
    // Positions are drawn in random order, so they are sorted into time order here. Only `at` is
    // compared, so points at the same position may end up either way round.
    std::sort(c.gain_env.begin(), c.gain_env.end(), [](auto& a, auto& b) { return a.at < b.at; });
    c.fade_in = fade(c.length);
    c.fade_out = fade(c.length);
    c.muted = coin();
    c.edit_locked = coin();
    c.time_locked = coin();
    c.rating = static_cast<std::uint8_t>(pick(6));
    c.sync_point = i64(0, c.length - 1);
    c.color = color();
    c.stretch = coin() ? 1.0 : f64(0.25, 4.0);
    // An arbitrary 64-bit number that need not belong to an existing group. Values above 2^53
    // would come back changed if the file code passed integers through a double.
    if (coin()) c.group = rng();
    if (coin()) c.loop_id = rng() >> 1;
    // Both trims come last because the fields above were drawn against the full length. A clip at
    // 100 of length 50 is trimmed to a start between 100 and 149, so one position remains. The end
    // is then drawn from start and length as they stand after that trim.
    if (pick(4) == 0) c.trim_start(c.start + i64(0, c.length - 1));
    if (pick(4) == 0) c.set_end(c.start + i64(1, c.length));
    return c;
  }

  Insert insert(std::string plugin) {
    Insert ins;
    ins.plugin = std::move(plugin);
    // The right side of an assignment is evaluated first, so the value is drawn before the key. A
    // repeated key overwrites the earlier entry, so there may be fewer parameters than loop
    // passes.
    for (int i = pick(4); i > 0; --i) ins.params[text()] = f32(-100, 100);
    ins.bypass = coin();
    ins.active = coin();
    ins.preset = coin() ? "<default settings>" : text();
    if (coin()) {
      // Between 1 and 40 bytes of any value, so a state that is set is never empty. In the other
      // half of the cases the insert has no state.
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(1 + pick(40)));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      ins.set_state_bytes(bytes);
    }
    if (coin()) ins.sample = rng() >> 2;
    return ins;
  }

  // Sets the track's display fields, mixer and automation. Playlists and the instrument are left
  // to build(), because they depend on the track's kind.
  void fill_track(Track& t, std::uint64_t bus) {
    static const TrackHeight heights[] = {TrackHeight::custom(120), TrackHeight::Kind::Micro, TrackHeight::Kind::Large,
                                          TrackHeight::fit(333), TrackHeight::Kind::Extreme};
    t.height = heights[pick(5)];
    t.hidden = coin();
    t.inactive = coin();
    t.frozen = coin();
    t.comments = text();
    t.folder_open = coin();
    t.ticks_timebase = coin();
    if (coin()) t.elastic = "polyphonic";
    t.pinned = coin();
    t.view = coin() ? "waveform" : "volume";

    Mixer& m = t.mixer;
    m.volume_db = f32(-60, 12);
    for (float& p : m.pan) p = f32(-1, 1);
    m.mute = coin();
    m.solo = coin();
    m.solo_safe = coin();
    m.record_arm = coin();
    m.input_monitor = coin();
    m.phase_invert = coin();
    m.input = route(bus);
    m.output = route(bus);
    // Both lists get their full number of slots first, and about a third are then filled in place.
    // This leaves gaps between used slots, which the file has to preserve by position.
    m.inserts.resize(kSlotCount);
    m.sends.resize(kSlotCount);
    for (auto& slot : m.inserts)
      if (pick(3) == 0) slot = insert(coin() ? "eq_7band" : "clap:com.example.verb");
    for (auto& slot : m.sends) {
      if (pick(3) != 0) continue;
      // The last member starts out unset, and a coin toss decides whether it gets a value, so
      // sends with and without surround both occur.
      SendSlot send{route(bus), f32(-60, 6), f32(-1, 1), coin(), coin(), coin(), std::nullopt};
      if (coin()) send.surround = surround();
      slot = send;
    }
    m.automation_mode = static_cast<AutomationMode>(pick(7));
    m.trim_db = f32(-12, 12);
    if (coin()) m.vca = rng() >> 3;
    if (coin()) m.surround = surround();

    // The entries address volume, pan, sends and a plugin parameter without looking at what the
    // mixer slots hold, so a lane may point at slot 2 while that slot is empty. pick(8) below must
    // match the number of entries.
    const AutoParam params[] = {AutoParam::volume(), AutoParam::pan(0), AutoParam::mute(),
                                AutoParam::send_level(1), AutoParam::send_pan(2), AutoParam::send_mute(3),
                                AutoParam::plugin(2, "gain"), AutoParam::trim()};
    for (int i = pick(4); i > 0; --i) {
      AutomationLane& lane = t.automation_lane_mut(params[pick(8)]);
      // Values are drawn within the lane's own limits, which differ by parameter. Positions arrive
      // in random order.
      for (int k = pick(6); k > 0; --k) lane.set_point(i64(0, 1'000'000), f32(lane.param.min_value(), lane.param.max_value()));
      // The ranges for start and end meet at 500'000, so the start can never lie after the end.
      if (coin()) lane.write_range(i64(0, 500'000), i64(500'000, 900'000), f32(-1, 1), 0.0f);
      lane.enabled = coin();
    }
  }

  // The order of the steps matters: the bus must exist before tracks route to it, and the tracks
  // before the folder link, markers, groups and edit state take their ids. The result is a copy of
  // `s`.
  Session build() {
    s.name = text();
    s.comments = text();
    s.sample_rate = coin() ? 44100 : 96000;
    s.bit_depth = static_cast<BitDepthSetting>(pick(3));
    s.frame_rate = static_cast<timebase::FrameRate>(pick(15));
    s.timecode_start = i64(0, 1'000'000);
    (void)s.tempo.set_tempo(i64(1, 100'000), f64(40, 240));
    (void)s.tempo.set_tempo(i64(100'001, 200'000), f64(40, 240));
    (void)s.tempo.set_meter(3840 * (1 + pick(8)), static_cast<std::uint32_t>(1 + pick(12)), 1u << pick(6));
    // The two positions are drawn independently, so the second signature can lie before the first.
    s.key_signatures.push_back({i64(0, 1'000'000), "C major"});
    s.key_signatures.push_back({i64(0, 1'000'000), text()});

    const std::uint64_t bus = s.ensure_bus("FX " + std::to_string(pick(100)), format()).value();
    s.outputs.push_back(OutputPath{"Out 3-4", 2, Layout::Stereo});

    // Makes one track for each TrackKind value from 0 to 7. default_session() brings no tracks of
    // its own, so the indexes used after this loop count the tracks created here.
    for (int k = 0; k < 8; ++k) {
      const auto kind = static_cast<TrackKind>(k);
      const std::uint64_t track_id = s.add_track(kind, format(), std::nullopt).value();
      Track& t = *s.track_by_id(track_id);
      fill_track(t, bus);
      if (kind == TrackKind::Instrument) t.instrument = insert("synth_basic");
      // With a second playlist, the clips below are spread at random over both. Without it they
      // all go to the first.
      if (coin()) t.playlists.push_back(Playlist{text(), {}});
      // Can be negative, so positions before zero are written and read as well.
      std::int64_t start = i64(-1000, 1000);
      for (int c = pick(6); c > 0; --c) {
        ClipContent content;
        if (kind == TrackKind::Midi || kind == TrackKind::Instrument) {
          content = MidiContent{sequence(pick(12))};
        } else if (kind == TrackKind::Video) {
          // The source goes into the session first, so that the content below can refer to its id.
          // The long decimal has 17 significant digits, so it survives only if doubles are written
          // with full precision.
          s.videos.push_back(VideoSource{id(), text(), "/movies/a.mov", 1920, 1080, 23.976023976023978, f64(0, 600), "h264"});
          content = VideoContent{s.videos.back().id, i64(0, 48000)};
        } else {
          s.sources.push_back(Source{id(), text(), "Audio Files/a.wav", 2, static_cast<std::uint64_t>(i64(1, 1 << 30)),
                                     48000, static_cast<FileFormat>(pick(9)), rng() >> 20, coin()});
          content = AudioContent{s.sources.back().id, i64(0, 48000)};
        }
        Track& again = *s.track_by_id(track_id);
        // `this->` is needed because the local variable being declared is already in scope here
        // and hides the method of the same name.
        Clip clip = this->clip(start, std::move(content));
        // Moves on by the length the clip has after any trimming, plus a gap of up to 1000.
        start += clip.length + i64(0, 1000);
        // Must come before the push below, which moves the clip away while its content and id are
        // still needed here. An original is only added for a clip that joins the session, since
        // reading drops the others.
        if (std::holds_alternative<MidiContent>(clip.content) && coin())
          s.midi_originals[clip.id] = sequence(pick(5));
        again.playlists[static_cast<std::size_t>(pick(static_cast<int>(again.playlists.size())))].clips.push_back(
            std::move(clip));
      }
      Track& again = *s.track_by_id(track_id);
      // An index into the playlists, not an id. It is drawn below their number because reading
      // resets an index that is out of range to 0.
      again.active_playlist = static_cast<std::uint64_t>(pick(static_cast<int>(again.playlists.size())));
      // Reading puts clips in order, so they are sorted here too. Otherwise the first write and
      // the write after reading would list them differently.
      for (Playlist& p : again.playlists) p.sort_clips();
    }
    // Links the second track to the one made from kind value 6. It is stored as an id, so it must
    // wait until all tracks exist.
    s.tracks[1].folder = s.tracks[6].id;

    for (int i = pick(5); i >= 0; --i) {
      // The end is this plus 0 to 48000, so a marker never ends before it starts and may have no
      // length.
      const auto start = i64(0, 10'000'000);
      const auto mid = s.add_memory_location(text(), static_cast<MarkerKind>(pick(3)), start, start + i64(0, 48000)).value();
      // The call above returns only the id, so the new marker is searched for instead of being
      // assumed to be the last one.
      for (MemoryLocation& m : s.markers) {
        if (m.id != mid) continue;
        m.comments = text();
        m.color = color();
        m.ruler = static_cast<std::uint8_t>(1 + pick(5));
        if (coin()) m.track = s.tracks[0].id;
      }
    }
    // The letters cover a plain character, two that need escaping, and two- and four-byte UTF-8.
    // The file stores a letter as a string of exactly one character, whatever its size in bytes.
    static const char32_t letters[] = {U'A', U'"', U'\u00e9', U'\U0001F3B8', U'\\'};
    for (int i = 1 + pick(3); i > 0; --i)
      s.groups.push_back(Group{id(), text(), letters[pick(5)], {s.tracks[0].id, s.tracks[2].id}, coin(), coin(),
                               coin(), Rgb{1, 2, 3}, {"volume", "mute"}});

    EditState& e = s.edit;
    e.tool = static_cast<Tool>(pick(7));
    e.edit_mode = static_cast<EditMode>(pick(5));
    // The two ranges meet at 1000, so the selection is never reversed, though it can be empty.
    e.selection = {i64(0, 1000), i64(1000, 2000)};
    e.selected_tracks = {s.tracks[0].id};
    e.selected_clips = {rng() >> 4};
    e.playhead = i64(0, 1'000'000);
    // All four values are built on every run, so the same number of draws is used whichever one is
    // picked. Grid and nudge are then picked separately and may differ in unit.
    const timebase::GridValue grids[] = {
        timebase::GridValue::note_value(static_cast<timebase::NoteValue>(pick(7)), coin(), coin()),
        timebase::GridValue::seconds_value(f64(0.001, 10)), timebase::GridValue::frames(i64(1, 100)),
        timebase::GridValue::samples(i64(1, 100000))};
    e.grid = grids[pick(4)];
    e.nudge = grids[pick(4)];
    e.grid_lines = coin();
    e.main_counter = static_cast<timebase::TimeFormat>(pick(5));
    if (coin()) e.sub_counter.reset();
    e.zoom.samples_per_px = f64(0.01, 100000);
    e.zoom.scroll = i64(0, 1'000'000);
    e.zoom.waveform_zoom = f32(0.1f, 16.0f);
    e.zoom.presets[2] = f64(1, 1e6);
    if (coin()) e.zoom_toggle = ZoomToggle{f64(1, 1000), i64(0, 1000), {{s.tracks[0].id, TrackHeight::custom(77)},
                                                                          {s.tracks[1].id, TrackHeight::Kind::Mini}}};
    e.rulers.push_back("timecode");
    e.countoff_bars = static_cast<std::uint32_t>(pick(5));
    e.record_mode = "armed_punch";
    e.flags.insert("Zebra");
    e.flags.insert("snap.to=grid");
    (void)e.set_value("feet_frames.start", f64(-100, 100));
    (void)e.set_value("view.zoom", 1e16);
    return s;
  }
};

TEST(SessionFile, RandomSessionsWriteReadWriteStable) {
  // jq is optional here: without it the round trip is still tested and only the outside check is
  // left out.
  const bool jq = test::have_tool("jq");
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // Adds the seed to any failure message. Builder with that seed alone builds the same session
    // again.
    SCOPED_TRACE(seed);
    Builder b(seed);
    Session session = b.build();
    const std::string first = write(session);
    auto read = session_from_json(first);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // Reading normalises; a session built by the model's operations is
    // already in range, apart from what normalising itself guarantees.
    Session normalized = session;
    // Works on a copy, so that `session` stays as it was when `first` was written.
    normalized.normalize();
    // Uses EXPECT_TRUE so that a mismatch does not print two whole sessions. The text comparison
    // below shows where they differ.
    EXPECT_TRUE(*read == normalized);
    const std::string second = write(*read);
    // Also catches what == cannot see: 0.0 and -0.0 compare equal but are written differently.
    EXPECT_EQ(first, second);
    // Every check starts a process, so only the first three seeds go through jq.
    if (jq && seed <= 3) expect_jq_accepts(first, "random" + std::to_string(seed));
  }
}

TEST(SessionFile, JqAcceptsWrittenFiles) {
  OSTREL_REQUIRE_TOOL("jq");
  expect_jq_accepts(write(default_session()), "default");
  Session s = default_session();
  // Covers a quote, a backslash, a tab, the lowest and highest of the control characters that JSON
  // requires to be escaped here, and 0x7f, which it allows as it is. The space after \x1f is
  // needed: a hex escape takes in all hex digits that follow, and the d of "del" is one.
  s.name = std::string("quote \" back \\ tab \t ctl \x01\x1f del \x7f ") + "caf\xc3\xa9";
  s.edit.values["x"] = 1e-7;
  expect_jq_accepts(write(s), "escapes");
}

// ---------------------------------------------------------------------------
// Writing details

TEST(SessionFile, WritesStringsFloatsAndOptionalKeysExactly) {
  Session s = default_session();
  s.name = std::string("a\"b\\c\td\x01") + "\xc3\xa9";
  // These sit on both sides of the switch to exponents for doubles: 1e15 is written in full and
  // 1e16 is not, 0.00001 is written in full and 1e-6 is not. 5e-324 is the smallest positive
  // double, and -0.0 must keep its sign.
  s.edit.values = {{"big", 1e16}, {"half", 1.5e16}, {"small", 1e-6}, {"tiny", 5e-324}, {"fixed", 1e15},
                   {"tenth", 0.00001}, {"neg", -0.0}};
  const std::uint64_t t = s.add_track(TrackKind::Audio, Layout::Stereo).value();
  Mixer& m = s.track_by_id(t)->mixer;
  m.inserts.assign(kSlotCount, std::nullopt);
  m.inserts[0] = Insert{"eq_7band", {}, false, true, "", std::nullopt, std::nullopt};
  // 0.1f must come out as 0.1. Widened to a double first, it would print as 0.10000000149011612.
  m.inserts[1] = Insert{"sampler", {{"B", 0.1f}, {"a", -3.5f}}, true, false, "p", std::nullopt, 7};
  // Floats switch to exponents at other limits than doubles: 1e12f and 0.000001f are written in
  // full, 1e13f and 1e-7f are not. Formatting them as doubles would therefore change the file.
  m.inserts[2] = Insert{"verb", {{"t1", 1e12f}, {"t2", 1e13f}, {"t3", 0.000001f}, {"t4", 1e-7f}}, false, true, "",
                        std::string("AAEC"), 9};
  m.volume_db = 1e-7f;
  // Added as 10 and then 2 so that neither insertion order nor text order, where "10" sorts before
  // "2", gives the expected result. No clip has these ids, but writing keeps the entries.
  s.midi_originals[10] = Sequence{};
  s.midi_originals[2] = Sequence{};

  const std::string text = write(s);
  EXPECT_NE(text.find(R"("name": "a\"b\\c\td\u0001)" "\xc3\xa9\""), std::string::npos);
  for (const char* number : {R"("big": 1e+16)", R"("half": 1.5e+16)", R"("small": 1e-6)", R"("tiny": 5e-324)",
                             R"("fixed": 1000000000000000.0)", R"("tenth": 0.00001)", R"("neg": -0.0)",
                             R"("volume_db": 1e-7)", R"("t1": 1000000000000.0)", R"("t2": 1e+13)", R"("t3": 0.000001)",
                             R"("t4": 1e-7)"})
    EXPECT_NE(text.find(number), std::string::npos) << number;
  // Empty slots stay in place as null; `state` and `sample` only when set.
  EXPECT_NE(text.find("\"preset\": \"\"\n          },\n          {"), std::string::npos);
  // Keys follow byte order, in which the capital "B" comes before "a".
  EXPECT_NE(text.find("\"params\": {\n              \"B\": 0.1,\n              \"a\": -3.5\n"), std::string::npos);
  // `sample` comes directly after `preset`, which shows that no `state` key is written for this
  // slot.
  EXPECT_NE(text.find("\"preset\": \"p\",\n            \"sample\": 7\n"), std::string::npos);
  EXPECT_NE(text.find("\"preset\": \"\",\n            \"state\": \"AAEC\",\n            \"sample\": 9\n"),
            std::string::npos);
  EXPECT_NE(text.find("          null,\n          null"), std::string::npos);
  // Ids as map keys in numeric order.
  EXPECT_LT(text.find("\"2\": {"), text.find("\"10\": {"));
  // Unlike `state` and `sample`, these keys are written even when nothing is set, with null as the
  // value.
  EXPECT_NE(text.find("\"vca\": null,\n        \"surround\": null"), std::string::npos);
  EXPECT_NE(text.find("\"folder\": null"), std::string::npos);
  EXPECT_NE(text.find("\"instrument\": null"), std::string::npos);
  EXPECT_NE(text.find("\"elastic\": null"), std::string::npos);

  // Originals of clips that do not exist are dropped on reading.
  s.midi_originals.clear();
  // Without the clearing above, reading would drop the two entries and the second text would be
  // shorter than the first.
  const std::string kept = write(s);
  auto read = session_from_json(kept);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(write(*read), kept);
}

TEST(SessionFile, WriteRefusesSessionsThatWouldNotReadBack) {
  Session s = default_session();
  const std::uint64_t t = s.add_track(TrackKind::Audio, Layout::Mono).value();
  // JSON has no way to write NaN, so the writer must fail instead of producing a file that cannot
  // be read. The error names the path to the field, including the track's index.
  s.track_by_id(t)->mixer.volume_db = std::numeric_limits<float>::quiet_NaN();
  auto r = session_to_json(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SessionLoadError::Kind::Invalid);
  EXPECT_EQ(r.error().display(), "`tracks[0].mixer.volume_db` must be a finite number");

  Session full = default_session();
  // The same limit applies when reading, so a session in this state could not be opened again.
  full.next_id = std::numeric_limits<std::uint64_t>::max();
  auto r2 = session_to_json(full);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().display(), "the session id space is exhausted");
}

// ---------------------------------------------------------------------------
// Malformed files

// A small session with one of everything that the cases below change.
json base_document() {
  // The order of the steps fixes the ids: track 1, clip 2, marker 3, group 4. Cases below expect
  // them in messages such as "duplicate clip id 2", so a new object has to be added at the end.
  Session s = default_session();
  const std::uint64_t t = s.add_track(TrackKind::Audio, Layout::Stereo, "Gtr").value();
  Clip c;
  c.id = s.new_id().value();
  c.length = 100;
  s.track_by_id(t)->playlists[0].clips.push_back(c);
  (void)s.add_memory_location("M", MarkerKind::Marker, 0, 0);
  s.groups.push_back(Group{s.new_id().value(), "G", U'A', {t}, true, true, true, {}, {}});
  // The JSON library keeps object keys sorted, so documents made from this have their keys in
  // alphabetical order, not in the writer's. The reader must accept them in any order.
  return json::parse(write(s));
}

// One case of the table. `text` is a function, so a document is built only when its case runs. A
// null `error` marks a case whose message the loop checks in its own way.
struct Malformed {
  const char* name;
  std::function<std::string()> text;
  const char* error;
};

std::string with(const char* pointer, json value) {
  json doc = base_document();
  // Replaces the value at the pointer, or adds the key if the object lacks it. The result has the
  // right syntax and a single changed value, so the error can only come from that value.
  doc[json::json_pointer(pointer)] = std::move(value);
  return doc.dump();
}

std::string without(std::initializer_list<const char*> keys) {
  json doc = base_document();
  // Reaches only keys at the top level. Cases that remove a nested key edit the document
  // themselves.
  for (const char* k : keys) doc.erase(k);
  return doc.dump();
}

TEST(SessionFile, MalformedFilesGiveExactErrors) {
  // All brackets are opened and none closed, yet the expected error is the depth limit at column
  // 128, so the limit is hit before the missing ends are noticed.
  const std::string nesting(128, '[');
  // Messages are compared whole, so wording and order of checks are fixed here. The version is
  // judged before the fields: version 2 with a wrong `tracks` still reports the version. A float,
  // string or negative version counts as missing, and 5000000000 does not fit in 32 bits and is
  // reported as 4294967295.
  const std::vector<Malformed> cases = {
      {"empty", [] { return std::string(); }, "not a Ostrel session: EOF while parsing a value at line 1 column 0"},
      {"blank", [] { return std::string(" \n "); }, "not a Ostrel session: EOF while parsing a value at line 2 column 1"},
      {"trailing", [] { return base_document().dump() + " x"; }, nullptr},
      {"nesting", [&] { return nesting; }, "not a Ostrel session: recursion limit exceeded at line 1 column 128"},
      {"array", [] { return std::string("[]"); }, "not a Ostrel session: missing format_version"},
      {"null", [] { return std::string("null"); }, "not a Ostrel session: missing format_version"},
      {"empty object", [] { return std::string("{}"); }, "not a Ostrel session: missing format_version"},
      {"version float", [] { return with("/format_version", 1.0); }, "not a Ostrel session: missing format_version"},
      {"version string", [] { return with("/format_version", "1"); }, "not a Ostrel session: missing format_version"},
      {"version negative", [] { return with("/format_version", -1); }, "not a Ostrel session: missing format_version"},
      {"version 2", [] { return std::string(R"({"format_version": 2, "tracks": "none"})"); }, nullptr},
      {"version 2 object", [] { return std::string(R"({"format_version": 2})"); },
       "session file version 2 is newer than this Ostrel supports"},
      {"version huge", [] { return with("/format_version", 5000000000ULL); },
       "session file version 4294967295 is newer than this Ostrel supports"},
      {"no tracks", [] { return without({"tracks"}); }, "not a Ostrel session: missing field `tracks`"},
      {"no busses", [] { return without({"busses"}); }, "not a Ostrel session: missing field `busses`"},
      {"no name no tracks", [] { return without({"name", "tracks"}); }, "not a Ostrel session: missing field `name`"},
      {"name and tracks wrong",
       [] {
         // Both fields are wrong but only one error is reported. `name` sorts before `tracks` in
         // the dumped text, so the reader meets it first.
         json d = base_document();
         d["name"] = 5;
         d["tracks"] = "x";
         return d.dump();
       },
       "not a Ostrel session: invalid type: integer `5`, expected a string"},
      {"bit depth variant", [] { return with("/bit_depth", "Int32"); },
       "not a Ostrel session: unknown variant `Int32`, expected one of `Int16`, `Int24`, `Float32`"},
      {"frame rate number", [] { return with("/frame_rate", 30); },
       "not a Ostrel session: invalid type: integer `30`, expected string or map"},
      {"format empty map", [] { return with("/outputs/0/format", json::object()); },
       "not a Ostrel session: invalid value: map, expected map with a single key"},
      {"format payload", [] { return with("/outputs/0/format", json{{"Stereo", 2}}); },
       "not a Ostrel session: invalid type: integer `2`, expected unit"},
      {"first channel range", [] { return with("/outputs/0/first_channel", 70000); },
       "not a Ostrel session: invalid value: integer `70000`, expected u16"},
      {"tempo short array", [] { return with("/tempo", json::array({json::array()})); },
       "not a Ostrel session: invalid length 1, expected struct TempoMap with 2 elements"},
      {"tempo event short", [] { return with("/tempo/tempos/0", json::array({0})); },
       "not a Ostrel session: invalid length 1, expected struct TempoEvent with 2 elements"},
      {"tempo event long", [] { return with("/tempo/tempos/0", json::array({0, 120, 1})); },
       "not a Ostrel session: invalid length 3, expected fewer elements in array"},
      {"presets short", [] { return with("/edit/zoom/presets", json::array({1, 2, 3, 4})); },
       "not a Ostrel session: invalid length 4, expected an array of length 5"},
      {"presets long", [] { return with("/edit/zoom/presets", json::array({1, 2, 3, 4, 5, 6})); },
       "not a Ostrel session: invalid length 6, expected fewer elements in array"},
      {"tool case", [] { return with("/edit/tool", "smart"); },
       "not a Ostrel session: unknown variant `smart`, expected one of `Zoom`, `Trim`, `Selector`, `Grabber`, "
       "`Scrubber`, `Pencil`, `Smart`"},
      {"grid note", [] { return with("/edit/grid", json{{"Note", {{"value", "Quarter"}}}}); },
       "not a Ostrel session: missing field `dotted`"},
      {"playhead float", [] { return with("/edit/playhead", 1.5); },
       "not a Ostrel session: invalid type: floating point `1.5`, expected i64"},
      {"countoff negative", [] { return with("/edit/countoff_bars", -1); },
       "not a Ostrel session: invalid value: integer `-1`, expected u32"},
      {"no keyboard focus",
       [] {
         json d = base_document();
         d["edit"].erase("keyboard_focus");
         return d.dump();
       },
       "not a Ostrel session: missing field `keyboard_focus`"},
      {"values string", [] { return with("/edit/values", json{{"a", "1"}}); },
       "not a Ostrel session: invalid type: string \"1\", expected f64"},
      {"originals key sign", [] { return with("/midi_originals", json{{"-1", {{"notes", json::array()}, {"ctrls", json::array()}}}}); },
       "not a Ostrel session: invalid value: integer `-1`, expected u64"},
      {"originals key zero", [] { return with("/midi_originals", json{{"017", json::array()}}); },
       "not a Ostrel session: invalid number"},
      {"originals key text", [] { return with("/midi_originals", json{{"12a", json::array()}}); },
       "not a Ostrel session: invalid value: expected key to be a number in quotes"},
      {"key signature short", [] { return with("/key_signatures", json::array({json::array({0})})); },
       "not a Ostrel session: invalid length 1, expected a tuple of size 2"},
      {"key signature object", [] { return with("/key_signatures", json::array({json::object()})); },
       "not a Ostrel session: invalid type: map, expected a tuple of size 2"},
      {"track kind", [] { return with("/tracks/0/kind", "MIDI"); },
       "not a Ostrel session: unknown variant `MIDI`, expected one of `Audio`, `Aux`, `Master`, `Midi`, "
       "`Instrument`, `Vca`, `Folder`, `Video`"},
      {"track array short",
       [] {
         json d = base_document();
         json arr = json::array();
         // Structs may also be given as arrays, with values matched by position, so the keys are
         // listed in field order. Ten of the 21 values are too few.
         for (const char* k : {"id", "name", "kind", "format", "color", "height", "playlists", "active_playlist",
                               "mixer", "automation"})
           arr.push_back(d["tracks"][0][k]);
         d["tracks"][0] = arr;
         return d.dump();
       },
       "not a Ostrel session: invalid length 10, expected struct Track with 21 elements"},
      {"mixer array short", [] { return with("/tracks/0/mixer", json::array({0, json::array(), false, false, false, false})); },
       "not a Ostrel session: invalid length 8, expected struct Mixer with 16 elements"},
      {"track height", [] { return with("/tracks/0/height", "Custom"); },
       "not a Ostrel session: data did not match any variant of untagged enum TrackHeightRepr"},
      {"output route", [] { return with("/tracks/0/mixer/output", "Bus"); },
       "not a Ostrel session: invalid type: unit variant, expected newtype variant"},
      {"clip content", [] { return with("/tracks/0/playlists/0/clips/0/content", "Audio"); },
       "not a Ostrel session: invalid type: unit variant, expected struct variant"},
      {"clip content array", [] { return with("/tracks/0/playlists/0/clips/0/content", json{{"Audio", json::array()}}); },
       "not a Ostrel session: invalid type: sequence, expected struct variant"},
      {"clip no offset", [] { return with("/tracks/0/playlists/0/clips/0/content", json{{"Audio", {{"source", 1}}}}); },
       "not a Ostrel session: missing field `offset`"},
      {"fade null", [] { return with("/tracks/0/playlists/0/clips/0/fade_in", nullptr); },
       "not a Ostrel session: invalid type: null, expected struct Fade"},
      {"rating", [] { return with("/tracks/0/playlists/0/clips/0/rating", 256); },
       "not a Ostrel session: invalid value: integer `256`, expected u8"},
      {"gain point object", [] { return with("/tracks/0/playlists/0/clips/0/gain_env", json::array({json{{"at", 0}, {"value", 1}}})); },
       "not a Ostrel session: invalid type: map, expected a tuple of size 2"},
      {"color short", [] { return with("/tracks/0/color", json::array({1, 2})); },
       "not a Ostrel session: invalid length 2, expected an array of length 3"},
      {"group letter", [] { return with("/groups/0/letter", "AB"); },
       "not a Ostrel session: invalid value: string \"AB\", expected a character"},
      {"marker kind", [] { return with("/markers/0/kind", json{{"Marker", 1}}); },
       "not a Ostrel session: invalid type: integer `1`, expected unit"},
      {"hidden null", [] { return with("/tracks/0/hidden", nullptr); },
       "not a Ostrel session: invalid type: null, expected a boolean"},
      {"duplicate tracks",
       [] {
         json d = base_document();
         d["tracks"].push_back(d["tracks"][0]);
         // The copied track would also repeat clip id 2. Emptying its playlist leaves the track id
         // as the only duplicate.
         d["tracks"][1]["playlists"][0]["clips"] = json::array();
         return d.dump();
       },
       "duplicate track id 1"},
      {"duplicate clips",
       [] {
         json d = base_document();
         d["tracks"][0]["playlists"][0]["clips"].push_back(d["tracks"][0]["playlists"][0]["clips"][0]);
         return d.dump();
       },
       "duplicate clip id 2"},
      {"duplicate groups",
       [] {
         // Ids need to be unique only within one kind of object, so a later case gives a track and
         // a clip the same id and expects "ok". In the id space cases, 18446744073709551614 is two
         // below 2^64, so the next id would be the largest 64-bit value, which counts as
         // exhausted.
         json d = base_document();
         d["groups"].push_back(d["groups"][0]);
         return d.dump();
       },
       "duplicate group id 4"},
      {"track and clip share an id", [] { return with("/tracks/0/playlists/0/clips/0/id", 1); }, "ok"},
      {"id space", [] { return with("/tracks/0/id", 18446744073709551614ULL); }, "the session id space is exhausted"},
      {"next id max", [] { return with("/next_id", 18446744073709551615ULL); }, "the session id space is exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    const std::string got = read_error(text);
    if (c.error != nullptr) {
      EXPECT_EQ(got, c.error);
    } else if (std::string_view(c.name) == "trailing") {
      // Only the start of the message is compared, because the column depends on the length of the
      // dumped document. rfind with position 0 matches at the beginning or not at all.
      EXPECT_EQ(got.rfind("not a Ostrel session: trailing characters at line 1 column ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, "session file version 2 is newer than this Ostrel supports");
    }
  }
}

// ---------------------------------------------------------------------------
// Optional keys, repeated keys and repairs on reading

TEST(SessionFile, OptionalSessionKeysAndRepeatedKeys) {
  json d = base_document();
  // A file without these four keys loads with empty values, whereas a missing `tracks` or `busses`
  // is an error.
  for (const char* k : {"videos", "key_signatures", "comments", "midi_originals"}) d.erase(k);
  auto s = session_from_json(d.dump());
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(s->videos.empty());
  EXPECT_TRUE(s->key_signatures.empty());
  EXPECT_TRUE(s->comments.empty());
  EXPECT_TRUE(s->midi_originals.empty());

  // A repeated key keeps its last value; unknown keys are skipped anywhere.
  std::string text = base_document().dump();
  // Position 1 is just after the opening brace, and the closing comma joins the new keys to the
  // document's own first key.
  text.insert(1, R"("name": "first", "unknown": [{"x": 1}], )");
  // Goes in front of the final brace. `name` now occurs three times, as "first", the document's
  // own value and "second".
  text.insert(text.size() - 1, R"(, "name": "second")");
  auto r = session_from_json(text);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->name, "second");
}

TEST(SessionFile, ReadingNormalises) {
  json d = base_document();
  json& track = d["tracks"][0];
  json clip = track["playlists"][0]["clips"][0];
  // Clips out of order, one of length 0 with the highest id.
  json late = clip, early = clip, same = clip, empty = clip;
  // Expected order is 21, 19, 20: by start first, then by id where two clips both start at 500.
  late["id"] = 20; late["start"] = 500;
  early["id"] = 21; early["start"] = -5;
  same["id"] = 19; same["start"] = 500;
  empty["id"] = 90; empty["length"] = 0;
  track["playlists"][0]["clips"] = json::array({late, early, same, empty});
  // Longer than the limit, so it is cut to 256 characters.
  track["name"] = std::string(300, 'x') + "";
  track["active_playlist"] = 7;
  // A full copy of the changed track. It needs its own id, and its playlists are emptied below so
  // that no clip id occurs twice.
  json other = track;
  other["id"] = 30;
  // Kept whole, which shows that the limit counts characters: cutting at 256 bytes would split the
  // last one.
  other["name"] = std::string(255, 'a') + "\xc3\xa9";  // 256 characters, 257 bytes
  other["playlists"] = json::array();
  d["tracks"].push_back(other);
  // Fetched again because push_back may have moved the array's elements, which would leave `track`
  // dangling.
  json& first = d["tracks"][0];
  // Automation: non-finite value dropped, equal positions keep their order.
  first["automation"] = json::array({json{{"param", "Volume"},
                                          {"points", json::array({json{{"at", 10}, {"value", 2}},
                                                                  json{{"at", 5}, {"value", 1e39}},
                                                                  json{{"at", 10}, {"value", 1}},
                                                                  json{{"at", -2000000000000}, {"value", 0}}})},
                                          {"enabled", true}}});
  // Entry 90 belongs to the clip of length 0 and goes with it, while 21 belongs to a clip that
  // stays. Its note is given as an array; its start is too low and its length of 0 becomes 1.
  d["midi_originals"] = json{{"90", {{"notes", json::array()}, {"ctrls", json::array()}}},
                             {"21", {{"notes", json::array({json::array({60, 100, 0, 0, -2000000000000, 0})})},
                                     {"ctrls", json::array()}}}};
  // One below the lowest accepted rate. It is replaced by 48000, not raised to 8000.
  d["sample_rate"] = 7999;
  d["edit"]["zoom"]["samples_per_px"] = -1;
  d["edit"]["playhead"] = 2000000000000;
  d["tempo"] = json{{"tempos", json::array()}, {"meters", json::array()}};
  d["next_id"] = 0;

  auto s = session_from_json(d.dump());
  ASSERT_TRUE(s.has_value()) << s.error().display();
  const Track& t = s->tracks[0];
  ASSERT_EQ(t.playlists[0].clips.size(), 3u);
  EXPECT_EQ(t.playlists[0].clips[0].id, 21u);
  EXPECT_EQ(t.playlists[0].clips[1].id, 19u);
  EXPECT_EQ(t.playlists[0].clips[2].id, 20u);
  // The highest id in the file is 90. It counts even though its clip was dropped, so the number is
  // not handed out again.
  EXPECT_EQ(s->next_id, 91u);
  EXPECT_EQ(t.name.size(), 256u);
  EXPECT_EQ(t.active_playlist, 0u);
  EXPECT_EQ(s->tracks[1].name.size(), 257u);
  ASSERT_EQ(s->tracks[1].playlists.size(), 1u);
  // A track read without playlists gets one, named after the track.
  EXPECT_EQ(s->tracks[1].playlists[0].name, s->tracks[1].name);
  const auto& points = t.automation[0].points;
  ASSERT_EQ(points.size(), 3u);
  // Positions are limited to 2^40 in either direction, so -2000000000000 becomes -1099511627776.
  // The two points at 10 follow in file order, with value 2 before value 1.
  EXPECT_EQ(points[0].at, -1099511627776);
  EXPECT_EQ(points[1].value, 2.0f);
  EXPECT_EQ(points[2].value, 1.0f);
  ASSERT_EQ(s->midi_originals.size(), 1u);
  EXPECT_EQ(s->midi_originals.begin()->first, 21u);
  EXPECT_EQ(s->midi_originals.at(21).notes[0].start, -1099511627776);
  EXPECT_EQ(s->midi_originals.at(21).notes[0].length, 1);
  EXPECT_EQ(s->sample_rate, 48000u);
  EXPECT_EQ(s->edit.zoom.samples_per_px, 1024.0);
  EXPECT_EQ(s->edit.playhead, 1099511627776);
  EXPECT_EQ(s->tempo, timebase::TempoMap::default_map());

  // Both limits are accepted, and one step above the upper one falls back to 48000.
  for (auto [rate, kept] : {std::pair{8000u, 8000u}, {768000u, 768000u}, {768001u, 48000u}}) {
    auto r = session_from_json(with("/sample_rate", rate));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sample_rate, kept);
  }
  auto small_zoom = session_from_json(with("/edit/zoom/samples_per_px", 0.001));
  ASSERT_TRUE(small_zoom.has_value());
  // A very small zoom is kept, while -1 was replaced by 1024 above.
  EXPECT_EQ(small_zoom->edit.zoom.samples_per_px, 0.001);

  json g = base_document();
  g["next_id"] = 5;
  // Group ids count towards the next id as well: 9 is the highest here, so the stored 5 is raised
  // to 10.
  g["groups"][0]["id"] = 9;
  auto raised = session_from_json(g.dump());
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->next_id, 10u);

  json bare = json::parse(write(default_session()));
  // There are no ids in this file to derive a value from, yet 0 still becomes 1, so 0 is not given
  // out as an id.
  bare["next_id"] = 0;
  auto one = session_from_json(bare.dump());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->next_id, 1u);
}

// Literals beyond the 32-bit float range read as infinite; the session must
// still save afterwards.
TEST(SessionFile, ReadingRepairsFloatsBeyondThe32BitRange) {
  json d = base_document();
  // 1e39 is a valid double but above the largest float, about 3.4e38, so the range is only
  // exceeded on conversion.
  d["edit"]["zoom"]["waveform_zoom"] = 1e39;
  d["tracks"][0]["playlists"][0]["clips"][0]["gain_env"] = json::array({json::array({0, 1e39}), json::array({5, -3})});
  d["tracks"][0]["playlists"][0]["clips"][0]["gain_db"] = -1e39;
  d["tracks"][0]["mixer"]["volume_db"] = 1e39;
  auto s = session_from_json(d.dump());
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->edit.zoom.waveform_zoom, 1.0f);
  const Clip& c = s->tracks[0].playlists[0].clips[0];
  // A point with an infinite value is removed, and the other point stays. Single fields such as
  // `gain_db` get a default instead.
  ASSERT_EQ(c.gain_env.size(), 1u);
  EXPECT_EQ(c.gain_env[0].value, -3.0f);
  EXPECT_EQ(c.gain_db, 0.0f);
  // Only finiteness is required here, so the test does not fix which value replaces the infinite
  // one.
  EXPECT_TRUE(std::isfinite(s->tracks[0].mixer.volume_db));
  // Writing refuses numbers that are not finite, so one value missed by the repair would make the
  // loaded session impossible to save.
  EXPECT_TRUE(session_to_json(*s).has_value());
}

TEST(SessionFile, FormatVersionZeroIsKept) {
  auto s = session_from_json(with("/format_version", 0));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  // An older version number is neither rejected nor raised to the current one, and the next write
  // stores it again.
  EXPECT_EQ(s->format_version, 0u);
  EXPECT_NE(write(*s).find("\"format_version\": 0,"), std::string::npos);
}

}  // namespace
}  // namespace session_file_test
}  // namespace ostrel::model
