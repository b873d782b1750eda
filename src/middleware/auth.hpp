#pragma once
// Authentication of the main router's protected routes by the session cookie.

#include <memory>

#include "http/request.hpp"
#include "models/session.hpp"
#include "models/user.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::middleware {

class AuthMiddleware {
 public:
  explicit AuthMiddleware(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}

  // Lets the request through only with a live session; otherwise answers the 401.
  http::Handler RequireAuth(http::Handler next) const;

 private:
  std::shared_ptr<db::Pool> db_;
};

std::shared_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<db::Pool> db);

// The authenticated user of the request, or null outside the protected routes.
const models::User* GetUser(const http::Request& req);

}  // namespace drovanel::middleware
