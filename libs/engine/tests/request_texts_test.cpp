// Names and texts that commands store from their parameters are bounded:
// those no other rule limits keep their first 1,024 characters, comments
// 16,384, group names 256, text options 200, and the answer names every
// text it cut with what was kept.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "offline_fixture.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/text.hpp"

namespace ostrel::engine {
namespace request_texts_test {
namespace {

using namespace ostrel::engine::testing;
using Json = nlohmann::json;

// `chars` characters: a two-byte one first, so that bytes and characters differ.
std::string text_of(std::size_t chars) { return "\u00e9" + std::string(chars - 1, 'x'); }

// What a command stored, read back through the engine.
using Stored = std::function<std::string(Engine&)>;

Stored answer_of(const char* id, const char* key) {
  return [=](Engine& e) { return e.execute(id, Json::object()).value().at(key).get<std::string>(); };
}

TEST(RequestTexts, StoredTextsAreCutAndTheAnswerSaysSo) {
  audio_io::DecodedAudio audio;
  audio.sample_rate = 48000;
  audio.channels.assign(1, std::vector<float>(4800, 0.1f));
  struct Case {
    const char* id;
    const char* key;
    Json params;  // besides the text under `key`
    std::size_t limit;
    Stored stored;
  };
  const std::uint64_t track = AudioSession(audio).track, clip = AudioSession(audio).clip;
  const Case cases[] = {
      {"markers.add", "name", Json::object(), 1024, [](Engine& e) { return e.session().markers.back().name; }},
      {"markers.edit", "rename", {{"number", 1}}, 1024, [](Engine& e) { return e.session().markers.front().name; }},
      {"markers.edit", "comments", {{"number", 1}}, 16384,
       [](Engine& e) { return e.session().markers.front().comments; }},
      {"track.comments", "comments", {{"track", track}}, 16384,
       [=](Engine& e) { return e.session().track_by_id(track)->comments; }},
      {"track.playlist_new", "name", {{"track", track}}, 1024,
       [=](Engine& e) { return e.session().track_by_id(track)->playlists.back().name; }},
      {"track.group", "name", {{"tracks", {track}}}, 256, [](Engine& e) { return e.session().groups.back().name; }},
      {"clip.rename", "name", {{"clip", clip}}, 1024, [=](Engine& e) { return e.session().find_clip(clip)->name; }},
      {"event.add_key_change", "key", Json::object(), 1024,
       [](Engine& e) { return e.session().key_signatures.back().second; }},
      {"setup.session", "name", Json::object(), 1024, [](Engine& e) { return e.session().name; }},
      {"file.score_setup", "title", Json::object(), 200, answer_of("file.score_setup", "title")},
      {"setup.hardware", "device", Json::object(), 200, answer_of("setup.hardware", "device")},
      {"setup.transcription_settings", "language", Json::object(), 200,
       answer_of("setup.transcription_settings", "language")},
      {"setup.midi_beat_clock", "destination", Json::object(), 200,
       answer_of("setup.midi_beat_clock", "destination")},
      {"session.new", "name", Json::object(), 1024, [](Engine& e) { return e.session().name; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.key);
    Engine engine(AudioSession(audio).s);
    ASSERT_TRUE(engine.execute("markers.add", {{"name", "First"}}));
    for (std::size_t chars : {c.limit, c.limit + 500}) {
      Json params = c.params;
      params[c.key] = text_of(chars);
      auto r = engine.execute(c.id, params);
      ASSERT_TRUE(r) << r.error().text();
      const std::string kept = text_of(std::min(chars, c.limit));
      EXPECT_EQ(c.stored(engine), kept);
      if (chars > c.limit) {
        EXPECT_EQ(r->value("cut", Json()), Json::array({c.key}));
        EXPECT_EQ(r->value(c.key, Json()), kept);
      } else {
        EXPECT_FALSE(r->contains("cut"));
      }
    }
  }
}

}  // namespace
}  // namespace request_texts_test
}  // namespace ostrel::engine
