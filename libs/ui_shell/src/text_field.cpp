#include "text_field.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/fonts.hpp"

namespace ostrel::ui_shell::gui {

namespace {

// The stand-ins of the atlas draw their characters' glyphs; a character
// without one takes one of these, drawn as the replacement character (the
// last few are the atlas's fixed ones).
constexpr char32_t kPrivateFirst = kGlyphStandInFirst + static_cast<char32_t>(kGlyphStandInCount);
constexpr char32_t kPrivateLast = 0xF8EF;

// While a field holding characters above U+FFFF is edited: which
// private-use character stands for which of them (UI thread only).
struct StandIns {
  std::vector<std::pair<char32_t, char32_t>> pairs;  // (stand-in, character)
};
std::unordered_map<ImGuiID, StandIns>& stand_ins() {
  static std::unordered_map<ImGuiID, StandIns> map;
  return map;
}

bool has_wide(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xF8) == 0xF0; });
}

// Calls `f` with each code point (an invalid byte is passed as a negative
// value standing for itself) and the bytes it spans.
template <class F>
void each_code_point(const std::string& s, F f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = platform::utf8_sequence_length(s, i);
    if (n == 0) {
      f(char32_t{0}, std::string_view(s).substr(i, 1), false);
      ++i;
      continue;
    }
    char32_t c = static_cast<unsigned char>(s[i]);
    if (n > 1) {
      c &= 0x7F >> n;
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    f(c, std::string_view(s).substr(i, n), true);
    i += n;
  }
}

// Stand-ins for the wide characters of `text`, none of them in `text`: the
// atlas's, which draw the character, where it has one.
StandIns make_stand_ins(const std::string& text) {
  std::vector<char32_t> wide, used;
  each_code_point(text, [&](char32_t c, std::string_view, bool valid) {
    if (!valid) return;
    if (c > 0xFFFF && std::find(wide.begin(), wide.end(), c) == wide.end()) wide.push_back(c);
    if (c >= 0xE000 && c <= 0xF8FF) used.push_back(c);
  });
  StandIns out;
  char32_t next = kPrivateFirst;
  for (char32_t c : wide) {
    const char32_t drawn = glyph_stand_in(c);
    if (drawn != 0 && std::find(used.begin(), used.end(), drawn) == used.end()) {
      out.pairs.emplace_back(drawn, c);
      continue;
    }
    while (next <= kPrivateLast && std::find(used.begin(), used.end(), next) != used.end()) ++next;
    if (next > kPrivateLast) break;  // more than 5,000 different ones: the rest show as U+FFFD
    out.pairs.emplace_back(next++, c);
  }
  return out;
}

std::string replaced(const std::string& text, const StandIns& m, bool to_stand_ins) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](char32_t c, std::string_view bytes, bool valid) {
    if (valid) {
      for (const auto& [stand_in, wide] : m.pairs) {
        if (c == (to_stand_ins ? wide : stand_in)) {
          platform::append_utf8(out, to_stand_ins ? stand_in : wide);
          return;
        }
      }
    }
    out.append(bytes);
  });
  return out;
}

template <class Field>
bool edit(const char* label, std::string& text, Field field) {
  const ImGuiID id = ImGui::GetID(label);
  auto& all = stand_ins();
  auto it = all.find(id);
  // A stand-in keeps its meaning for the whole edit.
  if (it != all.end() && ImGui::GetActiveID() != id) {
    all.erase(it);
    it = all.end();
  }
  if (it == all.end() && has_wide(text)) it = all.emplace(id, make_stand_ins(text)).first;
  bool changed = false;
  if (it == all.end() || it->second.pairs.empty()) {
    changed = field(&text);
  } else {
    std::string shown = replaced(text, it->second, true);
    changed = field(&shown);
    if (changed) text = replaced(shown, it->second, false);
  }
  if (changed) note_user_text(text);
  return changed;
}

// What a field that writes the session gave its caller while it held the
// keys: a hash of the text, kept in the toolkit's per-window memory of the
// window it is drawn in (so with the native window's own context, gone with
// it), 0 when it holds nothing.
ImGuiID written_key(ImGuiID field) { return ImHashStr("session_text_field:written", 0, field); }
int text_hash(const std::string& text) {
  const int h = static_cast<int>(ImHashData(text.data(), text.size(), 0x51f2u));
  return h != 0 ? h : 1;
}

}  // namespace

bool input_text(const char* label, std::string& text, ImGuiInputTextFlags flags) {
  return edit(label, text, [&](std::string* s) { return ImGui::InputText(label, s, flags); });
}

bool input_text_with_hint(const char* label, const char* hint, std::string& text, ImGuiInputTextFlags flags) {
  return edit(label, text, [&](std::string* s) { return ImGui::InputTextWithHint(label, hint, s, flags); });
}

bool input_text_with(const char* label, std::string& text, const std::function<bool(std::string*)>& field) {
  return edit(label, text, field);
}

bool input_text_multiline(const char* label, std::string& text, const ImVec2& size, ImGuiInputTextFlags flags,
                          ImGuiInputTextCallback callback, void* user_data) {
  return edit(label, text,
              [&](std::string* s) { return ImGui::InputTextMultiline(label, s, size, flags, callback, user_data); });
}

bool session_text_field(const char* label, std::string& text, const std::function<bool(std::string&)>& field) {
  const ImGuiID id = ImGui::GetID(label);
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID key = written_key(id);
  const int written = memory->GetInt(key, 0);
  // The toolkit's field holds its own copy while it is edited and would
  // write it back over a value changed under it.
  if (ImGui::GetActiveID() == id && written != 0 && written != text_hash(text)) ImGui::ClearActiveID();
  const bool changed = field(text);
  if (ImGui::GetActiveID() == id) memory->SetInt(key, text_hash(text));
  else if (written != 0) memory->SetInt(key, 0);
  return changed;
}

}  // namespace ostrel::ui_shell::gui
