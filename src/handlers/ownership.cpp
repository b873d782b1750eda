/*
 * Checks on request that a mail domain's owner controls its name. A domain already verified
 * answers at once. Otherwise the TXT record at the domain's verification name is looked up for the
 * expected token. If that gives no proof and a Cloudflare token is saved for the domain,
 * Cloudflare is asked for zones matching the domain. Either proof is saved as the domain's
 * verified flag. Without one the answer is 409, with what each check found.
 */
#include "handlers/ownership.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "handlers/domain_access.hpp"
#include "http/json.hpp"
#include "models/cloudflare.hpp"
#include "models/emailserver.hpp"
#include "platform/log.hpp"

namespace drovanel::handlers {

namespace {

// Compares two DNS names ignoring case and trailing dots, so "Example.COM." equals "example.com";
// both arguments are copies, so the caller's strings stay as they were.
bool sameName(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(a);
  lower(b);
  return a == b;
}

}  // namespace

std::shared_ptr<OwnershipHandler> NewOwnershipHandler(std::shared_ptr<db::Pool> db,
                                                      std::shared_ptr<cloudflare::Client> cf,
                                                      const env::Settings& settings) {
  return std::make_shared<OwnershipHandler>(std::move(db), std::move(cf), platform::systemResolver(settings));
}

void OwnershipHandler::VerifyOwnership(http::Request& req, http::Response& res) {
  auto es = requireEmailServer(*db_, req, res, DomainRoutes::EmailServers);
  if (!es) return;
  if (es->Verified) {
    http::writeJSON(res, 200, Json{{"verified", true}});
    return;
  }
  const std::string name = es->verificationName();
  const std::string expected = es->verificationValue();
  Json txt{{"name", name}, {"expected", expected}, {"found", Json::array()}, {"error", nullptr}};
  bool proved = false;

  // The lookup stops at the budget's deadline or as soon as the client has disconnected, whichever
  // comes first.
  platform::LookupControl ctl{std::chrono::steady_clock::now() + kOwnershipLookupBudget,
                              [&req] { return req.clientGone(); }};
  auto texts = resolver_->lookupTXT(name, ctl);
  if (texts) {
    // Every TXT string found is reported, not only a match, so a 409 shows what the record really
    // holds.
    for (const auto& t : *texts) {
      txt["found"].push_back(t);
      if (t == expected) proved = true;
    }
  } else {
    txt["error"] = texts.error().message();
  }

  // A Cloudflare token that reads the domain's own zone proves control as well.
  Json cloudflare{{"checked", false}, {"zone_found", false}, {"error", nullptr}};
  if (!proved) {
    if (auto token = models::GetCloudflareByEmailServerID(*db_, es->ID)) {
      cloudflare["checked"] = true;
      auto zones = cf_->GetZones(token->APIKey, es->Domain);
      if (zones) {
        // Only a returned zone whose name is the domain itself counts as proof.
        proved = std::any_of(zones->begin(), zones->end(),
                             [&](const cloudflare::Zone& z) { return sameName(z.name, es->Domain); });
        cloudflare["zone_found"] = proved;
      } else {
        cloudflare["error"] = zones.error().message();
      }
    }
  }

  if (!proved) {
    http::writeJSON(res, 409, Json{{"error", kOwnershipNotVerified}, {"txt", txt}, {"cloudflare", cloudflare}});
    return;
  }
  // The flag is saved only after a proof; if the save fails the answer is 500 even though the
  // proof was seen.
  if (auto st = models::MarkEmailServerVerified(*db_, es->ID); !st) {
    http::writeError(res, 500, "Failed to save the verification");
    return;
  }
  http::writeJSON(res, 200, Json{{"verified", true}});
}

}  // namespace drovanel::handlers
