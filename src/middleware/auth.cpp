#include "middleware/auth.hpp"

namespace drovanel::middleware {

http::Handler AuthMiddleware::RequireAuth(http::Handler) const {
  // Refuses everything until sessions are checked.
  return [](http::Request&, http::Response& res) {
    res.status = 401;
    res.body.clear();
  };
}

std::shared_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<db::Pool> db) {
  return std::make_shared<AuthMiddleware>(std::move(db));
}

const models::User* GetUser(const http::Request&) { return nullptr; }

}  // namespace drovanel::middleware
