#pragma once
// A mail domain's DNS: its Cloudflare token, the records of its zone in Cloudflare, the four
// mail records added with one call each (the DKIM key comes from the agent), and the live check
// of what the world resolves. Every operation blocks (database, Cloudflare, DNS, the agent): it
// runs on a worker thread, never on an I/O thread. The handler keeps no state between requests.

#include <memory>

#include "agent_client/agent.hpp"
#include "cloudflare/client.hpp"
#include "cloudflare/verify.hpp"
#include "handlers/jobs.hpp"
#include "http/request.hpp"
#include "platform/dns.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::handlers {

class DNSHandler {
 public:
  DNSHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<cloudflare::Client> cf,
             std::shared_ptr<agent_client::Agent> agent, std::shared_ptr<platform::Resolver> resolver,
             cloudflare::WiderChecks wider = {})
      : db_(std::move(db)),
        cf_(std::move(cf)),
        agent_(std::move(agent)),
        resolver_(std::move(resolver)),
        wider_(std::move(wider)) {}

  // GET /api/email-servers/{id}/dns
  void GetDNSPage(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/save-dns-api-token
  void SaveToken(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/test-dns-api-token
  void TestToken(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/get-all-records
  void GetAllRecords(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/add-record
  void AddRecord(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/add-mx-records
  void AddMXRecords(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/add-spf-record
  void AddSPFRecord(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/add-dmarc-record
  void AddDMARCRecord(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/add-dkim-record
  void AddDKIMRecord(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/verify-dns
  void VerifyDNS(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<cloudflare::Client> cf_;
  std::shared_ptr<agent_client::Agent> agent_;
  std::shared_ptr<platform::Resolver> resolver_;
  cloudflare::WiderChecks wider_;
  // Token saves of one mail domain, one at a time: two at once could both insert a row.
  KeyedMutex tokenSaves_;
};

// The lookups of VerifyDNS use the host's resolver configuration (or the test servers settings name);
// the blocklists come from DNSBL_ZONES (unset: kDefaultDNSBLZones, empty: none) and the MTA-STS
// policy is fetched with the shared HTTP client, trusting CA_BUNDLE_FILE.
std::shared_ptr<DNSHandler> NewDNSHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<cloudflare::Client> cf,
                                          std::shared_ptr<agent_client::Agent> agent, const env::Settings& settings);
std::shared_ptr<DNSHandler> NewDNSHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<cloudflare::Client> cf,
                                          std::shared_ptr<agent_client::Agent> agent,
                                          std::shared_ptr<platform::Resolver> resolver);

}  // namespace drovanel::handlers
