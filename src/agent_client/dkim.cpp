/*
 * Checks the agent's getDkimRecord output and turns it into a DkimRecord. A no-throw JSON parse
 * confirms that an object with the four string keys is there, then contract::parseDkimRecord fills
 * the base record. The result is accepted only if its domain matches, its name is
 * <selector>._domainkey.<domain>, and its text starts with v=DKIM1 and carries a base64 p= key,
 * which goes into publicKey. GetDkimRecord runs the agent and passes its output through this
 * parse.
 */
#include "agent_client/dkim.hpp"

#include <nlohmann/json.hpp>

#include "platform/names.hpp"
#include "platform/text.hpp"

namespace drovanel::agent_client {

namespace {

std::string withoutWhiteSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Only space, tab, CR and LF are removed.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

bool isBase64(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  // An empty string is not accepted, and '=' is allowed in any position.
  return !s.empty();
}

// The value of the "p=" tag of a DKIM key record ("tag=value" pairs separated by ";").
std::string keyTag(std::string_view value) {
  // Stripping white space first lets " p = abc" match as "p=abc".
  const std::string compact = withoutWhiteSpace(value);
  std::string_view rest = compact;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view tag = rest.substr(0, semi);
    // The first p= tag wins. For example, "v=DKIM1; k=rsa; p=abc" gives "abc"; an empty "p=" gives
    // "", which isBase64 then rejects.
    if (tag.starts_with("p=")) return std::string(tag.substr(2));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return "";
}

}  // namespace

Result<DkimRecord> ParseDkimRecord(std::string_view output, std::string_view domain) {
  // The document's shape first, each missing piece named, then the typed record.
  const auto json = nlohmann::json::parse(output, nullptr, false);
  if (!json.is_object()) return Error("DKIM record: the agent's output is not a JSON object");
  for (const char* key : {"domain", "selector", "name", "value"}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return Error(std::string("DKIM record: no ") + key + " in the agent's output");
  }
  auto doc = contract::parseDkimRecord(output);
  if (!doc) return Error("DKIM record: " + doc.error().message());
  DkimRecord r;
  // Fills only the base part; publicKey stays empty until it is set below.
  static_cast<contract::DkimRecord&>(r) = std::move(*doc);
  if (!equalFold(r.domain, domain)) return Error("DKIM record: the agent answered for another domain");
  // The record must sit under the domain's own _domainkey name, whatever the agent says.
  if (!platform::isValidHostName(r.selector) || !equalFold(r.name, r.selector + "._domainkey." + std::string(domain))) {
    return Error("DKIM record: the record name is not <selector>._domainkey." + std::string(domain));
  }
  if (!r.value.starts_with("v=DKIM1")) return Error("DKIM record: the text does not begin with v=DKIM1");
  r.publicKey = keyTag(r.value);
  if (!isBase64(r.publicKey)) return Error("DKIM record: the text holds no public key");
  return r;
}

Result<DkimRecord> GetDkimRecord(const Agent& agent, const std::string& domain, std::chrono::milliseconds timeout) {
  // A positive timeout bounds the whole run through RunWithin; zero or a negative timeout uses
  // Run.
  auto out = timeout.count() > 0 ? agent.RunWithin(timeout, "getDkimRecord", {domain})
                                 : agent.Run("getDkimRecord", {domain});
  if (!out) return out.error();
  return ParseDkimRecord(*out, domain);
}

}  // namespace drovanel::agent_client
