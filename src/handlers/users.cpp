#include "handlers/users.hpp"

#include <nlohmann/json.hpp>

#include "handlers/domain_access.hpp"
#include "handlers/helpers.hpp"
#include "handlers/mail_admin.hpp"
#include "http/json.hpp"
#include "models/alias.hpp"
#include "models/emailserver.hpp"
#include "platform/crypto.hpp"
#include "platform/names.hpp"
#include "platform/log.hpp"

namespace drovanel::handlers {

namespace {
constexpr DomainRoutes kRoutes = DomainRoutes::Mailboxes;
}

std::shared_ptr<UsersHandler> NewUsersHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent) {
  return std::make_shared<UsersHandler>(std::move(db), std::move(agent));
}

void UsersHandler::GetUsersPage(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  http::writeJSON(res, 200, Json{{"email_server", server->toJSON()}});
}

void UsersHandler::GetUsers(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  auto out = agent_->Run("listUsers", {server->Domain});
  if (!out) {
    http::writeError(res, 500, "Failed to list users: " + out.error().message());
    return;
  }
  http::writeJSON(res, 200, nlohmann::json{{"users", agentOutputAsJSON(*out)}});
}

void UsersHandler::AddUser(http::Request& req, http::Response& res) { runMailboxCommand(req, res, true); }

void UsersHandler::ChangePassword(http::Request& req, http::Response& res) { runMailboxCommand(req, res, false); }

void UsersHandler::runMailboxCommand(http::Request& req, http::Response& res, bool add) {
  // The domain comes first: a bad id is answered as such whatever the body holds.
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  std::string username, password;
  std::int64_t quota = 0;
  if (!http::decodeJSON(req, {{"username", &username}, {"password", &password}, {"quota_mb", &quota}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (username.empty() || password.empty()) {
    http::writeError(res, 400, "Username and password are required");
    return;
  }
  // The name becomes a key of the passwd-file and a directory under the domain's maildirs.
  if (!platform::isValidLocalPart(username)) {
    http::writeError(res, 400,
                     "Invalid username: use 1 to 64 letters, digits and . _ + - (no leading, trailing or double dot)");
    return;
  }
  // A new mailbox may come with a quota in MB; 0 (or none) means no quota.
  if (add && (quota < 0 || static_cast<std::uint64_t>(quota) > kMaxQuotaMB)) {
    http::writeError(res, 400, "Invalid quota: give a whole number of MB from 0 (no quota) to 1000000000");
    return;
  }
  // The mail stack applies an alias before it looks for a mailbox: a new mailbox under an
  // alias's address would never receive its mail.
  if (add) {
    auto taken = models::MailAliasSourceTaken(*db_, server->ID, username);
    if (!taken) {
      http::writeError(res, 500, "Failed to add user: " + taken.error().message());
      return;
    }
    if (*taken) {
      http::writeError(res, 409, "An alias for " + username + "@" + server->Domain + " exists: remove it first");
      return;
    }
  }
  // The agent takes the password as base64 of its UTF-8 bytes, inside the command on its
  // standard input only.
  std::vector<std::string> args{server->Domain, username, crypto::base64Encode(password)};
  if (add && quota > 0) args.push_back(std::to_string(quota));
  auto out = agent_->Run(add ? "addUser" : "changePassword", std::move(args));
  if (!out) {
    http::writeError(res, 500,
                     (add ? "Failed to add user: " : "Failed to change password: ") + out.error().message());
    return;
  }
  if (!add) {
    http::writeJSON(res, 200, nlohmann::json{{"message", "Password changed"}, {"output", *out}});
    return;
  }
  // The mailbox exists now; a failed count update does not undo that.
  if (auto st = models::IncrementEmailServerSeats(*db_, server->ID); !st) {
    logging::logf("AddUser: raising the seat count of mail domain {} failed: {}", server->ID, st.error().message());
  }
  http::writeJSON(res, 201, nlohmann::json{{"message", "User created"}, {"output", *out}});
}

}  // namespace drovanel::handlers
