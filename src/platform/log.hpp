#pragma once
// The process logger: "YYYY/MM/DD HH:MM:SS message" lines on standard error, thread-safe.

#include <fmt/format.h>

#include <string_view>

namespace drovanel::logging {

void line(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Go-style %q: the text in double quotes with escapes.
std::string quote(std::string_view text);

}  // namespace drovanel::logging
