#pragma once
// The mail filter's documents: a mail domain's filter settings and the filter's last verdicts
// on the domain's mail.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace drovanel::contract {

// getFilterSettings <domain>. Scores: a message at or above add_header gets the spam header, at
// or above junk goes into the recipient's Junk folder, at or above reject is refused.
// send_limit: messages a mailbox of the domain may send per hour.
struct FilterSettings {
  std::string domain;
  double add_header = 0;
  double junk = 0;
  double reject = 0;
  bool greylist = false;
  int send_limit = 0;
};

// filterHistory <domain>: newest first; time in RFC 3339, action as the filter names it
// ("no action", "add header", "reject", "soft reject", "greylist", …).
struct FilterVerdict {
  std::string time;
  std::string sender;
  std::string recipient;
  double score = 0;
  std::string action;
};
struct FilterHistory {
  std::string domain;
  std::vector<FilterVerdict> verdicts;
};

std::string print(const FilterSettings& doc);
std::string print(const FilterHistory& doc);
Result<FilterSettings> parseFilterSettings(std::string_view json);
Result<FilterHistory> parseFilterHistory(std::string_view json);

}  // namespace drovanel::contract
