/*
 * Session setup and command running for tests built on GoogleTest. A test first shapes `base` with
 * the builder helpers, then calls start(), which constructs the engine from it. After that,
 * commands go through run, ok or err, and the reading helpers look at the engine's session rather
 * than at `base`. `engine` is null until start(), so the helpers that reach through it must not be
 * called earlier.
 */
#pragma once
// An engine over a small session for the track command tests, with helpers
// that run a command and read the session back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine::testing {

using Layout = model::ChannelFormat::Layout;
using Kind = model::TrackKind;

class TrackFixture : public ::testing::Test {
 protected:
  model::Session base = model::default_session();
  std::unique_ptr<Engine> engine;

  std::uint64_t add(Kind kind, std::string_view name, Layout layout = Layout::Mono) {
    return *base.add_track(kind, layout, name);
  }
  // A folder whose input is a new bus "<name> Bus".
  std::uint64_t routing_folder(std::string_view name) {
    std::uint64_t id = add(Kind::Folder, name, Layout::Stereo);
    auto bus = base.ensure_bus(std::string(name) + " Bus", Layout::Stereo);
    base.track_by_id(id)->mixer.input = model::Route::to_bus(*bus);
    return id;
  }
  void nest(std::uint64_t track, std::uint64_t folder) { base.track_by_id(track)->folder = folder; }
  // The returned reference points into the playlist's clip list, so adding another clip to the
  // same track can invalidate it. Read the new id from it first.
  model::Clip& clip(std::uint64_t track, std::int64_t start, std::int64_t length, std::uint64_t source = 0) {
    model::Clip c;
    c.id = *base.new_id();
    c.name = "c" + std::to_string(c.id);
    c.start = start;
    c.length = length;
    c.content = model::AudioContent{source, 0};
    auto& clips = base.track_by_id(track)->playlists[0].clips;
    clips.push_back(c);
    return clips.back();
  }
  void start() { engine = std::make_unique<Engine>(base); }

  const model::Session& s() const { return engine->session(); }
  const model::Track& t(std::uint64_t id) const { return *s().track_by_id(id); }
  std::optional<std::uint64_t> id_of(std::string_view name) const {
    for (const auto& tr : s().tracks) {
      if (tr.name == name) return tr.id;
    }
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& tr : s().tracks) out.push_back(tr.name);
    return out;
  }

  CommandResult run(std::string_view id, const nlohmann::json& params = nlohmann::json::object()) {
    return engine->execute(id, params);
  }
  // An unexpected error is recorded but does not stop the test. The null json returned then makes
  // a typed read of a result id throw.
  nlohmann::json ok(std::string_view id, const nlohmann::json& params = nlohmann::json::object()) {
    auto r = run(id, params);
    EXPECT_TRUE(r.has_value()) << id << " " << params.dump() << ": " << (r ? "" : r.error().text());
    return r ? *r : nlohmann::json();
  }
  // The error text; a failed command must leave the session as it was.
  std::string err(std::string_view id, const nlohmann::json& params = nlohmann::json::object()) {
    auto before = engine->snapshot();
    // The stack size is compared too, since an undo entry left by a failed command need not show
    // in the session.
    auto undo = engine->undo_stack().size();
    auto r = run(id, params);
    EXPECT_FALSE(r.has_value()) << id << " " << params.dump() << " succeeded: " << (r ? r->dump() : "");
    EXPECT_TRUE(*engine->snapshot() == *before) << id << " changed the session and failed";
    EXPECT_EQ(engine->undo_stack().size(), undo);
    // An unexpected success yields an empty string, so the caller's comparison with a message
    // fails as well.
    return r ? std::string() : r.error().text();
  }
};

}  // namespace ostrel::engine::testing
