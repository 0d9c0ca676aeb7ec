/*
 * Checks the command that copies tracks from another session file into the open one. make_other
 * builds a session with small WAV files on disk, save writes it as JSON, and an Engine holding
 * here() executes the command on that path. The tests then compare the returned JSON (tracks,
 * sources, missing) with the resulting session. The two sessions number their objects
 * independently, so much of the checking is about ids being replaced consistently. Media and
 * session files live in a TempDir, which has to outlast the engine calls that read them.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "ostrel/engine/file_access.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "settings_fixture.hpp"

namespace import_session_data_test {

using namespace ostrel;
using namespace ostrel::engine;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "file.import_session_data";

// Replaces the first "{}" with the id: ("midi.offset.{}", 12) gives "midi.offset.12". The form
// must contain "{}", because find would otherwise return npos and replace would throw
// std::out_of_range.
std::string fmt_key(const char* form, std::uint64_t id) {
  std::string s(form);
  return s.replace(s.find("{}"), 2, std::to_string(id));
}
const auto kStereo = model::ChannelFormat(model::ChannelFormat::Layout::Stereo);

// A 16-bit mono WAV of `frames` samples of a ramp.
void write_wav(const fs::path& path, std::uint32_t frames, std::uint32_t rate = 48000) {
  std::string b;
  // Both helpers append the low byte first, since RIFF fields are little-endian whatever the
  // host's byte order is.
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF); };
  auto u16 = [&](std::uint16_t v) { b += static_cast<char>(v & 0xFF); b += static_cast<char>(v >> 8); };
  b += "RIFF";
  // The RIFF size leaves out its own eight-byte header: 36 bytes of remaining headers plus two per
  // frame, so 4800 frames give 9636.
  u32(36 + frames * 2);
  b += "WAVEfmt ";
  // A 16-byte format chunk: PCM, one channel, the rate, rate * 2 bytes per second, 2 bytes per
  // frame, 16 bits per sample.
  u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
  b += "data";
  u32(frames * 2);
  // The mask keeps samples non-negative and makes the ramp wrap: frame 885 gives 32745, frame 886
  // would give 32782 and becomes 14.
  for (std::uint32_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>((i * 37) & 0x7FFF));
  test::write_text(path, b);
}

// The clip id comes from the counter of `s`, so `s` has to be the session that will hold the clip.
// The source id is stored without a lookup, which lets make_other build clips whose source does
// not exist.
model::Clip audio_clip(model::Session& s, std::uint64_t source, std::int64_t start) {
  model::Clip c;
  c.id = *s.new_id();
  c.name = "c";
  c.start = start;
  c.length = 100;
  c.content = model::AudioContent{source, 0};
  return c;
}

// The ids belong to the numbering of `session`. In the importing session the same numbers may be
// unused or belong to other objects, so tests must not look them up there.
struct Other {
  model::Session session = model::default_session();
  std::uint64_t gtr = 0, bass = 0, vca = 0, folder = 0, master = 0;
  std::uint64_t present = 0, moved = 0, shared_a = 0, shared_b = 0;
  std::uint64_t gtr_clip = 0, stray = 0;
};

// The other session: "Gtr" (audio, in folder "F", output to bus "drums",
// sends to "Verb" and to a bus it does not have), "Bass" (MIDI, under VCA
// "V"), "F", "V" and a Master; sources: one present, one moved away, two
// sharing one file; per-object options under its own ids.
Other make_other(const fs::path& dir) {
  Other o;
  model::Session& s = o.session;
  fs::create_directories(dir / "Audio Files");
  write_wav(dir / "Audio Files" / "present.wav", 4800);
  write_wav(dir / "Audio Files" / "shared.wav", 2400);
  auto source = [&](const char* path) {
    model::Source src;
    src.id = *s.new_id();
    src.name = path;
    src.path = path;
    src.channels = 1;
    // 999 frames at 44100 disagree with the files written above (4800 and 2400 frames at 48000).
    // An import that takes these values from the opened file can thus be told apart from one that
    // copies the stored ones.
    src.frames = 999;
    src.sample_rate = 44100;
    s.sources.push_back(src);
    return src.id;
  };
  o.present = source("Audio Files/present.wav");
  // No file is written at this path, so this source is the one that cannot be opened.
  o.moved = source("Audio Files/moved.wav");
  o.shared_a = source("Audio Files/shared.wav");
  // The same file as shared_a, spelled as an absolute path. Comparing the stored path texts would
  // not reveal that the two sources share it.
  o.shared_b = source((dir / "Audio Files" / "shared.wav").string().c_str());
  std::uint64_t drums = *s.ensure_bus("drums", kStereo);
  // Quad differs from the stereo used elsewhere, so a bus created with a default format instead of
  // its own would show.
  std::uint64_t verb = *s.ensure_bus("Verb", model::ChannelFormat(model::ChannelFormat::Layout::Quad));
  o.folder = *s.add_track(model::TrackKind::Folder, kStereo, "F");
  o.vca = *s.add_track(model::TrackKind::Vca, model::ChannelFormat(), "V");
  o.gtr = *s.add_track(model::TrackKind::Audio, kStereo, "Gtr");
  o.bass = *s.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Bass");
  o.master = *s.add_track(model::TrackKind::Master, kStereo, "Master");
  o.stray = *s.new_id();  // a source id the other session does not hold

  // Every track exists before references to tracks are taken, so no later add_track can invalidate
  // them.
  model::Track& gtr = *s.track_by_id(o.gtr);
  gtr.folder = o.folder;
  gtr.mixer.output = model::Route::to_bus(drums);
  // The slots must exist before they are indexed; those not filled below stay empty.
  gtr.mixer.sends.assign(10, std::nullopt);
  gtr.mixer.sends[0] = model::SendSlot{model::Route::to_bus(verb)};
  gtr.mixer.sends[1] = model::SendSlot{model::Route::to_bus(424242)};
  gtr.mixer.sends[2] = model::SendSlot{model::Route::to_hardware("Out 3-4")};
  auto& clips = gtr.active()->clips;
  clips.push_back(audio_clip(s, o.present, 0));
  clips.push_back(audio_clip(s, o.moved, 200));
  // This clip and the next name the same stray source, so the import has to map one unknown id to
  // one new id, not one per clip.
  clips.push_back(audio_clip(s, o.stray, 400));
  clips.push_back(audio_clip(s, o.stray, 600));
  clips.push_back(audio_clip(s, o.shared_a, 800));
  clips.push_back(audio_clip(s, o.shared_b, 1000));
  // Group and loop ids are plain numbers here, not drawn from new_id. Clips 0 and 1 share a group,
  // and that link has to survive renumbering.
  clips[0].group = 5000;
  clips[1].group = 5000;
  clips[2].loop_id = 6000;
  // `clips` refers into the active playlist and is last used here, before the push_back on
  // playlists, which may move that playlist.
  o.gtr_clip = clips[0].id;
  gtr.playlists.push_back(model::Playlist{"alt", {audio_clip(s, o.present, 0)}});

  model::Track& bass = *s.track_by_id(o.bass);
  bass.mixer.vca = o.vca;

  // Options are text keys with an id inside, sometimes in the middle and sometimes at the end. The
  // clip_fx keys carry a clip id and the other three a track id, so renumbering needs the right
  // map for each.
  s.edit.values[fmt_key("clip_fx.{}.gain", o.gtr_clip)] = -3.0;
  s.edit.flags.insert(fmt_key("clip_fx.bypass.{}", o.gtr_clip));
  s.edit.values[fmt_key("rtp.{}.velocity", o.bass)] = 12.0;
  s.edit.values[fmt_key("midi.offset.{}", o.bass)] = 480.0;
  s.edit.values[fmt_key("playlist.target.{}", o.gtr)] = 1.0;
  return o;
}

// Hands the path back so a test can write the file and name it in one statement. The JSON result
// is dereferenced directly, so the session must be one that serialises.
fs::path save(const model::Session& s, const fs::path& path) {
  test::write_text(path, *model::session_to_json(s));
  return path;
}

// This session: a "Gtr" track, a bus "Drums" and a Master track.
model::Session here() {
  model::Session s = ostrel::engine::testing::settings_session();
  (void)s.add_track(model::TrackKind::Master, kStereo, "Master");
  return s;
}

// A request that is wrongly accepted yields "(succeeded)", which matches no expected message, so
// the comparison fails without touching error() on a success.
std::string error_of(Engine& e, const Json& params) {
  auto r = e.execute(kId, params);
  return r ? std::string("(succeeded)") : r.error().text();
}

}  // namespace

// One engine receives all the refused requests in turn, so the snapshot and journal checks at the
// end cover them together.
TEST(ImportSessionData, RefusalsChangeNothing) {
  test::TempDir dir;
  Other other = make_other(dir.path());
  fs::path file = save(other.session, dir / "other.ostp");
  model::Session only_master = model::default_session();
  (void)only_master.add_track(model::TrackKind::Master, kStereo, "Master");
  fs::path master_file = save(only_master, dir / "master.ostp");
  // Well-formed JSON whose `tracks` has the wrong type, so the refusal comes from reading the
  // session, not from parsing the text.
  test::write_text(dir / "broken.ostp", "{\"format_version\": 1, \"tracks\": 7}");
  Engine e(here());
  SessionRef before = e.snapshot();
  const std::string bad = "bad parameters for `file.import_session_data`: ";
  EXPECT_EQ(error_of(e, Json::object()), bad + "`path` required");
  // Blank text, be it 2 or 201 spaces, and a number are answered exactly like a missing path.
  EXPECT_EQ(error_of(e, {{"path", "  "}}), bad + "`path` required");
  EXPECT_EQ(error_of(e, {{"path", std::string(201, ' ')}}), bad + "`path` required");
  EXPECT_EQ(error_of(e, {{"path", 3}}), bad + "`path` required");
  EXPECT_EQ(error_of(e, {{"path", file.string()}, {"tracks", Json::array()}}), bad + "nothing to import");
  // Entries that are not strings are skipped, which leaves this list as empty as the one before.
  EXPECT_EQ(error_of(e, {{"path", file.string()}, {"tracks", {1, 2}}}), bad + "nothing to import");
  // A Master track is not imported, so a file with nothing else has nothing to offer.
  EXPECT_EQ(error_of(e, {{"path", master_file.string()}}), bad + "nothing to import");
  // One unknown name refuses the whole request, even though "Bass" exists.
  EXPECT_EQ(error_of(e, {{"path", file.string()}, {"tracks", {"Bass", "Nope"}}}),
            bad + "`" + file.string() + "` has no track named `Nope`");
  auto missing = e.execute(kId, {{"path", (dir / "none.ostp").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CommandError::Kind::Failed);
  std::string broken = error_of(e, {{"path", (dir / "broken.ostp").string()}});
  // rfind with position 0 is a starts-with test: only the path prefix is fixed, and the reader's
  // own message may follow.
  EXPECT_EQ(broken.rfind((dir / "broken.ostp").string() + ": ", 0), 0u) << broken;
  EXPECT_EQ(e.snapshot(), before);
  EXPECT_TRUE(e.journal().empty());
}

TEST(ImportSessionData, TracksSourcesBussesAndSelection) {
  test::TempDir dir;
  Other other = make_other(dir.path());
  fs::path file = save(other.session, dir / "other.ostp");
  model::Session start = here();
  // Read before the command runs, so any id at or above it was handed out by the import.
  std::uint64_t first_new = start.next_id;
  Engine e(start);
  // `tracks` is a string here, not a list, and is treated as if it were left out: all tracks but
  // the Master come in.
  auto r = e.execute(kId, {{"path", file.string()}, {"tracks", "every one"}});
  ASSERT_TRUE(r) << r.error().text();
  const model::Session& s = e.session();

  // F, V, Gtr and Bass, in their order, before this session's Master.
  std::vector<std::string> names;
  for (const auto& t : s.tracks) names.push_back(t.name);
  // The incoming "Gtr" meets an existing one and becomes "Gtr 1". The other session's Master is
  // not brought along.
  EXPECT_EQ(names, (std::vector<std::string>{"Gtr", "Vox", "Keys", "F", "V", "Gtr 1", "Bass", "Master 1"}));
  std::vector<std::uint64_t> ids = r->at("tracks");
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(s.edit.selected_tracks, ids);
  for (std::uint64_t id : ids) EXPECT_GE(id, first_new);

  // Four sources copied; the moved file is reported by its stored path.
  EXPECT_EQ(r->at("sources"), 4);
  ASSERT_EQ(r->at("missing").size(), 1u);
  std::string moved = r->at("missing")[0];
  EXPECT_EQ(moved.rfind("Audio Files/moved.wav: not opened: ", 0), 0u) << moved;
  ASSERT_EQ(s.sources.size(), 4u);
  // The pointers refer into s.sources and hold only while the session stays unchanged, so no
  // command may run after this. Each key is the path stored by make_other, which used it as the
  // name too.
  std::map<std::string, const model::Source*> by_name;
  for (const auto& src : s.sources) by_name[src.name] = &src;
  const model::Source& present = *by_name.at("Audio Files/present.wav");
  EXPECT_EQ(present.path, (dir / "Audio Files" / "present.wav").string());
  EXPECT_EQ(present.frames, 4800u);
  EXPECT_EQ(present.sample_rate, 48000u);
  EXPECT_TRUE(present.unsaved);
  ASSERT_TRUE(s.source_audio.count(present.id));
  EXPECT_EQ(s.source_audio.at(present.id)->audio.frames(), 4800u);
  const model::Source& gone = *by_name.at("Audio Files/moved.wav");
  EXPECT_EQ(gone.path, "Audio Files/moved.wav");
  EXPECT_FALSE(s.source_audio.count(gone.id));
  // Two sources of one file: read once, both play it.
  std::uint64_t sa = by_name.at("Audio Files/shared.wav")->id;
  std::uint64_t sb = by_name.at((dir / "Audio Files" / "shared.wav").string())->id;
  EXPECT_EQ(s.source_audio.at(sa), s.source_audio.at(sb));

  // Busses by name: "drums" is this session's "Drums"; "Verb" is made with
  // its own format; a bus the other session lacks gives no route.
  const model::Track& gtr = s.tracks[5];
  ASSERT_EQ(s.busses.size(), 2u);
  EXPECT_EQ(gtr.mixer.output, model::Route::to_bus(s.bus_by_name("Drums")->id));
  EXPECT_EQ(s.busses[1].name, "Verb");
  EXPECT_EQ(s.busses[1].format, model::ChannelFormat(model::ChannelFormat::Layout::Quad));
  EXPECT_EQ(gtr.mixer.sends[0]->target, model::Route::to_bus(s.busses[1].id));
  // Either an empty slot or a slot without a route is accepted for the unknown bus.
  EXPECT_TRUE(!gtr.mixer.sends[1] || gtr.mixer.sends[1]->target == model::Route::none());
  // Hardware routes name their output by text, not by id, so they pass through unchanged.
  EXPECT_EQ(gtr.mixer.sends[2]->target, model::Route::to_hardware("Out 3-4"));

  // Every clip is new; no imported clip plays a source it did not bring.
  std::set<std::uint64_t> copied;
  for (const auto& src : s.sources) copied.insert(src.id);
  std::set<std::uint64_t> clip_ids;
  for (const auto& p : gtr.playlists) {
    for (const auto& c : p.clips) {
      EXPECT_GE(c.id, first_new);
      // insert reports false for an id already seen, so this also catches repeats between the two
      // playlists.
      EXPECT_TRUE(clip_ids.insert(c.id).second);
      std::uint64_t src = std::get<model::AudioContent>(c.content).source;
      EXPECT_TRUE(copied.count(src) || !s.source_by_id(src)) << src;
    }
  }
  EXPECT_EQ(gtr.playlists.size(), 2u);
  // However many objects it creates, the import is a single journal entry.
  EXPECT_EQ(e.journal().size(), 1u);
}

// Mend (issue 37): ids, VCA and folder links, clip effects and track options follow the new ids.
TEST(ImportSessionData, StrayIdsAndOptionsFollowTheNewIds) {
  test::TempDir dir;
  Other other = make_other(dir.path());
  fs::path file = save(other.session, dir / "other.ostp");
  model::Session start = here();
  // This session holds objects under the other session's ids.
  start.next_id = std::max(start.next_id, other.session.next_id);
  Engine e(start);
  // The returned ids follow the order of this list, not of the file, hence ids[2] for "V". "F" is
  // not requested, which is why Gtr loses its folder.
  auto r = e.execute(kId, {{"path", file.string()}, {"tracks", {"Gtr", "Bass", "V"}}});
  ASSERT_TRUE(r) << r.error().text();
  const model::Session& s = e.session();
  std::vector<std::uint64_t> ids = r->at("tracks");
  const model::Track& gtr = *s.track_by_id(ids[0]);
  const model::Track& bass = *s.track_by_id(ids[1]);
  // VCA and folder: followed within the import, else cleared.
  EXPECT_EQ(bass.mixer.vca, ids[2]);
  EXPECT_EQ(gtr.folder, std::nullopt);

  const auto& clips = gtr.active()->clips;
  // Indexes follow the order in which make_other pushed the clips: 0 present, 1 moved, 2 and 3
  // stray, 4 and 5 shared.
  auto source_of = [&](std::size_t i) { return std::get<model::AudioContent>(clips[i].content).source; };
  // The stray source id: one fresh id, shared by both clips, with nothing behind it.
  EXPECT_EQ(source_of(2), source_of(3));
  EXPECT_GE(source_of(2), start.next_id);
  EXPECT_EQ(s.source_by_id(source_of(2)), nullptr);
  // The new id must not belong to a track either, since all kinds of object draw from one counter.
  EXPECT_EQ(s.track_by_id(source_of(2)), nullptr);
  // Clip groups and loops: one fresh id per old id.
  ASSERT_TRUE(clips[0].group && clips[1].group && clips[2].loop_id);
  EXPECT_EQ(*clips[0].group, *clips[1].group);
  EXPECT_GE(*clips[0].group, start.next_id);
  EXPECT_GE(*clips[2].loop_id, start.next_id);
  EXPECT_NE(*clips[2].loop_id, *clips[0].group);

  // Clip effects and per-track options under the new ids.
  std::uint64_t clip = clips[0].id;
  EXPECT_EQ(s.edit.values.at(fmt_key("clip_fx.{}.gain", clip)), -3.0);
  EXPECT_TRUE(s.edit.has_flag(fmt_key("clip_fx.bypass.{}", clip)));
  EXPECT_EQ(s.edit.values.at(fmt_key("rtp.{}.velocity", bass.id)), 12.0);
  EXPECT_EQ(s.edit.values.at(fmt_key("midi.offset.{}", bass.id)), 480.0);
  EXPECT_EQ(s.edit.values.at(fmt_key("playlist.target.{}", gtr.id)), 1.0);

  // One undo removes all of it.
  EXPECT_EQ(e.undo_stack().size(), 1u);
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session(), start);
}

TEST(ImportSessionData, SameTrackTwiceSharesItsSources) {
  test::TempDir dir;
  Other other = make_other(dir.path());
  fs::path file = save(other.session, dir / "other.ostp");
  Engine e(here());
  // Names match without regard to case, so "GTR" asks for a second copy of the same track, while
  // the number 7 is skipped.
  auto r = e.execute(kId, {{"path", file.string()}, {"tracks", {"Gtr", "GTR", 7}}});
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::uint64_t> ids = r->at("tracks");
  ASSERT_EQ(ids.size(), 2u);
  const model::Track& a = *e.session().track_by_id(ids[0]);
  const model::Track& b = *e.session().track_by_id(ids[1]);
  EXPECT_EQ(a.name, "Gtr 1");
  EXPECT_EQ(b.name, "Gtr 2");
  // Four, not eight: both copies use the same imported sources. The stray id has no source behind
  // it and is not counted.
  EXPECT_EQ(r->at("sources"), 4);
  // Equal content means the same source id, while the clips themselves still need separate ids.
  EXPECT_EQ(a.active()->clips[0].content, b.active()->clips[0].content);
  EXPECT_NE(a.active()->clips[0].id, b.active()->clips[0].id);
}

TEST(ImportSessionData, ControlRequestsReadOnlyPermittedFolders) {
  test::TempDir allowed, media;
  Other other = make_other(media.path());
  // The session file lies in a readable folder, its media outside.
  for (auto& src : other.session.sources) {
    // The file is saved away from its media, so relative paths are made absolute first. Otherwise
    // they would be resolved against the wrong folder and the sources would be missing for another
    // reason.
    if (!fs::path(src.path).is_absolute()) src.path = (media.path() / src.path).string();
  }
  fs::path file = save(other.session, allowed / "other.ostp");
  fs::path outside = save(other.session, media / "other.ostp");
  Engine e(here());
  RemotePolicy policy = remote_request_policy({allowed.path()}, {});
  // The policy covers this thread until the end of the test; both session files are written before
  // it starts.
  ScopedThreadPolicy scope(ThreadPolicy::with(policy.policy));

  SessionRef before = e.snapshot();
  // A session file outside the permitted folder refuses the whole request, whereas media outside
  // it, below, only ends up in `missing`.
  auto refused = e.execute(kId, {{"path", outside.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(e.snapshot(), before);

  auto r = e.execute(kId, {{"path", file.string()}, {"tracks", {"Gtr"}}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->at("sources"), 4);
  // present.wav and shared.wav do exist on disk, yet all four sources are listed because none may
  // be read. The track and its clips are imported all the same.
  EXPECT_EQ(r->at("missing").size(), 4u);
  EXPECT_TRUE(e.session().source_audio.empty());
}
}  // namespace import_session_data_test
