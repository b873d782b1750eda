#pragma once
// The two routers and the root handler that switches between them.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "agent_client/agent.hpp"
#include "http/request.hpp"
#include "middleware/auth.hpp"
#include "setup/manager.hpp"

namespace drovanel::app {

// Wizard endpoints, front-end files, and the setup-required reply for every other API path.
http::Handler buildSetupRouter(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent_client::Agent> agent);
// The whole API, with the handle that GetDB returns now, and the session check of its protected
// routes.
struct MainRouter {
  http::Handler handler;
  std::shared_ptr<middleware::AuthMiddleware> auth;
};
MainRouter buildMainRouter(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent_client::Agent> agent);
// True for the API paths the main router serves without a session; every other API path is
// behind its session check.
bool isPublicApiPath(std::string_view path);

// The single handler of both listeners: the setup router until the status is ready, then the
// main router, built exactly once. Safe to call from any number of threads.
class RootHandler {
 public:
  RootHandler(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent_client::Agent> agent,
              http::Handler setupRouter, MainRouter mainRouter = {});

  void operator()(http::Request& req, http::Response& res);
  // The session lookup of a request for a protected route starts before its handler thread is
  // taken (the stage of Server::stageBeforeHandler): wanted once the main router serves and the request
  // carries a session cookie to a protected API path.
  bool prefetchWanted(const http::Request& req) const;
  void startPrefetch(http::Request& req, std::function<void()> done);
  // How many times the main router was built (for tests).
  int mainRouterBuilds() const { return builds_; }

 private:
  std::shared_ptr<setup::Manager> manager_;
  std::shared_ptr<agent_client::Agent> agent_;
  http::Handler setupRouter_;
  std::shared_mutex slotMu_;
  std::shared_ptr<http::Handler> mainRouter_;  // the slot; empty until built
  std::shared_ptr<middleware::AuthMiddleware> auth_;  // the main router's session check
  std::atomic<int> builds_{0};
};

}  // namespace drovanel::app
