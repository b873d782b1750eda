#pragma once
// The request router: exact path patterns with {name} segments, sub-routers mounted at a
// prefix, route groups with their own middleware, a not-found handler, and 405 answers with an
// Allow header. Built once, then read by many threads without locks.

#include <memory>
#include <string>
#include <vector>

#include "http/request.hpp"

namespace drovanel::http {

class Router : public std::enable_shared_from_this<Router> {
 public:
  // Wrappers around every request this router serves, outermost first.
  void use(Middleware mw);
  // Registers a handler; the pattern is relative to where this router is mounted.
  void handle(std::string method, std::string pattern, Handler h);
  // Requests for prefix or below it go to sub with the prefix removed from the path.
  void mount(std::string prefix, std::shared_ptr<Router> sub);
  // Answers paths that match no route; a mounted router without one uses its parent's.
  void notFound(Handler h);

  // Routes registered through a group run its middleware, in order, before the handler.
  class Group {
   public:
    void handle(std::string method, std::string pattern, Handler h);

   private:
    friend class Router;
    Group(Router& r, std::vector<Middleware> mws) : router_(r), mws_(std::move(mws)) {}
    Router& router_;
    std::vector<Middleware> mws_;
  };
  Group group(std::vector<Middleware> mws) { return Group(*this, std::move(mws)); }

  void serve(Request& req, Response& res) const;
  // The router as a handler (shares ownership).
  Handler handler();

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
  };
  struct Mount {
    std::string prefix;
    std::shared_ptr<Router> router;
  };

  void dispatch(Request& req, Response& res, std::string_view path, const Handler* parentNotFound) const;

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  std::vector<Mount> mounts_;
  Handler notFound_;
  Handler wrapped_;  // dispatch with the middlewares applied; rebuilt on use()
};

// The plain-text 404 of the router.
void notFoundText(Request& req, Response& res);

}  // namespace drovanel::http
