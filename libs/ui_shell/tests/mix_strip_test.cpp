// The Mix window's plain rules (fader and meter laws, typed values, send
// drags, bus names, picker keys, headings, strip geometry)
// and its widgets in a headless toolkit context with synthetic input.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/mix/fader_meter.hpp"
#include "ostrel/ui_shell/mix/panner.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/mix/send_slots.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "ostrel/ui_shell/mix/strip_sections.hpp"
#include "ostrel/ui_shell/mix/value_field.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "../src/mix/strip_internal.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell::mix {
namespace mix_strip_test {
namespace {

using Layout = model::ChannelFormat::Layout;

// ---- laws and texts ----

TEST(FaderLaw, PositionsAndLevels) {
  struct Case {
    float position, db, tolerance;
  };
  const Case cases[] = {{0.0f, -144.0f, 0.0f}, {0.125f, -66.4f, 0.05f}, {0.25f, -24.0f, 1e-4f},
                        {0.5f, -12.0f, 1e-4f},  {0.75f, 0.0f, 1e-4f},    {1.0f, 12.0f, 1e-4f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_NEAR(fader_position_to_db(c.position), c.db, c.tolerance);
    EXPECT_NEAR(fader_db_to_position(fader_position_to_db(c.position)), c.position, 1e-4f);
  }
  // Out of range and not finite.
  EXPECT_EQ(fader_db_to_position(NAN), 0.0f);
  EXPECT_EQ(fader_db_to_position(-INFINITY), 0.0f);
  EXPECT_EQ(fader_db_to_position(INFINITY), 0.0f);  // not finite reads as silence
  EXPECT_EQ(fader_db_to_position(40.0f), 1.0f);
  EXPECT_EQ(fader_position_to_db(-1.0f), -144.0f);
  EXPECT_EQ(fader_position_to_db(2.0f), 12.0f);
  // Round trips over the whole travel.
  for (int i = 0; i <= 100; ++i) {
    const float p = static_cast<float>(i) / 100.0f;
    EXPECT_NEAR(fader_db_to_position(fader_position_to_db(p)), p, 2e-4f) << p;
  }
}

TEST(FaderLaw, DragFollowsThePointer) {
  // L = 200: up by L/4 from silence gives −24 dB; past either end clamps.
  EXPECT_NEAR(fader_drag(-144.0f, -50.0f, 200.0f, false), -24.0f, 1e-3f);
  EXPECT_EQ(fader_drag(0.0f, 1000.0f, 200.0f, false), -144.0f);
  EXPECT_EQ(fader_drag(0.0f, -1000.0f, 200.0f, false), 12.0f);
  EXPECT_EQ(fader_drag(NAN, 0.0f, 200.0f, false), -144.0f);
  // Fine mode: ten points move as far as one.
  EXPECT_NEAR(fader_drag(-12.0f, -10.0f, 200.0f, true), fader_drag(-12.0f, -1.0f, 200.0f, false), 1e-4f);
}

TEST(MeterLaw, LevelsToHeights) {
  struct Case {
    float db, position;
  };
  const Case cases[] = {{-100.0f, 0.0f}, {-80.0f, 0.0f}, {-60.0f, 0.05f}, {-40.0f, 0.1f}, {-30.0f, 0.2f},
                        {-20.0f, 0.3f},  {-12.0f, 0.58f}, {-3.0f, 0.895f}, {-6.0f, 0.79f}, {0.0f, 1.0f}, {6.0f, 1.0f}};
  for (const Case& c : cases) EXPECT_NEAR(meter_fraction(c.db), c.position, 1e-5f) << c.db;
  EXPECT_EQ(meter_fraction(NAN), 0.0f);
  EXPECT_EQ(meter_position_linear(0.000001f), 0.0f);
  EXPECT_EQ(meter_position_linear(-1.0f), 0.0f);
  EXPECT_EQ(meter_position_linear(NAN), 0.0f);
  EXPECT_NEAR(meter_position_linear(0.5f), meter_fraction(20.0f * std::log10(0.5f)), 1e-6f);
  EXPECT_EQ(meter_position_linear(1.0f), 1.0f);
  // Zone colours follow the zone edges.
  EXPECT_EQ(meter_zone_color(0.58f), meter_zone_color(0.1f));
  EXPECT_NE(meter_zone_color(0.59f), meter_zone_color(0.58f));
  EXPECT_NE(meter_zone_color(0.9f), meter_zone_color(0.8f));
}

TEST(MeterLaw, ScaleLabelsThinOut) {
  EXPECT_EQ(fader_scale_labels(180.0f), (std::vector<float>{12, 6, 0, -5, -10, -15, -20, -30, -60}));
  EXPECT_EQ(fader_scale_labels(290.0f).size(), 10u);
  EXPECT_EQ(meter_scale_labels(100.0f), (std::vector<float>{0, -5, -10, -15, -20, -30, -40}));
  EXPECT_EQ(meter_scale_labels(200.0f).size(), 8u);
}

TEST(TypedValues, Levels) {
  struct Case {
    const char* text;
    std::optional<float> db;
  };
  const Case cases[] = {{"-6,5 dB", -6.5f}, {"-6.5db", -6.5f}, {"  -6.5  ", -6.5f}, {"+20", 12.0f},
                        {"-200", -144.0f},   {"OFF", -144.0f},  {"-Inf dB", -144.0f}, {"-infinity", -144.0f},
                        {"3DB", 3.0f},       {"", std::nullopt}, {"loud", std::nullopt}, {"inf", std::nullopt},
                        {"infinity", std::nullopt}, {"1e400", std::nullopt}, {"++3", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_db_text(c.text), c.db) << c.text;
}

TEST(TypedValues, Pans) {
  struct Case {
    const char* text;
    std::optional<float> pan;
  };
  const Case cases[] = {{"L 30", -0.3f}, {"30>", 0.3f}, {"r100", 1.0f}, {"0,25", 0.25f}, {"250", 1.0f},
                        {"<", std::nullopt}, {"", std::nullopt}, {"50", 0.5f}, {"1", 0.01f}, {"1.0", 1.0f},
                        {"<25", -0.25f}, {"x", std::nullopt}};
  for (const Case& c : cases) {
    const auto got = parse_pan_text(c.text);
    ASSERT_EQ(got.has_value(), c.pan.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.pan, 1e-6f) << c.text;
    }
  }
  EXPECT_EQ(pan_value_text(0.004f), "0");
  EXPECT_EQ(pan_value_text(-0.006f), "<1");
  EXPECT_EQ(pan_value_text(1.0f), "100>");
  EXPECT_EQ(pan_value_text(0.5f), "50>");
  EXPECT_EQ(pan_value_text(-0.25f), "<25");
  EXPECT_EQ(pan_value_text(NAN), "0");
  EXPECT_EQ(pan_value_text(1e30f), "2147483647>");
  EXPECT_EQ(pan_knob_drag(0.0f, 100.0f, 100.0f), 0.0f);
  EXPECT_NEAR(pan_knob_drag(0.0f, 0.0f, -50.0f), 0.5f, 1e-6f);
}

TEST(TypedValues, Trim) {
  EXPECT_EQ(parse_trim_text("12"), 12.0f);
  EXPECT_EQ(parse_trim_text("-3,5 dB"), -3.5f);
  EXPECT_EQ(parse_trim_text("40"), 24.0f);
  EXPECT_EQ(parse_trim_text("x"), std::nullopt);
}

TEST(SendSlots, DragsAndLevelText) {
  struct Case {
    float from;
    bool fine;
    float to;
  };
  const Case cases[] = {{-6.0f, false, -4.56f}, {-6.0f, true, -5.81f}, {-144.0f, false, -123.06f}, {-144.0f, true, -141.13f}};
  for (const Case& c : cases) EXPECT_NEAR(send_level_drag(c.from, -10.0f, c.fine), c.to, 0.02f) << c.from << c.fine;
  EXPECT_EQ(send_level_drag(6.0f, -1000.0f, false), 12.0f);
  EXPECT_EQ(send_level_drag(6.0f, 1000.0f, false), -144.0f);
  EXPECT_EQ(send_level_drag(NAN, 0.0f, false), -144.0f);
  EXPECT_EQ(send_level_text(-144.0f), "-inf");
  EXPECT_EQ(send_level_text(-143.9f), "-inf");
  EXPECT_EQ(send_level_text(-6.0f), "-6.0");
  // Nudges in the fader law's steps: from silence one point up lands far above.
  EXPECT_NEAR(fader_position_to_db(fader_db_to_position(-144.0f) + 0.1f), -79.77f, 0.05f);
}

TEST(Pickers, NewBusNames) {
  model::Session s = model::default_session();
  EXPECT_EQ(new_bus_name(s), "Bus 1");
  ASSERT_TRUE(s.add_track(model::TrackKind::Audio, Layout::Mono, std::string_view("bus 1")));
  EXPECT_EQ(new_bus_name(s), "Bus 2");
  model::Session t = model::default_session();
  t.busses.push_back({50, "Bus 1", Layout::Stereo});
  t.busses.push_back({51, "bus 3", Layout::Stereo});
  EXPECT_EQ(new_bus_name(t), "Bus 4");
}

TEST(Pickers, SearchQueryTrimsUnicodeSpaceAndLowerCases) {
  const std::pair<const char*, const char*> cases[] = {
      {"  DRUM  ", "drum"},
      {"\u00a0Drums\u3000", "drums"},       // no-break and ideographic spaces
      {"\u2003\tVerb Bus\u202f\n", "verb bus"},  // inner spaces stay
      {"\u00a0\u3000 ", ""},               // only spaces: an empty query
      {"\u00c4RGER", "\u00e4rger"},
  };
  for (const auto& [typed, query] : cases) EXPECT_EQ(search_query(typed), query) << typed;
}

TEST(Pickers, KeysAndRouteLabels) {
  struct Case {
    std::size_t selected;
    bool up, down, enter, empty;
    std::size_t count, index;
    bool choose;
  };
  const Case cases[] = {
      {0, true, false, false, false, 3, 0, false},  // Up at the top stays
      {2, false, true, false, false, 3, 2, false},  // Down at the bottom stays
      {1, true, true, false, false, 3, 2, false},   // Down wins
      {5, false, false, true, false, 2, 1, true},   // a shrunk list clamps
      {0, false, false, true, true, 3, 0, false},   // Enter with a blank query picks nothing
      {0, false, true, true, false, 0, 0, false},   // no rows
  };
  for (const Case& c : cases) {
    const PickerKeys k = picker_keys(c.selected, c.up, c.down, c.enter, c.empty, c.count);
    EXPECT_EQ(k.index, c.index);
    EXPECT_EQ(k.choose, c.choose);
  }
  model::Session s = model::default_session();
  s.outputs.clear();
  s.busses.push_back({50, "Drums", Layout::Stereo});
  EXPECT_EQ(route_label(s, model::Route::none()), "no output");
  EXPECT_EQ(route_label(s, model::Route::main()), "Out 1-2");
  EXPECT_EQ(route_label(s, model::Route::to_bus(50)), "Drums");
  EXPECT_EQ(route_label(s, model::Route::to_bus(99)), "bus?");
  EXPECT_EQ(route_label(s, model::Route::to_hardware("In 3")), "In 3");
}

TEST(Pickers, ListIsAsTallAsItsRowsUpToItsMaximum) {
  struct Case {
    std::size_t rows;
    float max_height, height;
  };
  const Case cases[] = {
      {0, 320.0f, 0.0f},      // no rows: no list above "No matches"
      {1, 320.0f, 24.0f},     // a short list leaves no space under its rows
      {13, 320.0f, 312.0f},   // fits
      {14, 320.0f, 320.0f},   // scrolls at the maximum
      {14, 40.0f, 64.0f},     // a scrolling list is never shorter than 64
  };
  for (const Case& c : cases) EXPECT_EQ(picker_list_height(c.rows, 24.0f, c.max_height), c.height) << c.rows;
}

TEST(Pickers, InputLabelOfEachTrackKind) {
  model::Session s = model::default_session();
  s.busses.push_back({50, "Drums", Layout::Stereo});
  using K = model::TrackKind;
  struct Case {
    K kind;
    model::Route input;
    const char* label;
  };
  // An Aux with no input reads "no input" in the Mix strip as in the Edit
  // window's I/O cell, not the none route's "no output".
  const Case cases[] = {
      {K::Audio, model::Route::none(), "In 1"},        {K::Midi, model::Route::none(), "In 1"},
      {K::Instrument, model::Route::none(), "In 1"},   {K::Video, model::Route::none(), "In 1"},
      {K::Aux, model::Route::none(), "no input"},      {K::Master, model::Route::none(), "no input"},
      {K::Vca, model::Route::none(), "no input"},      {K::Folder, model::Route::none(), "no input"},
      {K::Aux, model::Route::to_bus(50), "Drums"},     {K::Audio, model::Route::to_hardware("In 3"), "In 3"},
  };
  for (const Case& c : cases) {
    model::Track t;
    t.kind = c.kind;
    t.mixer.input = c.input;
    EXPECT_EQ(input_route_label(s, t), c.label) << static_cast<int>(c.kind);
  }
}

TEST(SectionHeadings, ShortForms) {
  EXPECT_EQ(section_abbreviation("INSTRUMENT"), "INST");
  EXPECT_EQ(section_abbreviation("INSERTS A-E"), "I A-E");
  EXPECT_EQ(section_abbreviation("SENDS F-J"), "S F-J");
  EXPECT_EQ(section_abbreviation("PREAMP"), "PREAMP");
  EXPECT_EQ(section_abbreviation("I / O"), "I / O");
  EXPECT_EQ(section_abbreviation("Instrument"), "Instrument");
  EXPECT_EQ(automation_label("touch/latch", false).text, "touch/latch");
  EXPECT_EQ(automation_label("touch/latch", true).text, "t/l");
  EXPECT_EQ(automation_label("read", false).text, "auto read");
  EXPECT_FALSE(automation_label("read", false).writing);
  EXPECT_TRUE(automation_label("trim", true).writing);
}

TEST(StripGeometry, WidthHeightFaderMeterAndPan) {
  model::Session s = model::default_session();
  const auto mono = s.add_track(model::TrackKind::Audio, Layout::Mono, std::string_view("Mono"));
  const auto stereo = s.add_track(model::TrackKind::Audio, Layout::Stereo, std::string_view("Stereo"));
  const auto six = s.add_track(model::TrackKind::Audio, Layout::Surround51, std::string_view("Six"));
  const auto vca = s.add_track(model::TrackKind::Vca, Layout::Mono, std::string_view("Vca"));
  ASSERT_TRUE(mono && stereo && six && vca);
  const std::vector<std::string> none;
  const auto m = strip_layout(s, *s.track_by_id(*mono), 0, 0, 300, false, none);
  EXPECT_EQ(m.strip.width(), 98.0f);
  EXPECT_EQ(m.strip.height(), 560.0f);
  EXPECT_GE(m.fader.height(), 120.0f);
  EXPECT_EQ(m.fader.width(), 90.0f * 0.6f);
  EXPECT_EQ(m.pan, PanControls::Knobs);
  EXPECT_EQ(m.knobs, 1);
  EXPECT_EQ(m.knob_size, 34.0f);
  EXPECT_EQ(m.meter_channels, 1u);
  EXPECT_EQ(m.group_button.y0, m.content_top);  // no sections
  EXPECT_TRUE(m.meter_scale);

  const auto n = strip_layout(s, *s.track_by_id(*stereo), 0, 0, 900, true, none);
  EXPECT_EQ(n.strip.width(), 64.0f);
  EXPECT_EQ(n.strip.height(), 900.0f);
  EXPECT_EQ(n.knobs, 2);
  EXPECT_EQ(n.knob_size, 22.0f);
  EXPECT_FALSE(n.meter_scale);

  const auto x = strip_layout(s, *s.track_by_id(*six), 0, 0, 900, false, none);
  EXPECT_EQ(x.fader.width(), 90.0f * 0.45f);
  EXPECT_EQ(x.meter_channels, 6u);
  EXPECT_EQ(strip_layout(s, *s.track_by_id(*vca), 0, 0, 900, false, none).pan, PanControls::None);

  // A tiny window: the fader keeps its 120 points.
  const auto all = strip_layout(s, *s.track_by_id(*mono), 0, 0, 100, false, {"all"});
  EXPECT_EQ(all.fader.height(), 120.0f);
  EXPECT_FALSE(all.colour_bar);  // "all" does not show the colour bar
  EXPECT_TRUE(strip_layout(s, *s.track_by_id(*mono), 0, 0, 100, false, {"color"}).colour_bar);
  EXPECT_EQ(shown_sections({"all"}).size(), 10u);
  EXPECT_EQ(shown_sections({"io", "sends_ae", "bogus"}).size(), 2u);

  // A stereo track on a 5.1 bus gets the surround panner (no height rows).
  s.busses.push_back({500, "Six Bus", Layout::Surround51});
  s.track_by_id(*stereo)->mixer.output = model::Route::to_bus(500);
  const auto p = strip_layout(s, *s.track_by_id(*stereo), 0, 0, 900, false, none);
  EXPECT_EQ(p.pan, PanControls::SurroundPanner);
  EXPECT_EQ(p.panner.width(), 86.0f);
  EXPECT_EQ(p.panner.height(), 86.0f + 11.0f);

  // Master: meter follows the first output path; a mono path shows two bars.
  ASSERT_TRUE(s.add_track(model::TrackKind::Master, Layout::Stereo, std::string_view("Master")));
  const model::Track* master = nullptr;
  for (const auto& t : s.tracks)
    if (t.kind == model::TrackKind::Master) master = &t;
  ASSERT_NE(master, nullptr);
  s.outputs.front().format = Layout::Mono;
  EXPECT_EQ(meter_channel_count(meter_format(s, *master)), 2u);
  EXPECT_FALSE(strip_layout(s, *master, 0, 0, 900, false, none).show_sm_row);
  EXPECT_EQ(meter_channel_count(model::ChannelFormat::ambisonics(3)), 16u);
  EXPECT_EQ(meter_channel_count(model::ChannelFormat::ambisonics(0)), 4u);
}

// The strip's ground is painted only where no solid section covers it: the
// pieces and the covered insides tile the strip exactly, and a section's
// rounded corners and edge pixels keep the ground below them.
TEST(StripGeometry, GroundLeavesOutOnlyTheInsideOfSolidSections) {
  model::Session s = model::default_session();
  const auto id = s.add_track(model::TrackKind::Audio, Layout::Stereo, std::string_view("A"));
  ASSERT_TRUE(id);
  const auto all = strip_layout(s, *s.track_by_id(*id), 0, 0, 1080, false, {"all"});
  EXPECT_EQ(all.solid_count, 8u);  // every section but the object button and the comments box
  const auto none = strip_layout(s, *s.track_by_id(*id), 0, 0, 1080, false, {});
  EXPECT_EQ(none.solid_count, 0u);

  auto area = [](const Rect& r) { return std::max(0.0f, r.width()) * std::max(0.0f, r.height()); };
  auto overlap = [&](const Rect& a, const Rect& b) {
    return area(Rect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)});
  };
  auto inside = [](const Rect& r, float x, float y) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; };
  struct Case {
    const char* name;
    Rect strip;
    std::vector<Rect> solid;
    std::size_t pieces;
  };
  const Rect strip{10, 0, 108, 1080};
  const std::vector<Case> cases = {
      {"no sections", strip, {}, 1},
      {"one panel", strip, {{14, 4, 104, 38}}, 4},
      {"two panels", strip, {{14, 4, 104, 38}, {14, 42, 104, 143}}, 7},
      {"too thin to leave anything out", strip, {{14, 4, 104, 10}}, 1},
      {"past the strip's foot", Rect{0, 0, 98, 200}, {{4, 150, 94, 251}}, 3},
      {"the whole layout", all.strip, {all.solid_sections.begin(), all.solid_sections.begin() + 8}, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroundPieces g = ground_pieces(c.strip, c.solid.data(), c.solid.size());
    EXPECT_EQ(g.count, c.pieces);
    float covered = 0;
    std::vector<Rect> tiles(g.rects.begin(), g.rects.begin() + static_cast<std::ptrdiff_t>(g.count));
    for (const Rect& p : tiles) {
      EXPECT_GE(p.x0, c.strip.x0);
      EXPECT_LE(p.x1, c.strip.x1);
      EXPECT_GE(p.y0, c.strip.y0);
      EXPECT_LE(p.y1, c.strip.y1);
      covered += area(p);
    }
    for (const Rect& r : c.solid) {
      // Corners and edge pixels of the section stay on the ground.
      for (const auto& [x, y] : {std::pair{r.x0 + 0.5f, r.y0 + 0.5f}, std::pair{r.x0 + 0.5f, r.cy()},
                                 std::pair{r.x1 - 0.5f, r.cy()}, std::pair{r.cx(), r.y0 + 2.5f},
                                 std::pair{r.cx(), r.y1 - 2.5f}, std::pair{r.x1 - 1.5f, r.y1 - 1.5f}}) {
        if (!inside(c.strip, x, y)) continue;
        EXPECT_TRUE(std::any_of(tiles.begin(), tiles.end(), [&](const Rect& p) { return inside(p, x, y); }))
            << x << "," << y;
      }
      const Rect in{r.x0 + 1, r.y0 + 3, r.x1 - 1, std::min(r.y1 - 3, c.strip.y1)};
      if (in.height() > 0) tiles.push_back(in);
    }
    // The pieces and the insides left out do not overlap and fill the strip.
    float total = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      total += area(tiles[i]);
      for (std::size_t j = i + 1; j < tiles.size(); ++j) EXPECT_EQ(overlap(tiles[i], tiles[j]), 0.0f) << i << " " << j;
    }
    EXPECT_FLOAT_EQ(total, area(c.strip));
    EXPECT_GT(covered, 0.0f);
  }
}

// A panel left out inside its slot rows paints every other pixel of its
// inside as the whole panel does, and nothing inside the rows; off the whole
// pixel grid it is painted whole.
TEST(StripPanel, HolesLeaveOutOnlyTheRowsOnWholePixels) {
  ImGuiContext* ctx = test::create_headless_context(200, 200);
  ImGui::NewFrame();  // sets up the shared draw-list data
  // Pixel centres painted fully opaque by a plain (untextured) triangle:
  // the vertex alphas interpolated at the centre, edges included, so the
  // anti-aliased fringe counts where it is still opaque.
  auto solid_cover = [](const ImDrawList& dl, int w, int h) {
    std::vector<int> cover(static_cast<std::size_t>(w * h), 0);
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (int i = 0; i + 2 < dl.IdxBuffer.Size; i += 3) {
      const ImDrawVert* v[3] = {&dl.VtxBuffer[dl.IdxBuffer[i]], &dl.VtxBuffer[dl.IdxBuffer[i + 1]],
                                &dl.VtxBuffer[dl.IdxBuffer[i + 2]]};
      if (v[0]->uv.x != white.x || v[0]->uv.y != white.y) continue;
      auto edge = [](ImVec2 a, ImVec2 b, float x, float y) { return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x); };
      const float area = edge(v[0]->pos, v[1]->pos, v[2]->pos.x, v[2]->pos.y);
      if (std::fabs(area) < 1e-6f) continue;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
          // Barycentric weights of the vertices opposite each edge.
          const float w0 = edge(v[1]->pos, v[2]->pos, px, py) / area, w1 = edge(v[2]->pos, v[0]->pos, px, py) / area,
                      w2 = edge(v[0]->pos, v[1]->pos, px, py) / area;
          if (w0 < -1e-5f || w1 < -1e-5f || w2 < -1e-5f) continue;
          auto alpha = [](const ImDrawVert* u) { return static_cast<float>((u->col >> IM_COL32_A_SHIFT) & 0xFF); };
          if (w0 * alpha(v[0]) + w1 * alpha(v[1]) + w2 * alpha(v[2]) >= 254.5f) ++cover[static_cast<std::size_t>(y * w + x)];
        }
    }
    return cover;
  };
  auto draw = [&](float dx, bool with_holes) {
    ImDrawList dl(ImGui::GetDrawListSharedData());
    dl._ResetForNewFrame();
    dl.PushClipRectFullScreen();
    dl.PushTextureID(ImGui::GetIO().Fonts->TexID);
    const Rect panel{4 + dx, 10, 94 + dx, 111};
    std::array<Rect, 5> rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const float top = panel.y0 + 15.0f + 17.0f * static_cast<float>(i);
      rows[i] = Rect{panel.x0 + 3, top + 2, panel.x1 - 3, top + 13};
    }
    if (with_holes) strip_panel(&dl, panel, rgb(36, 36, 38), rows);
    else strip_panel(&dl, panel, rgb(36, 36, 38));
    return std::pair{solid_cover(dl, 120, 120), rows};
  };
  const auto [whole, rows] = draw(0, false);
  const auto [holed, same_rows] = draw(0, true);
  auto in_rows = [&](int x, int y) {
    return std::any_of(rows.begin(), rows.end(), [&](const Rect& r) {
      return x + 0.5f > r.x0 && x + 0.5f < r.x1 && y + 0.5f > r.y0 && y + 0.5f < r.y1;
    });
  };
  int inside = 0, left_out = 0;
  for (int y = 12; y < 109; ++y)
    for (int x = 6; x < 92; ++x) {  // the panel less its rounded corners
      const std::size_t i = static_cast<std::size_t>(y * 120 + x);
      ASSERT_GT(whole[i], 0) << x << "," << y;
      if (in_rows(x, y)) {
        EXPECT_EQ(holed[i], 0) << x << "," << y;
        ++left_out;
      } else {
        EXPECT_GT(holed[i], 0) << x << "," << y;
        ++inside;
      }
    }
  EXPECT_EQ(left_out, 5 * 84 * 11);
  EXPECT_GT(inside, 0);
  // Half a pixel off the grid: the whole panel, rows included.
  const auto [shifted, shifted_rows] = draw(0.5f, true);
  EXPECT_GT(shifted[static_cast<std::size_t>((static_cast<int>(shifted_rows[0].cy())) * 120 + 50)], 0);
  ImGui::EndFrame();
  ImGui::DestroyContext(ctx);
}

TEST(Panner, PinningAndDivergence) {
  const auto far = panner_position(-1000.0f, -1000.0f, 50.0f, 50.0f, 38.0f);
  EXPECT_EQ(far, (std::pair{-1.0f, 1.0f}));
  EXPECT_EQ(panner_position(50.0f + 19.0f, 50.0f, 50.0f, 50.0f, 38.0f), (std::pair{0.5f, 0.0f}));
  EXPECT_EQ(panner_divergence_drag(0.2f, -100.0f), 1.0f);
  EXPECT_EQ(panner_divergence_drag(0.2f, 100.0f), 0.0f);
  const auto marks = speaker_marks(Layout::Surround51);
  ASSERT_EQ(marks.size(), 5u);  // no LFE
}

TEST(Panner, RowValueBars) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float value, width, fill;
  } rows[] = {
      {0.0f, 68.0f, 0.0f},     // no bar at all at 0
      {0.005f, 68.0f, 0.0f},   // under half a point
      {0.25f, 68.0f, 17.0f},   //
      {1.0f, 68.0f, 68.0f},    //
      {3.0f, 68.0f, 68.0f},    // clamped
      {-1.0f, 68.0f, 0.0f},    //
      {nan, 68.0f, 0.0f},      //
      {0.5f, 0.0f, 0.0f},      // a strip too narrow for a trough
  };
  for (const auto& r : rows) EXPECT_EQ(panner_row_fill(r.value, r.width), r.fill) << r.value << " " << r.width;
}

TEST(Painters, ColourArithmetic) {
  EXPECT_EQ(lerp_to_white(rgb(0, 100, 255), 0.5f), (Color{128, 178, 255, 255}));
  EXPECT_EQ(scale_color(rgb(150, 150, 152), 0.7f), (Color{105, 105, 106, 179}));
  EXPECT_EQ(slot_marker_color(SlotMarker{SlotMarkerKind::Letter, 'a'}, rgb(1, 2, 3)), rgb(1, 2, 3));
}

TEST(DragToggle, SweepSetsEveryBoxToTheFirstState) {
  std::optional<bool> target;
  bool boxes[4] = {false, true, false, true};
  // Press on the first (empty) box.
  EXPECT_TRUE(checkbox_drag_paint({true, true, false, true}, boxes[0], target));
  // Sweep across the others with the button held.
  for (int i = 1; i < 4; ++i) checkbox_drag_paint({true, false, false, true}, boxes[i], target);
  for (bool b : boxes) EXPECT_TRUE(b);
  // Released: passing over changes nothing.
  bool other = false;
  EXPECT_FALSE(checkbox_drag_paint({false, false, false, true}, other, target));
  EXPECT_FALSE(other);
  // A keyboard click flips without a target.
  EXPECT_TRUE(checkbox_drag_paint({false, false, true, false}, other, target));
  EXPECT_TRUE(other);
  EXPECT_FALSE(target.has_value());
}

// ---- widgets in a headless toolkit context ----

class Headless : public ::testing::Test {
 protected:
  Headless() {
    test::create_headless_context(800, 600);
    ImGuiIO& io = ImGui::GetIO();
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  }
  ~Headless() override { ImGui::DestroyContext(); }

  void frame(const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    io.MouseDown[1] = right;
    io.KeyAlt = alt;
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeysDown[k] = false;
    for (int k : keys) io.KeysDown[k] = true;
    for (char c : typed) io.AddInputCharacter(static_cast<unsigned>(c));
    keys.clear();
    typed.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    draw();
    ImGui::End();
    ImGui::Render();
  }
  // A press and a release at `at`, one frame each.
  void click(ImVec2 at, const std::function<void()>& draw) {
    mouse = at;
    down = true;
    frame(draw);
    down = false;
    frame(draw);
  }
  void press(int key, const std::function<void()>& draw) {
    keys = {key};
    frame(draw);
    frame(draw);  // the key goes up again
  }

  ImVec2 mouse{-100, -100};
  bool down = false, right = false, alt = false, ctrl = false, shift = false;
  std::vector<int> keys;
  std::string typed;
};

class ValueFieldTest : public Headless {
 protected:
  std::vector<float> values;
  bool editing = false;
  std::function<void()> draw = [this] {
    const auto r = value_field_ui(Rect{100, 100, 160, 114}, 4242, "-6.0", "-6.0", parse_db_text, 0.0f);
    editing = r.editing;
    if (r.value) values.push_back(*r.value);
    // Something else to click on.
    ImGui::SetCursorScreenPos(ImVec2(400, 400));
    ImGui::Button("elsewhere", ImVec2(50, 20));
  };
};

TEST_F(ValueFieldTest, TypedValueCommitsOnEnterOnly) {
  frame(draw);
  click(ImVec2(130, 107), draw);
  EXPECT_TRUE(editing);
  typed = "-12";
  frame(draw);
  EXPECT_TRUE(values.empty()) << "no value while typing";
  press(ImGuiKey_Enter, draw);
  EXPECT_EQ(values, (std::vector<float>{-12.0f}));
  EXPECT_FALSE(editing);
}

TEST_F(ValueFieldTest, RefusedEnterKeepsEditingAndEscapeDiscards) {
  frame(draw);
  click(ImVec2(130, 107), draw);
  typed = "abc";
  frame(draw);
  press(ImGuiKey_Enter, draw);
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(editing) << "a refused text leaves the editor open";
  typed = "-3";
  frame(draw);
  press(ImGuiKey_Enter, draw);
  EXPECT_EQ(values, (std::vector<float>{-3.0f}));

  click(ImVec2(130, 107), draw);
  typed = "5";
  frame(draw);
  press(ImGuiKey_Escape, draw);
  EXPECT_FALSE(editing);
  EXPECT_EQ(values.size(), 1u) << "Escape gives no value";
}

TEST_F(ValueFieldTest, FocusLossCommitsAndAltClickGivesTheDefault) {
  frame(draw);
  click(ImVec2(130, 107), draw);
  typed = "-9";
  frame(draw);
  click(ImVec2(420, 410), draw);
  EXPECT_EQ(values, (std::vector<float>{-9.0f}));
  EXPECT_FALSE(editing);

  alt = true;
  click(ImVec2(130, 107), draw);
  alt = false;
  EXPECT_EQ(values.back(), 0.0f);
  EXPECT_FALSE(editing);
  // A right click does nothing.
  mouse = ImVec2(130, 107);
  right = true;
  frame(draw);
  right = false;
  frame(draw);
  EXPECT_FALSE(editing);
  EXPECT_EQ(values.size(), 2u);
}

TEST_F(Headless, FaderDragsOneToOneAndFineWithCtrl) {
  const Rect r{100, 100, 140, 340};  // travel L = 200
  float value = -12.0f;
  std::vector<float> got;
  auto draw = [&] {
    if (auto v = fader_ui(r, value, 777)) {
      got.push_back(*v);
      value = *v;
    }
  };
  frame(draw);
  const float knob_y = 320.0f - fader_db_to_position(value) * 200.0f;
  mouse = ImVec2(120, knob_y);
  down = true;
  frame(draw);  // press
  mouse.y -= 10.0f;
  frame(draw);
  EXPECT_NEAR(value, fader_drag(-12.0f, -10.0f, 200.0f, false), 1e-4f);
  const float before = value;
  ctrl = true;
  mouse.y -= 10.0f;
  frame(draw);
  EXPECT_NEAR(value, fader_drag(before, -10.0f, 200.0f, true), 1e-4f);
  ctrl = false;
  const std::size_t n = got.size();
  frame(draw);  // held without moving: still reports
  EXPECT_EQ(got.size(), n + 1);
  down = false;
  frame(draw);
  got.clear();
  // Alt-click gives exactly 0 dB.
  alt = true;
  click(ImVec2(120, 200), draw);
  alt = false;
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 0.0f);
}

TEST_F(Headless, PanKnobDragsAndCentres) {
  float pan = 0.0f;
  bool changed = false;
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    changed = pan_knob(34.0f, pan, "Pan");
  };
  frame(draw);
  mouse = ImVec2(117, 117);
  down = true;
  frame(draw);
  mouse.y -= 50.0f;
  frame(draw);
  EXPECT_TRUE(changed);
  EXPECT_NEAR(pan, 0.5f, 1e-6f);
  mouse.x += 30.0f;
  mouse.y += 30.0f;  // right and down cancel out
  frame(draw);
  EXPECT_NEAR(pan, 0.5f, 1e-6f);
  down = false;
  frame(draw);
  // Double click centres.
  mouse = ImVec2(117, 117);
  click(mouse, draw);
  down = true;
  frame(draw);
  EXPECT_EQ(pan, 0.0f);
  down = false;
  frame(draw);
}

TEST_F(Headless, PannerPinsToTheEdgeAndAltDragsDivergence) {
  PanEdit last;
  float x = 0, y = 1, div = 0.2f;
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    last = surround_panner_ui(88.0f, speaker_marks(Layout::Surround51), x, y, div, false, 0.0f);
    if (last.position) std::tie(x, y) = *last.position;
    if (last.divergence) div = *last.divergence;
  };
  frame(draw);
  mouse = ImVec2(144, 144);
  down = true;
  frame(draw);
  mouse = ImVec2(0, 0);  // far past the top-left
  frame(draw);
  EXPECT_EQ(x, -1.0f);
  EXPECT_EQ(y, 1.0f);
  down = false;
  frame(draw);
  // Alt-drag upwards widens, the puck stays. (Pressed away from the first
  // press, so that the two presses do not make a double click.)
  alt = true;
  mouse = ImVec2(154, 154);
  down = true;
  frame(draw);
  mouse.y -= 30.0f;
  frame(draw);
  EXPECT_NEAR(div, 0.5f, 1e-5f);
  EXPECT_EQ(x, -1.0f);
  down = false;
  alt = false;
  frame(draw);
}

// The div and z rows draw their green bar only for a value above 0.
TEST_F(Headless, PannerRowsAtZeroDrawNoBar) {
  // Vertices in the puck's green (either theme) below the square, where
  // the two rows are.
  auto green_below = [](float top) {
    int n = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l)
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        const ImU32 rgb = v.col & ~IM_COL32_A_MASK;
        if (v.pos.y >= top && (rgb == IM_COL32(104, 220, 120, 0) || rgb == IM_COL32(18, 108, 40, 0))) ++n;
      }
    return n;
  };
  const auto marks = speaker_marks(Layout::Atmos514);
  for (const float value : {0.0f, 0.5f}) {
    frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(100, 100));
      (void)surround_panner_ui(88.0f, marks, 0.0f, 1.0f, value, true, value);
    });
    if (value == 0.0f) EXPECT_EQ(green_below(188.0f), 0);
    else EXPECT_GT(green_below(188.0f), 0);
  }
}

// The PREAMP trim field commits a typed value once, not per keystroke.
// Mend (issue 43): a typed trim is committed once, on Enter or focus loss.
TEST_F(Headless, TrimTypingIsOneCommandOnEnter) {
  model::Session s = model::default_session();
  const auto id = s.add_track(model::TrackKind::Audio, Layout::Mono, std::string_view("Vox"));
  ASSERT_TRUE(id);
  UiApp app(std::make_unique<engine::Engine>(std::move(s)), nullptr, FileDialogs{});
  app.ui_state.mix_views = {"mic_preamps"};
  app.fonts_applied = true;
  auto draw = [&] { app.draw_pass([&] { mix_window_ui(app, Rect{0, 0, 800, 600}); }); };
  frame(draw);
  // The trim field lies in the first strip's PREAMP panel.
  const auto& track = *app.engine().session().track_by_id(*id);
  std::size_t index = 0;
  for (std::uint64_t t : mix_tracks(app.engine().session())) {
    if (t == *id) break;
    ++index;
  }
  // The strips start at the area's corner (a borderless child has no padding).
  const float left = static_cast<float>(index) * (kStripWidth + 1.0f);
  const ImVec2 field(left + 49.0f, 27.0f);
  (void)track;
  const std::size_t undo_before = app.engine().undo_stack().size();
  click(field, draw);
  frame(draw);
  typed = "1";
  frame(draw);
  typed = "2";
  frame(draw);
  EXPECT_EQ(app.engine().session().track_by_id(*id)->mixer.trim_db, 0.0f) << "nothing applied while typing";
  press(ImGuiKey_Enter, draw);
  EXPECT_EQ(app.engine().session().track_by_id(*id)->mixer.trim_db, 12.0f);
  EXPECT_EQ(app.engine().undo_stack().size(), undo_before + 1);
}

// The speaker labels under a six-channel meter, with the program's fonts at
// the interface scales: each glyph is drawn once, texel for pixel from the
// face baked at 7 points times the scale, on whole display pixels, and a
// label's glyphs stand in one upward line.
TEST(StripMeterLabels, ReadCrisplyOnOneLineAtEveryScale) {
  const std::vector<std::string> labels = {"L", "R", "C", "LFE", "Ls", "Rs"};
  const std::vector<float> levels(6, 0.5f);
  // Bars that start and end between pixels, as a strip's do.
  const Rect meter{203.3f, 100.0f, 240.85f, 400.0f};
  // The fonts' scale is the program's: later tests find it as it was.
  struct KeepFontScale {
    ~KeepFontScale() { set_interface_font_scale(1.0f); }
  } keep;
  for (float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    test::create_headless_context(800, 600);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
    install_font_definitions(load_system_fonts());
    set_interface_font_scale(scale);
    int start = 0, end = 0;
    for (int i = 0; i < 4; ++i) {
      if (font_atlas_stale() || i == 0) build_font_atlas(*io.Fonts);
      ImGui::NewFrame();
      ImDrawList* dl = ImGui::GetForegroundDrawList();
      start = dl->VtxBuffer.Size;
      strip_meter_ui(dl, meter, levels, labels, false);
      end = dl->VtxBuffer.Size;
      ImGui::Render();
      if (!font_atlas_stale()) break;
    }
    ASSERT_FALSE(font_atlas_stale());
    EXPECT_EQ(turned_font(FontFamily::Proportional, 7.0f, "LFE").font->FontSize, 7.0f * scale);
    const ImDrawList* dl = ImGui::GetForegroundDrawList();
    const ImVec2 white = io.Fonts->TexUvWhitePixel;
    unsigned char* alpha = nullptr;
    int aw = 0, ah = 0;
    io.Fonts->GetTexDataAsAlpha8(&alpha, &aw, &ah);
    const float tex_w = static_cast<float>(io.Fonts->TexWidth), tex_h = static_cast<float>(io.Fonts->TexHeight);
    // Text is all that samples the atlas off its white texel: a run of such
    // vertices is one label, four to a glyph.
    auto is_text = [&](int i) { return dl->VtxBuffer[i].uv.x != white.x || dl->VtxBuffer[i].uv.y != white.y; };
    std::vector<std::vector<ImVec4>> glyphs;  // per label: x0, y0, x1, y1 of each glyph
    for (int i = start; i < end;) {
      if (!is_text(i)) {
        ++i;
        continue;
      }
      glyphs.emplace_back();
      for (; i + 3 < end && is_text(i); i += 4) {
        const ImDrawVert* v = &dl->VtxBuffer[i];
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f, u0 = 1e9f, u1 = -1e9f, t0 = 1e9f, t1 = -1e9f;
        for (int k = 0; k < 4; ++k) {
          EXPECT_NEAR(v[k].pos.x * scale, std::round(v[k].pos.x * scale), 0.01f) << "glyph corner between pixels";
          EXPECT_NEAR(v[k].pos.y * scale, std::round(v[k].pos.y * scale), 0.01f) << "glyph corner between pixels";
          x0 = std::min(x0, v[k].pos.x), x1 = std::max(x1, v[k].pos.x), y0 = std::min(y0, v[k].pos.y);
          y1 = std::max(y1, v[k].pos.y), u0 = std::min(u0, v[k].uv.x), u1 = std::max(u1, v[k].uv.x);
          t0 = std::min(t0, v[k].uv.y), t1 = std::max(t1, v[k].uv.y);
        }
        // Turned upwards: the glyph's texel columns run up the screen.
        EXPECT_NEAR((y1 - y0) * scale, (u1 - u0) * tex_w, 0.01f);
        EXPECT_NEAR((x1 - x0) * scale, (t1 - t0) * tex_h, 0.01f);
        // The straight strokes of the capitals lie on whole texels both
        // ways: none is spread faintly over two rows or columns.
        if (glyphs.size() == 4) {  // "LFE"
          int faint = 0;
          for (int ty = static_cast<int>(std::lround(t0 * tex_h)); ty < static_cast<int>(std::lround(t1 * tex_h)); ++ty)
            for (int tx = static_cast<int>(std::lround(u0 * tex_w)); tx < static_cast<int>(std::lround(u1 * tex_w)); ++tx) {
              const unsigned char a = alpha[static_cast<std::size_t>(ty) * static_cast<std::size_t>(io.Fonts->TexWidth) +
                                            static_cast<std::size_t>(tx)];
              if (a > 0x30 && a < 0xD0) ++faint;
            }
          EXPECT_EQ(faint, 0) << "half-covered texels in a glyph of LFE";
        }
        glyphs.back().push_back(ImVec4(x0, y0, x1, y1));
      }
    }
    ASSERT_EQ(glyphs.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      SCOPED_TRACE(labels[i]);
      ASSERT_EQ(glyphs[i].size(), labels[i].size()) << "each letter drawn once";
      float left = -1e9f, right = 1e9f;
      for (const ImVec4& g : glyphs[i]) left = std::max(left, g.x), right = std::min(right, g.z);
      EXPECT_LT(left, right) << "the letters share one line";
      // Read upwards: the first letter lowest, each next one above it.
      for (std::size_t k = 1; k < glyphs[i].size(); ++k) EXPECT_LE(glyphs[i][k].w, glyphs[i][k - 1].w + 0.01f);
    }
    ImGui::DestroyContext();
  }
}

}  // namespace
}  // namespace mix_strip_test
}  // namespace ostrel::ui_shell::mix
