#pragma once
// The two routers and the root handler that switches between them.

#include <memory>
#include <shared_mutex>

#include "agent/agent.hpp"
#include "http/request.hpp"
#include "setup/manager.hpp"

namespace drovanel::app {

// Wizard endpoints, front-end files, and the setup-required reply for every other API path.
http::Handler buildSetupRouter(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent::Agent> agent);
// The whole API, with the handle that GetDB returns now.
http::Handler buildMainRouter(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent::Agent> agent);

// The single handler of both listeners: the setup router until the status is ready, then the
// main router, built exactly once. Safe to call from any number of threads.
class RootHandler {
 public:
  RootHandler(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent::Agent> agent,
              http::Handler setupRouter, http::Handler mainRouter = nullptr);

  void operator()(http::Request& req, http::Response& res);
  // How many times the main router was built (for tests).
  int mainRouterBuilds() const { return builds_; }

 private:
  std::shared_ptr<setup::Manager> manager_;
  std::shared_ptr<agent::Agent> agent_;
  http::Handler setupRouter_;
  std::shared_mutex slotMu_;
  std::shared_ptr<http::Handler> mainRouter_;  // the slot; empty until built
  std::atomic<int> builds_{0};
};

}  // namespace drovanel::app
