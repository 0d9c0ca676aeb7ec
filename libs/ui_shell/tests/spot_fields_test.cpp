// The Spot dialog's time rows: what each field shows and edits, how a typed
// time moves the span, and the rows drawn in a headless frame.
#include <limits>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/spot_fields.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace spot_fields_test {
namespace {

SpotDialog span(SpotKind kind, std::int64_t start, std::int64_t length, std::int64_t sync, bool trim_start = false) {
  SpotDialog d;
  d.kind = kind;
  d.start = start;
  d.length = length;
  d.sync_offset = sync;
  d.trim_start = trim_start;
  return d;
}

TEST(SpotFields, TypedTimesMoveTheSpanOrOneEdge) {
  const struct {
    SpotDialog d;
    int field;
    std::int64_t typed;
    std::int64_t start, length;
  } cases[] = {
      // Moves keep length and sync offset: the typed point lands on the time.
      {span(SpotKind::MoveClips, 1000, 500, 100, false), 0, 4000, 4000, 500},
      {span(SpotKind::MoveClips, 1000, 500, 100, false), 1, 4000, 3900, 500},
      {span(SpotKind::MoveClipsToTrack, 1000, 500, 100, false), 2, 4000, 3500, 500},
      // A start edge keeps the end; an end edge may go before the start.
      {span(SpotKind::TrimEdge, 1000, 500, 0, true), 0, 1200, 1200, 300},
      {span(SpotKind::TrimEdge, 1000, 500, 0, false), 2, 900, 1000, -100},
      // 2^40 is accepted, one more is not.
      {span(SpotKind::MoveClips, 0, 10, 0), 0, kSpotFieldLimit, kSpotFieldLimit, 10},
      {span(SpotKind::MoveClips, 0, 10, 0), 0, kSpotFieldLimit + 1, 0, 10},
      {span(SpotKind::PlaceSource, 0, 10, 0), 2, -kSpotFieldLimit - 1, 0, 10},
  };
  for (auto c : cases) {
    apply_spot_field(c.d, c.field, c.typed);
    EXPECT_EQ(c.d.start, c.start) << c.field << " " << c.typed;
    EXPECT_EQ(c.d.length, c.length) << c.field << " " << c.typed;
  }
}

TEST(SpotFields, ShownValuesSaturateAndEdgesLimitWhatIsEditable) {
  const SpotDialog d = span(SpotKind::MoveClips, 1000, 500, 100);
  EXPECT_EQ(spot_field_value(d, 0), 1000);
  EXPECT_EQ(spot_field_value(d, 1), 1100);
  EXPECT_EQ(spot_field_value(d, 2), 1500);
  const SpotDialog far = span(SpotKind::MoveClips, std::numeric_limits<std::int64_t>::max() - 5, 500, 0);
  EXPECT_EQ(spot_field_value(far, 2), std::numeric_limits<std::int64_t>::max());
  for (int f = 0; f < 3; ++f) EXPECT_TRUE(spot_field_editable(d, f));
  const SpotDialog end_edge = span(SpotKind::TrimEdge, 0, 10, 0, false);
  EXPECT_FALSE(spot_field_editable(end_edge, 0));
  EXPECT_TRUE(spot_field_editable(end_edge, 2));
  const SpotDialog start_edge = span(SpotKind::TrimEdge, 0, 10, 0, true);
  EXPECT_TRUE(spot_field_editable(start_edge, 0));
  EXPECT_FALSE(spot_field_editable(start_edge, 2));
}

class SpotGridFrames : public ::testing::Test {
 protected:
  SpotGridFrames() : frames(model::Session{}) {}
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(500, 300));
    ImGui::Begin("spot window");
    spot_grid(d, frames.app.engine().session());
    ImGui::End();
  }
  test::WindowFrames frames;
  SpotDialog d;
};

// An end edge: Start is plain text, no Sync Point row, End takes the keys
// with its text selected, so typing replaces it; other fields follow.
TEST_F(SpotGridFrames, EndEdgeOpensOnEndAndTypingReplacesIt) {
  d = span(SpotKind::TrimEdge, 48000, 48000, 0, false);
  d.time_format = timebase::TimeFormat::Samples;
  auto draw_fn = [&] { draw(); };
  for (int i = 0; i < 3; ++i) frames.frame(draw_fn);
  EXPECT_FALSE(d.focus_first);
  EXPECT_FALSE(frames.find("Sync Point"));
  EXPECT_EQ(d.field_texts[2], "96000");
  ImGui::GetIO().AddInputCharactersUTF8("120000");
  frames.frame(draw_fn);
  frames.frame(draw_fn);
  EXPECT_EQ(d.start, 48000);
  EXPECT_EQ(d.length, 72000) << d.field_texts[2];

  // The format changes under a field that is not being edited: it follows.
  d.kind = SpotKind::MoveClips;
  ImGui::ClearActiveID();
  d.time_format = timebase::TimeFormat::MinSecs;
  frames.frame(draw_fn);
  EXPECT_EQ(d.field_texts[0], frames.app.engine().session().format_position(48000, timebase::TimeFormat::MinSecs));
}

}  // namespace
}  // namespace spot_fields_test
}  // namespace ostrel::ui_shell
