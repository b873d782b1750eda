#pragma once
// POST /api/logs: the front-end's reports of its own unexpected errors, written to the panel's
// log so an operator finds them beside the server's lines. The route is public (a page that
// failed before sign-in reports too), so every report is bounded in size, each client address
// and all clients together in rate, stripped of anything that looks like a secret, and written
// as one line of ASCII. The answer is always 204 with no body: a client learns nothing from it,
// not even whether its report was kept. Safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/request.hpp"

namespace drovanel::handlers {

struct ClientLogPolicy {
  std::size_t maxReportBytes = 2048;  // of the written report; longer ones are cut
  int perClient = 10;                 // reports per client address and window
  int overall = 120;                  // reports of all clients together per window
  std::chrono::seconds window{60};
  std::size_t maxClients = 10000;  // memory bound of the per-address counters
};

// The text written for one report body: its members as compact JSON (ASCII only, no control
// character, secrets replaced), or the body itself as a JSON string when it is not an object;
// at most `maxBytes` long.
std::string clientReportText(std::string_view body, std::size_t maxBytes);

class ClientLogHandler {
 public:
  using Clock = std::chrono::steady_clock;
  using Policy = ClientLogPolicy;
  using Sink = std::function<void(std::string_view line)>;

  explicit ClientLogHandler(Policy policy = Policy{}, Sink sink = nullptr,
                            std::function<Clock::time_point()> now = Clock::now);

  // POST /api/logs
  void Post(http::Request& req, http::Response& res);

  // What becomes of a report from this address: written, or dropped because the address or
  // all clients together are over their limit. The first drop of a window is said once in the
  // log, so that a flood is visible without filling it.
  enum class Verdict { kWrite, kDropFirst, kDrop };
  Verdict admit(const std::string& address);

 private:
  struct Window {
    Clock::time_point start{};
    int count = 0;
    bool dropped = false;
  };
  // Counts one report in the window; false when it is past the limit.
  bool count(Window& w, int limit, Clock::time_point now) const;

  Policy policy_;
  Sink sink_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Window all_;
  std::unordered_map<std::string, Window> clients_;
};

std::shared_ptr<ClientLogHandler> NewClientLogHandler();

}  // namespace drovanel::handlers
