#pragma once
#include <string>
#include <string_view>

namespace ostrel::platform {

// "<description> (os error <code>)", the way system errors are shown to users.
std::string os_error_text(int code);

// The same for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace ostrel::platform
