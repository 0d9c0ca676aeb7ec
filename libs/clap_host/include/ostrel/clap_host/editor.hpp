#pragma once
// Main-thread handles of a running CLAP instance: its editor (PluginUi) and
// its state (PluginState). They share the instance's ClapEditorShared, may
// outlive the instance and then no longer call the plug-in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/clap_host/lib.hpp"
#include "ostrel/dsp/plugin.hpp"

namespace ostrel::clap_host {

inline constexpr std::uint32_t kMaxEditorSize = 16384;

tl::expected<void, std::string> open_clap_editor(ClapEditorShared& editor, std::string_view title);
void close_clap_editor(ClapEditorShared& editor);
// One pass of the editor's main-thread work (callbacks, resize, close,
// show/hide, timers, file descriptors); returns the parameter changes the
// plug-in reported since the last pass.
std::vector<std::pair<ffi::clap_id, double>> pump_clap_editor(ClapEditorShared& editor);
std::optional<std::vector<std::uint8_t>> save_clap_state(ClapEditorShared& editor);

class ClapUiHandle final : public dsp::PluginUi {
 public:
  ClapUiHandle(std::vector<ffi::clap_id> param_ids, ClapEditorSharedRef editor,
               const dsp::PluginDescriptor& descriptor);
  tl::expected<void, std::string> open_editor(std::string_view title) override;
  void close_editor() override;
  bool editor_open() const override;
  std::vector<std::pair<std::string, float>> take_param_changes() override;
  bool take_state_dirty() override;

 private:
  std::vector<ffi::clap_id> param_ids_;
  ClapEditorSharedRef editor_;
  const dsp::PluginDescriptor* descriptor_;
};

class ClapStateHandle final : public dsp::PluginState {
 public:
  explicit ClapStateHandle(ClapEditorSharedRef editor) : editor_(std::move(editor)) {}
  std::optional<std::vector<std::uint8_t>> save_state() override;

 private:
  ClapEditorSharedRef editor_;
};

}  // namespace ostrel::clap_host
