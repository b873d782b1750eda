#include "http/middleware.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "platform/log.hpp"

namespace drovanel::http {

namespace {

spdlog::logger& accessLog() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>("access", sink);
    lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
    lg->flush_on(spdlog::level::info);
    return lg;
  }();
  return *l;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.4g}ms", ns / 1e6);
  return fmt::format("{:.4g}s", ns / 1e9);
}

}  // namespace

Handler requestLogger(Handler next) {
  static const bool colour = ::isatty(STDOUT_FILENO) != 0;
  return [next = std::move(next)](Request& req, Response& res) {
    const auto start = std::chrono::steady_clock::now();
    next(req, res);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string scheme = req.tls ? "https" : "http";
    const std::string url = scheme + "://" + req.host + req.target;
    const std::size_t bytes = req.method == "HEAD" ? 0 : res.body.size();
    if (colour) {
      const char* c = res.status < 300 ? "\033[32m" : res.status < 400 ? "\033[36m" : res.status < 500 ? "\033[33m" : "\033[31m";
      accessLog().info("\"\033[35m{} {} {}\033[0m\" from {} - {}{:03}\033[0m {}B in {}", req.method, url, req.protocol,
                       req.remoteAddr, c, res.status, bytes, formatDuration(took));
    } else {
      accessLog().info("\"{} {} {}\" from {} - {:03} {}B in {}", req.method, url, req.protocol, req.remoteAddr,
                       res.status, bytes, formatDuration(took));
    }
  };
}

Handler failureCatcher(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    try {
      next(req, res);
    } catch (const std::exception& e) {
      logging::logf("panic: {} ({} {})", e.what(), req.method, req.path);
      res.reset();
      res.status = 500;
      if (req.header("Connection").find("pgrade") != std::string::npos) res.aborted = true;
    } catch (...) {
      logging::logf("panic: unknown exception ({} {})", req.method, req.path);
      res.reset();
      res.status = 500;
      if (req.header("Connection").find("pgrade") != std::string::npos) res.aborted = true;
    }
  };
}

}  // namespace drovanel::http
