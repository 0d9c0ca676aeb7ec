// The About window's contributors: the control row, the sorted list as
// links or as a table, and the number and summary texts.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dialog_widgets.hpp"
#include "imgui_guards.hpp"
#include "ostrel/ui_shell/choice_lists.hpp"
#include "ostrel/ui_shell/command_palette.hpp"
#include "ostrel/ui_shell/credits.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"

namespace ostrel::ui_shell {

// Written by the build from the checkout's history.
std::string_view built_in_credits_json();

namespace {

// Removes leading '@' signs, however many there are, and lower-cases the rest, so a handle shown
// as "@bob" sorts next to a display name "Bob".
std::string sort_key(std::string_view name) {
  while (name.starts_with('@')) name.remove_prefix(1);
  return lowercase_text(name);
}

// A plain byte order with no locale: in UTF-8 text an accented first letter sorts after "z". The
// sign of compare() carries the result, not its size.
std::weak_ordering bytes(std::string_view a, std::string_view b) {
  const int r = a.compare(b);
  return r < 0 ? std::weak_ordering::less : r > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Empty times sort after every time.
std::weak_ordering times(std::string_view a, std::string_view b) {
  // With exactly one side empty, that side counts as the greater. Two empty times fall through to
  // bytes() and come out equal, which leaves the tie-break in sorted_contributors to order them.
  if (a.empty() != b.empty()) return a.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  return bytes(a, b);
}

// Cuts a timestamp to its date part: "2024-03-05T10:00:00Z" becomes "2024-03-05". An empty time
// gives a dash, and text of ten bytes or fewer comes back whole, so t[10] below is within range.
std::string date_of(std::string_view t) {
  if (t.empty()) return "\u2014";
  if (t.size() <= 10) return std::string(t);
  // Whole characters only: the 11th byte must start one.
  if ((static_cast<unsigned char>(t[10]) & 0xC0) == 0x80) return std::string(t);
  return std::string(t.substr(0, 10));
}

// Both counts are made signed before the subtraction: 10 added and 25 deleted gives -15, where
// unsigned arithmetic would wrap round to a huge number.
std::int64_t delta(const Contributor& c) {
  return static_cast<std::int64_t>(c.lines_added) - static_cast<std::int64_t>(c.lines_deleted);
}

// The key in ImGui's state storage under which credits_view_ui keeps the packed choices; its read
// and its write must use the same one.
constexpr ImGuiID kStateKey = 0xC7ED175u;

// The size is that of the text, because a Selectable without a width stretches to the edge of the
// window and would leave no room for its neighbours in a row. The description must follow the item
// directly, before another item is drawn.
bool selectable(const char* label, bool selected) {
  const bool clicked = ImGui::Selectable(label, selected, 0, ImGui::CalcTextSize(label));
  describe_last_item(WidgetKind::SelectableLabel, label, true, selected);
  return clicked;
}

// Edits the state in place. credits_view_ui calls this before it sorts, so a choice made here
// takes effect in the same frame.
void sort_controls(CreditsViewState& st) {
  ImGui::TextUnformatted("Show");
  const char* keys[] = {"Username", "Display name", "Real name"};
  // The index is also the stored value: 0, 1 and 2 are what contributor_shown_name tests as
  // name_key, so the order of the labels must match it.
  for (std::uint8_t k = 0; k < 3; ++k) {
    ImGui::SameLine();
    if (selectable(keys[k], st.name_key == k)) st.name_key = k;
  }
  ImGui::SameLine();
  ImGui::TextDisabled("|");
  ImGui::SameLine();
  ImGui::TextUnformatted("Sort");
  ImGui::SameLine();
  // The column comes back from four stored bits and could read as high as 15, so the index is held
  // to 9, the last sort column.
  const std::string current(CREDITS_SORT_CHOICES[std::min<std::size_t>(st.sort_column, 9)].label);
  ImGui::SetNextItemWidth(180);
  if (ImGui::BeginCombo("##credits_sort", current.c_str())) {
    credits_sort_choices_ui(st.sort_column, st.ascending);
    ImGui::EndCombo();
  }
  describe_last_item(WidgetKind::ComboBox, "Sort");
  ImGui::SameLine();
  if (ImGui::SmallButton(st.ascending ? "\u23f6" : "\u23f7")) st.ascending = !st.ascending;
  // The arrow shows the order; the button reverses it.
  describe_last_item(WidgetKind::Button, "Reverse the order", true, st.ascending);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Reverse the order");
  // The view choice goes on the next line when the window is too narrow
  // for the whole row.
  const ImGuiStyle& style = ImGui::GetStyle();
  // The room the bar and both labels need. The spaces in the measured text and four item spacings
  // on top make this a generous estimate, so the row wraps a little early rather than being cut
  // off.
  const float view_width = ImGui::CalcTextSize("| Grab bag Table").x + 4 * style.ItemSpacing.x;
  // The content region is relative to the window while item rectangles are in screen coordinates,
  // hence the window position added here. If the choice does not fit, SameLine is skipped, so the
  // labels start a new line without the bar.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + style.ItemSpacing.x + view_width <= right) {
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
  }
  if (selectable("Grab bag", !st.table)) st.table = false;
  ImGui::SameLine();
  if (selectable("Table", st.table)) st.table = true;
}

// The name as a link: underlined while hovered, the summary as its hover
// text; a click opens the profile page.
void link(const Contributor& c, std::uint8_t name_key, const OpenUrl& open_url) {
  const std::string name = contributor_shown_name(c, name_key);
  // The button below has the same "##link" label for each contributor, so the handle is what tells
  // their IDs apart.
  gui::IdScope id(std::string(c.handle).c_str());
  // Taken before the button moves the cursor. The button reserves the space and catches the click;
  // the name is then painted over it through the draw list, which takes up no layout space of its
  // own.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(name.c_str());
  // ImGui asserts on an InvisibleButton with a zero side, and a display name that is present but
  // empty measures zero wide, so each side is at least one pixel.
  const bool clicked = ImGui::InvisibleButton("##link", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  const bool hovered = ImGui::IsItemHovered();
  const ThemeRgb link_rgb = theme_colours(light_theme_applied()).hyperlink;
  const ImU32 colour = IM_COL32(link_rgb.r, link_rgb.g, link_rgb.b, 255);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(at, colour, name.c_str());
  if (hovered) {
    dl->AddLine(ImVec2(at.x, at.y + size.y), ImVec2(at.x + size.x, at.y + size.y), colour);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Passed through "%s" so that a percent sign in a name is shown rather than read as a format.
    ImGui::SetTooltip("%s", contributor_summary(c).c_str());
  }
  describe_last_item(WidgetKind::Link, name);
  if (clicked && open_url) open_url(contributor_profile_url(c));
}

// Draws the headings as an ordinary first row of clickable labels. The ten columns follow the
// column numbers of compare_contributors, so a heading's index is also its sort column.
void credits_table_ui(const std::vector<const Contributor*>& rows, CreditsViewState& st, const OpenUrl& open_url) {
  if (!ImGui::BeginTable("credits_table", 10, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollX)) return;
  for (std::uint8_t k = 0; k < 10; ++k) {
    // No TableNextRow is needed first: the first TableNextColumn of a table opens its first row.
    ImGui::TableNextColumn();
    std::string label(kCreditsShortLabels[k]);
    if (k == st.sort_column) label += st.ascending ? " \u23f6" : " \u23f7";
    // The arrow is part of the label and so of its ID; the column number added here keeps headings
    // apart even if two had the same text.
    gui::IdScope id(k);
    if (selectable(label.c_str(), k == st.sort_column)) {
      // A click on the current column turns the order round, and one on another column goes
      // through pick_credits_sort. The rows were sorted before this call, so they follow the new
      // choice in the next frame.
      if (k == st.sort_column) st.ascending = !st.ascending;
      else pick_credits_sort(k, st.sort_column, st.ascending);
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(CREDITS_SORT_CHOICES[k].label).c_str());
  }
  for (const Contributor* c : rows) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    link(*c, st.name_key, open_url);
    // These nine cells fill columns 1 to 9 after the link in column 0. Their order must stay that
    // of the cases in compare_contributors, or a heading would sort by another column's figures.
    const std::string cells[] = {format_with_thousands(c->prs),
                                 format_with_thousands(c->commits),
                                 format_with_thousands(c->lines_added),
                                 format_with_thousands(c->lines_deleted),
                                 format_signed_with_thousands(delta(*c)),
                                 format_with_thousands(c->assets_added),
                                 format_with_thousands(c->assets_removed),
                                 date_of(c->first),
                                 date_of(c->last)};
    for (const auto& cell : cells) {
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(cell.c_str());
    }
  }
  ImGui::EndTable();
}

}  // namespace

// Fails just when the text as a whole is not a JSON object. Missing or mistyped fields become
// empty text or 0. The rows hold views into the strings kept in the same Credits, so the returned
// pointer must outlive them.
tl::expected<std::shared_ptr<const Credits>, std::string> parse_credits(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is tested on the
  // next line.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(std::string("the credits are not a JSON object"));
  auto credits = std::make_shared<Credits>();
  // Stores the string in the Credits and returns a view of the stored copy. This relies on texts
  // leaving its elements in place as it grows: a short string holds its characters inside the
  // object, so moving it would strand earlier views.
  auto maybe = [&](const nlohmann::json& row, const char* key) -> std::optional<std::string_view> {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return credits->texts.emplace_back(it->get<std::string>());
  };
  auto keep = [&](const nlohmann::json& row, const char* key) { return maybe(row, key).value_or(std::string_view()); };
  // The parser marks non-negative whole numbers as unsigned, so 12 is taken, while -3, 2.5 and
  // "12" count as 0.
  auto count = [](const nlohmann::json& row, const char* key) -> std::uint64_t {
    auto it = row.find(key);
    return it != row.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  // Each object of the list under `key`; anything else there is passed over.
  auto rows = [&](const char* key, auto&& each) {
    if (auto it = doc.find(key); it != doc.end() && it->is_array())
      for (const auto& row : *it)
        if (row.is_object()) each(row);
  };
  rows("contributors", [&](const nlohmann::json& row) {
    Contributor c;
    c.handle = keep(row, "handle");
    c.first = keep(row, "first");
    c.last = keep(row, "last");
    // Read with maybe rather than keep, so that an absent name stays distinct from an empty one
    // and contributor_shown_name can fall back to the handle.
    c.display_name = maybe(row, "display_name");
    c.full_name = maybe(row, "full_name");
    c.prs = count(row, "prs");
    c.commits = count(row, "commits");
    c.lines_added = count(row, "lines_added");
    c.lines_deleted = count(row, "lines_deleted");
    c.assets_added = count(row, "assets_added");
    c.assets_removed = count(row, "assets_removed");
    credits->contributors.push_back(c);
  });
  rows("models", [&](const nlohmann::json& row) {
    ModelCredit m;
    m.company = keep(row, "company");
    m.model = keep(row, "model");
    m.version = keep(row, "version");
    m.commits = count(row, "commits");
    m.lines_added = count(row, "lines_added");
    m.lines_removed = count(row, "lines_removed");
    credits->models.push_back(m);
  });
  // A figure of its own in the document, not a sum of the rows read above.
  credits->total_commits = count(doc, "total_commits");
  return std::shared_ptr<const Credits>(std::move(credits));
}

// Parsed once, on the first call. Text that does not parse gives empty credits, so the views show
// their "built into this copy" messages. The static pointer keeps the rows and their strings alive
// for the spans handed out by contributors().
const Credits& built_in_credits() {
  static const std::shared_ptr<const Credits> kept = [] {
    auto parsed = parse_credits(built_in_credits_json());
    return parsed ? *parsed : std::make_shared<const Credits>();
  }();
  return *kept;
}

std::span<const Contributor> contributors() { return built_in_credits().contributors; }

void credits_models_grid_ui(std::span<const ModelCredit> rows, std::uint64_t total_commits) {
  if (ImGui::BeginTable("credits_models", 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    for (const char* h : {"Company", "Model", "Version", "Commits", "% of all commits", "Lines +/\u2212"})
      ImGui::TableSetupColumn(h);
    ImGui::TableHeadersRow();
    for (const auto& m : rows) {
      ImGui::TableNextRow();
      const std::string cells[] = {std::string(m.company),
                                   std::string(m.model),
                                   std::string(m.version),
                                   format_with_thousands(m.commits),
                                   model_share_text(m.commits, total_commits),
                                   fmt::format("+{} / \u2212{}", format_with_thousands(m.lines_added),
                                               format_with_thousands(m.lines_removed))};
      for (const auto& cell : cells) {
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(cell.c_str());
      }
    }
    ImGui::EndTable();
  }
  // Outside the table block, so with no rows the message appears beneath the heading row.
  if (rows.empty()) ImGui::TextUnformatted("No model credits were built into this copy.");
}

// A contributor without the requested name is shown as "@handle", as is one asked for with key 0
// or an unknown key. The list may therefore mix real names and handles.
std::string contributor_shown_name(const Contributor& c, std::uint8_t name_key) {
  if (name_key == 1 && c.display_name) return std::string(*c.display_name);
  if (name_key == 2 && c.full_name) return std::string(*c.full_name);
  return fmt::format("@{}", c.handle);
}

// Compares in ascending sense by one column and breaks no ties; direction and tie-breaks belong to
// sorted_contributors. An unknown column makes everyone equal, which leaves the order to those
// tie-breaks.
std::weak_ordering compare_contributors(const Contributor& a, const Contributor& b, std::uint8_t name_key,
                                        std::uint8_t column) {
  switch (column) {
    case 0: return bytes(sort_key(contributor_shown_name(a, name_key)), sort_key(contributor_shown_name(b, name_key)));
    case 1: return a.prs <=> b.prs;
    case 2: return a.commits <=> b.commits;
    case 3: return a.lines_added <=> b.lines_added;
    case 4: return a.lines_deleted <=> b.lines_deleted;
    case 5: return delta(a) <=> delta(b);
    case 6: return a.assets_added <=> b.assets_added;
    case 7: return a.assets_removed <=> b.assets_removed;
    case 8: return times(a.first, b.first);
    case 9: return times(a.last, b.last);
    default: return std::weak_ordering::equivalent;
  }
}

// Checks the range first, so a column past the end of the list gives false, meaning descending.
bool credits_column_starts_ascending(std::uint8_t column) {
  return column < CREDITS_SORT_CHOICES.size() && CREDITS_SORT_CHOICES[column].direction_on;
}

// The result points into rows, so it is valid only as long as the storage behind the span.
std::vector<const Contributor*> sorted_contributors(std::span<const Contributor> rows, const CreditsViewState& st) {
  std::vector<const Contributor*> out;
  for (const auto& r : rows) out.push_back(&r);
  auto before = [&](const Contributor* x, const Contributor* y) {
    auto r = compare_contributors(*x, *y, st.name_key, st.sort_column);
    // Descending order tests for greater instead of negating "less": equal rows must not count as
    // before each other, or the sort would lose its strict ordering.
    if (r != 0) return st.ascending ? r < 0 : r > 0;
    // Ties keep the ascending name, then handle, order in both directions.
    r = compare_contributors(*x, *y, st.name_key, 0);
    if (r != 0) return r < 0;
    return x->handle < y->handle;
  };
  std::stable_sort(out.begin(), out.end(), before);
  return out;
}

std::string format_with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in 1234567 that is
    // before index 1 (six left) and index 4 (three left), giving 1,234,567. The test on i keeps
    // 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_signed_with_thousands(std::int64_t v) {
  // Negated as unsigned, because the lowest int64 has no positive counterpart and negating it
  // directly would overflow. Zero counts as positive and prints "+0".
  const std::uint64_t magnitude = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return fmt::format("{}{}", v < 0 ? "\u2212" : "+", format_with_thousands(magnitude));
}

std::string contributor_profile_url(const Contributor& c) {
  // Only the characters a handle can hold go into the address.
  std::string handle;
  // Other bytes are dropped, not escaped: "jo/e?x" becomes "joex". The cast matters because
  // isalnum is undefined for negative char values.
  for (char ch : c.handle)
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') handle += ch;
  return fmt::format("https://github.com/{}", handle);
}

std::string contributor_summary(const Contributor& c) {
  return fmt::format("@{}: {} PRs, {} commits, +{} / \u2212{} lines (\u0394 {}), +{} / \u2212{} binary assets, {} \u2013 {}",
                     c.handle, c.prs, c.commits, format_with_thousands(c.lines_added),
                     format_with_thousands(c.lines_deleted), format_signed_with_thousands(delta(c)), c.assets_added,
                     c.assets_removed, date_of(c.first), date_of(c.last));
}

void credits_view_ui(const OpenUrl& open_url) { credits_view_ui(contributors(), open_url); }

void credits_view_ui(std::span<const Contributor> rows, const OpenUrl& open_url) {
  // This storage belongs to the current window. It is fetched before BeginChild because the child
  // has a storage of its own, and the choices last only if later frames call this from the same
  // window.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Stored values are not negative, so -1 means nothing has been saved yet and the defaults of
  // CreditsViewState stand.
  const int packed = storage->GetInt(kStateKey, -1);
  CreditsViewState st;
  if (packed >= 0) {
    // Bit 0 is the direction, bit 1 the table view, bits 2 and 3 the name key, bits 4 to 7 the
    // column. Ascending, table, key 2, column 5 is 1 + 2 + 8 + 80 = 91, and 91 >> 4 gives the 5
    // back.
    st.ascending = (packed & 1) != 0;
    st.table = (packed & 2) != 0;
    st.name_key = static_cast<std::uint8_t>((packed >> 2) & 3);
    st.sort_column = static_cast<std::uint8_t>((packed >> 4) & 15);
  }
  sort_controls(st);
  const auto sorted = sorted_contributors(rows, st);
  std::uint64_t commits = 0;
  // Summed over the rows passed in, so the figure matches the list shown.
  for (const auto& r : rows) commits += r.commits;
  ImGui::Text("%zu contributors \u00b7 %s commits", rows.size(), format_with_thousands(commits).c_str());
  ImGui::Separator();
  if (ImGui::BeginChild("##credits_list")) {
    if (rows.empty()) {
      ImGui::TextUnformatted("No contributor data was built into this copy.");
    } else if (st.table) {
      credits_table_ui(sorted, st, open_url);
    } else {
      bool first = true;
      for (const Contributor* c : sorted) {
        // The dot stays on the line of the name before it. Without the second SameLine the cursor
        // is already at the start of a new line, which is how the list wraps; the 16 pixels allow
        // for the spacing.
        if (!first) {
          ImGui::SameLine();
          ImGui::TextUnformatted("\u00b7");
          // Wrap when the next name would pass the right edge.
          const float next = ImGui::CalcTextSize(contributor_shown_name(*c, st.name_key).c_str()).x;
          if (ImGui::GetItemRectMax().x + next + 16.0f < ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x)
            ImGui::SameLine();
        }
        first = false;
        link(*c, st.name_key, open_url);
      }
    }
  }
  // ImGui wants EndChild whatever BeginChild returned, unlike the table and combo calls above.
  ImGui::EndChild();
  // Saved last, because a click on a table heading can still change the state while the list is
  // drawn. The layout must match the unpacking at the top.
  storage->SetInt(kStateKey, (st.ascending ? 1 : 0) | (st.table ? 2 : 0) | (st.name_key << 2) | (st.sort_column << 4));
}

}  // namespace ostrel::ui_shell
