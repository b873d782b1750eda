/*
 * HTTP handlers for one mail domain's mailboxes, address aliases, alias domains and bulk mailbox
 * import, working through the database and the mail agent. Alias changes, and alias-domain
 * verification and deletion, take a per-domain lock keyed by the server ID and change rows inside
 * a Transaction on one leased connection. They then push the domain's whole set to the agent and
 * commit only after the push succeeded, so a rejected set leaves the rows rolled back. Loop checks
 * combine the agent's mailbox list with the aliases and verified alias domains read on that same
 * connection. An import is written to an owner-only command file, run in the background through
 * sudo, and read back through a per-server output file.
 */
#include "handlers/mail_admin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contract/contract.hpp"
#include "handlers/agent_share.hpp"
#include "handlers/alias_rules.hpp"
#include "handlers/domain_access.hpp"
#include "http/json.hpp"
#include "middleware/tenancy.hpp"
#include "models/alias.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/names.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace drovanel::handlers {

namespace {

constexpr DomainRoutes kRoutes = DomainRoutes::Mailboxes;
constexpr const char* kMailboxNotFound = "Mailbox not found";
constexpr const char* kInvalidUsername =
    "Invalid username: use 1 to 64 letters, digits and . _ + - (no leading, trailing or double dot)";
// Deadline for the TXT lookup in VerifyDomainAlias, counted from just before the lookup starts;
// the per-domain lock is held during the lookup.
constexpr std::chrono::seconds kVerifyLookupBudget{10};

std::string lower(std::string text) {
  // Bytes go through unsigned char so values above 0x7F never reach tolower as negative numbers.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The agent reports a mailbox it does not have with "not found" in its error.
bool saysNotFound(const Error& e) { return lower(e.message()).find("not found") != std::string::npos; }

// A transaction on one leased connection, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(db::Connection& conn) : conn_(conn) {}
  // Holds only a reference, so the connection lease must outlive it. Handlers return on any error
  // without committing, and this destructor then rolls the work back.
  ~Transaction() {
    if (!open_) return;
    if (auto r = conn_.exec("ROLLBACK"); !r) logging::logf("Rolling back failed: {}", r.error().message());
  }
  Status begin() {
    if (auto r = conn_.exec("START TRANSACTION"); !r) return r.error();
    // open_ is set only after START TRANSACTION succeeds, so a failed begin sends no ROLLBACK.
    open_ = true;
    return {};
  }
  Status commit() {
    // open_ is cleared before COMMIT runs, so after any commit attempt the destructor sends
    // nothing.
    open_ = false;
    if (auto r = conn_.exec("COMMIT"); !r) return r.error();
    return {};
  }

 private:
  db::Connection& conn_;
  bool open_ = false;
};

// The local parts of the domain's mailboxes (lower case), from the agent's list.
Result<std::set<std::string>> mailboxNames(const agent_client::Agent& agent, const models::EmailServer& server) {
  auto out = agent.Run("listUsers", {server.Domain});
  if (!out) return out.error();
  auto list = contract::parseUserList(*out);
  if (!list) return Error("the agent's list of mailboxes could not be read: " + list.error().message());
  std::set<std::string> names;
  // Names are lower-cased so membership tests against them ignore case.
  for (const auto& m : list->users) names.insert(lower(m.user));
  return names;
}

// What the loop check needs, from the aliases and alias domains the connection sees.
Result<AliasGraph> aliasGraph(db::Connection& conn, const models::EmailServer& server,
                              std::set<std::string> mailboxes) {
  AliasGraph g;
  g.domain = lower(server.Domain);
  g.mailboxes = std::move(mailboxes);
  auto aliases = models::GetMailAliases(conn, server.ID);
  if (!aliases) return aliases.error();
  for (auto& a : *aliases) g.aliases[a.Source] = std::move(a.Destinations);
  auto domains = models::GetDomainAliases(conn, server.ID);
  if (!domains) return domains.error();
  // Only verified alias domains count, matching what pushDomainAliases hands the agent.
  for (const auto& d : *domains)
    if (d.Verified) g.aliasDomains.insert(lower(d.Domain));
  return g;
}

std::string sourceAddress(const std::string& source, const models::EmailServer& server) {
  return source == models::kCatchAllSource ? "@" + server.Domain : source + "@" + server.Domain;
}

// The quota member of a body: a whole number of MB from 0 to kMaxQuotaMB.
constexpr const char* kInvalidQuota = "Invalid quota: give a whole number of MB from 0 (no quota) to 1000000000";
// The sign test runs first, so the unsigned cast only ever sees non-negative values.
bool validQuota(std::int64_t mb) { return mb >= 0 && static_cast<std::uint64_t>(mb) <= kMaxQuotaMB; }

}  // namespace

// One path per server ID, so the job registry, launchImport and MonitorImport all find the same
// import through it.
std::string importOutputFile(std::uint64_t id) { return paths().inTmp(fmt::format("import_users_{}.out", id)); }

std::shared_ptr<MailAdminHandler> NewMailAdminHandler(std::shared_ptr<db::Pool> db,
                                                      std::shared_ptr<agent_client::Agent> agent,
                                                      std::shared_ptr<const env::SettingsStore> settings) {
  // The resolver is built once, from the settings current when the handler is made.
  auto resolver = platform::systemResolver(*settings->current());
  return std::make_shared<MailAdminHandler>(std::move(db), std::move(agent), std::move(settings),
                                            std::move(resolver));
}

// Sends the domain's whole alias set, not a change. Because it reads on the caller's connection,
// the set includes rows written but not yet committed in that connection's transaction.
Status MailAdminHandler::pushAliases(db::Connection& conn, const models::EmailServer& server) {
  auto aliases = models::GetMailAliases(conn, server.ID);
  if (!aliases) return aliases.error();
  nlohmann::json set = nlohmann::json::array();
  for (const auto& a : *aliases) set.push_back({{"source", a.Source}, {"destinations", a.Destinations}});
  auto out = agent_->Run("setAliases", {server.Domain, set.dump()});
  if (!out) return out.error();
  return {};
}

Status MailAdminHandler::pushDomainAliases(db::Connection& conn, const models::EmailServer& server) {
  // Like pushAliases, but only verified alias domains, lower-cased, reach the agent.
  auto domains = models::GetDomainAliases(conn, server.ID);
  if (!domains) return domains.error();
  nlohmann::json set = nlohmann::json::array();
  for (const auto& d : *domains)
    if (d.Verified) set.push_back(lower(d.Domain));
  auto out = agent_->Run("setDomainAliases", {server.Domain, set.dump()});
  if (!out) return out.error();
  return {};
}

// ---- mailboxes ----

void MailAdminHandler::DeleteUser(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  const std::string username = req.param("username");
  // A name the mail stack cannot hold names no mailbox.
  if (!platform::isValidLocalPart(username)) {
    http::writeError(res, 404, kMailboxNotFound);
    return;
  }
  // The per-domain lock stays held through the agent call and the alias clean-up, so handlers here
  // that take the same lock cannot change this domain's aliases in between.
  auto lock = perDomain_.lock(std::to_string(server->ID));
  if (auto out = agent_->Run("removeUser", {server->Domain, username}); !out) {
    // The agent's own not-found error becomes 404; any other failure becomes 500.
    if (saysNotFound(out.error())) {
      http::writeError(res, 404, kMailboxNotFound);
      return;
    }
    http::writeError(res, 500, "Failed to delete mailbox: " + out.error().message());
    return;
  }

  // The mailbox is gone; the aliases that forwarded to it forward to the rest of their
  // destinations, and one left with none goes.
  auto dropFromAliases = [&]() -> Status {
    auto lease = db_->acquire();
    if (!lease) return lease.error();
    db::Connection& conn = **lease;
    Transaction tx(conn);
    if (auto st = tx.begin(); !st) return st;
    std::set<std::string> gone{lower(username + "@" + server->Domain)};
    auto domains = models::GetDomainAliases(conn, server->ID);
    if (!domains) return domains.error();
    for (const auto& d : *domains) gone.insert(lower(username + "@" + d.Domain));
    auto aliases = models::GetMailAliases(conn, server->ID);
    if (!aliases) return aliases.error();
    bool changed = false;
    for (auto& a : *aliases) {
      const auto before = a.Destinations.size();
      // Each destination is lower-cased before the lookup, so differences in case still match.
      std::erase_if(a.Destinations, [&](const std::string& d) { return gone.contains(lower(d)); });
      if (a.Destinations.size() == before) continue;
      changed = true;
      // An alias left with no destinations is deleted rather than stored empty.
      auto st = a.Destinations.empty() ? models::DeleteMailAlias(conn, a.ID)
                                       : models::UpdateMailAliasDestinations(conn, a.ID, a.Destinations);
      if (!st) return st;
    }
    // Nothing changed, so return without commit; the destructor rolls back the empty transaction.
    if (!changed) return {};
    // Push before commit, so the agent's set and the rows change together.
    if (auto st = pushAliases(conn, *server); !st) return st;
    return tx.commit();
  };
  // The mailbox is already gone, so a failed clean-up is only logged and the answer stays 200.
  if (auto st = dropFromAliases(); !st) {
    logging::logf("DeleteUser: updating the aliases of mail domain {} failed: {}", server->ID, st.error().message());
  }
  http::writeMessage(res, 200, "Mailbox deleted");
}

void MailAdminHandler::SetQuota(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  std::string username;
  // -1 fails validQuota, so a body that leaves quota_mb unset is refused.
  std::int64_t quota = -1;
  if (!http::decodeJSON(req, {{"username", &username}, {"quota_mb", &quota}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (username.empty()) {
    http::writeError(res, 400, "Username is required");
    return;
  }
  if (!platform::isValidLocalPart(username)) {
    http::writeError(res, 400, kInvalidUsername);
    return;
  }
  if (!validQuota(quota)) {
    http::writeError(res, 400, kInvalidQuota);
    return;
  }
  // The quota reaches the agent as a decimal text of whole MB.
  auto out = agent_->Run("setQuota", {server->Domain, username, std::to_string(quota)});
  if (!out) {
    if (saysNotFound(out.error())) {
      http::writeError(res, 404, kMailboxNotFound);
      return;
    }
    http::writeError(res, 500, "Failed to set quota: " + out.error().message());
    return;
  }
  http::writeJSON(res, 200, nlohmann::json{{"message", "Quota set"}, {"quota_mb", quota}});
}

// ---- address aliases ----

void MailAdminHandler::ListAliases(http::Request& req, http::Response& res) {
  // Reads only the database, with no agent call and no lock.
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  auto lease = db_->acquire();
  if (!lease) {
    http::writeError(res, 500, "Failed to list aliases");
    return;
  }
  auto aliases = models::GetMailAliases(**lease, server->ID);
  if (!aliases) {
    http::writeError(res, 500, "Failed to list aliases");
    return;
  }
  Json out = Json::array();
  for (const auto& a : *aliases) out.push_back(a.toJSON());
  http::writeJSON(res, 200, out);
}

void MailAdminHandler::CreateAlias(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  std::string rawSource;
  Json rawDestinations;
  if (!http::decodeJSON(req, {{"source", &rawSource}, {"destinations", &rawDestinations}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (rawSource.empty()) {
    http::writeError(res, 400, "Source is required");
    return;
  }
  auto source = normaliseAliasSource(rawSource);
  if (!source) {
    http::writeError(res, 400,
                     "Invalid source: give the part before the @ (letters, digits and . _ + -), or @ for the "
                     "catch-all");
    return;
  }
  // One address may come as a text; several as an array of texts.
  if (rawDestinations.is_string()) rawDestinations = Json::array({rawDestinations});
  // Absent or null destinations pass this test and end as an empty list, which is refused below.
  if (!rawDestinations.is_null() && !rawDestinations.is_array()) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  std::vector<std::string> destinations;
  for (const auto& d : rawDestinations) {
    if (!d.is_string()) {
      http::writeError(res, 400, "Invalid request body");
      return;
    }
    auto address = normaliseDestination(d.get<std::string>());
    if (!address) {
      http::writeError(res, 400, "Invalid destination address: " + d.get<std::string>());
      return;
    }
    // Duplicates after normalising are dropped and the first occurrence kept; the size limit is
    // checked on what remains.
    if (std::find(destinations.begin(), destinations.end(), *address) == destinations.end()) {
      destinations.push_back(std::move(*address));
    }
  }
  if (destinations.empty()) {
    http::writeError(res, 400, "At least one destination address is required");
    return;
  }
  if (destinations.size() > kMaxAliasDestinations) {
    http::writeError(res, 400, fmt::format("An alias takes at most {} destinations", kMaxAliasDestinations));
    return;
  }

  // The lock comes first, so the mailbox list, the alias graph, the insert and the push see no
  // change from handlers here that take the same lock.
  auto lock = perDomain_.lock(std::to_string(server->ID));
  auto mailboxes = mailboxNames(*agent_, *server);
  if (!mailboxes) {
    http::writeError(res, 500, "Failed to list users: " + mailboxes.error().message());
    return;
  }
  // The catch-all has no mailbox of its own; any other source may not take a mailbox's address.
  if (*source != models::kCatchAllSource && mailboxes->contains(*source)) {
    http::writeError(res, 400, sourceAddress(*source, *server) + " is a mailbox: an alias cannot take its address");
    return;
  }
  auto lease = db_->acquire();
  if (!lease) {
    http::writeError(res, 500, "Failed to create alias");
    return;
  }
  db::Connection& conn = **lease;
  Transaction tx(conn);
  if (!tx.begin()) {
    http::writeError(res, 500, "Failed to create alias");
    return;
  }
  // Read inside the transaction, so the graph is the state this transaction will commit against.
  auto graph = aliasGraph(conn, *server, std::move(*mailboxes));
  if (!graph) {
    http::writeError(res, 500, "Failed to create alias");
    return;
  }
  if (graph->aliases.contains(*source)) {
    http::writeError(res, 409, "An alias for " + sourceAddress(*source, *server) + " already exists");
    return;
  }
  // The new alias enters only the in-memory graph, so the loop check follows it as if it were
  // stored.
  graph->aliases[*source] = destinations;
  if (aliasLoopsBack(*graph, *source)) {
    http::writeError(res, 400,
                     "These destinations lead back to " + sourceAddress(*source, *server) + ": mail would loop");
    return;
  }
  auto id = models::InsertMailAlias(conn, server->ID, *source, destinations);
  // A duplicate found at insert gives the same 409 as the check above.
  if (!id && id.error().is(ErrorKind::Duplicate)) {
    http::writeError(res, 409, "An alias for " + sourceAddress(*source, *server) + " already exists");
    return;
  }
  if (!id) {
    http::writeError(res, 500, "Failed to create alias");
    return;
  }
  // The row stays only once the mail stack has the set that holds it.
  if (auto st = pushAliases(conn, *server); !st) {
    http::writeError(res, 500, "Failed to apply aliases: " + st.error().message());
    return;
  }
  if (!tx.commit()) {
    http::writeError(res, 500, "Failed to create alias");
    return;
  }
  // Read back after commit, so the answer shows the row as stored.
  auto created = models::GetMailAlias(conn, server->ID, *id);
  if (!created) {
    http::writeError(res, 500, "Failed to create alias");
    return;
  }
  http::writeJSON(res, 201, created->toJSON());
}

// Shared flow of both deletes: resolve the server, parse alias_id (an unparsable id gives 404),
// lock, begin, fetch, remove, then apply. apply pushes to the agent, and on failure writes its own
// error response and returns false. The commit comes only after apply succeeds, and any early
// return leaves the deletion rolled back.
template <typename Get, typename Remove, typename Apply>
void MailAdminHandler::deleteUnderLock(http::Request& req, http::Response& res, const DeleteTexts& texts, Get get,
                                       Remove remove, Apply apply) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  auto rowID = http::urlParamUint64(req, "alias_id");
  if (!rowID) {
    http::writeError(res, 404, texts.notFound);
    return;
  }
  auto lock = perDomain_.lock(std::to_string(server->ID));
  auto lease = db_->acquire();
  if (!lease) {
    http::writeError(res, 500, texts.failed);
    return;
  }
  db::Connection& conn = **lease;
  Transaction tx(conn);
  if (!tx.begin()) {
    http::writeError(res, 500, texts.failed);
    return;
  }
  auto row = get(conn, server->ID, *rowID);
  if (!row) {
    const bool missing = row.error().is(ErrorKind::NoRows);
    // Only a missing row gives 404; any other read failure gives 500.
    http::writeError(res, missing ? 404 : 500, missing ? texts.notFound : texts.failed);
    return;
  }
  if (!remove(conn, *row)) {
    http::writeError(res, 500, texts.failed);
    return;
  }
  // apply has already written the response, and returning rolls back the removal.
  if (!apply(conn, *server, *row)) return;
  if (!tx.commit()) {
    http::writeError(res, 500, texts.failed);
    return;
  }
  http::writeMessage(res, 200, texts.deleted);
}

void MailAdminHandler::DeleteAlias(http::Request& req, http::Response& res) {
  deleteUnderLock(
      req, res, {"Alias not found", "Failed to delete alias", "Alias deleted"},
      [](db::Connection& conn, std::uint64_t serverID, std::uint64_t id) { return models::GetMailAlias(conn, serverID, id); },
      [](db::Connection& conn, const models::MailAlias& alias) { return models::DeleteMailAlias(conn, alias.ID); },
      [this, &res](db::Connection& conn, const models::EmailServer& server, const models::MailAlias& alias) {
        // Without an exact alias its address falls to the catch-all, which may lead back to it.
        if (alias.Source != models::kCatchAllSource) {
          // Runs after the removal on the same connection, so the graph no longer holds this
          // alias. It starts with no mailboxes, and the agent is asked for them only when a
          // catch-all exists.
          auto graph = aliasGraph(conn, server, {});
          if (graph && graph->aliases.contains(models::kCatchAllSource)) {
            auto mailboxes = mailboxNames(*agent_, server);
            if (!mailboxes) {
              http::writeError(res, 500, "Failed to list users: " + mailboxes.error().message());
              return false;
            }
            graph->mailboxes = std::move(*mailboxes);
            // The walk starts at the catch-all, since that is where the removed source's mail now
            // goes.
            if (aliasLoopsBack(*graph, models::kCatchAllSource)) {
              http::writeError(res, 400,
                               "Without this alias, mail for " + sourceAddress(alias.Source, server) +
                                   " would reach the catch-all and loop: change the catch-all first");
              return false;
            }
          }
        }
        if (auto st = pushAliases(conn, server); !st) {
          http::writeError(res, 500, "Failed to apply aliases: " + st.error().message());
          return false;
        }
        return true;
      });
}

// ---- alias domains ----

void MailAdminHandler::ListDomainAliases(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  auto lease = db_->acquire();
  if (!lease) {
    http::writeError(res, 500, "Failed to list domain aliases");
    return;
  }
  auto domains = models::GetDomainAliases(**lease, server->ID);
  if (!domains) {
    http::writeError(res, 500, "Failed to list domain aliases");
    return;
  }
  Json out = Json::array();
  for (const auto& d : *domains) out.push_back(d.toJSON());
  http::writeJSON(res, 200, out);
}

void MailAdminHandler::CreateDomainAlias(http::Request& req, http::Response& res) {
  const auto& user = currentUser(req);
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  std::string domain;
  if (!http::decodeJSON(req, {{"domain", &domain}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (domain.empty()) {
    http::writeError(res, 400, "Domain is required");
    return;
  }
  // Reserved names are refused with 409 before the name's form is checked.
  if (isReservedDomain(domain, *settings_->current())) {
    http::writeError(res, 409, "Domain is reserved for this host");
    return;
  }
  if (!platform::isValidDomainName(domain)) {
    http::writeError(res, 400, kInvalidDomain);
    return;
  }
  // Lower-cased only after validation, so every stored and pushed name is in lower case.
  domain = lower(domain);
  // The alias domain's mail goes to this account's mailboxes: it is claimed as a mail domain is.
  const bool verified = user.isAdmin() || !middleware::domainVerificationRequired(req);
  std::string token;
  // An alias domain that needs proof gets 16 random bytes as 32 hex characters for its TXT record;
  // a verified one stores an empty token.
  if (!verified) {
    auto bytes = crypto::randomBytes(16);
    if (!bytes) {
      http::writeError(res, 500, "Failed to create domain alias");
      return;
    }
    token = crypto::hex(*bytes);
  }
  auto lock = perDomain_.lock(std::to_string(server->ID));
  auto lease = db_->acquire();
  if (!lease) {
    http::writeError(res, 500, "Failed to create domain alias");
    return;
  }
  db::Connection& conn = **lease;
  auto id = models::InsertDomainAliasIfNameFree(conn, server->ID, domain, verified, token);
  if (!id && id.error().is(ErrorKind::Duplicate)) {
    http::writeError(res, 409, "This domain is already in use on this host");
    return;
  }
  if (!id) {
    http::writeError(res, 500, "Failed to create domain alias");
    return;
  }
  // The name was taken under the host-wide name lock, outside any transaction; a failed hand-over
  // gives it back.
  if (verified) {
    // Only a verified alias domain is pushed; an unproved one waits for VerifyDomainAlias.
    if (auto st = pushDomainAliases(conn, *server); !st) {
      // A failed removal is only logged, and the push's error is still the answer.
      if (auto del = models::DeleteDomainAlias(conn, *id); !del) {
        logging::logf("CreateDomainAlias: removing alias domain {} failed: {}", *id, del.error().message());
      }
      http::writeError(res, 500, "Failed to apply domain aliases: " + st.error().message());
      return;
    }
  }
  auto created = models::GetDomainAlias(conn, server->ID, *id);
  if (!created) {
    http::writeError(res, 500, "Failed to create domain alias");
    return;
  }
  http::writeJSON(res, 201, created->toJSON());
}

void MailAdminHandler::VerifyDomainAlias(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  auto aliasID = http::urlParamUint64(req, "alias_id");
  if (!aliasID) {
    http::writeError(res, 404, "Domain alias not found");
    return;
  }
  auto lock = perDomain_.lock(std::to_string(server->ID));
  auto lease = db_->acquire();
  if (!lease) {
    http::writeError(res, 500, "Failed to verify domain alias");
    return;
  }
  db::Connection& conn = **lease;
  auto alias = models::GetDomainAlias(conn, server->ID, *aliasID);
  if (!alias) {
    http::writeError(res, alias.error().is(ErrorKind::NoRows) ? 404 : 500,
                     alias.error().is(ErrorKind::NoRows) ? "Domain alias not found" : "Failed to verify domain alias");
    return;
  }
  // An alias domain that is already verified answers 200 without a lookup, so the call can be
  // repeated.
  if (alias->Verified) {
    http::writeJSON(res, 200, Json{{"verified", true}});
    return;
  }
  const std::string expected = alias->verificationValue();
  // The 409 report sets every TXT value found, and the lookup's error if any, beside the expected
  // value.
  Json txt{{"name", alias->verificationName()}, {"expected", expected}, {"found", Json::array()}, {"error", nullptr}};
  bool proved = false;
  // The control carries the deadline and a test for a client that has gone.
  platform::LookupControl ctl{std::chrono::steady_clock::now() + kVerifyLookupBudget,
                              [&req] { return req.clientGone(); }};
  if (auto texts = resolver_->lookupTXT(alias->verificationName(), ctl)) {
    for (const auto& t : *texts) {
      txt["found"].push_back(t);
      // One exactly equal record is enough; the others are still reported.
      if (t == expected) proved = true;
    }
  } else {
    txt["error"] = texts.error().message();
  }
  if (!proved) {
    http::writeJSON(res, 409, Json{{"error", kOwnershipNotVerified}, {"txt", txt}});
    return;
  }
  // The transaction starts only after the DNS proof, so a failed push rolls back the verified
  // flag.
  Transaction tx(conn);
  if (!tx.begin() || !models::MarkDomainAliasVerified(conn, alias->ID)) {
    http::writeError(res, 500, "Failed to verify domain alias");
    return;
  }
  if (auto st = pushDomainAliases(conn, *server); !st) {
    http::writeError(res, 500, "Failed to apply domain aliases: " + st.error().message());
    return;
  }
  if (!tx.commit()) {
    http::writeError(res, 500, "Failed to verify domain alias");
    return;
  }
  http::writeJSON(res, 200, Json{{"verified", true}});
}

void MailAdminHandler::DeleteDomainAlias(http::Request& req, http::Response& res) {
  deleteUnderLock(
      req, res, {"Domain alias not found", "Failed to delete domain alias", "Domain alias deleted"},
      [](db::Connection& conn, std::uint64_t serverID, std::uint64_t id) { return models::GetDomainAlias(conn, serverID, id); },
      [](db::Connection& conn, const models::DomainAlias& alias) { return models::DeleteDomainAlias(conn, alias.ID); },
      [this, &res](db::Connection& conn, const models::EmailServer& server, const models::DomainAlias& alias) {
        // One that was never proved never reached the mail stack.
        if (!alias.Verified) return true;
        // Read after the removal inside the transaction, so the pushed set already lacks this
        // domain.
        if (auto st = pushDomainAliases(conn, server); !st) {
          http::writeError(res, 500, "Failed to apply domain aliases: " + st.error().message());
          return false;
        }
        return true;
      });
}

// ---- import ----

Status MailAdminHandler::launchImport(const models::EmailServer& server, const std::string& csv,
                                      const std::string& outputFile) {
  // The CSV carries passwords and may be far longer than one argument may be: the command goes
  // to the agent's standard input from a file only this process's user can read, never through
  // an argument list, which every user of the host can see.
  const std::string commandFile = outputFile + ".cmd";
  // Old files go first: a previous exit code would tell MonitorImport the new job had ended, and
  // O_EXCL below needs the command path free.
  std::remove((outputFile + ".exit").c_str());
  std::remove(commandFile.c_str());
  // The CSV travels base64-encoded inside the JSON command.
  const std::string json =
      contract::encode(contract::Command{"importUsers", {server.Domain, crypto::base64Encode(csv)}, false});
  // O_EXCL and O_NOFOLLOW refuse an existing file or a symbolic link at the path, and mode 0600
  // limits reading to this process's user.
  const int fd = ::open(commandFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", commandFile, std::strerror(errno)));
  std::size_t written = 0;
  while (written < json.size()) {
    // write may store less than asked, so the loop resumes at the offset. EINTR retries, and a
    // return of zero is treated as an error.
    const ssize_t n = ::write(fd, json.data() + written, json.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      std::remove(commandFile.c_str());
      return Error(fmt::format("write {}: {}", commandFile, std::strerror(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The paths reach the shell as positional parameters, never as part of its text.
  const std::vector<std::string> argv = {"bash", "-c", "exec sudo \"$0\" < \"$1\"", agent_->Path, commandFile};
  auto started = platform::startBackground(
      argv, outputFile,
      [outputFile, commandFile](int code) {
        std::remove(commandFile.c_str());
        if (auto st = agent_client::WriteExitCode(outputFile, code); !st) {
          logging::logf("[ImportUsers] {}", st.error().message());
        }
      },
      settings_->current()->environment());
  // On a failed start, the command file is removed here.
  if (!started) {
    std::remove(commandFile.c_str());
    return started.error();
  }
  return {};
}

void MailAdminHandler::ImportUsers(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  std::string csv;
  if (!http::decodeJSON(req, {{"csv", &csv}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  // A body of only blanks and line breaks counts as no CSV.
  if (csv.find_first_not_of(" \t\r\n") == std::string::npos) {
    http::writeError(res, 400, "CSV is required: one line of username,password[,quota_mb] per mailbox");
    return;
  }
  const std::string outputFile = importOutputFile(server->ID);
  // The launcher captures by reference and is handed to the job registry under the output path; a
  // job already running there gives 409.
  auto started = importJobs_.start(outputFile, [&] { return launchImport(*server, csv, outputFile); });
  if (started.alreadyRunning) {
    http::writeError(res, 409, "An import for this email server is already running");
    return;
  }
  if (!started.launched) {
    http::writeError(res, 500, "Failed to start import: " + started.launched.error().message());
    return;
  }
  keepTurnForJob(req, outputFile);
  http::writeJSON(res, 200, nlohmann::json{{"message", "Import started"}, {"output_file", outputFile}});
}

void MailAdminHandler::MonitorImport(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  // The exit code first: once it shows the end, the output read after it is complete.
  const std::string outputFile = importOutputFile(server->ID);
  const int exitCode = agent_client::ReadExitCode(outputFile);
  std::string output = agent_client::ReadOutputFile(outputFile);
  http::writeJSON(res, 200, nlohmann::json{{"exit_code", exitCode}, {"output", std::move(output)}});
}

}  // namespace drovanel::handlers
