// Audio imports queued in the window: an import still waiting or decoding
// when the session is replaced is cancelled with a status line, and nothing
// of it lands in the session that replaced the one it was asked for.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace import_queue_test {
namespace {

using nlohmann::json;

// A one-second 16-bit mono PCM file.
void write_wav(const std::filesystem::path& path) {
  const std::uint32_t rate = 48000, frames = 48000, data = frames * 2;
  std::string b;
  auto u32 = [&](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  b += "RIFF";
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  b += "data";
  u32(data);
  b.append(data, '\x10');
  test::write_text(path, b);
}

TEST(ImportQueue, ImportsOfAReplacedSessionAreCancelledWithAStatusLine) {
  test::TempDir dir;
  write_wav(dir.path() / "kick.wav");
  write_wav(dir.path() / "snare.wav");
  test::FakeGuiContext ctx;
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  app.update(ctx);
  for (const char* name : {"kick.wav", "snare.wav"})
    ASSERT_TRUE(app.queue_audio_import(json{{"path", (dir.path() / name).string()}}));
  // Replaced before either import is done. Kept by choice: an import lands
  // only in the session it was asked for, never in the next one.
  ASSERT_TRUE(app.run_command("session.new", json::object()));
  for (int i = 0; i < 600 && (app.import_job || !app.import_queue.empty()); ++i) app.update(ctx);
  EXPECT_FALSE(app.import_job);
  EXPECT_TRUE(app.import_queue.empty());
  EXPECT_TRUE(app.engine().session().sources.empty());
  EXPECT_EQ(app.ui_state.status, "Import of snare.wav cancelled: the session was closed");
}

// A folder whose name is not UTF-8, named in the form answers give it.
TEST(ImportQueue, APathInTheByteFormIsDecodedAndImportedFromItsBytes) {
  test::TempDir dir;
  const std::filesystem::path folder = dir.path() / "caf\xe9 Mix";
  std::filesystem::create_directory(folder);
  write_wav(folder / "kick.wav");
  const std::string form = "path-bytes:" + dir.path().string() + "/caf%E9 Mix/kick.wav";
  test::FakeGuiContext ctx;
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  app.update(ctx);
  ASSERT_TRUE(app.queue_audio_import(json{{"path", form}}));
  for (int i = 0; i < 6000 && (app.import_job || !app.import_queue.empty()); ++i) {
    app.update(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the decode runs on a thread of its own
  }
  ASSERT_EQ(app.engine().session().sources.size(), 1u) << app.ui_state.status;
  EXPECT_EQ(app.engine().session().sources[0].path, form);
  EXPECT_EQ(app.ui_state.status, "Imported kick.wav");
}

}  // namespace
}  // namespace import_queue_test
}  // namespace ostrel::ui_shell
