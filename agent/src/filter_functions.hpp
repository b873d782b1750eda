#pragma once
// The agent's functions for the mail filter: a domain's settings read and changed, and the
// filter's last verdicts on the domain's mail (from rspamd's controller on loopback).

#include <ctime>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command.hpp"
#include "contract/filter.hpp"
#include "functions.hpp"
#include "plan.hpp"

namespace drovanel::agent {

// <domain> <settings as a JSON object>: any of add_header, junk, reject (scores from 0 to 1000),
// greylist (true or false), send_limit (1 to 100000 messages an hour); nothing else.
std::variant<Args, UsageError> parseFilterSettingsArgs(const std::vector<std::string>& a);

// The plan of setFilterSettings: the domain's settings merged with the given ones; an error when
// the domain is unknown or the reject score would be below the header or the Junk score.
Result<Plan> planFilterSettings(const Observed& host, const FilterSettingsArgs& a);

Status getFilterSettings(const Context& ctx, std::string_view fn, const Args& args);
Status setFilterSettings(const Context& ctx, std::string_view fn, const Args& args);
Status filterHistory(const Context& ctx, std::string_view fn, const Args& args);

// The verdicts among the controller's /history answer that concern the domain (a recipient in
// it, or its sender), newest first, at most `limit`; recipients of other domains are left out
// unless the domain is the sender's.
// The send limit hits among the filter's list (lines "<unix time> <limit> <mailbox>", newest
// first): of the domain's mailboxes, or every one when domain is empty, from `since` on, at most
// `limit`. Lines that do not read so are skipped.
std::vector<contract::SendLimitHit> sendLimitHitsFrom(const std::string& entries, const std::string& domain, std::time_t since,
                                                      std::size_t limit);
// The hits the filter remembers (as sendLimitHitsFrom), read from Redis on loopback.
Result<std::vector<contract::SendLimitHit>> readSendLimitHits(const std::string& domain, std::time_t since, std::size_t limit);
Status sendLimitHits(const Context& ctx, std::string_view fn, const Args& args);

contract::FilterHistory historyForDomain(const std::string& controllerJson, const std::string& domain, std::size_t limit);

}  // namespace drovanel::agent
