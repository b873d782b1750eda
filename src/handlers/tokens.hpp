#pragma once
// API tokens of one's own account: create (the token is shown once), list, revoke. Blocks on
// the database; runs on worker threads.

#include <memory>

#include "http/request.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::handlers {

inline constexpr std::size_t kMaxTokenNetworks = 32;

class TokensHandler {
 public:
  explicit TokensHandler(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}
  // POST /api/tokens
  void Create(http::Request& req, http::Response& res);
  // GET /api/tokens
  void List(http::Request& req, http::Response& res);
  // DELETE /api/tokens/{id}
  void Delete(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace drovanel::handlers
