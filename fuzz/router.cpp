// The router's path matching and the {id} parameter, with routes shaped like the panel's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/json.hpp"
#include "http/router.hpp"

using namespace drovanel;

namespace {

// Sets up routes shaped like the panel's under /api and mounts them on a root that has
// pass-through middleware and a text not-found handler, so matching passes through the mount,
// group and middleware layers; idHandler traps unless urlParamUint64 and parseUint64 of the raw
// {id} agree on success and on the value.
std::shared_ptr<http::Router> buildRouter() {
  auto idHandler = [](http::Request& req, http::Response& res) {
    auto id = http::urlParamUint64(req, "id");
    auto again = http::parseUint64(req.param("id"));
    if (id.ok() != again.ok() || (id.ok() && *id != *again)) __builtin_trap();
    res.status = id.ok() ? 200 : 400;
  };
  auto ok = [](http::Request&, http::Response& res) { res.status = 200; };
  auto api = std::make_shared<http::Router>();
  api->handle("GET", "/setup/status", ok);
  api->handle("POST", "/auth/login", ok);
  api->handle("GET", "/email-servers", ok);
  api->handle("GET", "/email-servers/{id}", idHandler);
  api->handle("DELETE", "/email-servers/{id}", idHandler);
  api->handle("POST", "/email-servers/{id}/add-user", idHandler);
  api->handle("GET", "/email-servers/{id}/logs/download", idHandler);
  auto group = api->group({[](http::Handler next) { return next; }});
  group.handle("GET", "/auth/me", ok);
  auto root = std::make_shared<http::Router>();
  root->use([](http::Handler next) { return next; });
  root->mount("/api", api);
  root->notFound(http::notFoundText);
  return root;
}

const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "get", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once on the first input and then reused, so every input meets the same routing table.
  static const auto router = buildRouter();
  if (size == 0) return 0;
  http::Request req;
  // The first byte picks one of nine methods, and the lowercase "get" and the empty method are
  // among them; for example, byte 7 gives 7 % 9 = 7, which is "get". The rest of the input is the
  // path.
  req.method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
  req.path.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  req.target = req.path;
  http::Response res;
  router->serve(req, res);
  // Any 405 answer must name the allowed methods in its Allow header.
  if (res.status == 405 && res.header("Allow").empty()) __builtin_trap();
  // An id is accepted only as plain digits, and then it reads back as the same digits less
  // any leading zeros.
  if (auto id = http::parseUint64(req.path)) {
    std::string_view digits = req.path;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*id) != digits) __builtin_trap();
  }
  return 0;
}
