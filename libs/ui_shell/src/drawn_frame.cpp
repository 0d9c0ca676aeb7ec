/*
 * Turns ImGui draw data and a clear colour into plain bytes and compares them with those of the
 * last frame kept. differs rebuilds next_ and leaves last_ alone; keep then makes next_ the
 * reference, so it belongs after the differs call for the same frame. Textures and callbacks count
 * by id and pointer.
 */
#include "ostrel/ui_shell/drawn_frame.hpp"

#include <cstring>
#include <type_traits>

#include <imgui.h>

namespace ostrel::ui_shell {

namespace {

class Writer {
 public:
  // Clearing keeps the vector's capacity, so later frames reuse its storage.
  explicit Writer(std::vector<std::byte>& out) : out_(out) { out_.clear(); }
  template <class T>
  void value(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&v, sizeof v);
  }
  void bytes(const void* p, std::size_t n) {
    // An empty ImVector can have a null Data, which memcpy must not be given even for zero bytes.
    if (n == 0) return;
    const std::size_t at = out_.size();
    out_.resize(at + n);
    std::memcpy(out_.data() + at, p, n);
  }

 private:
  std::vector<std::byte>& out_;
};

}  // namespace

bool DrawnFrame::differs(const ImDrawData& data, const std::array<float, 4>& clear_color) {
  Writer w(next_);
  w.value(clear_color);
  w.value(data.Valid);
  w.value(data.DisplayPos.x);
  w.value(data.DisplayPos.y);
  w.value(data.DisplaySize.x);
  w.value(data.DisplaySize.y);
  w.value(data.FramebufferScale.x);
  w.value(data.FramebufferScale.y);
  w.value(data.CmdListsCount);
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    // Each size precedes its elements, so the same elements split differently between lists give
    // different bytes.
    w.value(list->CmdBuffer.Size);
    // Field by field: the command struct has padding whose bytes are not
    // part of the content.
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      w.value(cmd.ClipRect.x);
      w.value(cmd.ClipRect.y);
      w.value(cmd.ClipRect.z);
      w.value(cmd.ClipRect.w);
      w.value(cmd.TextureId);
      w.value(cmd.VtxOffset);
      w.value(cmd.IdxOffset);
      w.value(cmd.ElemCount);
      w.value(cmd.UserCallback);
      w.value(cmd.UserCallbackData);
    }
    w.value(list->IdxBuffer.Size);
    w.bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    w.value(list->VtxBuffer.Size);
    static_assert(sizeof(ImDrawVert) == sizeof(ImVec2) * 2 + sizeof(ImU32), "vertices without padding");
    w.bytes(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
  }
  // Sizes are compared first, so memcmp stays inside both buffers.
  return !valid_ || next_.size() != last_.size() || std::memcmp(next_.data(), last_.data(), next_.size()) != 0;
}

void DrawnFrame::keep() {
  // The swap copies no bytes; next_ then holds older content until the next differs clears it.
  last_.swap(next_);
  valid_ = true;
}

}  // namespace ostrel::ui_shell
