// Memory locations: creation rules, lookup by number, id or name, edits,
// recall and stepping between locations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edit_session.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {
namespace markers_commands_test {
namespace {

using testing::run;
using nlohmann::json;

// The braces are not filled by fmt here; unknown() puts the command's id in their place.
const char* kUnknown = "!bad parameters for `{}`: unknown memory location (give `number`, `id` or `name`)";

std::string unknown(std::string_view id) {
  std::string s = kUnknown;
  return s.replace(s.find("{}"), 2, id);
}

// The list is kept in start order, so this is the earliest location and not always the first one
// added. at() throws on an empty list. The reference must not be kept across a command that adds,
// removes or sorts locations.
const model::MemoryLocation& only(const Engine& e) { return e.session().markers.at(0); }

TEST(MarkersAdd, DefaultsFromSelectionAndTransport) {
  model::Session s = model::default_session();
  s.edit.selection = {1000, 5000};
  Engine e(s);
  EXPECT_EQ(run(e, "markers.add"), (json{{"id", 1}, {"number", 1}}));
  const auto& m = only(e);
  EXPECT_EQ(m.name, "Marker 1");
  EXPECT_EQ(m.kind, model::MarkerKind::Marker);
  // A plain marker takes only the start of the selection, so its end is 1000 and not 5000.
  EXPECT_EQ(std::pair(m.start, m.end), (std::pair<std::int64_t, std::int64_t>(1000, 1000)));
  EXPECT_EQ(m.ruler, 1);
  EXPECT_EQ(e.undo_stack().size(), 1u);

  // While playing, a marker goes to the transport position; its end stays
  // at the selection start and is then raised to the start.
  e.transport_mut() = {7000, true, false};
  run(e, "markers.add");
  EXPECT_EQ(e.session().markers.back().start, 7000);
  EXPECT_EQ(e.session().markers.back().end, 7000);
  // At 100 the end taken from the selection start, 1000, already lies after the start, so it is
  // left alone and the marker spans 100 to 1000.
  e.transport_mut() = {100, true, false};
  run(e, "markers.add");
  EXPECT_EQ(std::pair(e.session().markers.front().start, e.session().markers.front().end),
            (std::pair<std::int64_t, std::int64_t>(100, 1000)));
}

TEST(MarkersAdd, KindsPositionsAndRulers) {
  model::Session s = model::default_session();
  s.edit.selection = {200, 900};
  // Kinds match by exact lower-case name, and anything else, even `Selection`, gives a Marker.
  // `at` beats both `start` and `end`, an `end` before the start is raised to it, and a numeric
  // ruler is rounded and held to 1 to 5, so 2.5 gives 3 and 9 gives 5. At 48000 frames a second,
  // 1.5 seconds is 72000.
  struct Case {
    json params;
    model::MarkerKind kind;
    std::int64_t start, end;
    int ruler;
  } cases[] = {
      {{{"kind", "selection"}}, model::MarkerKind::Selection, 200, 900, 1},
      {{{"kind", "Selection"}}, model::MarkerKind::Marker, 200, 200, 1},
      {{{"kind", "none"}, {"end", 4000}}, model::MarkerKind::None, 4000, 4000, 1},
      {{{"kind", "selection"}, {"end", 4000}}, model::MarkerKind::Selection, 4000, 4000, 1},
      {{{"kind", 3}, {"start", 500}, {"end", 100}}, model::MarkerKind::Marker, 500, 500, 1},
      {{{"at", -10}}, model::MarkerKind::Marker, 0, 0, 1},
      {{{"start", 10}, {"end", 20}, {"at", 30}}, model::MarkerKind::Marker, 30, 30, 1},
      {{{"start", 10}, {"end", 20}}, model::MarkerKind::Marker, 10, 20, 1},
      {{{"ruler", 9}}, model::MarkerKind::Marker, 200, 200, 5},
      {{{"ruler", 0}}, model::MarkerKind::Marker, 200, 200, 1},
      {{{"ruler", -3}}, model::MarkerKind::Marker, 200, 200, 1},
      {{{"ruler", 2.5}}, model::MarkerKind::Marker, 200, 200, 3},
      {{{"ruler", "2"}}, model::MarkerKind::Marker, 200, 200, 1},
      {{{"at", {{"seconds", 1.5}}}}, model::MarkerKind::Marker, 72000, 72000, 1},
  };
  for (const auto& c : cases) {
    // Each case has an engine of its own, so only() is sure to see the location that case added.
    Engine e(s);
    ASSERT_FALSE(run(e, "markers.add", c.params).is_string()) << c.params.dump();
    const auto& m = only(e);
    EXPECT_EQ(m.kind, c.kind) << c.params.dump();
    EXPECT_EQ(m.start, c.start) << c.params.dump();
    EXPECT_EQ(m.end, c.end) << c.params.dump();
    EXPECT_EQ(m.ruler, c.ruler) << c.params.dump();
  }
  Engine e(s);
  EXPECT_EQ(run(e, "markers.add", {{"at", "nonsense"}}),
            "!bad parameters for `markers.add`: cannot parse position `nonsense`");
  // A position that cannot be parsed refuses the whole command, leaving neither a location nor an
  // undo step.
  EXPECT_TRUE(e.session().markers.empty());
  EXPECT_TRUE(e.undo_stack().empty());
}

TEST(MarkersAdd, NumbersAreNeverReusedAndNamesCountLocations) {
  Engine e(model::default_session());
  // The starts are 3000, 2000 and 1000, so numbers run opposite to the list's order.
  for (int i = 0; i < 3; ++i) run(e, "markers.add", {{"at", 1000 * (3 - i)}});
  // Kept in start order: the third added sits first.
  EXPECT_EQ(e.session().markers.front().number, 3u);
  EXPECT_EQ(run(e, "markers.delete", {{"number", 2}}), json::object());
  // Number 2 is free again after the delete but is not handed out: the new location gets 4. An
  // empty name counts as given and is not replaced by the default.
  EXPECT_EQ(run(e, "markers.add", {{"at", 0}, {"name", ""}}), (json{{"id", 4}, {"number", 4}}));
  EXPECT_EQ(e.session().markers.front().name, "");
  run(e, "markers.add", {{"at", 10}});
  // The starts are now 0, 10, 1000 and 3000, which puts the new location at index 1.
  EXPECT_EQ(e.session().markers[1].name, "Marker 4");  // three locations before it
}

TEST(MarkersResolve, NumberThenIdThenName) {
  Engine e(model::default_session());
  run(e, "markers.add", {{"at", 100}, {"name", "Verse"}});   // id 1, number 1
  run(e, "markers.add", {{"at", 200}, {"name", "Chorus"}});  // id 2, number 2
  // A usable number that matches nothing fails without trying `id`.
  EXPECT_EQ(run(e, "markers.edit", {{"number", 7}, {"id", 1}, {"comments", "x"}}), unknown("markers.edit"));
  // A number of another kind falls through to `id`, then `name`.
  EXPECT_EQ(run(e, "markers.recall", {{"number", "1"}, {"id", 2}}), (json{{"at", 200}}));
  // A negative id is not usable as an id, so the lookup goes on to the name, where a usable id
  // without a match would fail.
  EXPECT_EQ(run(e, "markers.recall", {{"id", -1}, {"name", "Verse"}}), (json{{"at", 100}}));
  // Names are compared with their case.
  EXPECT_EQ(run(e, "markers.recall", {{"name", "verse"}}), unknown("markers.recall"));
  // Parameters that are not an object hold none of the three keys, so this is the same refusal and
  // not a different error.
  EXPECT_EQ(run(e, "markers.delete", json::array()), unknown("markers.delete"));
  EXPECT_EQ(run(e, "markers.delete", {{"id", 99}}), unknown("markers.delete"));
  EXPECT_EQ(e.session().markers.size(), 2u);
}

TEST(MarkersEdit, ColourNameCommentsAndMove) {
  Engine e(model::default_session());
  run(e, "markers.add", {{"start", 1000}, {"end", 3000}, {"name", "Take"}});
  struct Case {
    json color;
    std::string answer;
  } colours[] = {
      {json::array({256, 0, 0}), "`color` components must be integers 0..=255"},
      {json::array({1.5, 0, 0}), "`color` components must be integers 0..=255"},
      {json::array({-1, 0, 0}), "`color` components must be integers 0..=255"},
      {json::array({0, 0}), "`color` must be [r,g,b] or null"},
      {"red", "`color` must be [r,g,b] or null"},
      {7, "`color` must be [r,g,b] or null"},
  };
  for (const auto& c : colours) {
    // The comments sent along with the bad colour must not be kept: an edit is applied whole or
    // not at all.
    EXPECT_EQ(run(e, "markers.edit", {{"number", 1}, {"color", c.color}, {"comments", "lost"}}),
              "!bad parameters for `markers.edit`: " + c.answer)
        << c.color.dump();
  }
  EXPECT_EQ(only(e).comments, "");
  EXPECT_EQ(run(e, "markers.edit", {{"number", 1}, {"color", {255, 0, 0}}}), json::object());
  EXPECT_EQ(only(e).color, (model::Rgb{255, 0, 0}));
  run(e, "markers.edit", {{"name", "Take"}, {"comments", "keep"}});
  EXPECT_EQ(only(e).name, "Take");  // found by name, no rename
  EXPECT_EQ(only(e).color, (model::Rgb{255, 0, 0}));
  // `name` finds the location and `rename` changes it. A null colour removes the colour, while
  // leaving `color` out, as the edit before did, keeps it.
  run(e, "markers.edit", {{"name", "Take"}, {"rename", "Lead"}, {"color", nullptr}});
  EXPECT_EQ(only(e).name, "Lead");
  EXPECT_EQ(only(e).color, std::nullopt);
  EXPECT_EQ(only(e).comments, "keep");
  // A move keeps the length: 1000 to 3000 becomes 48000 to 50000. The move to -5 below is held at
  // 0, and the length of 2000 is still kept.
  run(e, "markers.edit", {{"number", 1}, {"at", 48000}});
  EXPECT_EQ(std::pair(only(e).start, only(e).end), (std::pair<std::int64_t, std::int64_t>(48000, 50000)));
  run(e, "markers.edit", {{"number", 1}, {"at", -5}});
  EXPECT_EQ(std::pair(only(e).start, only(e).end), (std::pair<std::int64_t, std::int64_t>(0, 2000)));

  // A move re-sorts the list, stably.
  run(e, "markers.add", {{"at", 100}});
  run(e, "markers.edit", {{"number", 2}, {"at", 0}});
  // Both locations now start at 0, and number 1 stays ahead because equal starts keep their order.
  EXPECT_EQ(e.session().markers[0].number, 1u);
  EXPECT_EQ(e.session().markers[1].number, 2u);
}

TEST(MarkersRecall, ByKindWithLocateAndNoUndo) {
  model::Session s = model::default_session();
  s.edit.selection = {5, 6};
  Engine e(s);
  run(e, "markers.add", {{"at", 300}});
  run(e, "markers.add", {{"kind", "selection"}, {"start", 1000}, {"end", 2000}});
  run(e, "markers.add", {{"kind", "none"}, {"at", 4000}});
  const std::size_t undo = e.undo_stack().size();
  // Requests queued by the setup are thrown away, so the list compared at the end holds only what
  // the recalls sent.
  e.take_transport_requests();

  EXPECT_EQ(run(e, "markers.recall", {{"number", 3}}), (json{{"at", 4000}}));
  // The kind decides what happens to the selection: `none` leaves it as it was and moves just the
  // playhead, `selection` restores its range, and a marker collapses it to a point.
  EXPECT_EQ(e.session().edit.selection, (model::Range{5, 6}));
  EXPECT_EQ(e.session().edit.playhead, 4000);
  EXPECT_EQ(run(e, "markers.recall", {{"number", 2}}), (json{{"at", 1000}}));
  EXPECT_EQ(e.session().edit.selection, (model::Range{1000, 2000}));
  EXPECT_EQ(run(e, "markers.recall", {{"number", 1}}), (json{{"at", 300}}));
  EXPECT_EQ(e.session().edit.selection, (model::Range{300, 300}));
  const std::vector<TransportRequest> want{{5, 4000}, {5, 1000}, {5, 300}};
  EXPECT_EQ(e.take_transport_requests(), want);
  // A recall is written to the journal but adds no undo step, so stepping back through edits does
  // not undo mere moves.
  EXPECT_EQ(e.undo_stack().size(), undo);
  EXPECT_EQ(e.journal().back().id, "markers.recall");
}

TEST(MarkersStep, NextAndPreviousFromTheInsertionPoint) {
  model::Session s = model::default_session();
  Engine e(s);
  // Two locations share the start 1000, to show that stepping goes by position and not by
  // location.
  for (int at : {1000, 1000, 3000, 500}) run(e, "markers.add", {{"at", at}});
  run(e, "markers.add", {{"kind", "selection"}, {"start", 2000}, {"end", 2500}});
  e.take_transport_requests();
  const std::size_t undo = e.undo_stack().size();
  e.session_mut().edit.selection = {1000, 1800};

  EXPECT_EQ(run(e, "markers.next"), (json{{"at", 2000}}));  // skips those at the point
  // Stepping onto a location of kind `selection` only places the insertion point at its start;
  // recalling it would have selected 2000 to 2500.
  EXPECT_EQ(e.session().edit.selection, (model::Range{2000, 2000}));
  EXPECT_EQ(e.session().edit.playhead, 2000);
  EXPECT_EQ(run(e, "markers.next"), (json{{"at", 3000}}));
  const std::uint64_t revision = e.revision();
  const model::Session before = e.session();
  // With nothing further on, the command still succeeds, but it changes neither the session nor
  // its revision.
  EXPECT_EQ(run(e, "markers.next"), (json{{"moved", false}}));
  EXPECT_EQ(e.revision(), revision);
  EXPECT_TRUE(e.session() == before);
  EXPECT_EQ(run(e, "markers.previous"), (json{{"at", 2000}}));
  EXPECT_EQ(run(e, "markers.previous"), (json{{"at", 1000}}));
  // The two locations at 1000 count as one stop, so the next step back goes straight to 500.
  EXPECT_EQ(run(e, "markers.previous"), (json{{"at", 500}}));
  EXPECT_EQ(run(e, "markers.previous"), (json{{"moved", false}}));
  // Seven steps were tried and five moved. The two that answered `moved` false sent no request to
  // the transport.
  const std::vector<TransportRequest> want{{5, 2000}, {5, 3000}, {5, 2000}, {5, 1000}, {5, 500}};
  EXPECT_EQ(e.take_transport_requests(), want);
  EXPECT_EQ(e.undo_stack().size(), undo);
}

}  // namespace
}  // namespace markers_commands_test
}  // namespace ostrel::engine
