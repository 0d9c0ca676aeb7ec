/*
 * Checks the SVG text of an engraved score at three levels: exact coordinates of single shapes, a
 * whole page against a stored golden file, and a page rendered to pixels. Small builders make
 * parts and events by hand, so most tests reach the engraver without a session; the golden and
 * rendering tests go through build_score first. Expected numbers follow from one layout: staves
 * start at y 110, staff lines lie 7 apart, staves 70 apart, and a system takes 70 per part plus
 * 40.
 */
#include "ostrel/engine/score_svg.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ostrel/engine/demo_session.hpp"
#include "score_fixture.hpp"

namespace ostrel::engine {
namespace score_svg_test {
namespace {

using testing::add_midi_track;
using testing::note;

// No pitches means a rest. Durations count sixteenths, so 16 fills a 4/4 measure and 6 is a dotted
// quarter.
ScoreEvent rest(std::uint32_t d) { return ScoreEvent{{}, d, false, false}; }
ScoreEvent ev(std::vector<std::uint8_t> p, std::uint32_t d, bool start = false) {
  return ScoreEvent{std::move(p), d, start, false};
}

// A part of `measures` 4/4 measures, each one whole-measure rest unless given.
ScorePart part(std::string name, std::size_t measures, std::vector<ScoreMeasure> first = {}, bool bass = false) {
  // Measures passed in stay at the front and the loop only appends, so a list already longer than
  // `measures` is kept whole.
  ScorePart p{std::move(name), std::move(first), bass};
  while (p.measures.size() < measures) p.measures.push_back(ScoreMeasure{{rest(16)}, 4, 4});
  return p;
}

// getline drops the line ends and yields no extra empty line after a final one, so the last entry
// is the closing tag and the trailing newline has to be checked on the svg itself.
std::vector<std::string> lines_of(const std::string& svg) {
  std::vector<std::string> out;
  std::istringstream in(svg);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search resumes one character after each hit, so overlapping hits count too.
std::size_t count(const std::string& svg, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = svg.find(piece); at != std::string::npos; at = svg.find(piece, at + 1)) ++n;
  return n;
}

// The svg of one measure holding `events` (one part, names off).
std::string one_measure(std::vector<ScoreEvent> events) {
  // The events need not add up to a full measure: many cases pass a single quarter, and its
  // position does not depend on what would follow.
  const std::vector<ScorePart> parts{part("P", 1, {ScoreMeasure{std::move(events), 4, 4}})};
  return engrave_score_svg(parts, ScoreSetup{"T", "", 1, false});
}

TEST(ScoreSvg, PageGeometry) {
  {
    // With names on, the staff runs from 122 to 746 and the first 30 units hold the clef. That
    // leaves 746 - 152 = 594 for four measures, 148.5 each, so the first bar line is at 152 +
    // 148.5 = 300.5.
    const std::vector<ScorePart> parts{part("Piano", 4)};
    const std::string svg = engrave_score_svg(parts, ScoreSetup{"T", "", 4, true});
    const auto lines = lines_of(svg);
    EXPECT_EQ(
        lines[0],
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="794" height="268" viewBox="0 0 794 268" font-family="serif">)");
    EXPECT_EQ(lines[1], R"(<rect width="100%" height="100%" fill="white"/>)");
    EXPECT_EQ(lines[2], R"(<text x="397" y="56" font-size="24" text-anchor="middle">T</text>)");
    EXPECT_EQ(lines[3], R"(<text x="48" y="128.0" font-size="11">Piano</text>)");
    // This is the top staff line; the bottom one is at 110 + 4 * 7 = 138, where the bar lines end.
    EXPECT_EQ(lines[4], R"(<line x1="122.0" y1="110.0" x2="746.0" y2="110.0" stroke="black" stroke-width="0.8"/>)");
    // Measure width 148.5: the first bar line and the second measure number.
    EXPECT_NE(svg.find(R"(<line x1="300.5" y1="110.0" x2="300.5" y2="138.0" stroke="black" stroke-width="1"/>)"),
              std::string::npos);
    EXPECT_NE(svg.find(R"(<text x="302.5" y="102.0" font-size="9">2</text>)"), std::string::npos);
    EXPECT_EQ(lines.back(), "</svg>");
    EXPECT_EQ(svg.back(), '\n');
  }
  {
    // The parts differ in length on purpose: the longest one sets the system count, so 9 measures
    // at 4 a system give 3 systems. The height is 3 * 180 + 158 = 698.
    const std::vector<ScorePart> parts{part("A", 9), part("B", 2, {}, true)};
    const std::string svg = engrave_score_svg(parts, ScoreSetup{"T", "Me", 4, false});
    EXPECT_NE(svg.find(R"(height="698" viewBox="0 0 794 698")"), std::string::npos);
    EXPECT_NE(svg.find(R"(<text x="746" y="84" font-size="13" text-anchor="end">Me</text>)"), std::string::npos);
    EXPECT_EQ(count(svg, "font-size=\"11\""), 0u);  // names off
    // Without names the staff starts at 52 instead of 122. The y of 110 limits the match to the
    // top line of the first staff, hence one hit.
    EXPECT_EQ(count(svg, R"(<line x1="52.0" y1="110.0" x2="746.0")"), 1u);
    // Every slot of every staff has its bar line: 3 systems x 2 staves x 4.
    EXPECT_EQ(count(svg, R"(stroke-width="1"/>)"), 24u);
    // System lines span both staves: 110 + 70 + 28, then 180 further down.
    EXPECT_NE(svg.find(R"(<line x1="52.0" y1="290.0" x2="52.0" y2="388.0" stroke="black" stroke-width="1.5"/>)"),
              std::string::npos);
    // The third system numbers its one measure and draws no others.
    EXPECT_NE(svg.find(R"(font-size="9">9</text>)"), std::string::npos);
    EXPECT_EQ(svg.find(R"(font-size="9">10</text>)"), std::string::npos);
    EXPECT_EQ(count(svg, "\U0001D122"), 3u);  // the bass part's clef on each system
  }
  // Zeros give the same height as one part in one system, 110 + 158 = 268, so an empty score still
  // has a page.
  EXPECT_EQ(score_page_height(0, 0, 0), 268.0);
}

// Heights follow from the staff step, counted from 0 at E4 on the bottom line (y 138) with 3.5 per
// step. B4 is step 4, so y is 138 - 14 = 124, and its stem is 24.5 long, ending at 148.5. Stems
// stand 4.3 left of the event's x of 92 when they go down and 4.3 right of it when they go up. In
// the chord of G4 and C5 the stem starts at the lower head, 131, and ends 24.5 above the upper
// one, 120.5 - 24.5 = 96.
TEST(ScoreSvg, StemsLedgerLinesHeadsDotsAndFlags) {
  struct Case {
    const char* what;
    std::vector<ScoreEvent> events;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Names off: the measure starts at 82, the event at 92; y0 = 110.
  const Case cases[] = {
      {"B4 on the middle line stems down", {ev({71}, 4)}, {R"(<line x1="87.7" y1="124.0" x2="87.7" y2="148.5")"}, {}},
      {"A4 below it stems up", {ev({69}, 4)}, {R"(<line x1="96.3" y1="127.5" x2="96.3" y2="103.0")"}, {}},
      {"a chord of steps 2 and 5 stems up",
       {ev({67, 72}, 4)},
       {R"(<line x1="96.3" y1="131.0" x2="96.3" y2="96.0")"},
       {}},
      {"middle C has a ledger line through it",
       {ev({60}, 4)},
       {R"(<line x1="85.0" y1="145.0" x2="99.0" y2="145.0" stroke="black" stroke-width="0.8"/>)"},
       {}},
      {"D4 has none", {ev({62}, 4)}, {}, {R"(x1="85.0")"}},
      {"B3 has the one above it", {ev({59}, 4)}, {R"(<line x1="85.0" y1="145.0" x2="99.0" y2="145.0")"}, {}},
      {"A5 has the one below it", {ev({81}, 4)}, {R"(<line x1="85.0" y1="103.0" x2="99.0" y2="103.0")"}, {}},
      {"a dotted quarter: black head, stem, dot, no flag",
       {ev({69}, 6)},
       {R"(fill="black" stroke="black" stroke-width="1.1"/>)", R"(<circle cx="100.0" cy="126.0" r="1.3"/>)",
        R"(<line x1="96.3")"},
       {"stroke-width=\"1.4\""}},
      {"a dotted half: white head and stem", {ev({69}, 12)}, {R"(fill="white")", R"(<line x1="96.3")"}, {}},
      {"a whole note: white head, no stem", {ev({69}, 16)}, {R"(fill="white")"}, {R"(<line x1="96.3")"}},
      {"an eighth has one flag",
       {ev({69}, 2)},
       {R"(<path d="M96.3 103.0 q 7 4.5 5 9.0" fill="none" stroke="black" stroke-width="1.4"/>)"},
       {"M96.3 108.0"}},
      {"a sixteenth stemmed down has two flags",
       {ev({74}, 1)},
       {R"(<path d="M87.7 141.5 q 7 -4.5 5 -9.0")", R"(<path d="M87.7 136.5 q 7 -4.5 5 -9.0")"},
       {}},
      {"a sharp and a tie",
       {ev({61}, 4, true)},
       {R"(<text x="78.0" y="149.0" font-size="12">♯</text>)", R"(<path d="M95.0 151.0 q 8 5 16 0" fill="none")"},
       {}},
      {"a sixteenth rest: two circles and a line",
       {rest(1)},
       {R"(<circle cx="90.0" cy="121.0" r="2"/>)",
        R"(<line x1="94.5" y1="120.0" x2="91.0" y2="131.0" stroke="black" stroke-width="1.2"/>)",
        R"(<circle cx="88.5" cy="126.0" r="2"/>)"},
       {}},
      {"a whole rest hangs from the second line",
       {rest(16)},
       {R"(<rect x="87.5" y="117.0" width="9" height="3.5"/>)"},
       {}},
      {"a dotted half rest sits on the middle line",
       {rest(12)},
       {R"(<rect x="87.5" y="120.5" width="9" height="3.5"/>)", R"(<circle cx="99.0" cy="120.5" r="1.3"/>)"},
       {}},
      {"a quarter rest", {rest(4)}, {R"(<path d="M90.0 115.0 l 4 5 l -4 4 l 4 5 q -6 -2 -2 5")"}, {}},
  };
  // The searches are for exact text, so a change in number format or attribute order fails here
  // even if the picture stays the same. An absent piece has to be one that only the unwanted shape
  // would write: x1="85.0" is the left end of a ledger line, 92 - 7, and stroke-width 1.4 belongs
  // to flags.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole and half rests are told apart by y alone: the same 3.5 high box spans 117 to 120.5
    // when it hangs from the second line and 120.5 to 124 when it sits on the middle one.
    const std::string svg = one_measure(c.events);
    for (const auto& p : c.present) EXPECT_NE(svg.find(p), std::string::npos) << p << "\n" << svg;
    for (const auto& a : c.absent) EXPECT_EQ(svg.find(a), std::string::npos) << a << "\n" << svg;
  }
}

TEST(ScoreSvg, EscapesTexts) {
  // All three texts that come from the user are covered: title, composer and part name, the last
  // drawn only because names are on. The title's control character has to vanish, so the closing
  // tag follows the b directly.
  const std::vector<ScorePart> parts{part("L<R & \"Q\"", 1)};
  const std::string svg = engrave_score_svg(parts, ScoreSetup{"a<b\x01", "c&d", 4, true});
  EXPECT_NE(svg.find(">a&lt;b</text>"), std::string::npos);
  EXPECT_NE(svg.find(">c&amp;d</text>"), std::string::npos);
  EXPECT_NE(svg.find(">L&lt;R &amp; &quot;Q&quot;</text>"), std::string::npos);
}

TEST(ScoreSvg, MatchesTheGoldenPage) {
  model::Session s = model::default_session();
  // The notes cover several shapes on one page: a chord, single sixteenths such as the 240 ticks
  // at 1440, a pitch that needs an accidental (70), and a tie, since the last note runs from 3600
  // to 4800 across the bar line at 3840.
  add_midi_track(s, "Keys",
                 {note(60, 0, 960), note(64, 0, 960), note(67, 960, 480), note(70, 1440, 240), note(72, 1680, 1440),
                  note(65, 3600, 1200)});
  add_midi_track(s, "Bass", {note(36, 0, 2880), note(43, 3840, 3840)});
  const auto parts = build_score(s, {});
  const std::string svg = engrave_score_svg(parts, ScoreSetup{"Golden <Page>", "Ostrel", 2, true});
  // The golden text is read before the optional rewrite, so a run that updates the file still
  // compares with the old contents and fails if they differ. The next run compares with the new
  // ones.
  const std::string golden = test::read_text(std::string(OSTREL_TEST_DATA_DIR) + "/score_page.svg");
  if (std::getenv("OSTREL_UPDATE_GOLDEN") != nullptr) {
    test::write_text(std::string(OSTREL_TEST_DATA_DIR) + "/score_page.svg", svg);
  }
  EXPECT_EQ(svg, golden);
}

// Rows of a PNG from rsvg-convert: the share of dark pixels between two
// columns, for each row asked for; the first line is "width height".
const char* kRowDarkness = R"PY(
import sys, struct, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, ihdr = 8, b'', None
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR': ihdr = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT': idat += body
    pos += 12 + n
w, h, depth, ctype = ihdr[:4]
assert depth == 8 and ctype in (2, 6), ihdr
bpp = 4 if ctype == 6 else 3
raw = zlib.decompress(idat)
stride = w * bpp
rows, prev, i = [], bytearray(stride), 0
for y in range(h):
    f = raw[i]; line = bytearray(raw[i + 1:i + 1 + stride]); i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b = prev[x]
        c = prev[x - bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
print(w, h)
x0, x1 = int(sys.argv[2]), int(sys.argv[3])
for y in map(int, sys.argv[4:]):
    line = rows[y]
    dark = 0
    for x in range(x0, x1):
        px = line[x * bpp:x * bpp + bpp]
        alpha = px[3] if bpp == 4 else 255
        lum = (px[0] + px[1] + px[2]) / 3 * alpha / 255 + 255 * (255 - alpha) / 255
        dark += lum < 200
    print(y, '%.3f' % (dark / (x1 - x0)))
)PY";

TEST(ScoreSvg, OutsideToolsReadAndRenderThePages) {
  test::TempDir dir;
  const model::Session demo = build_demo_session();
  const auto demo_parts = build_score(demo, {});
  ScoreSetup setup = read_score_setup(demo);
  // The second page has markup and a control character in its texts. The third packs a measure
  // with 1 + 3 + 2 + 6 + 4 = 16 sixteenths, with pitches far above and below the staff.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"demo.svg", engrave_score_svg(demo_parts, setup)},
      {"names_off.svg", engrave_score_svg(demo_parts, ScoreSetup{"A & <B>", "\x02x", 3, false})},
      {"edge.svg", one_measure({ev({60}, 1), ev({61, 84}, 3, true), rest(2), ev({48}, 6), rest(4)})},
  };
  if (test::have_oracle_tool("xmllint")) {
    for (const auto& [name, svg] : pages) {
      test::write_text(dir / name, svg);
      auto r = test::run("xmllint --noout " + test::shell_quote((dir / name).string()), true);
      EXPECT_TRUE(r.ok()) << name << ": " << r.out;
    }
  }
  // The rendering half needs both tools; without them the test ends here and counts as passed.
  if (!test::have_oracle_tool("rsvg-convert") || ::access(test::kSystemPython, X_OK) != 0) return;
  // Written again because the loop above is skipped when xmllint is absent.
  test::write_text(dir / "demo.svg", pages[0].second);
  auto png = test::run("rsvg-convert " + test::shell_quote((dir / "demo.svg").string()) + " -o " +
                           test::shell_quote((dir / "demo.png").string()),
                       true);
  ASSERT_TRUE(png.ok()) << png.out;
  // The script undoes the PNG row filters itself and accepts only 8-bit RGB or RGBA. Transparent
  // pixels are blended over white, and a pixel counts as dark when its mean level is under 200.
  test::write_text(dir / "rows.py", kRowDarkness);
  // Demo: two parts, 24 measures, 4 bars a system: six systems of 180.
  const int height = static_cast<int>(score_page_height(2, 24, 4));
  // The row positions below are built from six systems of 180, so a different layout has to stop
  // the test here rather than fail row by row.
  ASSERT_EQ(height, 6 * 180 + 158);
  std::string rows;
  std::vector<int> line_rows, gap_rows;
  for (int system = 0; system < 6; ++system) {
    for (int staff = 0; staff < 2; ++staff) {
      // For the second staff of the second system this gives 110 + 180 + 70 = 360.
      const int y0 = 110 + system * 180 + staff * 70;
      for (int l = 0; l < 5; ++l) line_rows.push_back(y0 + 7 * l);
      // A staff ends at y0 + 28. The next begins at y0 + 70 within a system, or y0 + 110 after its
      // second staff, so y0 + 45 lies in the gap either way.
      gap_rows.push_back(y0 + 45);  // between the staves
    }
  }
  // Each number brings its own leading space, because the list is appended straight after the
  // column arguments.
  for (int y : line_rows) rows += " " + std::to_string(y) + " " + std::to_string(y - 1);
  for (int y : gap_rows) rows += " " + std::to_string(y);
  // Columns from the first measure on; the names and clefs lie further left.
  auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote((dir / "rows.py").string()) + " " +
                         test::shell_quote((dir / "demo.png").string()) + " 160 740" + rows,
                     true);
  ASSERT_TRUE(r.ok()) << r.out;
  // The size line has to be read first; the rest of the output is pairs of row and dark share,
  // which the loop below reads until the text ends.
  std::istringstream in(r.out);
  int w = 0, h = 0;
  in >> w >> h;
  EXPECT_EQ(w, 794);
  EXPECT_EQ(h, height);
  std::map<int, double> darkness;
  for (int y; in >> y;) in >> darkness[y];
  // Staff lines at integer y fall on one pixel row (or half on two): allow
  // for that by asking the row or the one above it.
  for (int y : line_rows) {
    // A staff line crosses all 580 sampled columns, so one row should be mostly dark. Stems,
    // ledger lines and low notes may reach a gap row, which is why its limit is 0.2 and not zero.
    EXPECT_GT(std::max(darkness[y], darkness[y - 1]), 0.5) << "staff line row " << y;
  }
  for (int y : gap_rows) EXPECT_LT(darkness[y], 0.2) << "gap row " << y;
}

}  // namespace
}  // namespace score_svg_test
}  // namespace ostrel::engine
