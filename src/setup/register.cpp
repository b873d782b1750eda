#include "setup/register.hpp"

#include <mutex>

#include "models/server.hpp"
#include "models/session.hpp"
#include "models/user.hpp"
#include "setup/settings.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace drovanel::setup {

namespace {

// The marker keeps the wizard's registration closed for good, also on later starts.
void markAdminRegistered() {
  if (auto st = MarkAdminRegistered(); !st) {
    logging::logf("RegisterAdmin: writing the registration marker failed: {}", st.error().message());
  }
}

}  // namespace

AdminRegistration RegisterAdmin(Manager& manager, const AdminForm& form, std::string_view clientAddr) {
  std::lock_guard lock(manager.wizard().registration);
  AdminRegistration out;
  auto fail = [&out](int status, std::string error) {
    out.status = status;
    out.error = std::move(error);
    return out;
  };

  if (manager.GetStatus() != kNeedsRegister) return fail(400, "Registration not available at this stage");
  if (form.name.empty() || form.email.empty() || form.password.empty()) {
    return fail(400, "Name, email, and password are required");
  }
  if (auto problem = models::newPasswordProblem(form.password)) return fail(400, *problem);
  auto db = manager.GetDB();
  if (!db) return fail(500, "Database not available");
  // The first administrator only: with any account stored, this step is closed for good.
  auto users = db->queryRow("SELECT COUNT(*) FROM users");
  if (!users) return fail(500, "Database not available");
  if (users->int64(0) > 0) {
    markAdminRegistered();
    return fail(400, "Registration not available at this stage");
  }

  auto hash = crypto::bcryptHash(form.password, crypto::kBcryptCost);
  if (!hash) return fail(500, "Failed to hash password");
  auto user = models::CreateUser(*db, form.name, form.email, *hash, models::kRoleAdmin);
  if (!user) return fail(500, "Failed to create user: " + user.error().message());

  const auto [serverName, serverIP] = manager.GetServerInfo();
  if (!serverName.empty() && !serverIP.empty()) {
    if (auto server = models::CreateOrUpdateServer(*db, user->ID, serverName, serverIP)) {
      if (auto st = models::UpdateServerSetupStatus(*db, server->ID, "complete"); !st) {
        logging::logf("RegisterAdmin: marking the host record complete failed: {}", st.error().message());
      }
    }
  }

  // All or nothing: without its session the new user goes again (its server row with it), so
  // that the operator can simply try once more.
  auto session = models::CreateSession(*db, user->ID, clientAddr);
  if (!session) {
    if (auto st = models::DeleteUser(*db, user->ID); !st) {
      // The account stays without a session: the operator signs in with it instead.
      logging::logf("RegisterAdmin: removing the account without a session failed: {}", st.error().message());
    }
    return fail(500, "Failed to create session");
  }

  markAdminRegistered();
  manager.SetStatus(kReady);
  out.status = 201;
  out.user = std::move(*user);
  out.sessionToken = session->ID;
  return out;
}

}  // namespace drovanel::setup
