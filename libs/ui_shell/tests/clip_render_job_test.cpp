// Clip renders run from the window: at once when short, else as a job in
// slices under a progress window whose end runs the command once; Cancel
// (or Escape) leaves the session as it was, and the session is not
// replaced under a running job.
#include <optional>

#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "session_parts.hpp"
#include "test_util.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace clip_render_job_test {
namespace {

using nlohmann::json;

// One audio track of `clips` clips at -6 dB over a source of 0.5s.
model::Session session(int clips) {
  model::Session s = model::default_session();
  const auto track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  const std::uint64_t source = test::add_mono_source(s, "Hit", "Audio Files/Hit.wav", std::vector<float>(480, 0.5f));
  for (int k = 0; k < clips; ++k) {
    model::Clip c;
    c.id = *s.new_id();
    c.name = "Hit";
    c.start = k * 1000;
    c.length = 480;
    c.gain_db = -6.0f;
    c.content = model::AudioContent{source, 0};
    s.track_by_id(track)->playlists[0].clips.push_back(c);
    s.edit.selected_clips.push_back(c.id);
  }
  return s;
}

class KeyContext : public test::FakeGuiContext {
 public:
  const std::vector<InputEvent>& frame_events() const override { return events; }
  std::vector<InputEvent> events;
};

class ClipRenderJobs : public ::testing::Test {
 protected:
  ClipRenderJobs() : f(session(40)) {}
  std::function<void()> draw() {
    return [this] { clip_render_progress_ui(f.app, ctx); };
  }
  void start_job(std::string command) {
    const auto& clips = f.app.engine().session().edit.selected_clips;
    f.app.clip_render_job.emplace(ClipRenderJob{std::move(command), JsonValueCopy(json::object()),
                                                FileAuthority::person(), f.app.engine().session_loads(),
                                                engine::ClipRendersAhead(f.app.engine().snapshot(), clips, true)});
  }
  int rendered_clips() {
    int n = 0;
    for (const auto& c : f.app.engine().session().tracks[0].playlists[0].clips) n += c.gain_db == 0.0f;
    return n;
  }

  KeyContext ctx;
  test::WindowFrames f;
};

TEST_F(ClipRenderJobs, ShortRendersRunAtOnceAsTheCommand) {
  f.app.run_input_command("clip.effects_render", json::object());
  EXPECT_FALSE(f.app.clip_render_job);
  EXPECT_EQ(rendered_clips(), 40);
  EXPECT_EQ(f.app.engine().undo_stack().size(), 1u);
}

TEST_F(ClipRenderJobs, AJobShowsItsProgressThenRunsTheCommandOnce) {
  start_job("clip.gain_render");
  f.frame(draw());  // the progress window measures itself hidden
  f.frame(draw());
  EXPECT_TRUE(f.find("Rendering clips"));
  EXPECT_TRUE(f.find("Cancel"));
  // The session is not replaced under it.
  EXPECT_EQ(f.app.run_command("session.new", json::object()),
            CommandOutcome(tl::unexpected(std::string("Finish or cancel the render first"))));
  EXPECT_EQ(rendered_clips(), 0);
  while (f.app.clip_render_job) f.app.poll_clip_render(ctx);
  EXPECT_EQ(rendered_clips(), 40);
  EXPECT_EQ(f.app.engine().undo_stack().size(), 1u);
  f.frame(draw());
  EXPECT_FALSE(f.find("Rendering clips"));
}

TEST_F(ClipRenderJobs, TheProgressWindowStacksATitleOf13PointsBarAndRow8PointsApart) {
  start_job("clip.gain_render");
  f.frame(draw());
  f.frame(draw());
  std::optional<WidgetRect> title, bar, cancel;
  for (const auto& w : f.last) {
    if (w.description.label == "Rendering clips") (w.description.kind == WidgetKind::Label ? title : bar) = w.rect;
    if (w.description.label == "Cancel") cancel = w.rect;
  }
  ASSERT_TRUE(title && bar && cancel);
  EXPECT_FLOAT_EQ(title->bottom - title->top, 13.0f);
  EXPECT_FLOAT_EQ(bar->top - title->bottom, 8.0f);
  EXPECT_FLOAT_EQ(cancel->top - bar->bottom, 8.0f);
}

TEST_F(ClipRenderJobs, CancelOrEscapeLeavesTheSessionAsItWas) {
  for (bool escape : {false, true}) {
    start_job("clip.effects_render");
    f.frame(draw());
    f.frame(draw());  // the window is placed once its size is known
    if (escape) {
      ctx.events.push_back(InputEvent::key_event(Key::Escape, true, {}));
      f.frame(draw());
      ctx.events.clear();
    } else {
      f.click(draw(), "Cancel");
    }
    EXPECT_FALSE(f.app.clip_render_job);
    EXPECT_EQ(f.app.ui_state.status, "Render cancelled");
    EXPECT_EQ(rendered_clips(), 0);
    EXPECT_TRUE(f.app.engine().undo_stack().empty());
  }
}

}  // namespace
}  // namespace clip_render_job_test
}  // namespace ostrel::ui_shell
