#include "logfilter.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace drovanel::agent {

namespace {

bool isDomainChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The domain part of every "local@domain" in the line, lower-cased; a bare "@" counts as an
// address of no domain.
std::vector<std::string> addressDomains(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t at = line.find('@'); at != std::string_view::npos; at = line.find('@', at + 1)) {
    std::size_t end = at + 1;
    while (end < line.size() && isDomainChar(line[end])) ++end;
    std::string d = lower(std::string(line.substr(at + 1, end - at - 1)));
    while (!d.empty() && d.back() == '.') d.pop_back();
    out.push_back(d);
  }
  return out;
}

// The domain of each address given as from=<…>, to=<…> or orig_to=<…>.
std::vector<std::string> envelopeDomains(std::string_view line) {
  std::vector<std::string> out;
  for (std::string_view key : {"from=<", "to=<"}) {
    for (std::size_t p = line.find(key); p != std::string_view::npos; p = line.find(key, p + 1)) {
      std::size_t start = p + key.size();
      std::size_t close = line.find('>', start);
      if (close == std::string_view::npos) break;
      std::string_view address = line.substr(start, close - start);
      auto at = address.rfind('@');
      if (at != std::string_view::npos) out.push_back(lower(std::string(address.substr(at + 1))));
    }
  }
  return out;
}

bool isQueueId(std::string_view w) {
  if (w.size() >= 6 && w.size() <= 20 &&
      std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); })) {
    return true;
  }
  // Long queue ids: digits and consonants only (no vowels), with a 'z' between time and inode.
  if (w.size() < 10 || w.size() > 32) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) && std::string_view("AEIOUaeiou").find(c) == std::string_view::npos;
  });
}

// The queue id of a Postfix or OpenDKIM line ("… postfix/smtpd[12]: 3F2A1B4C5D: client=…"), or "".
std::string queueId(std::string_view line) {
  auto p = line.find("]: ");
  if (p == std::string_view::npos) return {};
  std::string_view rest = line.substr(p + 3);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view word = rest.substr(0, colon);
  return isQueueId(word) ? std::string(word) : std::string();
}

bool namesAClient(std::string_view line) {
  if (line.find("rip=") != std::string_view::npos || line.find("client=") != std::string_view::npos) return true;
  // An IPv4 address: four dot-separated numbers.
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Not inside a longer number or a version ("v2.3.19.1").
    if (!std::isdigit(static_cast<unsigned char>(line[i])) ||
        (i > 0 && (std::isalnum(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '.'))) {
      continue;
    }
    std::size_t j = i;
    int groups = 0;
    while (true) {
      std::size_t k = j;
      while (k < line.size() && std::isdigit(static_cast<unsigned char>(line[k]))) ++k;
      if (k == j) break;
      ++groups;
      if (groups == 4 || k >= line.size() || line[k] != '.') break;
      j = k + 1;
    }
    if (groups == 4) return true;
  }
  return false;
}

// A service's own state: the Postfix master and postfix-script, Dovecot's master process,
// OpenDKIM's starting and stopping; never a line naming an address or a client.
bool isServiceStateLine(std::string_view line) {
  const bool service = line.find("postfix/master[") != std::string_view::npos ||
                       line.find("postfix/postfix-script[") != std::string_view::npos ||
                       line.find(" master: ") != std::string_view::npos || line.starts_with("master: ") ||
                       line.find("opendkim[") != std::string_view::npos;
  return service && line.find('@') == std::string_view::npos && !namesAClient(line) && queueId(line).empty();
}

std::vector<std::string_view> lines(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view all(text);
  std::size_t start = 0;
  while (start < all.size()) {
    auto nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string filterLogForDomain(const std::string& text, const std::string& domain, const std::set<std::string>& hosted) {
  const std::string own = lower(domain);
  // An address of no domain ("<>" has none; a bare "@") is nobody's; one of another hosted domain
  // is another tenant's.
  auto othersNamed = [&](const std::vector<std::string>& domains) {
    return std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return d != own && hosted.count(d); });
  };
  auto ownNamed = [&](const std::vector<std::string>& domains) {
    return std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return d == own; });
  };
  const auto all = lines(text);
  // The messages of the domain: a sender or recipient of it.
  std::set<std::string> messages;
  for (auto line : all) {
    auto id = queueId(line);
    if (id.empty()) continue;
    auto env = envelopeDomains(line);
    if (ownNamed(env)) messages.insert(id);
  }
  std::string out;
  for (auto line : all) {
    auto id = queueId(line);
    auto domains = addressDomains(line);
    bool keep;
    if (othersNamed(domains)) keep = false;
    else if (!id.empty()) keep = messages.count(id) > 0;
    else if (!domains.empty()) keep = ownNamed(domains);
    else keep = isServiceStateLine(line);
    if (keep) {
      out.append(line);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace drovanel::agent
