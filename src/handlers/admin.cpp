/*
 * Serves the administrator's account and host-relay routes, each handler reading the request,
 * working through the models on db_ and writing exactly one response, error or success. Account
 * removal, shared by DeleteUser and DeleteOwnAccount, runs in a fixed order: the
 * last-administrator check, then each mail domain is taken off the host through the agent, then
 * the account row is deleted. Host relay saves store the values in the database before the agent
 * applies them, one save at a time under relaySaves_.
 */
#include "handlers/admin.hpp"

#include <nlohmann/json.hpp>

#include "handlers/domain_access.hpp"
#include "handlers/emailserver.hpp"
#include "handlers/helpers.hpp"
#include "handlers/relay.hpp"
#include "http/json.hpp"
#include "middleware/session_cookie.hpp"
#include "platform/names.hpp"
#include "models/emailserver.hpp"
#include "models/relay.hpp"
#include "models/twofactor.hpp"
#include "models/user.hpp"

namespace drovanel::handlers {

namespace {
// Shared texts, so UpdateUser and both removal routes answer 404 and 409 with the same words.
constexpr const char* kUserNotFound = "User not found";
constexpr const char* kLastAdminRemoval = "Cannot remove the last administrator";
constexpr const char* kLastAdminDemotion = "Cannot demote the last administrator";
}  // namespace

std::shared_ptr<AdminHandler> NewAdminHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent,
                                              std::shared_ptr<const env::SettingsStore> settings) {
  return std::make_shared<AdminHandler>(std::move(db), std::move(agent), std::move(settings));
}

// Builds the answer from each account's toJSON, in the order ListAccounts returns them; on failure
// no partial list is sent.
void AdminHandler::ListUsers(http::Request&, http::Response& res) {
  auto accounts = models::ListAccounts(*db_);
  if (!accounts) {
    http::writeError(res, 500, "Failed to list users");
    return;
  }
  Json out = Json::array();
  for (const auto& a : *accounts) out.push_back(a.toJSON());
  http::writeJSON(res, 200, out);
}

void AdminHandler::UpdateUser(http::Request& req, http::Response& res) {
  auto id = http::urlParamUint64(req, "id");
  if (!id) {
    http::writeError(res, 400, "Invalid ID");
    return;
  }
  // Each field the request may change, read on its own; absent ones stay as they are.
  Json role;
  Json require2fa;
  if (!http::decodeJSON(req, {{"role", &role}, {"require_2fa", &require2fa}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  // Both fields read null when absent or sent as JSON null, so {} and {"role": null} are both
  // answered 400 here.
  if (role.is_null() && require2fa.is_null()) {
    http::writeError(res, 400, "Nothing to change");
    return;
  }
  // A role must be the exact string "admin" or "user"; a number such as 1 fails is_string, and
  // "Admin" fails the comparison.
  if (!role.is_null() && (!role.is_string() || (role != models::kRoleAdmin && role != models::kRoleUser))) {
    http::writeError(res, 400, "Invalid role: use \"admin\" or \"user\"");
    return;
  }
  if (!require2fa.is_null() && !require2fa.is_boolean()) {
    http::writeError(res, 400, "Invalid require_2fa: use true or false");
    return;
  }
  // Without a role the account is only read, so the answer still carries its current fields.
  // Demoting the sole administrator comes back as the last-admin error and becomes 409.
  auto updated = role.is_null() ? models::GetUserByID(*db_, *id) : models::ChangeUserRole(*db_, *id, role.get<std::string>());
  if (!updated) {
    if (updated.error().is(ErrorKind::NoRows)) {
      http::writeError(res, 404, kUserNotFound);
    } else if (models::isLastAdminError(updated.error())) {
      http::writeError(res, 409, kLastAdminDemotion);
    } else {
      http::writeError(res, 500, "Failed to update user");
    }
    return;
  }
  Json answer = updated->toJSON();
  // The flag is written after any role change; if this write fails, a role change already made
  // stays while the answer is 500.
  if (!require2fa.is_null()) {
    if (auto st = models::SetRequireTwoFactor(*db_, *id, require2fa.get<bool>()); !st) {
      http::writeError(res, 500, "Failed to update user");
      return;
    }
    // If reading the two-factor state fails, totp_enabled is answered as false rather than failing
    // the request.
    auto state = models::GetTwoFactor(*db_, *id);
    answer["require_2fa"] = require2fa.get<bool>();
    answer["totp_enabled"] = state && state->enabled;
  }
  http::writeJSON(res, 200, answer);
}

bool AdminHandler::removeAccount(std::uint64_t id, http::Response& res) {
  auto user = models::GetUserByID(*db_, id);
  if (!user) {
    if (user.error().is(ErrorKind::NoRows)) http::writeError(res, 404, kUserNotFound);
    else http::writeError(res, 500, "Failed to delete account");
    return false;
  }
  // The last administrator is refused before anything leaves the host; the delete below checks
  // again under lock.
  if (user->isAdmin()) {
    // Counts administrators over all accounts: with two admins the count is 2 and removal goes on;
    // with one it is refused with 409.
    auto accounts = models::ListAccounts(*db_);
    if (!accounts) {
      http::writeError(res, 500, "Failed to delete account");
      return false;
    }
    std::size_t admins = 0;
    for (const auto& a : *accounts) admins += a.user.isAdmin() ? 1 : 0;
    if (admins <= 1) {
      http::writeError(res, 409, kLastAdminRemoval);
      return false;
    }
  }
  auto domains = models::GetEmailServersByUserID(*db_, id);
  if (!domains) {
    http::writeError(res, 500, "Failed to delete account");
    return false;
  }
  // Complete or nothing: while any domain is left on the host, every row stays, so a later owner
  // of one of the names finds none of this account's mail or keys, and the removal can be tried
  // again.
  for (const auto& d : *domains) {
    // Stops at the first domain the agent cannot remove; domains removed before it stay removed,
    // and a retry sends them to removeFromHost again because their rows are still there.
    if (auto st = removeFromHost(*agent_, d); !st) {
      http::writeError(res, 500, "Failed to remove " + d.Domain + " from the host: " + st.error().message());
      return false;
    }
  }
  // If the administrator count changed since the check above, this can still refuse with 409 after
  // the domains have already left the host.
  if (auto st = models::DeleteUserUnlessLastAdmin(*db_, id); !st) {
    if (models::isLastAdminError(st.error())) http::writeError(res, 409, kLastAdminRemoval);
    else http::writeError(res, 500, "Failed to delete account");
    return false;
  }
  return true;
}

void AdminHandler::DeleteUser(http::Request& req, http::Response& res) {
  auto id = http::urlParamUint64(req, "id");
  if (!id) {
    http::writeError(res, 400, "Invalid ID");
    return;
  }
  // removeAccount has already written the error response when it returns false.
  if (!removeAccount(*id, res)) return;
  http::writeMessage(res, 200, "User deleted");
}

// The sole administrator removing their own account goes through the same check and gets 409.
void AdminHandler::DeleteOwnAccount(http::Request& req, http::Response& res) {
  // The account's cascade ends every session, the presenting one included. When anything fails,
  // the account, the session and the cookie all stay, and the answer says so.
  if (!removeAccount(currentUser(req).ID, res)) return;
  // The cookie is cleared only after the account is gone, so a failed removal leaves the session
  // usable.
  middleware::clearSessionCookie(req, res);
  http::writeMessage(res, 200, "Account deleted");
}

void AdminHandler::GetHostRelay(http::Request&, http::Response& res) {
  auto relay = models::GetHostRelay(*db_);
  // No stored row is not an error: the answer is 200 with "relay": null.
  if (!relay && !relay.error().is(ErrorKind::NoRows)) {
    http::writeError(res, 500, "Failed to read relay config");
    return;
  }
  http::writeJSON(res, 200, Json{{"relay", relay ? relay->toJSON() : Json(nullptr)}});
}

void AdminHandler::SaveHostRelay(http::Request& req, http::Response& res) {
  auto fields = readRelayFields(req, res);
  if (!fields) return;
  // The lock spans both the database write and the agent run; otherwise save A could store, save B
  // store and apply, then A apply, leaving the mail stack with A's values while the database holds
  // B's.
  std::lock_guard lock(relaySaves_);
  Json relay = nullptr;
  // An empty endpoint deletes the row and leaves relay null; the agent is still run with the empty
  // endpoint.
  if (fields->endpoint.empty()) {
    if (auto st = models::DeleteHostRelay(*db_); !st) {
      http::writeError(res, 500, "Failed to remove relay config");
      return;
    }
  } else {
    auto saved = models::SaveHostRelay(*db_, fields->endpoint, fields->username, fields->password);
    if (!saved) {
      http::writeError(res, 500, "Failed to save relay config");
      return;
    }
    relay = saved->toJSON();
  }
  // The password travels only inside the command on the agent's standard input.
  auto applied = agent_->Run("setupDefaultRelay", {fields->endpoint, fields->username, fields->password});
  // The new values stay stored even when applying fails, so the answer is 200 with a warning
  // instead of an error.
  if (!applied) {
    http::writeJSON(res, 200,
                    Json{{"relay", relay}, {"warning", "Saved but failed to apply on server: " + applied.error().message()}});
    return;
  }
  http::writeJSON(res, 200,
                  Json{{"message", fields->endpoint.empty() ? "Relay configuration removed"
                                                            : "Relay configuration saved and applied"},
                       {"relay", relay}});
}

void AdminHandler::TestHostRelay(http::Request& req, http::Response& res) {
  std::string to;
  if (!http::decodeJSON(req, {{"to", &to}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  // checkTestRecipient writes its own error response when it refuses the address.
  if (!checkTestRecipient(to, res)) return;
  // Without a settings store the name is empty, fails the domain check and the answer is 409.
  const std::string host = settings_ ? settings_->current()->get("SERVER_NAME") : std::string();
  if (!platform::isValidDomainName(host)) {
    http::writeError(res, 409, "The host has no mail name yet (SERVER_NAME)");
    return;
  }
  const std::string sender = "postmaster@" + host;
  // The five arguments go in this order: sender, recipient, subject, body, then the signed-in
  // user's email.
  auto out = agent_->Run("sendTest", {sender, to, "Relay test", "A test message through the host's default relay.",
                                      currentUser(req).Email});
  if (!out) {
    http::writeError(res, 500, "Failed to send test email: " + out.error().message());
    return;
  }
  // The agent's output is returned as it came back, next to the sender used.
  http::writeJSON(res, 200, nlohmann::json{{"message", "Test email sent"}, {"from", sender}, {"output", *out}});
}

}  // namespace drovanel::handlers
