/*
 * Serves a mail domain's filter through the agent. Each handler first resolves the domain with
 * requireVerifiedEmailServer and requireAgentSafeNames, then runs one agent function and parses
 * its output with the contract parsers. Saving reads the current settings, merges the request's
 * fields into them with mergeSettings and writes back the complete set, so fields left out keep
 * their values. Agent or parse failures answer 500 with the underlying error's message. Limit hits
 * are kept only for the domain's own mailboxes.
 */
#include "handlers/filter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "contract/filter.hpp"
#include "handlers/domain_access.hpp"
#include "http/json.hpp"

namespace drovanel::handlers {

namespace {

// With the Monitoring family, every lookup failure answers 400 "Email server not found".
constexpr DomainRoutes kRoutes = DomainRoutes::Monitoring;
constexpr double kMaxScore = 1000;
constexpr int kMaxSendLimit = 100000;

// The same five keys serve the GET answer, the PUT answer and the document passed to
// setFilterSettings.
Json settingsJSON(const contract::FilterSettings& s) {
  return Json{{"add_header", s.add_header}, {"junk", s.junk},     {"reject", s.reject},
              {"greylist", s.greylist},     {"send_limit", s.send_limit}};
}

// The domain's settings from the agent, or nothing once a 500 has been answered.
std::optional<contract::FilterSettings> currentSettings(const agent_client::Agent& agent, const std::string& domain,
                                                        http::Response& res) {
  auto out = agent.Run("getFilterSettings", {domain});
  if (!out) {
    http::writeError(res, 500, "Failed to read the filter settings: " + out.error().message());
    return std::nullopt;
  }
  auto doc = contract::parseFilterSettings(*out);
  if (!doc) {
    http::writeError(res, 500, "Failed to read the filter settings: " + doc.error().message());
    return std::nullopt;
  }
  return *doc;
}

// Applies the request's fields to s; the error text for a 400, or "" when every field is valid.
std::string mergeSettings(const nlohmann::json& body, contract::FilterSettings& s) {
  if (!body.is_object()) return "Invalid request body";
  for (const auto& [key, v] : body.items()) {
    if (key == "add_header" || key == "junk" || key == "reject") {
      // Integers also pass is_number. The bounds are checked on the raw value, before rounding.
      if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0 || v.get<double>() > kMaxScore) {
        return "The " + key + " score must be a number from 0 to 1000";
      }
      // Rounds to two decimals: 5.678 gives round(567.8) / 100 = 5.68, and 999.999 passes the
      // bound and rounds to 1000.
      const double score = std::round(v.get<double>() * 100) / 100;
      (key == "add_header" ? s.add_header : key == "junk" ? s.junk : s.reject) = score;
    } else if (key == "greylist") {
      if (!v.is_boolean()) return "greylist must be true or false";
      s.greylist = v.get<bool>();
    } else if (key == "send_limit") {
      // Only JSON integers pass, so 10.0 or "10" is refused. The range is checked as long long
      // before the narrowing cast.
      if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > kMaxSendLimit) {
        return "The send limit must be a whole number of messages from 1 to 100000";
      }
      s.send_limit = static_cast<int>(v.get<long long>());
    } else {
      // An unknown key refuses the whole request even after earlier keys were applied to s; the
      // caller then saves nothing.
      return "Unknown filter setting: " + key;
    }
  }
  // Checked after every field, against the merged values. A body {"reject": 3} with a current
  // add_header of 5 is refused, even though 3 alone is in range.
  if (s.reject < s.add_header || s.reject < s.junk) return "The reject score must not be below the header or the Junk score";
  return "";
}

}  // namespace

std::shared_ptr<FilterHandler> NewFilterHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent) {
  return std::make_shared<FilterHandler>(std::move(db), std::move(agent));
}

void FilterHandler::GetSettings(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server || !requireAgentSafeNames(*server, res)) return;
  auto s = currentSettings(*agent_, server->Domain, res);
  if (!s) return;
  http::writeJSON(res, 200, Json{{"settings", settingsJSON(*s)}});
}

void FilterHandler::SaveSettings(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server || !requireAgentSafeNames(*server, res)) return;
  // Parsed without exceptions. A malformed, non-object or empty body is refused before the agent
  // is asked for the current settings.
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || body.empty()) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  auto s = currentSettings(*agent_, server->Domain, res);
  if (!s) return;
  if (auto problem = mergeSettings(body, *s); !problem.empty()) {
    http::writeError(res, 400, problem);
    return;
  }
  // The whole merged set is sent, not only the fields the request named.
  auto out = agent_->Run("setFilterSettings", {server->Domain, settingsJSON(*s).dump()});
  if (!out) {
    http::writeError(res, 500, "Failed to save the filter settings: " + out.error().message());
    return;
  }
  http::writeJSON(res, 200, Json{{"message", "Filter settings saved"}, {"settings", settingsJSON(*s)}});
}

void FilterHandler::GetHistory(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server || !requireAgentSafeNames(*server, res)) return;
  auto out = agent_->Run("filterHistory", {server->Domain});
  if (!out) {
    http::writeError(res, 500, "Failed to read the filter's verdicts: " + out.error().message());
    return;
  }
  auto doc = contract::parseFilterHistory(*out);
  if (!doc) {
    http::writeError(res, 500, "Failed to read the filter's verdicts: " + doc.error().message());
    return;
  }
  Json verdicts = Json::array();
  for (const auto& v : doc->verdicts) {
    verdicts.push_back(Json{{"time", v.time}, {"sender", v.sender}, {"recipient", v.recipient}, {"score", v.score}, {"action", v.action}});
  }
  http::writeJSON(res, 200, Json{{"verdicts", std::move(verdicts)}});
}

void FilterHandler::GetLimitHits(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server || !requireAgentSafeNames(*server, res)) return;
  auto out = agent_->Run("sendLimitHits", {server->Domain});
  if (!out) {
    http::writeError(res, 500, "Failed to read the send limit hits: " + out.error().message());
    return;
  }
  auto doc = contract::parseSendLimitHits(*out);
  if (!doc) {
    http::writeError(res, 500, "Failed to read the send limit hits: " + doc.error().message());
    return;
  }
  http::writeJSON(res, 200, Json{{"hits", sendLimitHitsJSON(doc->hits, server->Domain)}});
}

Json sendLimitHitsJSON(const std::vector<contract::SendLimitHit>& hits, const std::string& domain) {
  Json out = Json::array();
  const std::string suffix = "@" + domain;
  for (const auto& h : hits) {
    // Only the domain's own mailboxes, whatever the agent answered.
    if (h.mailbox.size() <= suffix.size() || !std::equal(suffix.rbegin(), suffix.rend(), h.mailbox.rbegin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    out.push_back(Json{{"mailbox", h.mailbox}, {"time", h.time}, {"limit", h.limit}});
  }
  return out;
}

}  // namespace drovanel::handlers
