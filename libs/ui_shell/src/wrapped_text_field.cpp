#include "wrapped_text_field.hpp"

#include <algorithm>
#include <unordered_map>

#include <imgui_internal.h>

#include "text_field.hpp"

namespace ostrel::ui_shell::gui {

namespace {

// Where the code point that ends at `i` starts.
std::size_t previous_start(std::string_view s, std::size_t i) {
  std::size_t at = i;
  while (at > 0) {
    --at;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) break;
  }
  return at;
}

struct FieldMemory {
  std::string shown;  // the field's text after the last frame's rewrap
  int cursor = 0;
  bool known = false;
};
// The fields being edited (UI thread only).
std::unordered_map<ImGuiID, FieldMemory>& field_memories() {
  static std::unordered_map<ImGuiID, FieldMemory> map;
  return map;
}

struct WrapRule {
  float width = 0.0f;         // inside the padding
  float scrollbar = 0.0f;     // taken from the width when the lines need scrolling
  float visible_lines = 0.0f;
  CharAdvance advance;
};

std::string wrap_for_box(std::string_view plain, const WrapRule& rule) {
  std::string wrapped = soft_wrap(plain, rule.width, rule.advance);
  const auto lines = static_cast<float>(std::count(wrapped.begin(), wrapped.end(), '\n') + 1);
  if (lines > rule.visible_lines) wrapped = soft_wrap(plain, rule.width - rule.scrollbar, rule.advance);
  return wrapped;
}

// The last text each field showed, wrapped, so that a long text is wrapped
// again only when it or the width changes (UI thread only).
struct ShownText {
  std::string plain, wrapped;
  float width = -1.0f;
  int frame = 0;  // the last frame that showed it
};
std::unordered_map<ImGuiID, ShownText>& shown_texts() {
  static std::unordered_map<ImGuiID, ShownText> map;
  return map;
}

struct CallbackContext {
  WrapRule rule;
  FieldMemory* memory = nullptr;
};

// The toolkit's undo records hold offsets into the text as it was; after the
// text is replaced they would point elsewhere.
void forget_field_undo() {
  ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetActiveID());
  if (state == nullptr) return;
  auto& u = state->Stb.undostate;
  u.undo_point = 0;
  u.undo_char_point = 0;
  u.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  u.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
}

int rewrap_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackAlways) return 0;
  auto& ctx = *static_cast<CallbackContext*>(data->UserData);
  FieldMemory& m = *ctx.memory;
  const std::string now(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  auto bytes = [](int v) { return static_cast<std::size_t>(std::max(v, 0)); };
  std::string plain;
  std::size_t cursor = 0, sel_a = 0, sel_b = 0;
  bool handled = false;
  if (m.known && now != m.shown) {
    // A key that took away half of a soft break meant the character beyond
    // it: Backspace after the break, Delete before it.
    const std::string_view before = m.shown;
    std::size_t a = 0;
    while (a < before.size() && a < now.size() && before[a] == now[a]) ++a;
    std::size_t b = 0;
    while (b < before.size() - a && b < now.size() - a && before[before.size() - 1 - b] == now[now.size() - 1 - b]) ++b;
    const std::string_view removed = before.substr(a, before.size() - a - b);
    const bool inserted = now.size() > a + b;
    if (!inserted && (removed == "\n" || removed == "\r")) {
      plain = soft_unwrap(before);
      std::size_t at = plain_offset(before, a);
      if (removed == "\n") {
        if (at > 0) {
          const std::size_t from = previous_start(plain, at);
          plain.erase(from, at - from);
          at = from;
        }
      } else if (at < plain.size()) {
        plain.erase(at, code_point_at(plain, at).second);
      }
      cursor = sel_a = sel_b = at;
      handled = true;
    }
  }
  if (!handled) {
    plain = soft_unwrap(now);
    cursor = plain_offset(now, bytes(data->CursorPos));
    sel_a = plain_offset(now, bytes(data->SelectionStart));
    sel_b = plain_offset(now, bytes(data->SelectionEnd));
  }
  const std::string wrapped = wrap_for_box(plain, ctx.rule);
  if (wrapped != now) {
    const bool selection = data->SelectionStart != data->SelectionEnd && !handled;
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, wrapped.data(), wrapped.data() + wrapped.size());
    data->CursorPos = static_cast<int>(wrapped_offset(wrapped, cursor));
    data->SelectionStart = selection ? static_cast<int>(wrapped_offset(wrapped, sel_a)) : data->CursorPos;
    data->SelectionEnd = selection ? static_cast<int>(wrapped_offset(wrapped, sel_b)) : data->CursorPos;
    forget_field_undo();
  }
  // The cursor never rests between the halves of a soft break: moving left
  // it goes before the break, otherwise after it.
  const std::string_view text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  const int c = data->CursorPos;
  if (c > 0 && static_cast<std::size_t>(c) < text.size() && text[static_cast<std::size_t>(c) - 1] == '\r' &&
      text[static_cast<std::size_t>(c)] == '\n') {
    const int to = m.known && m.cursor > c ? c - 1 : c + 1;
    if (data->SelectionStart == data->SelectionEnd) data->SelectionStart = data->SelectionEnd = to;
    data->CursorPos = to;
  }
  m.shown.assign(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  m.cursor = data->CursorPos;
  m.known = true;
  return 0;
}

}  // namespace

std::string soft_wrap(std::string_view plain, float width, const CharAdvance& advance) {
  if (!(width > 0.0f) || plain.find('\r') != std::string_view::npos) return std::string(plain);
  std::string out;
  out.reserve(plain.size() + plain.size() / 8);
  std::vector<std::size_t> breaks;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(plain.find('\n', start), plain.size());
    const std::string_view p = plain.substr(start, end - start);
    breaks.clear();
    paragraph_breaks(p, width, advance, breaks);
    std::size_t from = 0;
    for (std::size_t at : breaks) {
      out.append(p.substr(from, at - from));
      out.append("\r\n");
      from = at;
    }
    out.append(p.substr(from));
    if (end == plain.size()) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::string soft_unwrap(std::string_view wrapped) {
  std::string out;
  out.reserve(wrapped.size());
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    if (wrapped[i] != '\r') {
      out.push_back(wrapped[i]);
    } else if (i + 1 < wrapped.size() && wrapped[i + 1] == '\n') {
      ++i;
    }
  }
  return out;
}

std::size_t plain_offset(std::string_view wrapped, std::size_t offset) {
  offset = std::min(offset, wrapped.size());
  std::size_t plain = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (wrapped[i] == '\r') continue;
    if (wrapped[i] == '\n' && i > 0 && wrapped[i - 1] == '\r') continue;
    ++plain;
  }
  return plain;
}

std::size_t wrapped_offset(std::string_view wrapped, std::size_t plain) {
  std::size_t seen = 0, i = 0;
  while (i < wrapped.size()) {
    if (wrapped[i] == '\r') {
      i += i + 1 < wrapped.size() && wrapped[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    if (seen == plain) return i;
    ++seen;
    ++i;
  }
  return wrapped.size();
}

bool wrapped_text_field(const char* label, std::string& text, const ImVec2& size) {
  const ImGuiID id = ImGui::GetID(label);
  auto& memories = field_memories();
  if (ImGui::GetActiveID() != id) memories.erase(id);
  const ImGuiStyle& style = ImGui::GetStyle();
  ImFont* font = ImGui::GetFont();
  const float scale = font->FontSize > 0.0f ? ImGui::GetFontSize() / font->FontSize : 1.0f;
  CallbackContext ctx;
  // The toolkit pads the text by the frame padding inside its box.
  ctx.rule.width = size.x - 2.0f * style.FramePadding.x;
  ctx.rule.scrollbar = style.ScrollbarSize;
  ctx.rule.visible_lines = std::floor((size.y - 2.0f * style.FramePadding.y) / ImGui::GetTextLineHeight());
  ctx.rule.advance = [font, scale](char32_t c) { return gui::font_char_advance(*font, scale, c); };
  ctx.memory = &memories[id];
  auto& texts = shown_texts();
  const int now = ImGui::GetFrameCount();
  if (!texts.contains(id)) {
    // Fields out of view for a while give their copies up.
    std::erase_if(texts, [&](const auto& entry) { return now - entry.second.frame > 60; });
  }
  ShownText& cached = texts[id];
  cached.frame = now;
  if (cached.width != ctx.rule.width || cached.plain != text) {
    cached.plain = text;
    cached.width = ctx.rule.width;
    cached.wrapped = wrap_for_box(text, ctx.rule);
  }
  std::string shown = cached.wrapped;
  const bool changed =
      input_text_multiline(label, shown, size, ImGuiInputTextFlags_CallbackAlways, rewrap_callback, &ctx);
  if (ImGui::GetActiveID() != id) memories.erase(id);
  if (!changed) return false;
  std::string plain = soft_unwrap(shown);
  if (plain == text) return false;
  text = std::move(plain);
  return true;
}

}  // namespace ostrel::ui_shell::gui
