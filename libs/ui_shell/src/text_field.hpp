#pragma once
// Text fields over growable strings, so typed text is never cut. The
// toolkit holds characters in 16 bits: one above U+FFFF stands in the field
// as a private-use character while it is edited and comes back unchanged.
#include <functional>
#include <string>

#include <imgui.h>

namespace ostrel::ui_shell::gui {

// Like the toolkit's fields; true when the text changed this frame.
bool input_text(const char* label, std::string& text, ImGuiInputTextFlags flags = 0);
bool input_text_with_hint(const char* label, const char* hint, std::string& text, ImGuiInputTextFlags flags = 0);
// A one-line field whose `field` draws the toolkit's field over the text as
// the toolkit holds it (stand-ins and all), for fields with callbacks of
// their own.
bool input_text_with(const char* label, std::string& text, const std::function<bool(std::string*)>& field);
bool input_text_multiline(const char* label, std::string& text, const ImVec2& size = ImVec2(0, 0),
                          ImGuiInputTextFlags flags = 0, ImGuiInputTextCallback callback = nullptr,
                          void* user_data = nullptr);

// A field that writes a value of the session as it is typed (a track's
// comments): `field` draws the field `label` over `text`, the value the
// session holds now, and says whether the typing changed it. Should that
// value change under the field while it holds the keys (an undo, a command,
// another session) the edit ends first: the field shows the session's value
// and never writes its own copy back over it.
bool session_text_field(const char* label, std::string& text, const std::function<bool(std::string&)>& field);

}  // namespace ostrel::ui_shell::gui
