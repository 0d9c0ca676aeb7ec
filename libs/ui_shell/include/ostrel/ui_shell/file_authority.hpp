#pragma once
// Whose file authority the GUI's work acts with.
#include <memory>
#include <utility>

#include "ostrel/engine/file_access.hpp"

namespace ostrel::ui_shell {

// Whose file authority something acts with: a person's (full), or that of
// the control request it came from: full with the control token, otherwise
// the policy of requests without it. Work a request leaves behind (a
// screenshot, queued input, a drop, an import, a bounce) carries its
// request's authority to where it runs.
struct FileAuthority {
  bool full = true;
  std::shared_ptr<const engine::FileAccessPolicy> policy;  // when not full

  static FileAuthority person() { return {}; }
  static FileAuthority limited(std::shared_ptr<const engine::FileAccessPolicy> p) { return {false, std::move(p)}; }
  // The authority the calling thread acts with now.
  static FileAuthority in_force() {
    auto p = engine::policy_in_force();
    return p ? limited(std::move(p)) : person();
  }
  engine::ThreadPolicy thread_policy() const {
    return full ? engine::ThreadPolicy::no_policy() : engine::ThreadPolicy::with(policy);
  }
};

}  // namespace ostrel::ui_shell
