#pragma once
// The mail filter's documents: a mail domain's filter settings and the filter's last verdicts
// on the domain's mail.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// A mailbox that reached its domain's send limit: the first message it was refused in that hour.
// time in RFC 3339; limit: the messages per hour it was allowed then.
struct SendLimitHit {
  std::string mailbox;
  std::string time;
  int limit = 0;
  bool operator==(const SendLimitHit&) const = default;
};
// sendLimitHits <domain>: the domain's hits the filter remembers, newest first.
struct SendLimitHits {
  std::string domain;
  std::vector<SendLimitHit> hits;
};

// getAntivirus, and the health check's "antivirus" section while scanning is on. enabled: the
// administrator's choice; running: clamd answers; signatures: clamd has a signature database to
// load; detail: what keeps scanning from working, in words ("" when nothing does).
struct AntivirusState {
  bool enabled = false;
  bool installed = false;
  bool running = false;
  bool signatures = false;
  std::string detail;
};

std::string print(const FilterSettings& doc);
std::string print(const FilterHistory& doc);
std::string print(const SendLimitHits& doc);
std::string print(const AntivirusState& doc);
Result<FilterSettings> parseFilterSettings(std::string_view json);
Result<FilterHistory> parseFilterHistory(std::string_view json);
Result<SendLimitHits> parseSendLimitHits(std::string_view json);
Result<AntivirusState> parseAntivirusState(std::string_view json);

// The JSON forms, shared with the health check's document.
nlohmann::ordered_json toJson(const SendLimitHit& hit);
nlohmann::ordered_json toJson(const AntivirusState& doc);
SendLimitHit sendLimitHitFromJson(const nlohmann::ordered_json& j);
AntivirusState antivirusStateFromJson(const nlohmann::ordered_json& j);

}  // namespace drovanel::contract
