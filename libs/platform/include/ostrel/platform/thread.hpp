#pragma once
#include <string>
#include <string_view>

namespace ostrel::platform {

// Names the calling thread. The kernel keeps only the first 15 bytes, so the
// full name is also kept in a thread-local for the logger.
void set_current_thread_name(std::string_view name);

// The full name given to set_current_thread_name, or "" when never named.
const std::string& current_thread_name();

}  // namespace ostrel::platform
