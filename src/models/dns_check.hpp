#pragma once
// The last DNS verification of each mail domain (dns_checks): when it ran and how it ended, for
// the dashboard.

#include <cstdint>
#include <map>

#include "models/record.hpp"

namespace drovanel::models {

struct DnsCheck {
  Time checkedAt{};
  bool allPass = false;
  int failed = 0;  // checks of the domain's own records that failed
};

// Replaces the mail domain's last verification with one that ended now.
Status RecordDnsCheck(db::Pool& db, std::uint64_t emailServerID, bool allPass, int failed);
// The last verification of each mail domain that has one, by the domain's id.
Result<std::map<std::uint64_t, DnsCheck>> GetDnsChecks(db::Pool& db);

}  // namespace drovanel::models
