#pragma once
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::app {

// The program's start-up on the main thread; returns when the window closed.
tl::expected<void, std::string> run_main(const std::vector<std::string>& args);

}  // namespace ostrel::app
