#include "handlers/dns.hpp"

#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>

#include "agent_client/dkim.hpp"
#include "cloudflare/verify.hpp"
#include "db/db.hpp"
#include "handlers/domain_access.hpp"
#include "http/json.hpp"
#include "models/cloudflare.hpp"
#include "models/dns_check.hpp"
#include "models/emailserver.hpp"
#include "models/server.hpp"
#include "platform/json_value.hpp"
#include "platform/log.hpp"
#include "platform/names.hpp"

namespace drovanel::handlers {

using http::writeError;
using http::writeJSON;

namespace {

// Cloudflare reads a TTL of 1 as automatic.
constexpr int kAutomaticTTL = 1;

// What a DNS operation works on. The steps run in this order and the first that fails answers:
// the mail domain, the check of its names, its saved token, the request body, the owner's host
// record, the zone. Each operation names the steps it needs.
struct DNSSteps {
  bool agentSafeNames = false;  // its names go to the agent
  bool token = true;            // "No Cloudflare token saved"
  // Set when the request body could not be read: answered 400 with this text, after the token and
  // before anything is asked of Cloudflare.
  const char* invalidBody = nullptr;
  bool hostRecord = false;  // "Server not configured"
  bool zone = true;         // the first zone Cloudflare knows for the domain
};

struct DNSContext {
  models::EmailServer es;
  std::string token;                    // in clear; set when the token step ran
  std::optional<models::Server> server;  // set when the host record step ran
  cloudflare::Zone zone;                // set when the zone step ran
};

// The context of one operation, or nothing once the failing step has been answered.
std::optional<DNSContext> dnsContext(db::Pool& db, const cloudflare::Client& cf, const http::Request& req,
                                     http::Response& res, const DNSSteps& steps) {
  auto es = requireEmailServer(db, req, res, DomainRoutes::DNS);
  if (!es) return std::nullopt;
  DNSContext ctx{std::move(*es), {}, {}, {}};
  if (steps.agentSafeNames && !requireAgentSafeNames(ctx.es, res)) return std::nullopt;
  if (steps.token) {
    auto row = models::GetCloudflareByEmailServerID(db, ctx.es.ID);
    if (!row) {
      writeError(res, 400, "No Cloudflare token saved");
      return std::nullopt;
    }
    ctx.token = std::move(row->APIKey);
  }
  if (steps.invalidBody != nullptr) {
    writeError(res, 400, steps.invalidBody);
    return std::nullopt;
  }
  if (steps.hostRecord) {
    auto server = models::GetServerByUserID(db, ctx.es.UserID);
    if (!server) {
      writeError(res, 400, "Server not configured");
      return std::nullopt;
    }
    ctx.server = std::move(*server);
  }
  if (steps.zone) {
    auto zones = cf.GetZones(ctx.token, ctx.es.Domain);
    if (!zones || zones->empty()) {
      writeError(res, 400, "Could not find zone for domain");
      return std::nullopt;
    }
    ctx.zone = std::move(zones->front());
  }
  return ctx;
}

void createRecord(const cloudflare::Client& cf, const std::string& token, const cloudflare::Zone& zone,
                  const cloudflare::DNSRecord& record, std::string_view failure, http::Response& res) {
  auto created = cf.CreateDNSRecord(token, zone.id, record);
  if (!created) {
    writeError(res, 500, std::string(failure) + created.error().message());
    return;
  }
  writeJSON(res, 201, cloudflare::toJson(*created));
}

std::string mailHost(const models::EmailServer& es) { return es.Subdomain + "." + es.Domain; }

cloudflare::DNSRecord mailRecord(std::string type, std::string name, std::string content,
                                 std::optional<int> priority = std::nullopt) {
  return cloudflare::DNSRecord{"", std::move(type), std::move(name), std::move(content), kAutomaticTTL, false,
                               priority};
}

// A record as a client sends it; members match ignoring letter case, as every request body does.
Result<cloudflare::DNSRecord> decodeRecord(const http::Request& req) {
  cloudflare::DNSRecord r;
  Json priority;
  if (auto st = http::decodeJSON(req, {{"id", &r.id},
                                       {"type", &r.type},
                                       {"name", &r.name},
                                       {"content", &r.content},
                                       {"ttl", &r.ttl},
                                       {"proxied", &r.proxied},
                                       {"priority", &priority}});
      !st) {
    return st.error();
  }
  if (!priority.is_null()) {
    auto n = jsonInteger<int>(priority);
    if (!n) return Error("json: cannot unmarshal " + std::string(priority.type_name()) + " into field priority");
    r.priority = *n;
  }
  return r;
}

}  // namespace

std::shared_ptr<DNSHandler> NewDNSHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<cloudflare::Client> cf,
                                          std::shared_ptr<agent_client::Agent> agent, const env::Settings& settings) {
  cloudflare::WiderChecks wider;
  wider.dnsblZones = settings.lookup("DNSBL_ZONES").value_or(cloudflare::kDefaultDNSBLZones);
  wider.http = platform::defaultHttpClient();
  wider.caFile = settings.caBundleFile();
  return std::make_shared<DNSHandler>(std::move(db), std::move(cf), std::move(agent),
                                      platform::systemResolver(settings), std::move(wider));
}

std::shared_ptr<DNSHandler> NewDNSHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<cloudflare::Client> cf,
                                          std::shared_ptr<agent_client::Agent> agent,
                                          std::shared_ptr<platform::Resolver> resolver) {
  return std::make_shared<DNSHandler>(std::move(db), std::move(cf), std::move(agent), std::move(resolver));
}

void DNSHandler::GetDNSPage(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {.token = false, .zone = false});
  if (!ctx) return;
  const models::EmailServer& es = ctx->es;
  // A failed read of either counts as none.
  auto token = models::GetCloudflareByEmailServerID(*db_, es.ID);
  auto server = models::GetServerByUserID(*db_, es.UserID);
  Json body = Json::object();
  body["cloudflare"] = token ? token->toJSON() : Json(nullptr);
  body["email_server"] = es.toJSON();
  body["has_token"] = token.ok();
  body["server"] = server ? server->toJSON() : Json(nullptr);
  writeJSON(res, 200, body);
}

void DNSHandler::SaveToken(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {.token = false, .zone = false});
  if (!ctx) return;
  std::string apiKey;
  if (auto st = http::decodeJSON(req, {{"api_key", &apiKey}}); !st || apiKey.empty()) {
    writeError(res, 400, "API key is required");
    return;
  }
  auto lock = tokenSaves_.lock(std::to_string(ctx->es.ID));
  auto saved = models::SaveCloudflareToken(*db_, ctx->es.ID, apiKey);
  if (!saved) {
    writeError(res, 500, "Failed to save token");
    return;
  }
  writeJSON(res, 200, saved->toJSON());
}

void DNSHandler::TestToken(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {.zone = false});
  if (!ctx) return;
  auto verdict = cf_->VerifyToken(ctx->token);
  // Members in key order, as for every answer built from a map.
  nlohmann::json body;
  body["valid"] = verdict.ok();
  body["message"] = verdict ? std::string("Token is valid") : verdict.error().message();
  writeJSON(res, 200, body);
}

void DNSHandler::GetAllRecords(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {});
  if (!ctx) return;
  auto records = cf_->GetDNSRecords(ctx->token, ctx->zone.id);
  if (!records) {
    writeError(res, 500, "Failed to get DNS records");
    return;
  }
  Json list(nullptr);  // null when Cloudflare sent no list
  if (records->has_value()) {
    list = Json::array();
    for (const auto& r : **records) list.push_back(cloudflare::toJson(r));
  }
  writeJSON(res, 200, list);
}

void DNSHandler::AddRecord(http::Request& req, http::Response& res) {
  auto record = decodeRecord(req);
  auto ctx = dnsContext(*db_, *cf_, req, res, {.invalidBody = record ? nullptr : "Invalid request"});
  if (!ctx) return;
  // Sent as received: Cloudflare judges the record.
  createRecord(*cf_, ctx->token, ctx->zone, *record, "Failed to create DNS record: ", res);
}

void DNSHandler::AddMXRecords(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {.hostRecord = true});
  if (!ctx) return;
  const models::EmailServer& es = ctx->es;
  // The mail host's address record often exists already; its failure does not stop the MX.
  (void)cf_->CreateDNSRecord(ctx->token, ctx->zone.id, mailRecord("A", mailHost(es), ctx->server->PublicIP));
  createRecord(*cf_, ctx->token, ctx->zone, mailRecord("MX", es.Domain, mailHost(es), 10),
               "Failed to create MX record: ", res);
}

void DNSHandler::AddSPFRecord(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {.hostRecord = true});
  if (!ctx) return;
  createRecord(*cf_, ctx->token, ctx->zone,
               mailRecord("TXT", ctx->es.Domain, "v=spf1 ip4:" + ctx->server->PublicIP + " -all"),
               "Failed to create SPF record: ", res);
}

void DNSHandler::AddDMARCRecord(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {});
  if (!ctx) return;
  const std::string& domain = ctx->es.Domain;
  createRecord(*cf_, ctx->token, ctx->zone,
               mailRecord("TXT", "_dmarc." + domain, "v=DMARC1; p=quarantine; rua=mailto:postmaster@" + domain),
               "Failed to create DMARC record: ", res);
}

void DNSHandler::AddDKIMRecord(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {.agentSafeNames = true});
  if (!ctx) return;
  // The key is the one the mail server signs with: only the agent knows it.
  auto dkim = agent_client::GetDkimRecord(*agent_, ctx->es.Domain);
  if (!dkim) {
    writeError(res, 500, "Failed to get DKIM record: " + dkim.error().message());
    return;
  }
  createRecord(*cf_, ctx->token, ctx->zone, mailRecord("TXT", dkim->name, dkim->value),
               "Failed to create DKIM record: ", res);
}

void DNSHandler::VerifyDNS(http::Request& req, http::Response& res) {
  auto ctx = dnsContext(*db_, *cf_, req, res, {.token = false, .hostRecord = true, .zone = false});
  if (!ctx) return;
  const models::EmailServer& es = ctx->es;
  const models::Server& server = *ctx->server;
  // One deadline for the whole verification; a client that goes away ends the lookups too.
  const auto deadline = std::chrono::steady_clock::now() + cloudflare::kVerifyBudget;
  // The key the mail server signs with comes first, from the agent, which may be busy with a
  // long job (it runs one command at a time): it gets part of the budget and no more. A name the
  // agent cannot take fails the DKIM check alone.
  Result<cloudflare::DKIMKey> dkimKey = Error(kInvalidDomain);
  if (platform::isValidDomainName(es.Domain)) {
    auto dkim = agent_client::GetDkimRecord(*agent_, es.Domain, cloudflare::kDKIMKeyBudget);
    dkimKey = dkim ? Result<cloudflare::DKIMKey>(cloudflare::DKIMKey{dkim->name, dkim->publicKey})
                   : Result<cloudflare::DKIMKey>(dkim.error());
  }
  platform::LookupControl ctl{deadline, [&req] { return req.clientGone(); }};
  auto result = cloudflare::verifyDNS(*resolver_, es.Domain, es.Subdomain, server.PublicIP, dkimKey, ctl, wider_);
  // Kept for the dashboard; the answer does not depend on it.
  const auto failed = std::count_if(result.results.begin(), result.results.end(), [](const auto& c) {
    return c.status == cloudflare::kStatusFail || (c.status.empty() && !c.pass);
  });
  if (auto st = models::RecordDnsCheck(*db_, es.ID, result.allPass, static_cast<int>(failed)); !st) {
    logging::logf("Recording the DNS verification of {} failed: {}", es.Domain, st.error().message());
  }
  writeJSON(res, 200, cloudflare::toJson(result));
}

}  // namespace drovanel::handlers
