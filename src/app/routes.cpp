/*
 * Builds the panel's two HTTP routers and the root handler that chooses between them on each
 * request. buildSetupRouter serves only the wizard endpoints under /api while setup is unfinished.
 * buildMainRouter migrates the database, creates every handler record and registers the API behind
 * groups of middleware for authentication, administrator rights, domain verification and the agent
 * share. RootHandler sends each request to the setup router until the setup manager reports
 * kReady, then to the main router. It builds that router on first use unless one was passed to it,
 * and keeps it in a slot guarded by a shared mutex. Its prefetch pair lets the server start the
 * session lookup of a protected API request early, using the auth middleware that the main
 * router's build returns.
 */
#include "app/routes.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "handlers/setup.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/security.hpp"
#include "http/static_files.hpp"
#include "platform/log.hpp"
#include "middleware/auth.hpp"
#include "middleware/session_cookie.hpp"
// -- handler includes (one line per area) --
#include "handlers/emailserver.hpp"
#include "handlers/antivirus.hpp"
#include "handlers/filter.hpp"
#include "handlers/monitoring.hpp"
#include "handlers/relay.hpp"
#include "handlers/server.hpp"
#include "handlers/ssl.hpp"
#include "handlers/users.hpp"
#include "handlers/auth.hpp"
#include "handlers/dns.hpp"
#include "handlers/system.hpp"
#include "handlers/client_log.hpp"
#include "handlers/admin.hpp"
#include "handlers/backup.hpp"
#include "handlers/agent_share.hpp"
#include "handlers/ownership.hpp"
#include "middleware/tenancy.hpp"
#include "db/migrations.hpp"
#include "handlers/audit.hpp"
#include "handlers/tokens.hpp"
#include "handlers/twofactor.hpp"
#include "middleware/account_gate.hpp"
#include "middleware/audit.hpp"
#include "handlers/dashboard.hpp"
#include "handlers/queue.hpp"
#include "handlers/mail_admin.hpp"

namespace drovanel::app {

using http::Request;
using http::Response;

namespace {

// Binds an operation of a handler record as a request handler.
template <class H>
http::Handler bind(std::shared_ptr<H> h, void (H::*op)(Request&, Response&)) {
  // The lambda holds its own copy of the shared pointer, so the handler record lives as long as
  // any route bound to it. The call goes through the member pointer on that record.
  return [h, op](Request& req, Response& res) { ((*h).*op)(req, res); };
}

// Both routers start with the same four wrappers, registered in this order, and a not-found
// handler that is the spaFallback given by the caller. buildMainRouter adds its audit trail only
// after these.
std::shared_ptr<http::Router> newRouter(http::Handler notFound) {
  auto r = std::make_shared<http::Router>();
  r->use(http::requestLogger);
  r->use(http::securityHeaders);
  r->use(http::failureCatcher);
  r->use(http::crossOriginGuard);
  r->notFound(std::move(notFound));
  return r;
}

}  // namespace

// One SetupHandler serves all wizard routes. They are registered on their own router mounted under
// /api, so "/setup/status" answers as "/api/setup/status".
http::Handler buildSetupRouter(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent_client::Agent> agent) {
  auto setupH = handlers::NewSetupHandler(manager, agent);
  // Reads the manager's status on each call, so the setup-required reply carries the status of
  // that moment rather than the one at build time.
  http::Handler setupRequired = [manager](Request& req, Response& res) {
    http::setupRequiredReply(req, res, manager->GetStatus());
  };
  auto r = newRouter(http::spaFallback(setupRequired, manager->settingsStore()));
  auto api = std::make_shared<http::Router>();

  // Outside the wizard group, so the status can still be read after an administrator is
  // registered, when the grouped wizard routes are refused.
  api->handle("GET", "/setup/status", bind(setupH, &handlers::SetupHandler::GetStatus));
  // The wizard is closed for good once an administrator exists.
  auto wizard = api->group({handlers::refuseOnceAdminRegistered});
  // -- setup routes --
  wizard.handle("POST", "/setup/update", bind(setupH, &handlers::SetupHandler::StartPackageUpdate));
  wizard.handle("GET", "/setup/monitor-update", bind(setupH, &handlers::SetupHandler::MonitorPackageUpdate));
  wizard.handle("POST", "/setup/generate-ssl", bind(setupH, &handlers::SetupHandler::GenerateSSL));
  wizard.handle("GET", "/setup/monitor-ssl", bind(setupH, &handlers::SetupHandler::MonitorSSLSetup));
  wizard.handle("GET", "/setup/detect-ip", bind(setupH, &handlers::SetupHandler::DetectIP));
  wizard.handle("POST", "/setup/run", bind(setupH, &handlers::SetupHandler::RunSetup));
  wizard.handle("GET", "/setup/monitor", bind(setupH, &handlers::SetupHandler::MonitorSetup));
  wizard.handle("POST", "/setup/auto-database", bind(setupH, &handlers::SetupHandler::AutoSetupDatabase));
  wizard.handle("POST", "/setup/database", bind(setupH, &handlers::SetupHandler::SetupDatabase));
  wizard.handle("POST", "/setup/register", bind(setupH, &handlers::SetupHandler::RegisterAdmin));

  r->mount("/api", api);
  return r->handler();
}

// Exact, case-sensitive comparison of the full path: "/api/auth/login" is public, while
// "/api/auth/login/" and "/api/auth/me" are not. The list has to follow the public registrations
// in buildMainRouter by hand, with the "/api" prefix that mount adds.
bool isPublicApiPath(std::string_view path) {
  // The main router's routes registered outside its protected group, below.
  static constexpr std::string_view kPublic[] = {"/api/setup/status",        "/api/auth/register",
                                                 "/api/auth/login",          "/api/auth/forgot-password",
                                                 "/api/auth/reset-password", "/api/logs"};
  return std::find(std::begin(kPublic), std::end(kPublic), path) != std::end(kPublic);
}

// Every call creates new handler records and starts a new backup scheduler, so the result is meant
// to be kept rather than built again. RootHandler builds only while its slot is empty.
MainRouter buildMainRouter(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent_client::Agent> agent) {
  // GetDB may give no handle. Migration is then skipped, and the handle is passed to every handler
  // record as it is.
  auto db = manager->GetDB();
  // A database of an earlier version gets what this one adds (accounts' roles, domains' proof).
  if (db) {
    // A failed migration is only logged: the router is still built and served on the database as
    // it stands.
    if (auto st = db::Migrate(*db); !st) logging::logf("Migrating the panel database failed: {}", st.error().message());
  }
  auto setupH = handlers::NewSetupHandler(manager, agent);
  // -- main handler records --
  auto serverH = handlers::NewServerHandler(db, agent);
  auto emailServerH = handlers::NewEmailServerHandler(db, agent, manager->settingsStore());
  auto sslH = handlers::NewSSLHandler(db, agent);
  auto usersH = handlers::NewUsersHandler(db, agent);
  auto filterH = handlers::NewFilterHandler(db, agent);
  auto antivirusH = std::make_shared<handlers::AntivirusHandler>(agent);
  auto relayH = handlers::NewRelayHandler(db, agent);
  auto monitoringH = handlers::NewMonitoringHandler(db, agent);
  const auto settings = manager->settings();
  auto authH = handlers::NewAuthHandler(db, manager->settingsStore());
  // The DNS and ownership handlers each get their own cloudflare::New call, both made from the
  // settings read just above.
  auto dnsH = handlers::NewDNSHandler(db, cloudflare::New(*settings), agent, *settings);
  auto systemH = handlers::NewSystemHandler(agent, manager->settingsStore());
  auto clientLogH = handlers::NewClientLogHandler();
  auto adminH = handlers::NewAdminHandler(db, agent, manager->settingsStore());
  auto ownershipH = handlers::NewOwnershipHandler(db, cloudflare::New(*settings), *settings);
  // Built with the throttle the auth handler exposes rather than one of its own.
  auto twoFactorH = std::make_shared<handlers::TwoFactorHandler>(db, authH->throttle());
  auto tokensH = std::make_shared<handlers::TokensHandler>(db);
  auto auditH = std::make_shared<handlers::AuditHandler>(db);
  auto dashboardH = std::make_shared<handlers::DashboardHandler>(db, agent);
  auto queueH = std::make_shared<handlers::QueueHandler>(agent);
  auto mailAdminH = handlers::NewMailAdminHandler(db, agent, manager->settingsStore());
  // One BackupJobs object serves the backup routes, the scheduler, the monitoring handler and the
  // dashboard, so all of them work on the same jobs.
  auto backupJobs = std::make_shared<handlers::BackupJobs>(db, agent);
  auto backupScheduler = std::make_shared<handlers::BackupScheduler>(backupJobs);
  // The scheduler starts here, at build time, not on the first backup request, so each build of
  // the main router starts another one.
  backupScheduler->start();
  auto backupH = std::make_shared<handlers::BackupHandler>(backupJobs, backupScheduler);
  // The monitoring and dashboard handlers are created before the jobs exist, so they receive them
  // through these setters afterwards.
  monitoringH->setBackupJobs(backupJobs);
  dashboardH->setBackupJobs(backupJobs);

  // Passes spaFallback no handler, where the setup router passes its setup-required handler.
  auto r = newRouter(http::spaFallback(nullptr, manager->settingsStore()));
  // Inside the routers' common wrappers, so that it sees the answer the handler gave.
  r->use(middleware::AuditTrail(db, manager->settingsStore()));
  auto api = std::make_shared<http::Router>();

  // Registered here too, outside every group, so the status can be read without credentials once
  // setup is done.
  api->handle("GET", "/setup/status", bind(setupH, &handlers::SetupHandler::GetStatus));
  // -- public routes (isPublicApiPath names them) --
  api->handle("POST", "/auth/register", bind(authH, &handlers::AuthHandler::Register));
  api->handle("POST", "/auth/login", bind(authH, &handlers::AuthHandler::Login));
  api->handle("POST", "/auth/forgot-password", bind(authH, &handlers::AuthHandler::ForgotPassword));
  api->handle("POST", "/auth/reset-password", bind(authH, &handlers::AuthHandler::ResetPassword));
  // These five routes and the status route are exactly the entries of isPublicApiPath. A public
  // route added here must be added there as well, or prefetchWanted treats it as protected.
  api->handle("POST", "/logs", bind(clientLogH, &handlers::ClientLogHandler::Post));

  // authMw is captured by the lambda and also returned with the handler, so the protected routes
  // and RootHandler's prefetch use the same middleware object.
  auto authMw = middleware::NewAuthMiddleware(db, *settings);
  // A session cookie or an API token; then the hold of an account that must set up two factors.
  http::Middleware requireAuth = middleware::AccountAuth(
      db, [authMw](http::Handler next) { return authMw->RequireAuth(std::move(next)); });
  // Domain verification is listed only in protectedRoutes and agentRoutes. The two admin groups
  // check administrator rights instead.
  auto verification = middleware::DomainVerification(manager->settingsStore());
  // Each of the four groups lists requireAuth first; they differ in what follows it.
  auto protectedRoutes = api->group({requireAuth, verification});
  // Host operations: the administrator's only.
  auto adminRoutes = api->group({requireAuth, middleware::RequireAdmin});
  // Routes that run the agent take a turn of the account's share of it first.
  auto agentShare = handlers::WithAgentShare(std::make_shared<handlers::AgentShare>());
  // A single AgentShare object, made just above, is shared by agentRoutes and adminAgentRoutes, so
  // administrator and ordinary routes draw on the same one.
  auto agentRoutes = api->group({requireAuth, verification, agentShare});
  auto adminAgentRoutes = api->group({requireAuth, middleware::RequireAdmin, agentShare});
  // -- protected routes (behind RequireAuth) --
  protectedRoutes.handle("GET", "/server", bind(serverH, &handlers::ServerHandler::GetServer));
  protectedRoutes.handle("POST", "/server", bind(serverH, &handlers::ServerHandler::CreateOrUpdateServer));
  protectedRoutes.handle("GET", "/email-servers", bind(emailServerH, &handlers::EmailServerHandler::List));
  protectedRoutes.handle("POST", "/email-servers", bind(emailServerH, &handlers::EmailServerHandler::Create));
  protectedRoutes.handle("GET", "/email-servers/{id}", bind(emailServerH, &handlers::EmailServerHandler::Get));
  // Routes of one area are split between protectedRoutes and agentRoutes. Only those on
  // agentRoutes, such as Delete and Setup here, take a turn of the agent share.
  agentRoutes.handle("DELETE", "/email-servers/{id}", bind(emailServerH, &handlers::EmailServerHandler::Delete));
  agentRoutes.handle("POST", "/email-servers/{id}/setup", bind(emailServerH, &handlers::EmailServerHandler::Setup));
  protectedRoutes.handle("GET", "/email-servers/{id}/monitor", bind(emailServerH, &handlers::EmailServerHandler::Monitor));
  protectedRoutes.handle("GET", "/email-servers/{id}/ssl", bind(sslH, &handlers::SSLHandler::GetSSLPage));
  agentRoutes.handle("POST", "/email-servers/{id}/add-cert", bind(sslH, &handlers::SSLHandler::AddCert));
  protectedRoutes.handle("GET", "/email-servers/{id}/monitor-cert", bind(sslH, &handlers::SSLHandler::MonitorCert));
  agentRoutes.handle("GET", "/email-servers/{id}/get-certs", bind(sslH, &handlers::SSLHandler::GetCerts));
  protectedRoutes.handle("GET", "/email-servers/{id}/users", bind(usersH, &handlers::UsersHandler::GetUsersPage));
  agentRoutes.handle("GET", "/email-servers/{id}/get-users", bind(usersH, &handlers::UsersHandler::GetUsers));
  agentRoutes.handle("POST", "/email-servers/{id}/add-user", bind(usersH, &handlers::UsersHandler::AddUser));
  agentRoutes.handle("POST", "/email-servers/{id}/change-password", bind(usersH, &handlers::UsersHandler::ChangePassword));
  protectedRoutes.handle("GET", "/email-servers/{id}/outbound-relay", bind(relayH, &handlers::RelayHandler::GetRelayPage));
  agentRoutes.handle("POST", "/email-servers/{id}/outbound-relay", bind(relayH, &handlers::RelayHandler::SaveRelay));
  protectedRoutes.handle("GET", "/email-servers/{id}/healthcheck", bind(monitoringH, &handlers::MonitoringHandler::GetHealthcheckPage));
  agentRoutes.handle("POST", "/email-servers/{id}/healthcheck", bind(monitoringH, &handlers::MonitoringHandler::RunHealthcheck));
  protectedRoutes.handle("GET", "/email-servers/{id}/download-logs", bind(monitoringH, &handlers::MonitoringHandler::GetDownloadLogsPage));
  agentRoutes.handle("GET", "/email-servers/{id}/logs/download", bind(monitoringH, &handlers::MonitoringHandler::DownloadLogs));
  protectedRoutes.handle("GET", "/email-servers/{id}/test-email", bind(monitoringH, &handlers::MonitoringHandler::GetTestEmailPage));
  agentRoutes.handle("POST", "/email-servers/{id}/sendTest", bind(monitoringH, &handlers::MonitoringHandler::SendTestEmail));
  agentRoutes.handle("GET", "/email-servers/{id}/filter", bind(filterH, &handlers::FilterHandler::GetSettings));
  agentRoutes.handle("PUT", "/email-servers/{id}/filter", bind(filterH, &handlers::FilterHandler::SaveSettings));
  agentRoutes.handle("GET", "/email-servers/{id}/filter/history", bind(filterH, &handlers::FilterHandler::GetHistory));
  agentRoutes.handle("GET", "/email-servers/{id}/filter/limit-hits", bind(filterH, &handlers::FilterHandler::GetLimitHits));
  protectedRoutes.handle("POST", "/logout", bind(authH, &handlers::AuthHandler::Logout));
  protectedRoutes.handle("GET", "/auth/me", bind(authH, &handlers::AuthHandler::Me));
  protectedRoutes.handle("PUT", "/password", bind(authH, &handlers::AuthHandler::ChangePassword));
  protectedRoutes.handle("GET", "/profile", bind(authH, &handlers::AuthHandler::GetProfile));
  protectedRoutes.handle("PATCH", "/profile", bind(authH, &handlers::AuthHandler::UpdateProfile));
  // Deleting one's own account goes through agentRoutes and the admin handler, not through the
  // auth handler that serves the other profile routes.
  agentRoutes.handle("DELETE", "/profile", bind(adminH, &handlers::AdminHandler::DeleteOwnAccount));
  protectedRoutes.handle("GET", "/email-servers/{id}/dns", bind(dnsH, &handlers::DNSHandler::GetDNSPage));
  protectedRoutes.handle("POST", "/email-servers/{id}/save-dns-api-token", bind(dnsH, &handlers::DNSHandler::SaveToken));
  protectedRoutes.handle("POST", "/email-servers/{id}/test-dns-api-token", bind(dnsH, &handlers::DNSHandler::TestToken));
  protectedRoutes.handle("GET", "/email-servers/{id}/get-all-records", bind(dnsH, &handlers::DNSHandler::GetAllRecords));
  protectedRoutes.handle("POST", "/email-servers/{id}/add-record", bind(dnsH, &handlers::DNSHandler::AddRecord));
  protectedRoutes.handle("POST", "/email-servers/{id}/add-mx-records", bind(dnsH, &handlers::DNSHandler::AddMXRecords));
  protectedRoutes.handle("POST", "/email-servers/{id}/add-spf-record", bind(dnsH, &handlers::DNSHandler::AddSPFRecord));
  protectedRoutes.handle("POST", "/email-servers/{id}/add-dmarc-record", bind(dnsH, &handlers::DNSHandler::AddDMARCRecord));
  agentRoutes.handle("POST", "/email-servers/{id}/add-dkim-record", bind(dnsH, &handlers::DNSHandler::AddDKIMRecord));
  agentRoutes.handle("GET", "/email-servers/{id}/verify-dns", bind(dnsH, &handlers::DNSHandler::VerifyDNS));
  // Reading the status and starting an update take a turn of the agent share. The update monitor
  // is on adminRoutes and takes none, and the antivirus and backup monitors are placed the same
  // way.
  adminAgentRoutes.handle("GET", "/system/status", bind(systemH, &handlers::SystemHandler::GetStatus));
  adminAgentRoutes.handle("POST", "/system/update", bind(systemH, &handlers::SystemHandler::StartUpdate));
  adminRoutes.handle("GET", "/system/update/monitor", bind(systemH, &handlers::SystemHandler::MonitorUpdate));
  // Bound to the SetupHandler made at the start of this function, which is a separate record from
  // the one in the setup router.
  adminAgentRoutes.handle("POST", "/system/redownload-agent", bind(setupH, &handlers::SetupHandler::RedownloadAgent));
  // -- tenancy: ownership proof, accounts, the host relay --
  protectedRoutes.handle("POST", "/email-servers/{id}/verify-ownership", bind(ownershipH, &handlers::OwnershipHandler::VerifyOwnership));
  // Listing and editing users go without the agent share. Only deleting a user, on
  // adminAgentRoutes, takes a turn.
  adminRoutes.handle("GET", "/admin/users", bind(adminH, &handlers::AdminHandler::ListUsers));
  adminRoutes.handle("PATCH", "/admin/users/{id}", bind(adminH, &handlers::AdminHandler::UpdateUser));
  adminAgentRoutes.handle("DELETE", "/admin/users/{id}", bind(adminH, &handlers::AdminHandler::DeleteUser));
  adminRoutes.handle("GET", "/admin/relay", bind(adminH, &handlers::AdminHandler::GetHostRelay));
  adminAgentRoutes.handle("POST", "/admin/relay", bind(adminH, &handlers::AdminHandler::SaveHostRelay));
  adminAgentRoutes.handle("POST", "/admin/relay/test", bind(adminH, &handlers::AdminHandler::TestHostRelay));
  // -- virus scanning --
  adminAgentRoutes.handle("GET", "/admin/antivirus", bind(antivirusH, &handlers::AntivirusHandler::Get));
  adminAgentRoutes.handle("PUT", "/admin/antivirus", bind(antivirusH, &handlers::AntivirusHandler::Put));
  adminRoutes.handle("GET", "/admin/antivirus/monitor", bind(antivirusH, &handlers::AntivirusHandler::Monitor));
  // -- backups --
  adminRoutes.handle("GET", "/admin/backup", bind(backupH, &handlers::BackupHandler::Get));
  adminAgentRoutes.handle("PUT", "/admin/backup", bind(backupH, &handlers::BackupHandler::Put));
  adminAgentRoutes.handle("POST", "/admin/backup/run", bind(backupH, &handlers::BackupHandler::Run));
  adminRoutes.handle("GET", "/admin/backup/monitor", bind(backupH, &handlers::BackupHandler::Monitor));
  adminAgentRoutes.handle("GET", "/admin/backup/snapshots", bind(backupH, &handlers::BackupHandler::Snapshots));
  adminAgentRoutes.handle("POST", "/admin/backup/restore", bind(backupH, &handlers::BackupHandler::Restore));
  // -- account security: two factors, API tokens, the audit log --
  protectedRoutes.handle("GET", "/auth/2fa", bind(twoFactorH, &handlers::TwoFactorHandler::Status));
  protectedRoutes.handle("POST", "/auth/2fa/setup", bind(twoFactorH, &handlers::TwoFactorHandler::Setup));
  protectedRoutes.handle("POST", "/auth/2fa/enable", bind(twoFactorH, &handlers::TwoFactorHandler::Enable));
  protectedRoutes.handle("POST", "/auth/2fa/disable", bind(twoFactorH, &handlers::TwoFactorHandler::Disable));
  protectedRoutes.handle("POST", "/tokens", bind(tokensH, &handlers::TokensHandler::Create));
  protectedRoutes.handle("GET", "/tokens", bind(tokensH, &handlers::TokensHandler::List));
  protectedRoutes.handle("DELETE", "/tokens/{id}", bind(tokensH, &handlers::TokensHandler::Delete));
  protectedRoutes.handle("GET", "/audit", bind(auditH, &handlers::AuditHandler::Own));
  adminRoutes.handle("GET", "/admin/audit", bind(auditH, &handlers::AuditHandler::All));
  // -- the operator's view: dashboard, mail queue, service restarts --
  agentRoutes.handle("GET", "/dashboard", bind(dashboardH, &handlers::DashboardHandler::Get));
  adminAgentRoutes.handle("GET", "/admin/queue", bind(queueH, &handlers::QueueHandler::List));
  adminAgentRoutes.handle("POST", "/admin/queue/delete", bind(queueH, &handlers::QueueHandler::Delete));
  adminAgentRoutes.handle("POST", "/admin/queue/retry", bind(queueH, &handlers::QueueHandler::Retry));
  adminAgentRoutes.handle("POST", "/admin/queue/flush", bind(queueH, &handlers::QueueHandler::Flush));
  adminAgentRoutes.handle("POST", "/admin/services/{name}/restart", bind(queueH, &handlers::QueueHandler::RestartService));
  // -- mail administration: mailbox removal and quotas, aliases, alias domains, imports --
  agentRoutes.handle("DELETE", "/email-servers/{id}/users/{username}", bind(mailAdminH, &handlers::MailAdminHandler::DeleteUser));
  agentRoutes.handle("POST", "/email-servers/{id}/set-quota", bind(mailAdminH, &handlers::MailAdminHandler::SetQuota));
  protectedRoutes.handle("GET", "/email-servers/{id}/aliases", bind(mailAdminH, &handlers::MailAdminHandler::ListAliases));
  agentRoutes.handle("POST", "/email-servers/{id}/aliases", bind(mailAdminH, &handlers::MailAdminHandler::CreateAlias));
  agentRoutes.handle("DELETE", "/email-servers/{id}/aliases/{alias_id}", bind(mailAdminH, &handlers::MailAdminHandler::DeleteAlias));
  protectedRoutes.handle("GET", "/email-servers/{id}/domain-aliases", bind(mailAdminH, &handlers::MailAdminHandler::ListDomainAliases));
  agentRoutes.handle("POST", "/email-servers/{id}/domain-aliases", bind(mailAdminH, &handlers::MailAdminHandler::CreateDomainAlias));
  agentRoutes.handle("POST", "/email-servers/{id}/domain-aliases/{alias_id}/verify", bind(mailAdminH, &handlers::MailAdminHandler::VerifyDomainAlias));
  agentRoutes.handle("DELETE", "/email-servers/{id}/domain-aliases/{alias_id}", bind(mailAdminH, &handlers::MailAdminHandler::DeleteDomainAlias));
  agentRoutes.handle("POST", "/email-servers/{id}/import-users", bind(mailAdminH, &handlers::MailAdminHandler::ImportUsers));
  protectedRoutes.handle("GET", "/email-servers/{id}/monitor-import", bind(mailAdminH, &handlers::MailAdminHandler::MonitorImport));

  // Mounted only after every route is registered on api. The returned auth lets RootHandler start
  // session lookups before the main handler runs.
  r->mount("/api", api);
  return MainRouter{r->handler(), authMw};
}

// When a built MainRouter is given, as Panel::start does when the status is already ready, the
// slot is filled here and builds_ stays 0. With the default empty one, operator() builds it on
// first use.
RootHandler::RootHandler(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent_client::Agent> agent,
                         http::Handler setupRouter, MainRouter mainRouter)
    : manager_(std::move(manager)), agent_(std::move(agent)), setupRouter_(std::move(setupRouter)) {
  if (mainRouter.handler) {
    mainRouter_ = std::make_shared<http::Handler>(std::move(mainRouter.handler));
    auth_ = std::move(mainRouter.auth);
  }
}

// All four conditions must hold: an "/api/" path, not public, a credential of any kind but none,
// and a ready status. For example, GET /api/auth/me with a cookie after setup gives true, while
// /api/auth/login gives false, and so does /app.js.
bool RootHandler::prefetchWanted(const http::Request& req) const {
  return req.path.rfind("/api/", 0) == 0 && !isPublicApiPath(req.path) &&
         middleware::credentialOf(req).kind != middleware::Credential::Kind::none &&
         manager_->GetStatus() == setup::kReady;
}

// The auth handle is copied under the shared lock and used only after the lock is released, so a
// slow lookup never holds the slot lock against a build. When startLookup returns true, calling
// done is left to it; otherwise done runs here at once.
void RootHandler::startPrefetch(http::Request& req, std::function<void()> done) {
  std::shared_ptr<middleware::AuthMiddleware> auth;
  {
    std::shared_lock lock(slotMu_);
    auth = auth_;
  }
  // Before the main router is built, its handler builds it and looks the session up itself.
  if (!auth || !auth->startLookup(req, done)) done();
}

// The status is read on every request. Should it leave kReady after the main router exists,
// requests go back to the setup router while the built router stays in its slot.
void RootHandler::operator()(Request& req, Response& res) {
  if (manager_->GetStatus() != setup::kReady) {
    setupRouter_(req, res);
    return;
  }
  // Copying the shared pointer under the shared lock lets the handler run after the lock is
  // released, so requests do not hold the lock while they are served.
  std::shared_ptr<http::Handler> main;
  {
    std::shared_lock lock(slotMu_);
    main = mainRouter_;
  }
  // Double-checked: another thread may have built the router between the shared read and taking
  // the exclusive lock, so the slot is tested again and the build happens only while it is empty.
  // Requests arriving during a build wait on the lock.
  if (!main) {
    std::unique_lock lock(slotMu_);
    if (!mainRouter_) {
      auto built = buildMainRouter(manager_, agent_);
      mainRouter_ = std::make_shared<http::Handler>(std::move(built.handler));
      auth_ = std::move(built.auth);
      // Counts only builds done here, not a router handed to the constructor.
      ++builds_;
    }
    main = mainRouter_;
  }
  (*main)(req, res);
}

}  // namespace drovanel::app
