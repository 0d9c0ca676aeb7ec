// Audio imports decoded on an "audio-import" thread, one at a time; the GUI
// thread places the decoded audio through `file.import_audio`.
#include <imgui.h>
#include <imgui_internal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/spot_rows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

// The one message the worker sends: the decoded file or an error text.
struct ImportJob::Channel {
  // Guards the two fields below. The worker locks it once, after decoding, so a GUI thread that
  // polls the channel does not wait for the decode.
  std::mutex mutex;
  // Set under the same lock as the message, so a reader that sees true also sees the final
  // message.
  bool closed = false;
  // Still empty once closed is true if the decode threw; poll_import then supplies an error text
  // of its own.
  std::optional<std::variant<engine::DecodedImport, std::string>> message;
};

namespace {

// Runs on its own thread with its own copies of the path, rate and authority, and shares only the
// channel with the GUI thread. The shared pointer keeps the channel alive until the worker is done
// with it.
void audio_import_worker(std::shared_ptr<ImportJob::Channel> channel, std::string path, std::uint32_t rate,
                         FileAuthority authority) {
  platform::set_current_thread_name("audio-import");
  // The same file authority as the request that queued the import.
  engine::ScopedThreadPolicy scope(authority.thread_policy());
  // Filled without the lock, which is then needed just for the handover at the end.
  std::optional<std::variant<engine::DecodedImport, std::string>> message;
  try {
    // The path read as the import command reads it, so the command finds
    // this decode under the same path.
    auto decoded = engine::path_from_param_text(path).and_then(
        [&](const std::filesystem::path& file) { return engine::decode_file_for_import(file, rate); });
    if (decoded) message.emplace(std::move(*decoded));
    else message.emplace(decoded.error().text());
  } catch (const std::exception& e) {
    // An exception that left a thread function would end the process, so it is logged and the
    // message stays empty.
    platform::log_error("ostrel_ui_shell", fmt::format("audio import of {}: {}", path, e.what()));
  }
  std::lock_guard lock(channel->mutex);
  channel->message = std::move(message);
  // Reached after a decode, a refusal or a caught exception alike; without it poll_import would
  // ask for repaints forever.
  channel->closed = true;
}

// The status line of an import run: the last file imported, then the items
// refused (the first few; every one is in the log).
std::string import_status(const UiApp::ImportReport& report) {
  constexpr std::size_t kShown = 3;
  std::string out = report.imported;
  for (std::size_t i = 0; i < report.refused.size() && i < kShown; ++i)
    out += (out.empty() ? "" : "; ") + report.refused[i];
  // With five refusals the line lists the first three and ends in "; 2 more refused".
  if (report.refused.size() > kShown) out += fmt::format("; {} more refused", report.refused.size() - kShown);
  return out;
}

// Gives an empty string when the path is missing or is not a string; find on a value that is not
// an object returns end().
std::string path_member(const nlohmann::json& params) {
  const auto it = params.find("path");
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ImportJob::ImportJob(QueuedImport request, std::string name, std::uint32_t sample_rate)
    : channel_(std::make_shared<Channel>()),
      request_(std::move(request)),
      name_(std::move(name)),
      sample_rate_(sample_rate) {
  // Started in the body, once the channel and the request are in place. The path is read from
  // request_ because the parameter has already been moved from. Starting a thread can throw
  // std::system_error, which poll_import catches.
  thread_ = std::thread(audio_import_worker, channel_, path_member(request_.params.get()), sample_rate_,
                        request_.authority);
}
ImportJob::ImportJob(ImportJob&&) noexcept = default;
// Joins the job's own thread first, since assigning over a std::thread that is still joinable
// terminates the process.
ImportJob& ImportJob::operator=(ImportJob&& other) noexcept {
  if (this != &other) {
    join();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
    request_ = std::move(other.request_);
    name_ = std::move(other.name_);
    sample_rate_ = other.sample_rate_;
  }
  return *this;
}
// Waits for the worker, so dropping a job in the middle of a decode blocks until that decode ends.
ImportJob::~ImportJob() { join(); }
void ImportJob::join() {
  if (thread_.joinable()) thread_.join();
}

// A path that ends in a separator has no file name, so the whole path is shown instead.
std::string import_display_name(std::string_view path) {
  const std::filesystem::path p = platform::path_from_stored_text(path);
  const std::string name = p.filename().string();
  return platform::lossy_utf8(name.empty() ? std::string(path) : name);
}

// Success for a request with a string path means only that it was queued; a later refusal shows in
// the status line. Other params go straight to the command, so its own error returns to the
// caller.
tl::expected<void, std::string> UiApp::queue_audio_import(Json params) {
  if (!params.is_object() || !params.contains("path") || !params["path"].is_string()) {
    auto r = run_command("file.import_audio", std::move(params));
    if (!r) return tl::unexpected(r.error());
    return {};
  }
  // Authority and session count are taken now, because the import runs later, when another
  // authority or session may be in force.
  import_queue.push_back(QueuedImport{JsonValueCopy(params), FileAuthority::in_force(), engine_->session_loads()});
  return {};
}

// Collects a finished decode, places it, then starts the next queued one. While a decode is still
// running it returns early, which keeps imports one at a time and in order.
void UiApp::poll_import(GuiContext& ctx) {
  // A request (or a finished decode) for a session that has since been
  // replaced must not land in the new one.
  const std::uint64_t loads = engine_->session_loads();
  // Also writes the status line when it answers true, so it is asked once at each point where a
  // request could be dropped.
  auto cancelled = [&](const QueuedImport& q) {
    if (q.session_loads == loads) return false;
    ui_state.status = fmt::format("Import of {} cancelled: the session was closed",
                                  import_display_name(path_member(q.params.get())));
    return true;
  };
  if (import_job) {
    std::optional<std::variant<engine::DecodedImport, std::string>> result;
    {
      auto channel = import_job->channel();
      std::lock_guard lock(channel->mutex);
      if (!channel->closed) {
        ctx.request_repaint_after(std::chrono::milliseconds(50));  // collect it soon without input
        return;
      }
      result = std::move(channel->message);
    }
    // Taken out of the slot first, so the loop below can start the next import in the same call.
    // The worker has already published its result, so the join when this local goes away is short.
    ImportJob job = std::move(*import_job);
    import_job.reset();
    if (!result) result.emplace(fmt::format("{}: the import stopped", job.name()));
    if (cancelled(job.request())) {
      // dropped with its result
    } else if (engine_->session().sample_rate != job.sample_rate()) {
      // Audio decoded for another sample rate cannot be used. The request goes back to the front,
      // keeping its turn, and the loop below decodes it again at the current rate.
      import_queue.push_front(job.request());
    } else if (auto* error = std::get_if<std::string>(&*result)) {
      platform::log_warn("ostrel_ui_shell", fmt::format("import refused: {}", *error));
      import_report.refused.push_back(std::move(*error));
      ui_state.status = import_status(import_report);
    } else {
      // Handed over before the command runs, so that the command finds the decode by its path
      // instead of decoding on the GUI thread.
      engine_->add_decoded_audio(std::get<engine::DecodedImport>(std::move(*result)));
      engine::ScopedThreadPolicy scope(job.request().authority.thread_policy());
      if (auto placed = run_command("file.import_audio", job.request().params.get())) {
        import_report.imported = fmt::format("Imported {}", job.name());
      } else {
        import_report.refused.push_back(std::move(placed.error()));
      }
      ui_state.status = import_status(import_report);
      // Done whether the command placed the audio or refused it, so no decode is left over for a
      // later import.
      engine_->clear_decoded_audio();
    }
  }
  // Ends as soon as one job has started. Cancelled requests are skipped, and a thread that fails
  // to start leaves import_job empty, so the loop moves on to the next request.
  while (!import_job && !import_queue.empty()) {
    QueuedImport next = std::move(import_queue.front());
    import_queue.pop_front();
    if (cancelled(next)) continue;
    const std::string path = path_member(next.params.get());
    const std::string name = import_display_name(path);
    try {
      // The request is passed as a copy because the handler below still needs it if the
      // constructor throws.
      import_job.emplace(next, name, engine_->session().sample_rate);
    } catch (const std::system_error& e) {
      platform::log_warn("ostrel_ui_shell", fmt::format("audio-import thread: {}", e.what()));
      (void)run_command("file.import_audio", next.params.get());
    }
    ctx.request_repaint_after(std::chrono::milliseconds(50));
  }
  // The report covers one run of imports: it gathers until nothing runs or waits, and the next run
  // starts empty. The status line keeps its last text.
  if (!import_job && import_queue.empty()) import_report = {};
}

void import_progress_ui(UiApp& app, GuiContext&) {
  if (!app.import_job) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The queue size counts the waiting imports, without the one being decoded.
  import_progress_area(vp->Pos.x + vp->Size.x - 16.0f, vp->Pos.y + vp->Size.y - 40.0f, 1.0f, 1.0f,
                       app.import_job->name(), app.import_queue.size());
}

}  // namespace ostrel::ui_shell
