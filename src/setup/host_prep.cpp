/*
 * Starts and tracks the wizard's host-side jobs: the setup package update, the certbot run for the
 * panel's certificate, the service restart, and the public-address lookup. The certificate job is
 * guarded by the wizard's certificate mutex and certificateRunning flag; the flag is set when the
 * job starts and cleared by the job's completion callback under the same mutex.
 * RecordPanelCertificate moves the status from needs_ssl to needs_setup and then saves the
 * certificate paths. DetectPublicIP sends one HTTP request and reads the address from the body's
 * JSON object.
 */
#include "setup/host_prep.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/log.hpp"
#include "agent_client/agent.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "setup/autoupdate.hpp"
#include "setup/settings.hpp"

namespace drovanel::setup {

std::string setupUpdateOutputFile() { return paths().inTmp("drovanel_setup_update.out"); }

Status StartSetupPackageUpdate(const env::Settings& settings) {
  return startPackageJob(settings, {std::string(kSetupUpdateUnit), std::string(kSetupUpdateDescription), setupUpdateOutputFile(), ""});
}

std::string sslOutputFile() { return paths().inTmp("drovanel_ssl.out"); }

std::vector<std::string> certbotArguments(std::string_view domain, std::string_view email, std::string_view acmeServer) {
  std::vector<std::string> args = {"certonly", "--standalone", "--non-interactive", "--agree-tos",
                                   "--email",  std::string(email), "-d", std::string(domain)};
  if (!acmeServer.empty()) {
    args.emplace_back("--server");
    args.emplace_back(acmeServer);
  }
  return args;
}

Result<JobStart> StartCertificateJob(Manager& manager, std::string_view domain, std::string_view email) {
  WizardState& wizard = manager.wizard();
  // The lock is held until return, so a job that ends very quickly blocks in its callback until
  // certificateRunning has been set, and its reset to false can never be overwritten by the later
  // set to true.
  std::lock_guard lock(wizard.certificate);
  if (wizard.certificateRunning) return JobStart::AlreadyRunning;
  const auto settings = manager.settings();
  const std::string out = sslOutputFile();
  // Old output and exit files are removed before the start, so anyone reading them never takes the
  // previous job's result for this one's.
  std::remove(out.c_str());
  std::remove((out + ".exit").c_str());

  std::vector<std::string> argv = {"certbot"};
  for (auto& a : certbotArguments(domain, email, settings->get("ACME_SERVER_URL"))) argv.push_back(std::move(a));
  // certbot takes the CA file for the ACME server's HTTPS from REQUESTS_CA_BUNDLE.
  env::Settings jobSettings = *settings;
  if (const std::string caBundle = settings->get("ACME_CA_BUNDLE"); !caBundle.empty()) {
    jobSettings = jobSettings.with("REQUESTS_CA_BUNDLE", caBundle);
  }
  // The exit status is written beside the output file, as a shell would ($?), and only then
  // may the next certificate job start. The job holds the Manager (and so its wizard state)
  // until it has ended.
  auto started = platform::startBackground(argv, out, [outputFile = out, owner = manager.shared_from_this()](int code) {
    if (auto st = agent_client::WriteExitCode(outputFile, code); !st) {
      logging::logf("[StartCertificateJob] {}", st.error().message());
    }
    std::lock_guard lock(owner->wizard().certificate);
    owner->wizard().certificateRunning = false;
  }, jobSettings.environment());
  if (!started) return started.error();
  // Set only after a successful start; on a start error the flag stays false, so the next call may
  // try again.
  wizard.certificateRunning = true;
  return JobStart::Started;
}

bool CertificateJobRunning(Manager& manager) {
  std::lock_guard lock(manager.wizard().certificate);
  return manager.wizard().certificateRunning;
}

std::pair<std::string, std::string> certificateFiles(std::string_view domain) {
  const std::string dir = paths().letsencryptLive + "/" + std::string(domain);
  return {dir + "/fullchain.pem", dir + "/privkey.pem"};
}

bool RecordPanelCertificate(Manager& manager) {
  // The status moves first, in one atomic step, so only one caller saves the files; failed saves
  // below do not move the status back.
  if (!manager.CompareAndSetStatus(kNeedsSSL, kNeedsSetup)) return false;
  // With SSL_DOMAIN "mail.example.org" the files are
  // <letsencryptLive>/mail.example.org/fullchain.pem and privkey.pem; an empty domain still yields
  // paths directly below that directory.
  const auto [cert, key] = certificateFiles(manager.settings()->get("SSL_DOMAIN"));
  // Without both settings the panel serves plain HTTP after its restart: said loudly.
  for (const auto& [name, file] : {std::pair{"SSL_CERT_FILE", cert}, std::pair{"SSL_KEY_FILE", key}}) {
    if (auto st = SaveEtcEnvValue(manager.wizard(), name, file); !st) {
      logging::logf("[RecordPanelCertificate] Saving {} failed, the panel restarts without TLS: {}", name,
                    st.error().message());
    }
  }
  return true;
}

void RestartPanelServiceInBackground(const env::Settings& settings) {
  // The environment is copied into the lambda, so the detached thread never refers to settings
  // after this function has returned.
  std::thread([environment = settings.environment()] {
    platform::ProcessSpec spec;
    spec.argv = {"systemctl", "restart", "drovanel-email"};
    spec.environment = environment;
    spec.captureOutput = false;
    // A restart that works ends this process; coming back here means it did not.
    auto r = platform::runProcess(spec);
    if (!r) {
      logging::logf("Restarting drovanel-email failed: {}", r.error().message());
    } else if (r->exitCode != 0) {
      logging::logf("Restarting drovanel-email failed: {}", platform::describeExit(*r));
    }
  }).detach();
}

IPDetection DetectPublicIP(platform::HttpClient& client, std::string_view echoURL, const std::string& caFile,
                           std::chrono::milliseconds timeout) {
  platform::HttpRequest req;
  req.caFile = caFile;
  req.url = std::string(echoURL);
  req.url += req.url.find('?') == std::string::npos ? "?format=json" : "&format=json";
  req.timeout = timeout;
  IPDetection result;
  auto res = client.send(req);
  // A transport failure keeps the default outcome, RequestFailed, with an empty ip.
  if (!res) {
    logging::logf("DetectIP: {}", res.error().message());
    return result;
  }

  // The first JSON value of the body, as a stream reader takes it; what follows is ignored.
  nlohmann::json body;
  try {
    std::istringstream in(res->body);
    in >> body;
  } catch (const nlohmann::json::exception&) {
    result.outcome = IPDetection::Outcome::BadAnswer;
    return result;
  }
  // Preset so each early return below reports BadAnswer; only a JSON object reaches Found.
  result.outcome = IPDetection::Outcome::BadAnswer;
  if (!body.is_object()) return result;
  const nlohmann::json* ip = memberFold(body, "ip");
  // An absent or null "ip" still counts as Found, with ip left empty; any other non-string value
  // is BadAnswer.
  if (ip != nullptr && !ip->is_null()) {
    if (!ip->is_string()) return result;
    result.ip = ip->get<std::string>();
  }
  result.outcome = IPDetection::Outcome::Found;
  return result;
}

}  // namespace drovanel::setup
