#include "app/routes.hpp"

#include <mutex>

#include "handlers/setup.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
// -- handler includes (one line per area) --

namespace drovanel::app {

using http::Request;
using http::Response;

namespace {

// Binds an operation of a handler record as a request handler.
template <class H>
http::Handler bind(std::shared_ptr<H> h, void (H::*op)(Request&, Response&)) {
  return [h, op](Request& req, Response& res) { ((*h).*op)(req, res); };
}

std::shared_ptr<http::Router> newRouter(http::Handler notFound) {
  auto r = std::make_shared<http::Router>();
  r->use(http::requestLogger);
  r->use(http::failureCatcher);
  r->notFound(std::move(notFound));
  return r;
}

}  // namespace

http::Handler buildSetupRouter(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent::Agent> agent) {
  auto setupH = handlers::NewSetupHandler(manager, agent);
  http::Handler setupRequired = [manager](Request& req, Response& res) {
    http::setupRequiredReply(req, res, manager->GetStatus());
  };
  auto r = newRouter(http::spaFallback(setupRequired));
  auto api = std::make_shared<http::Router>();

  api->handle("GET", "/setup/status", bind(setupH, &handlers::SetupHandler::GetStatus));
  // -- setup routes --

  r->mount("/api", api);
  return r->handler();
}

http::Handler buildMainRouter(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent::Agent> agent) {
  auto db = manager->GetDB();
  auto setupH = handlers::NewSetupHandler(manager, agent);
  // -- main handler records --

  auto r = newRouter(http::spaFallback(nullptr));
  auto api = std::make_shared<http::Router>();

  api->handle("GET", "/setup/status", bind(setupH, &handlers::SetupHandler::GetStatus));
  // -- public routes --
  api->handle("POST", "/logs", [](Request&, Response& res) {
    res.status = 204;
    res.body.clear();
  });

  // -- protected routes (behind RequireAuth) --

  r->mount("/api", api);
  return r->handler();
}

RootHandler::RootHandler(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent::Agent> agent,
                         http::Handler setupRouter, http::Handler mainRouter)
    : manager_(std::move(manager)), agent_(std::move(agent)), setupRouter_(std::move(setupRouter)) {
  if (mainRouter) mainRouter_ = std::make_shared<http::Handler>(std::move(mainRouter));
}

void RootHandler::operator()(Request& req, Response& res) {
  if (manager_->GetStatus() != setup::kReady) {
    setupRouter_(req, res);
    return;
  }
  std::shared_ptr<http::Handler> main;
  {
    std::shared_lock lock(slotMu_);
    main = mainRouter_;
  }
  if (!main) {
    std::unique_lock lock(slotMu_);
    if (!mainRouter_) {
      mainRouter_ = std::make_shared<http::Handler>(buildMainRouter(manager_, agent_));
      ++builds_;
    }
    main = mainRouter_;
  }
  (*main)(req, res);
}

}  // namespace drovanel::app
