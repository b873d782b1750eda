#include "handlers/dns.hpp"

#include <limits>
#include <optional>

#include "agent/dkim.hpp"
#include "cloudflare/verify.hpp"
#include "db/db.hpp"
#include "handlers/domain_access.hpp"
#include "handlers/helpers.hpp"
#include "http/json.hpp"
#include "middleware/auth.hpp"
#include "models/cloudflare.hpp"
#include "models/emailserver.hpp"
#include "models/server.hpp"
#include "platform/names.hpp"

namespace drovanel::handlers {

using http::writeError;
using http::writeJSON;

namespace {

// Cloudflare reads a TTL of 1 as automatic.
constexpr int kAutomaticTTL = 1;

// The mail domain named by {id} when it belongs to the authenticated user; otherwise the answer
// is written and nothing is returned.
std::optional<models::EmailServer> emailServerForUser(db::Pool& db, http::Request& req, http::Response& res) {
  const models::User* user = middleware::GetUser(req);
  if (user == nullptr) {
    writeError(res, 401, "unauthorized");
    return std::nullopt;
  }
  auto found = loadOwnedEmailServer(db, req, *user);
  switch (found.outcome) {
    case Lookup::Found:
      return std::move(found.server);
    case Lookup::BadID:
      writeError(res, 400, "invalid ID");
      break;
    case Lookup::NotFound:
    case Lookup::DBError:
      writeError(res, 400, "email server not found");
      break;
    case Lookup::OtherOwner:
      writeError(res, 400, "forbidden");
      break;
  }
  return std::nullopt;
}

// The domain's saved token, in clear.
std::optional<std::string> savedToken(db::Pool& db, const models::EmailServer& es, http::Response& res) {
  auto row = models::GetCloudflareByEmailServerID(db, es.ID);
  if (!row) {
    writeError(res, 400, "No Cloudflare token saved");
    return std::nullopt;
  }
  return std::move(row->APIKey);
}

std::optional<models::Server> hostRecord(db::Pool& db, const models::EmailServer& es, http::Response& res) {
  auto server = models::GetServerByUserID(db, es.UserID);
  if (!server) {
    writeError(res, 400, "Server not configured");
    return std::nullopt;
  }
  return std::move(*server);
}

// The first zone Cloudflare knows for the domain.
std::optional<cloudflare::Zone> zoneFor(const cloudflare::Client& cf, const std::string& token,
                                        const models::EmailServer& es, http::Response& res) {
  auto zones = cf.GetZones(token, es.Domain);
  if (!zones || zones->empty()) {
    writeError(res, 400, "Could not find zone for domain");
    return std::nullopt;
  }
  return std::move(zones->front());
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
    const bool fits = (priority.is_number_unsigned() &&
                       priority.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) ||
                      (priority.is_number_integer() && !priority.is_number_unsigned() &&
                       priority.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                       priority.get<std::int64_t>() <= std::numeric_limits<int>::max());
    if (!fits) return Error("json: cannot unmarshal " + std::string(priority.type_name()) + " into field priority");
    r.priority = priority.get<int>();
  }
  return r;
}

}  // namespace

std::shared_ptr<DNSHandler> NewDNSHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<cloudflare::Client> cf,
                                          std::shared_ptr<agent::Agent> agent, const env::Settings& settings) {
  return NewDNSHandler(std::move(db), std::move(cf), std::move(agent), platform::systemResolver(settings));
}

std::shared_ptr<DNSHandler> NewDNSHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<cloudflare::Client> cf,
                                          std::shared_ptr<agent::Agent> agent,
                                          std::shared_ptr<platform::Resolver> resolver) {
  return std::make_shared<DNSHandler>(std::move(db), std::move(cf), std::move(agent), std::move(resolver));
}

void DNSHandler::GetDNSPage(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  // A failed read of either counts as none.
  auto token = models::GetCloudflareByEmailServerID(*db_, es->ID);
  auto server = models::GetServerByUserID(*db_, es->UserID);
  Json body = Json::object();
  body["cloudflare"] = token ? token->toJSON() : Json(nullptr);
  body["email_server"] = es->toJSON();
  body["has_token"] = token.ok();
  body["server"] = server ? server->toJSON() : Json(nullptr);
  writeJSON(res, 200, body);
}

void DNSHandler::SaveToken(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  std::string apiKey;
  if (auto st = http::decodeJSON(req, {{"api_key", &apiKey}}); !st || apiKey.empty()) {
    writeError(res, 400, "API key is required");
    return;
  }
  auto lock = tokenSaves_.lock(std::to_string(es->ID));
  auto saved = models::SaveCloudflareToken(*db_, es->ID, apiKey);
  if (!saved) {
    writeError(res, 500, "Failed to save token");
    return;
  }
  writeJSON(res, 200, saved->toJSON());
}

void DNSHandler::TestToken(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  auto token = savedToken(*db_, *es, res);
  if (!token) return;
  auto verdict = cf_->VerifyToken(*token);
  // Members in key order, as for every answer built from a map.
  nlohmann::json body;
  body["valid"] = verdict.ok();
  body["message"] = verdict ? std::string("Token is valid") : verdict.error().message();
  writeJSON(res, 200, body);
}

void DNSHandler::GetAllRecords(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  auto token = savedToken(*db_, *es, res);
  if (!token) return;
  auto zone = zoneFor(*cf_, *token, *es, res);
  if (!zone) return;
  auto records = cf_->GetDNSRecords(*token, zone->id);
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
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  auto token = savedToken(*db_, *es, res);
  if (!token) return;
  auto record = decodeRecord(req);
  if (!record) {
    writeError(res, 400, "Invalid request");
    return;
  }
  auto zone = zoneFor(*cf_, *token, *es, res);
  if (!zone) return;
  // Sent as received: Cloudflare judges the record.
  createRecord(*cf_, *token, *zone, *record, "Failed to create DNS record: ", res);
}

void DNSHandler::AddMXRecords(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  auto token = savedToken(*db_, *es, res);
  if (!token) return;
  auto server = hostRecord(*db_, *es, res);
  if (!server) return;
  auto zone = zoneFor(*cf_, *token, *es, res);
  if (!zone) return;
  // The mail host's address record often exists already; its failure does not stop the MX.
  (void)cf_->CreateDNSRecord(*token, zone->id, mailRecord("A", mailHost(*es), server->PublicIP));
  createRecord(*cf_, *token, *zone, mailRecord("MX", es->Domain, mailHost(*es), 10), "Failed to create MX record: ",
               res);
}

void DNSHandler::AddSPFRecord(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  auto token = savedToken(*db_, *es, res);
  if (!token) return;
  auto server = hostRecord(*db_, *es, res);
  if (!server) return;
  auto zone = zoneFor(*cf_, *token, *es, res);
  if (!zone) return;
  createRecord(*cf_, *token, *zone, mailRecord("TXT", es->Domain, "v=spf1 ip4:" + server->PublicIP + " -all"),
               "Failed to create SPF record: ", res);
}

void DNSHandler::AddDMARCRecord(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  auto token = savedToken(*db_, *es, res);
  if (!token) return;
  auto zone = zoneFor(*cf_, *token, *es, res);
  if (!zone) return;
  createRecord(*cf_, *token, *zone,
               mailRecord("TXT", "_dmarc." + es->Domain, "v=DMARC1; p=quarantine; rua=mailto:postmaster@" + es->Domain),
               "Failed to create DMARC record: ", res);
}

void DNSHandler::AddDKIMRecord(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  if (!requireAgentSafeNames(*es, res)) return;
  auto token = savedToken(*db_, *es, res);
  if (!token) return;
  auto zone = zoneFor(*cf_, *token, *es, res);
  if (!zone) return;
  // The key is the one the mail server signs with: only the agent knows it.
  auto dkim = agent::GetDkimRecord(*agent_, es->Domain);
  if (!dkim) {
    writeError(res, 500, "Failed to get DKIM record: " + dkim.error().message());
    return;
  }
  createRecord(*cf_, *token, *zone, mailRecord("TXT", dkim->name, dkim->value), "Failed to create DKIM record: ", res);
}

void DNSHandler::VerifyDNS(http::Request& req, http::Response& res) {
  auto es = emailServerForUser(*db_, req, res);
  if (!es) return;
  auto server = hostRecord(*db_, *es, res);
  if (!server) return;
  // One deadline for the whole verification; a client that goes away ends the lookups too.
  const auto deadline = std::chrono::steady_clock::now() + cloudflare::kVerifyBudget;
  // The key the mail server signs with comes first, from the agent, which may be busy with a
  // long job (it runs one command at a time): it gets part of the budget and no more. A name the
  // agent cannot take fails the DKIM check alone.
  Result<cloudflare::DKIMKey> dkimKey = Error(kInvalidDomain);
  if (platform::isValidDomainName(es->Domain)) {
    auto dkim = agent::GetDkimRecord(*agent_, es->Domain, cloudflare::kDKIMKeyBudget);
    dkimKey = dkim ? Result<cloudflare::DKIMKey>(cloudflare::DKIMKey{dkim->name, dkim->publicKey})
                   : Result<cloudflare::DKIMKey>(dkim.error());
  }
  platform::LookupControl ctl{deadline, [&req] { return req.clientGone(); }};
  auto result = cloudflare::verifyDNS(*resolver_, es->Domain, es->Subdomain, server->PublicIP, dkimKey, ctl);
  writeJSON(res, 200, cloudflare::toJson(result));
}

}  // namespace drovanel::handlers
