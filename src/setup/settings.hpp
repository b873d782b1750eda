#pragma once
// Settings, the configuration file the wizard writes, and the marker files of finished steps.

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/settings.hpp"
#include "setup/wizard_state.hpp"

namespace drovanel::setup {

// ALLOW_INSECURE is "true" in any letter case.
bool IsInsecureAllowed(const env::Settings& settings);
// SSL_CERT_FILE and SSL_KEY_FILE are both set and both name paths that exist.
bool IsSSLConfigured(const env::Settings& settings);
// (certificate path, key path) as set.
std::pair<std::string, std::string> SSLCertFiles(const env::Settings& settings);

inline constexpr std::string_view kUpdateCheckedMarker = ".update_checked";
inline constexpr std::string_view kSetupCompleteMarker = ".setup_complete";
// Written once the first administrator exists (registration, or a detection that finds a user).
// From then on the wizard stays closed to requests without a session, whatever the database's
// state at start-up.
inline constexpr std::string_view kAdminRegisteredMarker = ".admin_registered";

bool isSetupComplete();
bool isAdminRegistered();
// Writes "1" to the marker in the configuration directory (created 0755; the file 0600).
Status writeMarkerFile(std::string_view name);
Status MarkUpdateChecked();
Status MarkSetupComplete();
Status MarkAdminRegistered();

// Stores key=value in the configuration file (replacing every line for that key, or appending
// one), then publishes settings with the new value. The file is rewritten atomically and calls
// wait for each other, so a failed or concurrent write never loses a line; a failed write
// publishes nothing.
Status SaveEtcEnvValue(WizardState& wizard, std::string_view key, std::string_view value);

// Removes "config.tmp-*" copies that a write cut short (a crash between writing and renaming)
// left beside the configuration file: they may hold the database password. At start-up only.
void removeStaleConfigCopies(WizardState& wizard);

// settings with each key that is unset or empty there filled from the configuration file, read
// literally line by line (the fallback for a file the KEY=VALUE loader refused).
env::Settings withConfigFileValues(const env::Settings& settings);

}  // namespace drovanel::setup
