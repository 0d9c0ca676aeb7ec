#include "run_main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "desktop_app.hpp"
#include "options.hpp"
#include "plugin_hosts.hpp"
#include "ostrel/engine/demo_session.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/logging/logger.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/audio_memory.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/ui_shell/settings_file.hpp"

namespace ostrel::app {

namespace {

constexpr std::string_view kTarget = "ostrel";

constexpr std::string_view architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

void write_notes(const ui_shell::LogNotes& notes) {
  for (const auto& n : notes) platform::log_warn(n.target, n.message);
}

// The memory for audio, from the environment, said once in the log.
void use_audio_memory_limit() {
  const platform::AudioMemoryLimit limit = platform::audio_memory_limit_from_environment();
  platform::set_audio_memory_limit(limit.bytes);
  if (limit.ignored)
    platform::log_warn(kTarget, fmt::format("{}=\"{}\" is not a whole number of MiB from 1 up; using half of the "
                                            "physical memory",
                                            platform::kMemoryLimitVariable, *limit.ignored));
  platform::log_info(kTarget, fmt::format("memory for audio: at most {} MiB{}", limit.bytes >> 20,
                                          limit.from_environment ? " (OSTREL_MEMORY_LIMIT_MIB)" : ""));
}

}  // namespace

tl::expected<void, std::string> run_main(const std::vector<std::string>& args) {
  StartSteps steps;
  logging::ProcessLogger* logger = logging::init_logging();
  const char* env_port = std::getenv("OSTREL_CONTROL_PORT");
  CommandLine cl = parse_command_line(args, env_port);
  if (cl.version) {
    std::fputs(kVersionLine.data(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return {};
  }
  // A closed control connection must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file-size limit: a write past it fails with its error (EFBIG), as
  // on a full disk, and the writer takes back what it had made.
  std::signal(SIGXFSZ, SIG_IGN);
  platform::log_info(kTarget, fmt::format("Ostrel 0.12.1 ({} {})", "linux", architecture()));

  const bool no_prefs = std::getenv("OSTREL_NO_PREFS") != nullptr;
  if (logger != nullptr) {
    auto dir = ui_shell::settings_dir_cached();
    write_notes(ui_shell::take_settings_dir_notes());
    if (no_prefs) {
      logger->disable_log_file();
    } else if (!dir) {
      logger->disable_log_file();
      platform::log_warn(kTarget,
                         "no log file: no settings directory (profile override is empty or platform configuration is "
                         "unavailable)");
    } else if (auto path = logger->open_log_file(*dir / "logs"); path) {
      platform::log_info(kTarget, fmt::format("log file {}", path->string()));
    } else {
      platform::log_warn(kTarget, fmt::format("no log file: {}", path.error()));
    }
  }

  steps.mark("logging");
  use_audio_memory_limit();
  install_plugin_hosts();
  steps.mark("plug-in hosts");
  auto engine = std::make_unique<engine::Engine>(model::default_session());
  // The demo's audio takes longer to make than the window takes to open:
  // it is made meanwhile, and loaded before the application starts.
  std::future<model::Session> demo;
  if (cl.demo) {
    auto build = [] { return engine::build_demo_session(); };
    try {
      demo = std::async(std::launch::async, build);
    } catch (const std::system_error&) {
      demo = std::async(std::launch::deferred, build);  // no thread to be had: made when it is loaded
    }
  }
  steps.mark("session");

  ui_shell::UiState state;
  bool settings_unreadable = false;
  if (!no_prefs) {
    // Saves cut short by a crash or a kill leave their temporary files.
    auto stale = ui_shell::remove_stale_settings_temps();
    write_notes(stale.notes);
    if (stale.removed > 0)
      platform::log_info(kTarget, fmt::format("removed {} temporary settings file(s) left by an earlier run",
                                              stale.removed));
    if (auto file = ui_shell::settings_file_path()) {
      auto read = ui_shell::read_settings(*file, true);
      if (!read) {
        platform::log_warn(kTarget, read.error());
        settings_unreadable = true;
      } else if (*read) {
        state = std::move(**read);
      }
    }
  }

  steps.mark("settings");
  WindowDescription window;
  window.inner_size = initial_window_size(state.window_size);
  window.maximized = state.window_maximized;
  if (auto icon = decode_icon_png(built_in_icon_png())) window.icon = std::move(*icon);
  else platform::log_warn(kTarget, fmt::format("app icon: {}", icon.error()));

  AppStartup startup;
  startup.ui_state = std::move(state);
  startup.settings_unreadable = settings_unreadable;
  startup.engine = std::move(engine);
  startup.files = std::move(cl.files);
  startup.logger = logger;
  startup.control_port = cl.control_port;
  startup.no_audio = cl.no_audio;
  startup.steps = steps;
  startup.demo_session = std::move(demo);
  return run_window(window, std::move(startup));
}

}  // namespace ostrel::app
