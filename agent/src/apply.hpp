#pragma once
// The applying half shared by every function that changes the host: observe what is there, then
// change only what differs from a plan, reloading or restarting each service once at the end.

#include <string>
#include <vector>

#include "contract/contract.hpp"
#include "plan.hpp"

namespace drovanel::agent {

// Reads what the planner needs from the host under layout. forDomain names the domain of the
// command: its mailboxes and aliases are read, and its maildir and key looked for even when it is
// not configured. allRows reads every domain's mailboxes and aliases.
Observed observe(const Layout& layout, const std::string& forDomain = "", bool allRows = false);

// The server's host name: SERVER_NAME of the panel's settings, else the system's name.
std::string serverHostName(const Layout& layout);

// Brings the host to the plan. In check mode nothing is changed (services are only asked
// whether they run) and the result lists what a run would change. A run prints the progress
// lines of the keys it makes.
Result<std::vector<contract::PlannedChange>> apply(const Plan& plan, const Layout& layout, bool check);

}  // namespace drovanel::agent
