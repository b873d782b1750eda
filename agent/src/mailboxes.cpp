/*
 * Carries out the day-to-day mailbox commands. Each command takes its own arguments out of the
 * Args variant, observes the host for the domain and hands that observation to planAndApply, and
 * it reports progress only when that call says a change was applied. removeUser and importUsers
 * add to the observation first (the mailbox's home, the new password hashes), so the planner sees
 * what they add. messageBytes and ensureSrsSecret work on the files directly, without the planner.
 */
#include "mailboxes.hpp"

#include <filesystem>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "apply.hpp"
#include "host.hpp"
#include "password.hpp"
#include "plan.hpp"
#include "platform/crypto.hpp"

namespace fs = std::filesystem;

namespace drovanel::agent {

namespace {

// The checks run in this order because no domain can exist before the base setup, so that error is
// the one to report first.
Status requireDomain(const Observed& host, const std::string& domain) {
  if (!host.basePresent) return Error("the mail server is not set up yet: run setupServer first");
  if (!host.domains.count(domain)) return Error(fmt::format("unknown mail domain {}: run setupEmailServer first", domain));
  return {};
}

}  // namespace

// Counts only regular files whose parent directory is named cur or new, at any depth, so every
// folder's messages count but tmp and index files do not. A missing maildir gives 0, and an error
// from the iterator itself ends the walk with what was counted so far.
std::uint64_t messageBytes(const std::string& maildir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(maildir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, so an error on one entry does not end the walk.
    std::error_code ec2;
    const std::string parent = it->path().parent_path().filename().string();
    if ((parent == "cur" || parent == "new") && it->is_regular_file(ec2) && !ec2) total += it->file_size(ec2);
  }
  return total;
}

Status ensureSrsSecret(const Layout& layout) {
  // An existing secret is kept, whatever it holds, so a second run never changes it.
  if (exists(layout.postsrsdSecret)) return {};
  // 24 random bytes encode to exactly 32 base64 characters; the file is written whole, owned by
  // root, mode 0600.
  auto random = crypto::randomBytes(24);
  if (!random) return random.error();
  auto written = writeFileAtomic(layout.postsrsdSecret, crypto::base64Encode(*random) + "\n", 0600, Owner{0, 0});
  if (!written) return written.error();
  return {};
}

Status removeUser(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<RemoveUserArgs>(args);
  const std::string address = a.user.value + "@" + a.domain.value;
  Observed host = observe(ctx.layout, a.domain.value);
  const std::string home = ctx.layout.mailboxHome(a.domain.value, a.user.value);
  // The home is added only when it is on disk, so the planner knows there is mail to remove along
  // with the mailbox.
  if (exists(home)) host.existing.insert(home);
  auto applied = planAndApply(ctx, fn, args, host);
  if (!applied) return applied.error();
  if (*applied) progress("Mailbox " + address + " removed, with its mail");
  return {};
}

Status setQuota(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<QuotaArgs>(args);
  const std::string address = a.user.value + "@" + a.domain.value;
  auto applied = planAndApply(ctx, fn, args, observe(ctx.layout, a.domain.value));
  if (!applied) return applied.error();
  if (*applied) {
    // A quota of 0 means none; the database defaults quota_mb to 0, and Dovecot's query then gives
    // no quota rule.
    progress(a.quotaMb == 0 ? "Mailbox " + address + " has no quota" : fmt::format("Quota of {}: {} MiB", address, a.quotaMb));
  }
  return {};
}

Status setAliases(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<AliasesArgs>(args);
  auto applied = planAndApply(ctx, fn, args, observe(ctx.layout, a.domain.value));
  if (!applied) return applied.error();
  if (*applied) {
    // The catch-all is the "@" key and is counted apart: the keys "@", "info" and "sales" report
    // "2, and a catch-all".
    const bool catchAll = a.aliases.count("@") > 0;
    progress(fmt::format("Aliases of {}: {}{}", a.domain.value, a.aliases.size() - (catchAll ? 1 : 0),
                         catchAll ? ", and a catch-all" : ""));
  }
  return {};
}

Status setDomainAliases(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<DomainAliasesArgs>(args);
  auto applied = planAndApply(ctx, fn, args, observe(ctx.layout, a.domain.value));
  if (!applied) return applied.error();
  if (*applied) {
    std::string list;
    for (const auto& d : a.aliasDomains) list += (list.empty() ? "" : ", ") + d;
    progress(a.aliasDomains.empty() ? "No alias domains for " + a.domain.value
                                    : "Mail for " + list + " is delivered to the same names at " + a.domain.value);
  }
  return {};
}

Status importUsers(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<ImportArgs>(args);
  const std::string& d = a.domain.value;
  Observed host = observe(ctx.layout, d);
  if (auto st = requireDomain(host, d); !st) return st.error();
  // The aliases fall back to an empty set when the domain has none.
  const auto& existing = host.mailboxes[d];
  const auto aliases = host.aliases.count(d) ? host.aliases.at(d) : AliasSet{};
  std::vector<std::string> report;
  std::size_t added = 0;
  for (const auto& line : a.lines) {
    if (!line.user) {
      report.push_back(fmt::format("line {}: {}", line.number, line.error));
      continue;
    }
    const std::string address = line.user->value + "@" + d;
    // Each line is checked against existing mailboxes, then the addresses this loop has already
    // accepted (each one goes into passwordHashes below), then the domain's aliases by local part.
    // The first check that matches decides what the report says.
    if (existing.count(address)) {
      report.push_back(fmt::format("line {}: mailbox {} already exists", line.number, address));
    } else if (host.passwordHashes.count(address)) {
      report.push_back(fmt::format("line {}: {} is on an earlier line", line.number, address));
    } else if (aliases.count(line.user->value)) {
      report.push_back(fmt::format("line {}: {} is an alias", line.number, address));
    } else {
      // A check run hashes no password.
      auto hash = ctx.check ? Result<std::string>(std::string("(new hash)")) : hashMailboxPassword(line.password.value);
      if (!hash) return hash.error();
      host.passwordHashes[address] = *hash;
      report.push_back(fmt::format("line {}: added {}", line.number, address));
      ++added;
    }
  }
  // The plan is applied only when a line was accepted, or in a check run. When nothing is applied,
  // the function returns without printing the report.
  if (added > 0 || ctx.check) {
    auto applied = planAndApply(ctx, fn, args, host);
    if (!applied) return applied.error();
    if (!*applied) return {};
  }
  for (const auto& r : report) std::cout << r << "\n";
  std::cout << fmt::format("imported {} of {}", added, a.lines.size()) << std::endl;
  // A partial import is still applied, but it returns an error after the report.
  if (added < a.lines.size()) return Error(fmt::format("{} of {} lines were not imported", a.lines.size() - added, a.lines.size()));
  return {};
}

}  // namespace drovanel::agent
