#pragma once
// The first wizard steps on the host itself: the panel's own package update, the panel's TLS
// certificate from certbot, and the public address of the host from an IP-echo service.
// Everything here blocks on child processes or the network: call it from worker threads only.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "setup/manager.hpp"

namespace drovanel::setup {

// ---- package step -------------------------------------------------------------------------

inline constexpr std::string_view kSetupUpdateUnit = "drovanel-email-setup-update";
inline constexpr std::string_view kSetupUpdateDescription = "drovanel-email setup package update";

// The wizard's package job files: <tmp>/drovanel_setup_update.out and its ".exit".
std::string setupUpdateOutputFile();

// Removes the job's two files and starts the package job in its transient unit. Error: the
// unit could not be started (systemd-run missing, or it refused, e.g. while the unit exists).
Status StartSetupPackageUpdate(const env::Settings& settings);

// ---- certificate step ---------------------------------------------------------------------

// The certificate job files: <tmp>/drovanel_ssl.out and its ".exit".
std::string sslOutputFile();

// certbot's arguments, one value per element: certonly --standalone --non-interactive
// --agree-tos --email EMAIL -d DOMAIN [--server ACME_SERVER].
std::vector<std::string> certbotArguments(std::string_view domain, std::string_view email,
                                          std::string_view acmeServer);

enum class JobStart { Started, AlreadyRunning };

// Starts certbot for the panel's domain in the background and returns at once. certbot is run
// directly (no shell reads the domain or the address); its merged output goes to sslOutputFile()
// and, once it has ended, its exit status ("N\n", 128+signal when killed) to the ".exit" file.
// While a job started by this process runs, another is refused (AlreadyRunning) and its files
// are left alone. ACME_SERVER_URL, when set, is passed as --server; ACME_CA_BUNDLE, when set, as
// certbot's REQUESTS_CA_BUNDLE (the CA file it trusts for the ACME server).
Result<JobStart> StartCertificateJob(Manager& manager, std::string_view domain, std::string_view email);

// True while a certificate job started by this process has not ended.
bool CertificateJobRunning(Manager& manager);

// (fullchain.pem, privkey.pem) below the letsencrypt live directory for the domain.
std::pair<std::string, std::string> certificateFiles(std::string_view domain);

// After a successful certificate job, while the certificate step is the current one (needs_ssl):
// the status becomes needs_setup and SSL_CERT_FILE and SSL_KEY_FILE for SSL_DOMAIN are saved
// (failures ignored); true then. At any other status nothing happens (false), so a job file
// left over from earlier can never replay the step.
bool RecordPanelCertificate(Manager& manager);

// Starts `systemctl restart drovanel-email` (with the environment of settings) on a task of its
// own and returns at once; the outcome is ignored (the restart ends this process when it works).
void RestartPanelServiceInBackground(const env::Settings& settings);

// ---- public IP ----------------------------------------------------------------------------

inline constexpr std::string_view kDefaultIPEchoURL = "https://api.ipify.org";
inline constexpr std::chrono::seconds kIPEchoTimeout{10};

struct IPDetection {
  enum class Outcome { Found, RequestFailed, BadAnswer };
  Outcome outcome = Outcome::RequestFailed;
  std::string ip;  // Found: the "ip" member, empty when the answer has none
};

// GET <echoURL>?format=json within the time limit. The HTTP status is not looked at: the body
// must be a JSON object, whose "ip" member (a string, or absent) is the address.
// caFile: the CA certificates trusted for the service (empty: the system's).
IPDetection DetectPublicIP(platform::HttpClient& client, std::string_view echoURL, const std::string& caFile,
                           std::chrono::milliseconds timeout = kIPEchoTimeout);

}  // namespace drovanel::setup
