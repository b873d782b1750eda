#pragma once
// Virus scanning with ClamAV: off by default (clamd holds its whole signature database in memory,
// over 1 GB), turned on and off by the administrator. The choice is kept in the agent's state, so
// setupServer keeps it and never turns scanning on by itself.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command.hpp"
#include "contract/filter.hpp"
#include "functions.hpp"
#include "layout.hpp"

namespace drovanel::agent {

inline constexpr const char* kClamavPackage = "clamav-daemon";
inline constexpr const char* kClamdService = "clamav-daemon";
inline constexpr const char* kFreshclamService = "clamav-freshclam";

// setAntivirus <on|off> (also 1/0, true/false).
std::variant<Args, UsageError> parseAntivirusArgs(const std::vector<std::string>& a);

// clamd's start scripts need the main and the daily database (downloaded, or a local copy).
bool clamavSignaturesPresent(const std::string& dbDir);

Status setAntivirus(const Context& ctx, std::string_view fn, const Args& args);
Status getAntivirus(const Context& ctx, std::string_view fn, const Args& args);

// After setupServer's configuration: clamd running when scanning is on, stopped and kept from
// starting at boot when it is off (its package stays).
Status keepAntivirus(const Context& ctx, bool on);

// The state the health check and getAntivirus report.
contract::AntivirusState antivirusState(const Layout& layout);

}  // namespace drovanel::agent
