#pragma once
// Virus scanning of the mail host (ClamAV), the administrator's switch: off by default, since
// clamd holds its signatures in memory (over 1 GB). Turning it on or off is a background agent
// job (it may install packages) whose output the client follows.

#include <cstdint>
#include <memory>

#include "agent_client/agent.hpp"
#include "handlers/jobs.hpp"
#include "http/request.hpp"

namespace drovanel::handlers {

// The memory clamd needs with the full signature database loaded, told before it is turned on.
inline constexpr std::uint64_t kAntivirusMemoryBytes = 1024ull * 1024 * 1024;

std::string antivirusOutputFile();

class AntivirusHandler {
 public:
  explicit AntivirusHandler(std::shared_ptr<agent_client::Agent> agent) : agent_(std::move(agent)) {}

  // GET /api/admin/antivirus: {"enabled", "running", "signatures", "detail", "memory_needed_bytes",
  // "memory_total_bytes"}
  void Get(http::Request& req, http::Response& res);
  // PUT /api/admin/antivirus {"enabled": bool}: starts the job; {"message", "output_file"}
  void Put(http::Request& req, http::Response& res);
  // GET /api/admin/antivirus/monitor: {"exit_code", "output"} of the last job
  void Monitor(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<agent_client::Agent> agent_;
  JobGuard jobs_;
};

}  // namespace drovanel::handlers
