#pragma once
// The small client of the Cloudflare API v4 that the DNS endpoints use: find a zone by name,
// list a zone's records, create one record, verify a token. Every call carries the caller's
// token; the client holds no credentials and no state besides its HTTP client, so one instance
// serves all requests at once. Every call blocks: use it from handler threads only.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/settings.hpp"

namespace drovanel::cloudflare {

inline constexpr std::string_view kDefaultBaseURL = "https://api.cloudflare.com/client/v4";
// A silent API must not hold a request for ever.
inline constexpr std::chrono::seconds kRequestTimeout{30};

struct Zone {
  std::string id;
  std::string name;
};

struct DNSRecord {
  std::string id;
  std::string type;
  std::string name;
  std::string content;
  int ttl = 0;  // seconds; 1 means automatic
  bool proxied = false;
  std::optional<int> priority;  // 0 is a present value
};

// The record's JSON form, members in field order: `id` only when non-empty, `ttl` only when not
// 0, `proxied` always, `priority` only when present.
nlohmann::ordered_json toJson(const DNSRecord& record);
// A record from the API's JSON object; members it lacks or holds as null keep their empty value,
// other members are ignored, a member of the wrong type is an error.
Result<DNSRecord> recordFromJson(const nlohmann::json& value);

// The `result` of one API answer (a discarded value when the answer has none), or the failure
// the envelope reports. The HTTP status is not part of the judgement: only `success` counts.
Result<nlohmann::json> parseEnvelope(std::string_view body);

// "name=" followed by the zone name escaped as a URL query value.
std::string zoneQuery(std::string_view zoneName);

class Client {
 public:
  // caFile: the CA certificates trusted for the API (empty: the system's).
  Client(std::shared_ptr<platform::HttpClient> http, std::string baseURL,
         std::chrono::milliseconds timeout = kRequestTimeout, std::string caFile = {});

  // One API call: the unparsed `result`, or an error (transport, JSON, or the API's own).
  Result<nlohmann::json> doRequest(std::string_view method, const std::string& url, std::string_view token,
                                   const DNSRecord* body = nullptr) const;

  Result<std::vector<Zone>> GetZones(std::string_view token, std::string_view name) const;
  // One page of at most 100 records; nothing when the API answered a null list.
  Result<std::optional<std::vector<DNSRecord>>> GetDNSRecords(std::string_view token, std::string_view zoneID) const;
  Result<DNSRecord> CreateDNSRecord(std::string_view token, std::string_view zoneID, const DNSRecord& record) const;
  // None when the token is valid.
  Status VerifyToken(std::string_view token) const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::shared_ptr<platform::HttpClient> http_;
  std::string baseURL_;
  std::chrono::milliseconds timeout_;
  std::string caFile_;
};

// The panel's client: base address from CLOUDFLARE_API_URL (default the public API), trust from
// CA_BUNDLE_FILE, the shared HTTP client.
std::shared_ptr<Client> New(const env::Settings& settings);

}  // namespace drovanel::cloudflare
