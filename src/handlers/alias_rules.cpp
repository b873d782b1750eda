/*
 * Validates and lower-cases alias sources and destinations, and detects alias loops by a
 * depth-first walk over one domain's aliases. The walk expands each alias's destinations through
 * nextAlias, which applies the mailbox-then-alias-then-catch-all order to addresses of the domain
 * or its alias domains.
 */
#include "handlers/alias_rules.hpp"

#include <algorithm>
#include <cctype>

#include "models/alias.hpp"
#include "platform/names.hpp"

namespace drovanel::handlers {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter keeps tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The alias that mail for this destination reaches next, if any.
std::optional<std::string> nextAlias(const AliasGraph& g, const std::string& destination) {
  // The last '@' splits local part from domain.
  const auto at = destination.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string local = destination.substr(0, at);
  const std::string domain = destination.substr(at + 1);
  if (domain != g.domain && !g.aliasDomains.contains(domain)) return std::nullopt;
  // A mailbox wins over an alias with the same local part and ends the chain.
  if (g.mailboxes.contains(local)) return std::nullopt;
  if (g.aliases.contains(local)) return local;
  if (g.aliases.contains(models::kCatchAllSource)) return std::string(models::kCatchAllSource);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normaliseAliasSource(std::string_view source) {
  // The catch-all is kept as is, without the local-part check.
  if (source == models::kCatchAllSource) return std::string(source);
  if (!platform::isValidLocalPart(source)) return std::nullopt;
  return lower(source);
}

std::optional<std::string> normaliseDestination(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (!platform::isValidLocalPart(address.substr(0, at)) || !platform::isValidDomainName(address.substr(at + 1))) {
    return std::nullopt;
  }
  return lower(address);
}

bool aliasLoopsBack(const AliasGraph& graph, const std::string& source) {
  std::set<std::string> seen;
  std::vector<std::string> pending{source};
  while (!pending.empty()) {
    const std::string node = std::move(pending.back());
    pending.pop_back();
    auto it = graph.aliases.find(node);
    if (it == graph.aliases.end()) continue;
    for (const auto& destination : it->second) {
      auto next = nextAlias(graph, destination);
      if (!next) continue;
      // The source is compared before the seen set is consulted, so a return to the start is
      // caught even though the source itself is never put in seen.
      if (*next == source) return true;
      // Each alias is expanded once, so a cycle not through the source ends: with c→a, a→b, b→a
      // and source c, the walk stops and returns false.
      if (seen.insert(*next).second) pending.push_back(*next);
    }
  }
  return false;
}

}  // namespace drovanel::handlers
