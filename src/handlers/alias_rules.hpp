#pragma once
// The rules an address alias of a mail domain must keep before the mail stack gets it: what a
// source and a destination may be, and that no chain of aliases leads back to where it began.
// Pure functions.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace drovanel::handlers {

// The source as stored: "@" (the catch-all) or a valid local part in lower case; nothing when
// it is neither.
std::optional<std::string> normaliseAliasSource(std::string_view source);

// The destination as stored: local@domain with a valid local part and domain name, in lower
// case; nothing when it is not such an address.
std::optional<std::string> normaliseDestination(std::string_view address);

// What the loop check knows of one mail domain: its name and alias domains (both lower case),
// its mailboxes' local parts (lower case), and its aliases by source.
struct AliasGraph {
  std::string domain;
  std::set<std::string> aliasDomains;
  std::set<std::string> mailboxes;
  std::map<std::string, std::vector<std::string>> aliases;
};

// True when mail for the alias of this source, followed through the domain's aliases, comes
// back to it. A destination of the domain (or one of its alias domains) goes to its mailbox
// when there is one, else to the alias of its local part, else to the catch-all; a mailbox or an
// outside address ends the chain.
bool aliasLoopsBack(const AliasGraph& graph, const std::string& source);

}  // namespace drovanel::handlers
