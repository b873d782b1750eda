#pragma once
// The proof that a mail domain's owner controls its name: a TXT record with the domain's token,
// or a saved Cloudflare token that can read the domain's zone. Until then nothing of the domain
// reaches the mail stack. Blocks (database, DNS, Cloudflare): runs on a worker thread.

#include <memory>

#include "cloudflare/client.hpp"
#include "http/request.hpp"
#include "platform/dns.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::handlers {

// How long the TXT lookup of one proof may take.
inline constexpr std::chrono::seconds kOwnershipLookupBudget{10};

class OwnershipHandler {
 public:
  OwnershipHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<cloudflare::Client> cf,
                   std::shared_ptr<platform::Resolver> resolver)
      : db_(std::move(db)), cf_(std::move(cf)), resolver_(std::move(resolver)) {}

  // POST /api/email-servers/{id}/verify-ownership: 200 {"verified": true} once the proof is
  // seen (or was before), else 409 with the error and what was looked up.
  void VerifyOwnership(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<cloudflare::Client> cf_;
  std::shared_ptr<platform::Resolver> resolver_;
};

// The TXT lookups use the same resolver as the DNS check (the host's, or the test servers the
// settings name).
std::shared_ptr<OwnershipHandler> NewOwnershipHandler(std::shared_ptr<db::Pool> db,
                                                      std::shared_ptr<cloudflare::Client> cf,
                                                      const env::Settings& settings);

}  // namespace drovanel::handlers
