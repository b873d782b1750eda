/*
 * Matches a request's method and path against registered routes and answers it. serve runs the
 * middleware chain that use builds around dispatch. dispatch first hands a path under a mounted
 * prefix to that sub-router with the prefix removed, then splits what is left into segments and
 * compares them with each route in registration order. Parameters are filled only for the chosen
 * route. A path that only other methods' routes match gets 405 with Allow; anything else goes to
 * the nearest not-found handler or the plain 404.
 */
#include "http/router.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <span>

namespace drovanel::http {

namespace {

// A request path's segments, held without an allocation for any path of up to 16 segments.
using PathSegments = boost::container::small_vector<std::string_view, 16>;

template <class Segments>
Segments splitPattern(std::string_view p) {
  // "/a/{id}/b" -> ["a", "{id}", "b"]; "/" -> [""]; a trailing slash leaves an empty segment.
  Segments out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = p.find('/', start);
    out.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool matchSegments(const std::vector<std::string>& pattern, std::span<const std::string_view> path,
                   std::map<std::string, std::string, std::less<>>* params) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& seg = pattern[i];
    // "{}" is two characters long, so it is compared as literal text; a parameter never matches an
    // empty segment, so "/users/" does not reach "/users/{id}".
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      if (path[i].empty()) return false;
      if (params) (*params)[seg.substr(1, seg.size() - 2)] = std::string(path[i]);
    } else if (seg != path[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

void notFoundText(Request&, Response& res) {
  res.status = 404;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

void Router::use(Middleware mw) {
  middlewares_.push_back(std::move(mw));
  // The chain is rebuilt from scratch on every call and applied in reverse, so the first
  // middleware given to use ends up outermost.
  Handler inner = [this](Request& rq, Response& rs) { dispatch(rq, rs, rq.path, nullptr); };
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) inner = (*it)(std::move(inner));
  wrapped_ = std::move(inner);
}

void Router::handle(std::string method, std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(method), splitPattern<std::vector<std::string>>(pattern), std::move(h)});
}

void Router::mount(std::string prefix, std::shared_ptr<Router> sub) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  mounts_.push_back(Mount{std::move(prefix), std::move(sub)});
}

void Router::notFound(Handler h) { notFound_ = std::move(h); }

void Router::Group::handle(std::string method, std::string pattern, Handler h) {
  for (auto it = mws_.rbegin(); it != mws_.rend(); ++it) h = (*it)(std::move(h));
  router_.handle(std::move(method), std::move(pattern), std::move(h));
}

void Router::serve(Request& req, Response& res) const {
  if (wrapped_) wrapped_(req, res);
  else dispatch(req, res, req.path, nullptr);
}

Handler Router::handler() {
  // Requires this router to be owned by a shared_ptr; otherwise shared_from_this throws.
  auto self = shared_from_this();
  return [self](Request& req, Response& res) { self->serve(req, res); };
}

void Router::dispatch(Request& req, Response& res, std::string_view path, const Handler* parentNotFound) const {
  const Handler* nf = notFound_ ? &notFound_ : parentNotFound;
  for (const auto& m : mounts_) {
    // The "/" check keeps "/api" from catching "/apix". Mounts are tried before this router's own
    // routes, and the first matching one wins.
    if (path == m.prefix || (path.size() > m.prefix.size() && path.substr(0, m.prefix.size()) == m.prefix &&
                             path[m.prefix.size()] == '/')) {
      std::string_view rest = path.substr(m.prefix.size());
      if (rest.empty()) rest = "/";
      m.router->dispatch(req, res, rest, nf);
      return;
    }
  }

  const auto segments = splitPattern<PathSegments>(path);
  const Route* match = nullptr;
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (!matchSegments(r.segments, segments, nullptr)) continue;
    // HEAD falls back to the first GET route, but a later route registered for HEAD itself
    // replaces it and ends the search.
    if (r.method == req.method || (req.method == "HEAD" && r.method == "GET" && match == nullptr)) {
      if (r.method == req.method || match == nullptr) match = &r;
      if (r.method == req.method) break;
    }
    // Every same-path route that is not an exact method match adds its method here. For GET /x and
    // POST /x, a DELETE gets "Allow: GET, POST".
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
  }
  if (match != nullptr) {
    // Matching is run a second time, now with the parameter map, so that routes tried and rejected
    // leave nothing in req.params.
    matchSegments(match->segments, segments, &req.params);
    match->handler(req, res);
    return;
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.status = 405;
    res.setHeader("Allow", allow);
    res.body.clear();
    return;
  }
  if (nf != nullptr && *nf) {
    (*nf)(req, res);
    return;
  }
  notFoundText(req, res);
}

}  // namespace drovanel::http
