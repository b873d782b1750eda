/*
 * Converts DNS records to and from the Cloudflare API's JSON and runs the API's calls over a
 * shared HTTP client. Each public call builds its URL from the base address and sends it through
 * doRequest, which adds the bearer token and, for a record, its JSON body. parseEnvelope then
 * judges the answer by its success member alone and hands back the raw result. The callers require
 * that a result be present, read a null result as empty, and convert the items; a member of the
 * wrong type fails the whole call with a "json: cannot unmarshal" message.
 */
#include "cloudflare/client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"

namespace drovanel::cloudflare {

using nlohmann::json;

namespace {

// The message names the JSON value's own type; a number where a string belongs gives "json: cannot
// unmarshal number into field id of type string".
Error typeError(const json& value, std::string_view what) {
  return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " + std::string(what));
}

// An absent or null member leaves out untouched, so the field keeps whatever the caller set; only
// a present non-string is an error.
Status readString(const json& object, std::string_view key, std::string& out) {
  const json* v = memberFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return typeError(*v, "field " + std::string(key) + " of type string");
  out = v->get<std::string>();
  return {};
}

// Same absence rule as readString; out becomes set only when jsonInteger yields an int.
Status readInt(const json& object, std::string_view key, std::optional<int>& out) {
  const json* v = memberFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  // Built before the conversion because the message needs the value's type name; it is returned
  // only when jsonInteger gives nothing.
  const Error err = typeError(*v, "field " + std::string(key) + " of type int");
  auto n = jsonInteger<int>(*v);
  if (!n) return err;
  out = *n;
  return {};
}

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the rest says it all.
std::string parseErrorText(const json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Only the result's absence differs from JSON null: null is an empty list, nothing is an error.
Status requireResult(const json& result) {
  // parseEnvelope stores a discarded value when the answer had no result member; a present null
  // passes here and each caller reads it as empty.
  if (result.is_discarded()) return Error("unexpected end of JSON input");
  return {};
}

// Bytes below 0x20 (tab, CR and LF among them) and DEL count; bytes 0x80 and up do not, since c is
// unsigned.
bool hasControlChars(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json toJson(const DNSRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.id.empty()) j["id"] = r.id;
  j["type"] = r.type;
  j["name"] = r.name;
  j["content"] = r.content;
  if (r.ttl != 0) j["ttl"] = r.ttl;
  j["proxied"] = r.proxied;
  if (r.priority) j["priority"] = *r.priority;
  return j;
}

Result<DNSRecord> recordFromJson(const json& value) {
  DNSRecord r;
  // A JSON null yields a default record rather than an error, so a null list item or a null create
  // result comes back with an empty id.
  if (value.is_null()) return r;
  if (!value.is_object()) return typeError(value, "a DNS record");
  std::optional<int> ttl;
  // The braced list runs all six reads before the loop, which then returns the first failure in
  // list order.
  for (auto st : {readString(value, "id", r.id), readString(value, "type", r.type),
                  readString(value, "name", r.name), readString(value, "content", r.content),
                  readInt(value, "ttl", ttl), readInt(value, "priority", r.priority)}) {
    if (!st) return st.error();
  }
  // ttl is read into an optional so an absent member ends as 0, the value toJson leaves out.
  r.ttl = ttl.value_or(0);
  // No reader exists for bools, so proxied is checked here; absent or null keeps false.
  if (const json* p = memberFold(value, "proxied"); p != nullptr && !p->is_null()) {
    if (!p->is_boolean()) return typeError(*p, "field proxied of type bool");
    r.proxied = p->get<bool>();
  }
  return r;
}

Result<json> parseEnvelope(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Error(parseErrorText(e));
  }
  bool success = false;
  // Starts as discarded so an answer lacking a result member can be told from one holding
  // "result": null.
  json result(json::value_t::discarded);
  std::string firstError;
  bool hasError = false;
  // A body that is the literal null skips every check and leaves success false, so it ends as
  // "unknown".
  if (!doc.is_null()) {
    if (!doc.is_object()) return typeError(doc, "the API answer");
    if (const json* s = memberFold(doc, "success"); s != nullptr && !s->is_null()) {
      if (!s->is_boolean()) return typeError(*s, "field success of type bool");
      success = s->get<bool>();
    }
    if (const json* errs = memberFold(doc, "errors"); errs != nullptr && !errs->is_null()) {
      if (!errs->is_array()) return typeError(*errs, "field errors of type list");
      // Every entry of errors must be an object or null before any is read; "errors": ["x"] is a
      // type error even when success is true.
      for (const auto& e : *errs) {
        if (!e.is_null() && !e.is_object()) return typeError(e, "an API error");
      }
      // Only the first error's message is reported; a null first entry leaves it empty, giving
      // "cloudflare API error: ".
      if (!errs->empty()) {
        hasError = true;
        if (const auto& first = errs->front(); first.is_object()) {
          if (auto st = readString(first, "message", firstError); !st) return st.error();
        }
      }
    }
    if (const json* r = memberFold(doc, "result"); r != nullptr) result = *r;
  }
  // success decides alone: true returns the result even beside errors. Example:
  // {"success":false,"errors":[{"message":"Invalid zone"}]} yields "cloudflare API error: Invalid
  // zone".
  if (success) return result;
  if (hasError) return Error("cloudflare API error: " + firstError);
  return Error("cloudflare API error: unknown");
}

std::string zoneQuery(std::string_view zoneName) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // Example: "my zone.com" gives "name=my+zone.com"; characters outside the unreserved set are
  // percent-encoded, so "&" becomes "%26".
  return "name=" + boost::urls::encode(zoneName, boost::urls::unreserved_chars, opts);
}

Client::Client(std::shared_ptr<platform::HttpClient> http, std::string baseURL, std::chrono::milliseconds timeout,
               std::string caFile)
    : http_(std::move(http)), baseURL_(std::move(baseURL)), timeout_(timeout), caFile_(std::move(caFile)) {
  // One trailing slash is dropped so appending "/zones" never doubles it at the join.
  if (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

Result<json> Client::doRequest(std::string_view method, const std::string& url, std::string_view token,
                               const DNSRecord* body) const {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.timeout = timeout_;
  req.caFile = caFile_;
  if (body != nullptr) {
    // Compact JSON; invalid UTF-8 in a field is replaced with U+FFFD instead of making dump throw.
    req.body = toJson(*body).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // A line break in the token would start a header of its own; such a request is never built.
  if (hasControlChars(token)) return Error("invalid header field value for \"Authorization\"");
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.headers.emplace_back("Content-Type", "application/json");

  auto res = http_->send(req);
  // A transport failure is passed up unchanged; any HTTP answer, whatever its status, goes to
  // parseEnvelope.
  if (!res) return res.error();
  return parseEnvelope(res->body);
}

Result<std::vector<Zone>> Client::GetZones(std::string_view token, std::string_view name) const {
  auto result = doRequest("GET", baseURL_ + "/zones?" + zoneQuery(name), token);
  if (!result) return result.error();
  if (auto st = requireResult(*result); !st) return st.error();
  std::vector<Zone> zones;
  if (result->is_null()) return zones;
  if (!result->is_array()) return typeError(*result, "a list of zones");
  for (const auto& item : *result) {
    Zone z;
    // A null item still yields a Zone, with empty id and name, rather than being skipped.
    if (!item.is_null()) {
      if (!item.is_object()) return typeError(item, "a zone");
      if (auto st = readString(item, "id", z.id); !st) return st.error();
      if (auto st = readString(item, "name", z.name); !st) return st.error();
    }
    zones.push_back(std::move(z));
  }
  return zones;
}

Result<std::optional<std::vector<DNSRecord>>> Client::GetDNSRecords(std::string_view token,
                                                                    std::string_view zoneID) const {
  auto result = doRequest("GET", baseURL_ + "/zones/" + std::string(zoneID) + "/dns_records?per_page=100", token);
  if (!result) return result.error();
  if (auto st = requireResult(*result); !st) return st.error();
  // A null result gives an empty optional, while an empty array gives a present empty vector.
  if (result->is_null()) return std::optional<std::vector<DNSRecord>>();
  if (!result->is_array()) return typeError(*result, "a list of DNS records");
  std::vector<DNSRecord> records;
  for (const auto& item : *result) {
    auto r = recordFromJson(item);
    // The first malformed record fails the whole list.
    if (!r) return r.error();
    records.push_back(std::move(*r));
  }
  return std::optional<std::vector<DNSRecord>>(std::move(records));
}

Result<DNSRecord> Client::CreateDNSRecord(std::string_view token, std::string_view zoneID,
                                          const DNSRecord& record) const {
  auto result = doRequest("POST", baseURL_ + "/zones/" + std::string(zoneID) + "/dns_records", token, &record);
  if (!result) return result.error();
  if (auto st = requireResult(*result); !st) return st.error();
  return recordFromJson(*result);
}

// Only the envelope's success matters; the result, present or not, is not inspected.
Status Client::VerifyToken(std::string_view token) const {
  auto result = doRequest("GET", baseURL_ + "/user/tokens/verify", token);
  if (!result) return result.error();
  return {};
}

std::shared_ptr<Client> New(const env::Settings& settings) {
  return std::make_shared<Client>(platform::defaultHttpClient(), settings.get("CLOUDFLARE_API_URL", kDefaultBaseURL),
                                  kRequestTimeout, settings.caBundleFile());
}

}  // namespace drovanel::cloudflare
