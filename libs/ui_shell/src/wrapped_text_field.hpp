#pragma once
// A multi-line text field whose lines wrap at the field's width. The
// toolkit's field cannot wrap, so the field is given the text with soft line
// breaks ("\r\n": the toolkit draws a carriage return as nothing, and one
// can be neither typed nor pasted) and the caller gets the text back without
// them. Editing keeps the breaks in step: every frame the edited text is
// unwrapped and wrapped again, with the cursor kept on the same character.
#include <string>
#include <string_view>

#include <imgui.h>

#include "text_lines.hpp"

namespace ostrel::ui_shell::gui {

// `plain` with a soft break wherever a line would grow wider than `width`:
// after the blanks that follow a word, or inside a word wider than a line.
// Blanks never start a wrapped line. Unchanged for a width of 0 or less,
// and for a text that holds a carriage return of its own.
std::string soft_wrap(std::string_view plain, float width, const CharAdvance& advance);
// The text without its soft breaks (and without any carriage return).
std::string soft_unwrap(std::string_view wrapped);
// A byte offset of the wrapped text as an offset of the plain text.
std::size_t plain_offset(std::string_view wrapped, std::size_t offset);
// A byte offset of the plain text in the wrapped text; an offset where a
// soft break stands lies after the break.
std::size_t wrapped_offset(std::string_view wrapped, std::size_t plain);

// The field: `text` is the plain text, read every frame while the field is
// not being edited and written when the edit changes it (true then).
// `size` as the toolkit's multi-line field takes it; the text wraps inside
// the frame padding, clear of a vertical scroll bar when one is needed.
bool wrapped_text_field(const char* label, std::string& text, const ImVec2& size);

}  // namespace ostrel::ui_shell::gui
