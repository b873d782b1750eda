/*
 * Writes one audit row after each state-changing request under /api/, except /api/logs. AuditTrail
 * runs the handler first, then record picks the account (the session or token user, else the
 * account a sign-in named, else only public account routes are kept), builds the action from the
 * path and route parameters and the target from those parameters and a fixed list of body members,
 * inserts the row and now and then prunes old rows. The prune schedule is one atomic shared by
 * every handler built from a single AuditTrail call.
 */
#include "middleware/audit.hpp"

#include <atomic>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "middleware/account_gate.hpp"
#include "middleware/auth.hpp"
#include "models/audit.hpp"
#include "platform/log.hpp"
#include "platform/netaddr.hpp"

namespace drovanel::middleware {

namespace {

// Body members that name what a request acts on. Everything else (passwords, tokens, codes,
// keys) stays out of the log, whatever it is called.
constexpr std::string_view kNameMembers[] = {"name",      "email",   "domain",    "subdomain",
                                             "username",  "mailbox", "scope",     "user_id",
                                             "record_type", "type",  "smtp_endpoint", "require_2fa"};

bool stateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Routes recorded even when no account is known, so anonymous attempts on them still leave a row.
bool publicAccountRoute(std::string_view path) {
  return path == "/api/auth/login" || path == "/api/auth/register" || path == "/api/auth/forgot-password" ||
         path == "/api/auth/reset-password";
}

// Rows older than the retention go with the first write, then at most once an hour.
void pruneNowAndThen(db::Pool& db, int retentionDays, std::atomic<std::int64_t>& nextPrune) {
  using Clock = std::chrono::steady_clock;
  // Seconds on the steady clock; nextPrune starts at 0, so the first write always prunes.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  std::int64_t due = nextPrune.load();
  // The compare-exchange lets only one of several concurrent writers claim the prune; the rest
  // return. Example: now 1000, due 0: the winner sets due to 4600 and prunes, and every other
  // writer skips until 4600.
  if (now < due || !nextPrune.compare_exchange_strong(due, now + 3600)) return;
  // A failed prune is only logged; the next try still waits for the hour.
  if (auto r = models::PruneAudit(db, retentionDays); !r) {
    logging::logf("audit: removing old rows failed: {}", r.error().message());
  }
}

}  // namespace

// One row for the request as it was answered.
void record(db::Pool& db, env::SettingsStore& settings, std::atomic<std::int64_t>& nextPrune, const http::Request& req,
            const http::Response& res);

// The whole text must be an int of at least 1: "30" gives 30, while "30d", "0", "-5" or an
// overflowing number log and give 365.
int auditRetentionDays(const env::Settings& settings) {
  const std::string text = settings.get("AUDIT_RETENTION_DAYS");
  if (text.empty()) return kDefaultAuditRetentionDays;
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1) {
    logging::logf("AUDIT_RETENTION_DAYS: invalid number of days \"{}\", using {}", text, kDefaultAuditRetentionDays);
    return kDefaultAuditRetentionDays;
  }
  return days;
}

// Creates the slot when the request has none, so a public route can name an account without any
// session.
void setAuditAccount(http::Request& req, std::uint64_t userID) {
  if (!req.authentication) req.authentication = std::make_shared<http::Request::Authentication>();
  req.authentication->auditAccount = userID;
}

// Example: path "/api/email-servers/7/add-user" with params {id: "7"} splits into "/api",
// "/email-servers", "/7", "/add-user"; "7" equals id's value, giving "POST
// /api/email-servers/{id}/add-user". Matching is by value, not by position.
std::string auditAction(const http::Request& req) {
  std::string pattern;
  std::string_view rest = req.path;
  while (!rest.empty()) {
    // Searching from 1 skips the segment's own leading slash, so each segment keeps its slash and
    // the rest starts at the next one.
    const auto slash = rest.find('/', 1);
    std::string_view segment = rest.substr(0, slash);  // with its leading '/'
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view value = segment.substr(segment.starts_with('/') ? 1 : 0);
    bool replaced = false;
    // When two parameters have the same value, the first in params' order names the segment.
    for (const auto& [name, param] : req.params) {
      if (!param.empty() && param == value) {
        pattern += "/{" + name + "}";
        replaced = true;
        break;
      }
    }
    if (!replaced) pattern += segment;
  }
  return req.method + " " + pattern;
}

std::string auditTarget(const http::Request& req) {
  nlohmann::json target = nlohmann::json::object();
  // Path parameters go in first; body members of the same name overwrite them.
  for (const auto& [name, value] : req.params) target[name] = value;
  if (!req.body.empty()) {
    // Parsed without exceptions: a body that is not JSON, or not an object, adds nothing.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object()) {
      for (std::string_view member : kNameMembers) {
        auto it = body.find(member);
        if (it == body.end()) continue;
        // Strings are cut to 255 bytes; integers and booleans are copied; floats, arrays, objects
        // and null are left out.
        if (it->is_string()) target[std::string(member)] = it->get<std::string>().substr(0, 255);
        else if (it->is_number_integer() || it->is_boolean()) target[std::string(member)] = *it;
      }
    }
  }
  if (target.empty()) return "";
  // Compact dump; the replace handler substitutes invalid UTF-8, such as a character cut by the
  // 255-byte limit, instead of throwing.
  return target.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Middleware AuditTrail(std::shared_ptr<db::Pool> db, std::shared_ptr<env::SettingsStore> settings) {
  auto nextPrune = std::make_shared<std::atomic<std::int64_t>>(0);
  return [db, settings, nextPrune](http::Handler next) -> http::Handler {
    return [db, settings, nextPrune, next](http::Request& req, http::Response& res) {
      // Reads, non-API paths, /api/logs and a missing database pass through without a row.
      if (!db || !stateChanging(req.method) || !req.path.starts_with("/api/") || req.path == "/api/logs") {
        next(req, res);
        return;
      }
      try {
        next(req, res);
      } catch (...) {
        // The failure catcher outside answers 500; the row says so.
        const int status = res.status;
        res.status = 500;
        record(*db, *settings, *nextPrune, req, res);
        res.status = status;
        throw;
      }
      record(*db, *settings, *nextPrune, req, res);
    };
  };
}

void record(db::Pool& db, env::SettingsStore& settings, std::atomic<std::int64_t>& nextPrune, const http::Request& req,
            const http::Response& res) {
  models::AuditEntry e;
  if (const auto* user = GetUser(req)) {
    e.UserID = user->ID;
    const auto* token = GetTokenAuth(req);
    // A token's id in Auth tells which token acted; otherwise the user came through a session.
    e.Auth = token ? "token:" + std::to_string(token->tokenID) : "session";
  } else if (const auto* account = req.authentication && req.authentication->auditAccount
                                        ? &*req.authentication->auditAccount
                                        : nullptr) {
    // Reached only without an authenticated user: a sign-in that named an account records it as
    // password authentication.
    e.UserID = *account;
    e.Auth = "password";
  } else if (!publicAccountRoute(req.path)) {
    // Public account routes fall through with no user id or auth kind; every other anonymous
    // request leaves nothing.
    return;  // nobody was authenticated: nothing was done by anyone
  }
  e.ClientAddress = netaddr::hostOf(req.remoteAddr);
  e.Action = auditAction(req);
  e.Target = auditTarget(req);
  e.Status = res.status;
  // A failed insert is only logged and skips pruning; the response is already decided.
  if (auto st = models::InsertAudit(db, e); !st) {
    logging::logf("audit: writing the row of {} failed: {}", e.Action, st.error().message());
    return;
  }
  // Retention is read from the current settings at each write, so a changed AUDIT_RETENTION_DAYS
  // applies at the next prune.
  pruneNowAndThen(db, auditRetentionDays(*settings.current()), nextPrune);
}

}  // namespace drovanel::middleware
