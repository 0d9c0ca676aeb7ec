// The send level popup (nudges, dB scale, "Rename bus…") and the picker row
// lists (selection, row texts, keeping the highlight in view), with a real
// engine behind the popup.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/fader_meter.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/mix/send_slots.hpp"
#include "ostrel/ui_shell/mix/window_pieces.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "ostrel/ui_shell/modal_dialog.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell::mix {
namespace mix_send_popup_test {
namespace {

using nlohmann::json;

TEST(SendPopupRules, NudgesAndScale) {
  struct Nudge {
    float level, step, sent;
  };
  // The nudges start from −60 at most and stay within −60..+12.
  const Nudge nudges[] = {{-144, 1, -59}, {-144, -3, -60}, {11, 3, 12}, {-6, -1, -7}, {NAN, 1, -59}, {-INFINITY, 3, -57}};
  for (const Nudge& n : nudges) EXPECT_FLOAT_EQ(send_nudge_db(n.level, n.step), n.sent) << n.level << " " << n.step;

  const auto ticks = send_scale_ticks();
  const std::vector<std::string> labels{"-60", "-24", "-10", "0", "+6", "+12"};
  const float positions[] = {0.13796487f, 0.25f, 0.5416667f, 0.75f, 0.875f, 1.0f};
  ASSERT_EQ(ticks.size(), labels.size());
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].label, labels[i]);
    EXPECT_NEAR(ticks[i].position, positions[i], 1e-6f) << labels[i];
  }
  // A silent send marks the left edge, left of the −60 tick.
  for (float silent : {-144.0f, NAN, -INFINITY}) {
    EXPECT_LT(send_scale_marker(silent), ticks[0].position);
    EXPECT_NEAR(send_scale_marker(silent), 0.0f, 0.01f);
  }
  EXPECT_FLOAT_EQ(send_scale_marker(0.0f), 0.75f);
}

// A session with a bus "Verb Bus" taken in by the aux track "Verb", a second
// aux on the same bus, and an audio track "Vox" sending to the bus on A.
class SendPopupFrames : public ::testing::Test {
 protected:
  SendPopupFrames() : frames(model::default_session()) {
    run("mix.new_bus", json{{"name", "Verb Bus"}});
    run("mix.new_bus", json{{"name", "Spare"}});
    vox = new_track("audio", "Vox");
    verb = new_track("aux", "Verb");
    const auto later = new_track("aux", "Verb 2");
    run("track.input", json{{"track", verb}, {"input", "Verb Bus"}});
    run("track.input", json{{"track", later}, {"input", "Verb Bus"}});
    run("mix.send", json{{"track", vox}, {"slot", 0}, {"bus", "Verb Bus"}});
  }

  json run(std::string_view id, json params) {
    auto r = frames.app.run_command(id, std::move(params));
    EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  std::uint64_t new_track(const char* kind, const char* name) {
    const json made = run("track.new", json{{"kind", kind}});
    const std::uint64_t id = made["tracks"][0];
    run("track.rename", json{{"track", id}, {"name", name}});
    return id;
  }
  const model::Session& session() { return frames.app.engine().session(); }
  model::SendSlot send() { return *session().track_by_id(vox)->mixer.sends[0]; }

  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 400));
    ImGui::Begin("popup body", nullptr, ImGuiWindowFlags_NoDecoration);
    send_level_popup_ui(frames.app, vox, 0, send());
    ImGui::End();
  }

  test::WindowFrames frames;
  std::uint64_t vox = 0, verb = 0;
};

TEST_F(SendPopupFrames, NudgeButtonsSendFromMinusSixty) {
  const auto d = [this] { draw(); };
  run("mix.send_level", json{{"track", vox}, {"slot", 0}, {"db", -144.0}});
  frames.frame(d);
  frames.click(d, "+1");
  EXPECT_FLOAT_EQ(send().level_db, -59.0f);
  frames.click(d, "\u22123");
  EXPECT_FLOAT_EQ(send().level_db, -60.0f);
  frames.click(d, "0 dB");
  EXPECT_FLOAT_EQ(send().level_db, 0.0f);
  frames.click(d, "\u2212\u221e");
  EXPECT_LE(send().level_db, -143.9f);
}

TEST_F(SendPopupFrames, RenameBusOpensTheFirstAuxTakingTheBus) {
  EXPECT_EQ(send_rename_bus_track(session(), send().target), std::optional<std::uint64_t>(verb));
  EXPECT_FALSE(send_rename_bus_track(session(), model::Route::main()).has_value());
  EXPECT_FALSE(send_rename_bus_track(session(), model::Route::to_bus(session().bus_by_name("Spare")->id)).has_value());

  const auto d = [this] { draw(); };
  frames.frame(d);
  frames.click(d, "Rename bus\u2026");
  ASSERT_TRUE(frames.app.dialog.has_value());
  const auto* rename = std::get_if<modal::RenameTrack>(&*frames.app.dialog);
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->track, verb);
  EXPECT_EQ(rename->name, "Verb");

  // Sent elsewhere, the button is gone.
  run("mix.send", json{{"track", vox}, {"slot", 0}, {"bus", "Spare"}});
  frames.frame(d);
  EXPECT_FALSE(frames.find("Rename bus\u2026").has_value());
}

TEST_F(SendPopupFrames, TheSendWindowShowsItsWholeTitle) {
  const std::string name = "Lead Vocal Doubled 2";  // 20 characters
  ASSERT_EQ(name.size(), 20u);
  run("track.rename", json{{"track", vox}, {"name", name}});
  frames.app.open_send = std::pair<std::uint64_t, std::size_t>{vox, 0};
  const auto d = [this] { send_window_ui(frames.app); };
  for (int i = 0; i < 3; ++i) frames.frame(d);
  const ImGuiWindow* w = ImGui::FindWindowByName("###send_window");
  ASSERT_NE(w, nullptr);
  // The toolkit lays the title out between the collapse button on the left
  // and the close button on the right, each a font size wide and set off by
  // the inner spacing, inside the frame padding; beyond that it cuts it.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float buttons = 2.0f * (ImGui::GetFontSize() + style.ItemInnerSpacing.x) + 2.0f * style.FramePadding.x;
  const std::string title = name + " \u00b7 Send A";
  EXPECT_GE(w->Size.x, ImGui::CalcTextSize(title.c_str()).x + buttons) << title;
  EXPECT_TRUE(frames.find("Send level").has_value()) << "the contents are drawn";
}

// The send window's controls describe themselves, with their states.
TEST_F(SendPopupFrames, TheSendWindowsControlsDescribeThemselves) {
  run("mix.send_level", json{{"track", vox}, {"slot", 0}, {"mute", true}});
  frames.app.open_send = std::pair<std::uint64_t, std::size_t>{vox, 0};
  const auto d = [this] { send_window_ui(frames.app); };
  // Opened beside the pointer, as from a click on the send.
  for (int i = 0; i < 3; ++i) frames.frame(d, ImVec2(300, 400));
  auto kind_of = [&](const std::string& label) -> std::optional<std::pair<WidgetKind, std::optional<bool>>> {
    for (const auto& w : frames.last)
      if (w.description.label == label) return std::pair{w.description.kind, w.description.selected};
    return std::nullopt;
  };
  EXPECT_EQ(kind_of("Pre-fader"), (std::pair{WidgetKind::Button, std::optional<bool>(false)}));
  EXPECT_EQ(kind_of("Mute send"), (std::pair{WidgetKind::Button, std::optional<bool>(true)}));
  EXPECT_EQ(kind_of("Send pan"), (std::pair{WidgetKind::Slider, std::optional<bool>()}));
  EXPECT_EQ(kind_of("Send level value"), (std::pair{WidgetKind::TextEdit, std::optional<bool>()}));
  // A click on the described PRE button reaches it.
  frames.click(d, "Pre-fader");
  EXPECT_TRUE(send().pre_fader);
}

TEST(PickerRowRules, SelectionAndTexts) {
  PickerRowsInput in;
  in.highlighted = 2;
  struct Case {
    bool active;
    std::size_t row;
    bool current;
    bool selected;
  };
  // The current bus shows only while no query is typed; the keyboard
  // highlight only while one is.
  const Case cases[] = {{false, 2, false, false}, {false, 5, true, true}, {true, 2, false, true},
                        {true, 5, true, false},   {true, 2, true, true},  {false, 2, true, true}};
  for (const Case& c : cases) {
    in.highlight_active = c.active;
    EXPECT_EQ(picker_row_selected(in, c.row, c.current), c.selected) << c.active << " " << c.row << " " << c.current;
  }
  EXPECT_EQ(plugin_row_text("Verb", "Acme", "CLAP"), "Verb \u2014 Acme (CLAP)");
  EXPECT_EQ(plugin_row_text("Air", "", "VST3"), "Air (VST3)");
}

class PickerListFrames : public ::testing::Test {
 protected:
  PickerListFrames() : frames(model::default_session()) {
    for (int i = 0; i < 60; ++i) names.push_back("Bus " + std::to_string(i));
  }
  // One frame of the list under a search field's output.
  void show(const SearchFieldOutput& search, const std::optional<std::string>& current = std::nullopt) {
    frames.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 300));
      ImGui::Begin("picker", nullptr, ImGuiWindowFlags_NoDecoration);
      chosen = picker_list_ui(search, names, 200.0f, 64.0f, PickerRowKind::Bus, current);
      ImGui::End();
    });
  }
  std::optional<bool> selected(const std::string& label) const {
    for (const auto& w : frames.last)
      if (w.description.label == label) return w.description.selected;
    return std::nullopt;
  }

  test::WindowFrames frames;
  std::vector<std::string> names;
  std::optional<std::size_t> chosen;
};

TEST_F(PickerListFrames, HighlightScrollsIntoViewOnlyWithAQuery) {
  SearchFieldOutput search;
  search.id = 77;
  search.selected = 39;
  search.down = true;  // moves the highlight to row 40
  show(search);
  show(search);
  EXPECT_FALSE(selected("Bus 40").has_value()) << "without a query the list stays put";
  ASSERT_TRUE(selected("Bus 0").has_value());

  search.query = "bus";
  show(search);
  search.down = false;
  search.selected = 40;
  show(search);
  ASSERT_TRUE(selected("Bus 40").has_value());
  EXPECT_EQ(selected("Bus 40"), std::optional<bool>(true));
  EXPECT_FALSE(selected("Bus 0").has_value());
}

TEST_F(PickerListFrames, CurrentBusShowsUntilAQueryIsTypedAndClicksChoose) {
  SearchFieldOutput search;
  search.id = 78;
  show(search, std::string("Bus 3"));
  EXPECT_EQ(selected("Bus 3"), std::optional<bool>(true));
  EXPECT_EQ(selected("Bus 0"), std::optional<bool>(false));
  search.query = "bus";
  show(search, std::string("Bus 3"));
  EXPECT_EQ(selected("Bus 3"), std::optional<bool>(false));
  EXPECT_EQ(selected("Bus 0"), std::optional<bool>(true));
  std::optional<std::size_t> clicked;
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 300));
    ImGui::Begin("picker", nullptr, ImGuiWindowFlags_NoDecoration);
    if (auto c = picker_list_ui(search, names, 200.0f, 64.0f, PickerRowKind::Bus, std::string("Bus 3"))) clicked = c;
    ImGui::End();
  };
  frames.click(draw, "Bus 2");
  EXPECT_EQ(clicked, std::optional<std::size_t>(2));
}

TEST(WindowPieces, TopBarTitleAndProgressText) {
  struct Title {
    bool dirty, separate;
    MainWindow window;
    const char* text;
  };
  // The view named is the one the main window shows.
  const Title titles[] = {{true, false, MainWindow::Mix, "Untitled *  \u2014  Mix"},
                          {false, false, MainWindow::Edit, "Untitled  \u2014  Edit"},
                          {false, true, MainWindow::Mix, "Untitled  \u2014  Edit"}};
  for (const Title& t : titles) EXPECT_EQ(top_bar_title("Untitled", t.dirty, t.separate, t.window), t.text);

  const std::pair<double, const char*> percents[] = {{0.0, "0%"}, {0.004, "0%"}, {0.5, "50%"}, {0.996, "100%"},
                                                     {1.0, "100%"}, {2.0, "100%"}, {NAN, "0%"}};
  for (const auto& [f, text] : percents) EXPECT_EQ(progress_percent_text(f), text) << f;
}

}  // namespace
}  // namespace mix_send_popup_test
}  // namespace ostrel::ui_shell::mix
