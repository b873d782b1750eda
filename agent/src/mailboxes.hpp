#pragma once
// Daily mail administration: removing mailboxes, quotas, aliases, alias domains and imports.
// Each function plans through the shared planner and applies through the shared applier.

#include <cstdint>
#include <string>
#include <string_view>

#include "functions.hpp"

namespace drovanel::agent {

Status removeUser(const Context& ctx, std::string_view fn, const Args& args);
Status setQuota(const Context& ctx, std::string_view fn, const Args& args);
Status setAliases(const Context& ctx, std::string_view fn, const Args& args);
Status setDomainAliases(const Context& ctx, std::string_view fn, const Args& args);
Status importUsers(const Context& ctx, std::string_view fn, const Args& args);

// The bytes of a maildir's messages (every folder's cur and new): what its quota counts.
std::uint64_t messageBytes(const std::string& maildir);

// postsrsd refuses to start without its secret; the package makes one, this replaces a lost one.
Status ensureSrsSecret(const Layout& layout);

}  // namespace drovanel::agent
