/*
 * Draws finished score parts as one SVG page, with systems of a set number of bars stacked
 * downwards. The engraver works out the page measures, then goes by system, part and bar, passing
 * each event to a drawer for rests or for pitched notes; these append elements to one shared page
 * buffer. Vertical positions start from y0, the top line of a staff, and grow downwards. The
 * system height is worked out both in the page height function and in the engraver, so the two
 * must change together.
 */
#include "ostrel/engine/score_svg.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace ostrel::engine {

namespace {

constexpr double kRight = 746.0;
constexpr double kTop = 110.0;
// From the top line of one staff to that of the next. A staff is 28 high, which leaves 42 for
// ledger lines, stems and bar numbers.
constexpr double kStaffGap = 70.0;
// Four gaps make the 28 that appears as a plain number in the drawing code, so a change here must
// be carried there.
constexpr double kLineGap = 7.0;

// Diatonic steps above the bottom line: E4 is 0 on a treble staff, G2 on a
// bass staff.
int staff_step(std::uint8_t pitch, bool bass) {
  // A sharp shares the step of the natural below it, so C and C sharp are both 0; the sign is
  // drawn separately.
  static constexpr int kLetter[12] = {0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6};
  const int octave = pitch / 12;
  // E4 is 64: 5 * 7 + 2 - 37 = 0. G2 is 43: 3 * 7 + 4 - 25 = 0. The octave is the plain pitch /
  // 12, one above the written octave number, and the offsets allow for that.
  return octave * 7 + kLetter[pitch % 12] - (bass ? 25 : 37);
}

// These must be the pitch classes that kLetter folds onto the natural below, or a note would lose
// its sign.
bool is_sharp(std::uint8_t pitch) {
  const int pc = pitch % 12;
  return pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
}

class Page {
 public:
  void line(double x1, double y1, double x2, double y2, std::string_view width) {
    out_ += fmt::format(R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="black" stroke-width="{}"/>)",
                        x1, y1, x2, y2, width);
    out_ += '\n';
  }
  // Text goes in as it is, so names and titles must pass through xml_escape before they get here.
  void raw(std::string text) {
    out_ += text;
    out_ += '\n';
  }
  // Moves the buffer out, so it is the last call on a page.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void rest(Page& page, double x, double y0, std::uint32_t duration) {
  // The middle line of the staff, from which most rests are placed.
  const double ym = y0 + 14.0;
  switch (duration) {
    case 4:
    case 6:
      page.raw(fmt::format(
          R"(<path d="M{:.1f} {:.1f} l 4 5 l -4 4 l 4 5 q -6 -2 -2 5" fill="none" stroke="black" stroke-width="1.8"/>)",
          x - 2.0, ym - 9.0));
      break;
    case 8:
    case 12:
      // Stands on the middle line: its top is 3.5 above ym and it is 3.5 high. The whole rest
      // below has the same shape but hangs from the line at y0 + 7.
      page.raw(fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="9" height="{:.1f}"/>)", x - 4.5, ym - 3.5, 3.5));
      break;
    case 16:
      page.raw(fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="9" height="{:.1f}"/>)", x - 4.5, y0 + 7.0, 3.5));
      break;
    default:
      page.raw(fmt::format(R"(<circle cx="{:.1f}" cy="{:.1f}" r="2"/>)", x - 2.0, ym - 3.0));
      page.line(x + 2.5, ym - 4.0, x - 1.0, ym + 7.0, "1.2");
      // The eighth rest has one dot on its stem, and only the sixteenth gets this second one.
      if (duration == 1) page.raw(fmt::format(R"(<circle cx="{:.1f}" cy="{:.1f}" r="2"/>)", x - 3.5, ym + 2.0));
      break;
  }
  if (score_is_dotted(duration)) {
    page.raw(fmt::format(R"(<circle cx="{:.1f}" cy="{:.1f}" r="1.3"/>)", x + 7.0, y0 + 10.5));
  }
}

void pitched(Page& page, double x, double y0, const ScoreEvent& e, bool bass) {
  // Step 0 is the bottom line at y0 + 28 and each step rises by 3.5, so step 8 lands on the top
  // line at y0.
  auto y_of = [&](int step) { return y0 + 28.0 - 3.5 * step; };
  int lo = 0, hi = 0;
  bool first = true;
  for (std::uint8_t pitch : e.pitches) {
    const int k = staff_step(pitch, bass);
    lo = first ? k : std::min(lo, k);
    hi = first ? k : std::max(hi, k);
    first = false;
    const double y = y_of(k);
    // Ledger lines lie on even steps outside the staff, up to the note and not past it. Step -3
    // gets the line at -2 alone, and step 12 gets those at 10 and 12.
    for (int l = -2; l >= k; l -= 2) page.line(x - 7.0, y_of(l), x + 7.0, y_of(l), "0.8");
    for (int l = 10; l <= k; l += 2) page.line(x - 7.0, y_of(l), x + 7.0, y_of(l), "0.8");
    page.raw(fmt::format(
        R"svg(<ellipse cx="{:.1f}" cy="{:.1f}" rx="4.6" ry="3.3" transform="rotate(-20 {:.1f} {:.1f})" fill="{}" stroke="black" stroke-width="1.1"/>)svg",
        x, y, x, y, e.duration < 8 ? "black" : "white"));
    if (is_sharp(pitch))
      page.raw(fmt::format(R"(<text x="{:.1f}" y="{:.1f}" font-size="12">♯</text>)", x - 14.0, y + 4.0));
    if (score_is_dotted(e.duration)) {
      page.raw(fmt::format(R"(<circle cx="{:.1f}" cy="{:.1f}" r="1.3"/>)", x + 8.0, y - 1.5));
    }
  }
  if (e.duration < 16) {
    // Step 4 is the middle line, so a sum below 8 means the chord's outer notes centre under it
    // and the stem goes up. A single note on the middle line gives 8 and its stem goes down.
    const bool up = lo + hi < 8;
    const double xs = up ? x + 4.3 : x - 4.3;
    const double from = up ? y_of(lo) : y_of(hi);
    // The stem runs through the whole chord and 24.5 beyond the far note, which is seven steps or
    // an octave.
    const double end = up ? y_of(hi) - 24.5 : y_of(lo) + 24.5;
    page.line(xs, from, xs, end, "1");
    const int flags = e.duration == 1 ? 2 : (e.duration == 2 || e.duration == 3) ? 1 : 0;
    for (int f = 0; f < flags; ++f) {
      // Further flags are stacked back towards the heads, 5 apart, so the stem needs no extra
      // length.
      const double y = up ? end + 5.0 * f : end - 5.0 * f;
      page.raw(
          fmt::format(R"(<path d="M{:.1f} {:.1f} q 7 {:.1f} 5 {:.1f}" fill="none" stroke="black" stroke-width="1.4"/>)",
                      xs, y, up ? 4.5 : -4.5, up ? 9.0 : -9.0));
    }
  }
  // One short curve of fixed width under the lowest note stands for the ties of the whole chord.
  // It is drawn from the starting side only.
  if (e.tie_start) {
    page.raw(fmt::format(R"(<path d="M{:.1f} {:.1f} q 8 5 16 0" fill="none" stroke="black" stroke-width="0.9"/>)",
                         x + 3.0, y_of(lo) + 6.0));
  }
}

// The longest part decides the number of systems; shorter parts leave their last bars empty.
std::size_t most_measures(std::span<const ScorePart> parts) {
  std::size_t n = 0;
  for (const ScorePart& p : parts) n = std::max(n, p.measures.size());
  return n;
}

}  // namespace

// Counts at least one part and one system, so an empty score still has a page. Two parts of 9 bars
// at 4 to a system need 3 systems: 3 * (2 * 70 + 40) + 110 + 48 = 698.
double score_page_height(std::size_t parts, std::size_t measures, std::uint32_t bars_per_system) {
  const std::size_t b = std::max<std::uint32_t>(bars_per_system, 1);
  const std::size_t systems = std::max<std::size_t>((measures + b - 1) / b, 1);
  const std::size_t n = std::max<std::size_t>(parts, 1);
  return static_cast<double>(systems) * (static_cast<double>(n) * kStaffGap + 40.0) + kTop + 48.0;
}

std::string engrave_score_svg(std::span<const ScorePart> parts, const ScoreSetup& setup) {
  // The first bar's left edge. Track names need the wider margin, and the clef sits in the 30
  // units just before it.
  const double left = setup.show_track_names ? 152.0 : 82.0;
  const std::uint32_t b = std::max<std::uint32_t>(setup.bars_per_system, 1);
  const std::size_t measures = most_measures(parts);
  const std::size_t systems = std::max<std::size_t>((measures + b - 1) / b, 1);
  const double n = static_cast<double>(std::max<std::size_t>(parts.size(), 1));
  const double system_height = n * kStaffGap + 40.0;
  const double height = score_page_height(parts.size(), measures, b);
  // Bars are equally wide whatever they hold: without names, 4 to a system gives (746 - 82) / 4 =
  // 166.
  const double width = (kRight - left) / b;

  Page page;
  page.raw(fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{:.0f}" viewBox="0 0 {} {:.0f}" font-family="serif">)",
      kScorePageWidth, height, kScorePageWidth, height));
  page.raw(R"(<rect width="100%" height="100%" fill="white"/>)");
  page.raw(fmt::format(R"(<text x="{}" y="56" font-size="24" text-anchor="middle">{}</text>)", kScorePageWidth / 2,
                       xml_escape(setup.title)));
  if (!setup.composer.empty()) {
    page.raw(fmt::format(R"(<text x="{}" y="84" font-size="13" text-anchor="end">{}</text>)", static_cast<int>(kRight),
                         xml_escape(setup.composer)));
  }
  for (std::size_t s = 0; s < systems; ++s) {
    const double top = kTop + static_cast<double>(s) * system_height;
    for (std::size_t j = 0; j < parts.size(); ++j) {
      const ScorePart& part = parts[j];
      const double y0 = top + kStaffGap * static_cast<double>(j);
      if (s == 0 && setup.show_track_names) {
        page.raw(
            fmt::format(R"(<text x="{}" y="{:.1f}" font-size="11">{}</text>)", 48, y0 + 18.0, xml_escape(part.name)));
      }
      for (int l = 0; l < 5; ++l) page.line(left - 30.0, y0 + kLineGap * l, kRight, y0 + kLineGap * l, "0.8");
      if (part.bass_clef) {
        page.raw(fmt::format(R"(<text x="{:.1f}" y="{:.1f}" font-size="{}">{}</text>)", left - 29.0, y0 + 28.0 - 7.0,
                             26, "\U0001D122"));
      } else {
        page.raw(fmt::format(R"(<text x="{:.1f}" y="{:.1f}" font-size="{}">{}</text>)", left - 29.0, y0 + 28.0 + 4.2,
                             36, "\U0001D11E"));
      }
      for (std::uint32_t m = 0; m < b; ++m) {
        const double x0 = left + m * width;
        // Drawn before the check for a missing measure, so the last system keeps its full set of
        // barlines.
        page.line(x0 + width, y0, x0 + width, y0 + 28.0, "1");
        const std::size_t index = s * b + m;
        if (index >= part.measures.size()) continue;
        if (j == 0)
          page.raw(
              fmt::format(R"(<text x="{:.1f}" y="{:.1f}" font-size="9">{}</text>)", x0 + 2.0, y0 - 8.0, index + 1));
        const ScoreMeasure& measure = part.measures[index];
        std::uint64_t total = 0;
        for (const ScoreEvent& e : measure.events) total += e.duration;
        // Keeps the division below valid for a measure without events.
        const double d = static_cast<double>(std::max<std::uint64_t>(total, 1));
        std::uint64_t before = 0;
        for (const ScoreEvent& e : measure.events) {
          // Events are spaced by the share of the bar that has passed, with a margin at both ends.
          // In a bar 166 wide and 16 long, an event at 4 lies 10 + 4 * 150 / 16 = 47.5 from the
          // left barline.
          const double x = x0 + 10.0 + static_cast<double>(before) * (width - 16.0) / d;
          if (e.pitches.empty()) {
            rest(page, x, y0, e.duration);
          } else {
            pitched(page, x, y0, e, part.bass_clef);
          }
          before += e.duration;
        }
      }
    }
    // Joins the staves of a system at the left, from the first top line to the last bottom line.
    page.line(left - 30.0, top, left - 30.0, top + (n - 1.0) * kStaffGap + 28.0, "1.5");
  }
  page.raw("</svg>");
  return page.take();
}

}  // namespace ostrel::engine
