#pragma once
// Fetching the agent executable to AGENT_PATH. The agent runs as root, so a download is
// installed only when its Ed25519 signature verifies against AGENT_SIGNING_KEY; until then the
// previous agent stays in place, whole. Blocking: call from handler threads or the command line.

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/settings.hpp"
#include "setup/wizard_state.hpp"

namespace drovanel::setup {

inline constexpr std::string_view kDefaultAgentPath = "./agent";
inline constexpr std::string_view kDefaultAgentDownloadURL = "https://releases.drovanel.com/agent/latest/agent";
inline constexpr std::string_view kDefaultAgentSigningKey = "/usr/share/drovanel-email/agent-signing-key.pem";

// AGENT_PATH, or "./agent".
std::string agentPath(const env::Settings& settings);

// Downloads the agent from AGENT_DOWNLOAD_URL (HTTPS only, up to 10 redirects), checks it
// against the signature at AGENT_DOWNLOAD_URL + ".sig", and moves it to the agent path with
// mode 0755. Fetches in this process run one at a time.
Status FetchAgent(WizardState& wizard);

// Fetches only when the agent path holds no file; a directory there is removed first.
Status EnsureAgent(WizardState& wizard);

// The re-download of the system endpoint: always fetches.
Status RedownloadAgent(WizardState& wizard);

// The "download-agent" command, run after the settings files are loaded: logs, fetches, and
// gives the process's exit status.
int runDownloadAgent(WizardState& wizard);

}  // namespace drovanel::setup
