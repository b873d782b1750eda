/*
 * Backs the logging functions with one spdlog logger writing to standard error, and implements the
 * Go-style quoting used in log lines.
 */
#include "platform/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace drovanel::logging {

namespace {
spdlog::logger& logger() {
  // Built on first use; flushing at info level writes every line out at once.
  static std::shared_ptr<spdlog::logger> l = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>("drovanel", sink);
    lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
    lg->set_level(spdlog::level::info);
    lg->flush_on(spdlog::level::info);
    return lg;
  }();
  return *l;
}
}  // namespace

void line(std::string_view message) { logger().info("{}", message); }

// Bytes from 0x80 up pass through unchanged; other control bytes become \xNN, so "a", 0x01 gives
// "\"a\\x01\"".
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace drovanel::logging
