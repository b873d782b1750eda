#include "handlers/dashboard.hpp"

#include "handlers/backup.hpp"

#include "handlers/domain_access.hpp"
#include "handlers/filter.hpp"
#include "models/record.hpp"

namespace drovanel::handlers {

namespace {

constexpr const char* kGreen = "green";
constexpr const char* kAmber = "amber";
constexpr const char* kRed = "red";

const char* serviceLevel(const std::string& state) {
  if (state == "running") return kGreen;
  if (state == "failed") return kRed;
  return kAmber;  // stopped, with nothing asking it to run, or a state this panel does not know
}

const char* certificateLevel(const contract::CertificateHealth& c) {
  if (c.not_after.empty() || c.days_left < kCertificateRedDays) return kRed;  // unreadable, expired or nearly so
  if (c.days_left < kCertificateAmberDays || c.self_signed) return kAmber;
  return kGreen;
}

// A certificate of the mail host of one of the domains: named for the domain or a name below it.
bool belongsTo(const std::string& name, const std::vector<models::EmailServer>& domains) {
  for (const auto& d : domains) {
    if (name == d.Domain || name.ends_with("." + d.Domain)) return true;
  }
  return false;
}

}  // namespace

Json dashboardJSON(const DashboardInput& in) {
  Json out = Json::object();
  const contract::Healthcheck* h = in.health ? &*in.health : nullptr;
  out["checked_at"] = h ? Json(h->checked_at) : Json(nullptr);
  if (!h) out["agent_error"] = in.agentError;

  Json services = Json::array();
  Json ports = Json::array();
  Json certificates = Json::array();
  std::map<std::string, bool> dkim;
  if (h) {
    for (const auto& s : h->services) services.push_back({{"name", s.name}, {"state", s.state}, {"level", serviceLevel(s.state)}});
    for (const auto& p : h->ports) {
      ports.push_back({{"port", p.port}, {"name", p.name}, {"listening", p.listening}, {"level", p.listening ? kGreen : kRed}});
    }
    for (const auto& c : h->certificates) {
      if (!in.admin && !belongsTo(c.name, in.domains)) continue;
      certificates.push_back({{"name", c.name},
                              {"days_left", c.days_left},
                              {"not_after", c.not_after},
                              {"self_signed", c.self_signed},
                              {"level", certificateLevel(c)}});
    }
    for (const auto& d : h->dkim) dkim[d.domain] = d.key_present;
  }
  out["services"] = std::move(services);
  out["ports"] = std::move(ports);
  out["certificates"] = std::move(certificates);

  Json domains = Json::array();
  for (const auto& d : in.domains) {
    Json item = {{"id", d.ID}, {"domain", d.Domain}, {"verified", d.Verified}};
    const auto key = dkim.find(d.Domain);
    // Without a health check nothing is known of the key; a domain not yet set up has none.
    item["dkim_key"] = h ? Json(key != dkim.end() && key->second) : Json(nullptr);
    const auto check = in.dnsChecks.find(d.ID);
    const char* level = kGreen;
    if (check == in.dnsChecks.end()) {
      item["dns_checked_at"] = nullptr;
      item["dns_all_pass"] = nullptr;
      item["dns_failed"] = 0;
      level = kAmber;
    } else {
      item["dns_checked_at"] = models::timeJSON(check->second.checkedAt);
      item["dns_all_pass"] = check->second.allPass;
      item["dns_failed"] = check->second.failed;
      if (!check->second.allPass) level = kRed;
    }
    if (h && (key == dkim.end() || !key->second)) level = kRed;
    if (!d.Verified && level == kGreen) level = kAmber;
    // A mailbox that reached its send limit in the last day: perhaps a stolen password.
    Json hits = h ? sendLimitHitsJSON(h->send_limit_hits, d.Domain) : Json::array();
    if (!hits.empty() && level == kGreen) level = kAmber;
    item["send_limit_hits"] = std::move(hits);
    item["level"] = level;
    domains.push_back(std::move(item));
  }
  out["domains"] = std::move(domains);

  if (in.admin) {
    Json host = Json::object();
    if (h) {
      host["queue_size"] = h->queue_size;
      host["queue_level"] = h->queue_size >= kQueueRedSize ? kRed : h->queue_size >= kQueueAmberSize ? kAmber : kGreen;
      if (h->disk) {
        const int free = h->disk->free_percent;
        host["disk"] = {{"path", h->disk->path},
                        {"free_bytes", h->disk->free_bytes},
                        {"total_bytes", h->disk->total_bytes},
                        {"free_percent", free},
                        {"level", free < kDiskRedPercent ? kRed : free < kDiskAmberPercent ? kAmber : kGreen}};
      } else {
        host["disk"] = nullptr;
      }
    }
    if (in.backup) {
      // Never configured reads amber: the host runs without a copy of its mail.
      Json backup = *in.backup;
      const auto state = backup.value("state", std::string());
      backup["level"] = state == "ok" ? kGreen : state == "red" ? kRed : kAmber;
      host["backup"] = std::move(backup);
    }
    out["host"] = std::move(host);
  }
  return out;
}

void DashboardHandler::Get(http::Request& req, http::Response& res) {
  const auto& user = currentUser(req);
  DashboardInput in;
  in.admin = user.isAdmin();
  if (in.admin && backupJobs_) in.backup = backupHealthJSON(*backupJobs_);
  if (in.admin) {
    auto all = models::GetAllEmailServers(*db_);
    if (!all) {
      http::writeError(res, 500, "Failed to load the dashboard: " + all.error().message());
      return;
    }
    for (auto& o : *all) in.domains.push_back(std::move(o.server));
  } else {
    auto own = models::GetEmailServersByUserID(*db_, user.ID);
    if (!own) {
      http::writeError(res, 500, "Failed to load the dashboard: " + own.error().message());
      return;
    }
    in.domains = std::move(*own);
  }
  auto checks = models::GetDnsChecks(*db_);
  if (!checks) {
    http::writeError(res, 500, "Failed to load the dashboard: " + checks.error().message());
    return;
  }
  in.dnsChecks = std::move(*checks);
  // The whole host's report, narrowed here to what the account may see: one run for every
  // domain. A failed run still leaves the domains' own items to show.
  auto out = agent_->RunWithin(kDashboardAgentBudget, "healthcheck", {});
  if (!out) {
    in.agentError = "Health check failed: " + out.error().message();
  } else if (auto health = contract::parseHealthcheck(*out); !health) {
    in.agentError = "Health check failed: " + health.error().message();
  } else {
    in.health = std::move(*health);
  }
  http::writeJSON(res, 200, dashboardJSON(in));
}

}  // namespace drovanel::handlers
