// Lists the autosave folders that no running process holds, and recovers
// one of them into a session file, through the same library calls as the
// program's start-up listing and recovery.
//
//   ostrel_autosave_tool list ROOT
//     one JSON object per recoverable folder, newest first: folder, name,
//     origin (or null), recording.
//   ostrel_autosave_tool recover FOLDER SESSION.ostp
//     recovers FOLDER (listed under its parent) and saves the result to
//     SESSION.ostp with its audio; the recovery notes go to standard error.
//     The folder itself is left as it is.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/engine.hpp"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

int usage() {
  std::fputs("usage: ostrel_autosave_tool list ROOT | recover FOLDER SESSION.ostp\n", stderr);
  return 2;
}

int list(const fs::path& root) {
  for (const auto& e : engine::list_autosaves(root)) {
    nlohmann::json j = {{"folder", e.folder.string()},
                        {"name", e.name},
                        {"origin", e.origin ? nlohmann::json(e.origin->string()) : nlohmann::json(nullptr)},
                        {"recording", e.recording}};
    fmt::print("{}\n", j.dump());
  }
  return 0;
}

int recover(const fs::path& folder, const fs::path& out) {
  const fs::path wanted = fs::weakly_canonical(folder);
  for (const auto& e : engine::list_autosaves(wanted.parent_path())) {
    if (fs::weakly_canonical(e.folder) != wanted) continue;
    engine::Engine engine(model::default_session());
    auto recovered = engine::recover_autosave(engine, e);
    if (!recovered) {
      fmt::print(stderr, "{}\n", recovered.error().text());
      return 1;
    }
    for (const auto& note : recovered->notes) fmt::print(stderr, "note: {}\n", note);
    auto saved = engine.save_to_path(out);
    if (!saved) {
      fmt::print(stderr, "{}\n", saved.error().text());
      return 1;
    }
    fmt::print("{}\n", out.string());
    return 0;
  }
  fmt::print(stderr, "{}: not a recoverable autosave folder\n", folder.string());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "list") return list(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "recover") return recover(argv[2], argv[3]);
  return usage();
}
