#include "setup/host_prep.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "setup/autoupdate.hpp"
#include "setup/settings.hpp"

extern char** environ;

namespace drovanel::setup {

namespace {

// The certificate job of this process, if one is running. Guarded by certMu.
std::mutex certMu;
bool certRunning = false;

std::string errnoText(int err) { return std::system_category().message(err); }

// posix_spawn attributes and file actions, destroyed on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts argv directly (looked up on PATH) in a session of its own, standard input on the null
// device, standard output and error merged into outputFile (created or truncated).
Result<pid_t> spawnToFile(const std::vector<std::string>& argv, const std::string& outputFile) {
  const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Error(fmt::format("open {}: {}", outputFile, errnoText(errno)));
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closeOut{out};

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, out, STDERR_FILENO);
  // Nothing else of this process (listening sockets, database connections) reaches the job.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int e = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ)) {
    return Error(fmt::format("exec: \"{}\": {}", argv[0], errnoText(e)), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Other,
                 e);
  }
  return pid;
}

// Waits for the job on a task of its own, writes its exit status beside the output file as a
// shell would ($?), and only then lets the next certificate job start.
void reapCertificateJob(pid_t pid, std::string exitFile) {
  std::thread([pid, exitFile = std::move(exitFile)] {
    int status = 0;
    int code = 255;  // the job's status is unknown: never report it as a success
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
    else if (r == pid && WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    {
      std::ofstream out(exitFile, std::ios::binary | std::ios::trunc);
      out << code << '\n';
    }
    std::lock_guard lock(certMu);
    certRunning = false;
  }).detach();
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string setupUpdateOutputFile() { return paths().inTmp("drovanel_setup_update.out"); }

Status StartSetupPackageUpdate() {
  return startPackageJob({std::string(kSetupUpdateUnit), std::string(kSetupUpdateDescription), setupUpdateOutputFile(), ""});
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

Result<JobStart> StartCertificateJob(std::string_view domain, std::string_view email) {
  std::lock_guard lock(certMu);
  if (certRunning) return JobStart::AlreadyRunning;
  const std::string out = sslOutputFile();
  std::remove(out.c_str());
  std::remove((out + ".exit").c_str());

  std::vector<std::string> argv = {"certbot"};
  for (auto& a : certbotArguments(domain, email, env::getEnv("ACME_SERVER_URL"))) argv.push_back(std::move(a));
  auto pid = spawnToFile(argv, out);
  if (!pid) return pid.error();
  certRunning = true;
  reapCertificateJob(*pid, out + ".exit");
  return JobStart::Started;
}

bool CertificateJobRunning() {
  std::lock_guard lock(certMu);
  return certRunning;
}

std::pair<std::string, std::string> certificateFiles(std::string_view domain) {
  const std::string dir = paths().letsencryptLive + "/" + std::string(domain);
  return {dir + "/fullchain.pem", dir + "/privkey.pem"};
}

void RecordPanelCertificate(Manager& manager) {
  const auto [cert, key] = certificateFiles(env::getEnv("SSL_DOMAIN"));
  (void)SaveEtcEnvValue("SSL_CERT_FILE", cert);
  (void)SaveEtcEnvValue("SSL_KEY_FILE", key);
  manager.SetStatus(kNeedsSetup);
}

void RestartPanelServiceInBackground() {
  std::thread([] {
    platform::ProcessSpec spec;
    spec.argv = {"systemctl", "restart", "drovanel-email"};
    spec.captureOutput = false;
    (void)platform::runProcess(spec);
  }).detach();
}

IPDetection DetectPublicIP(platform::HttpClient& client, std::string_view echoURL, std::chrono::milliseconds timeout) {
  platform::HttpRequest req;
  req.url = std::string(echoURL);
  req.url += req.url.find('?') == std::string::npos ? "?format=json" : "&format=json";
  req.timeout = timeout;
  IPDetection result;
  auto res = client.send(req);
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
  result.outcome = IPDetection::Outcome::BadAnswer;
  if (!body.is_object()) return result;
  // The member named exactly "ip", else one that matches ignoring letter case.
  const nlohmann::json* ip = nullptr;
  if (auto it = body.find("ip"); it != body.end()) {
    ip = &*it;
  } else {
    for (auto it2 = body.begin(); it2 != body.end(); ++it2) {
      if (equalFold(it2.key(), "ip")) {
        ip = &it2.value();
        break;
      }
    }
  }
  if (ip != nullptr && !ip->is_null()) {
    if (!ip->is_string()) return result;
    result.ip = ip->get<std::string>();
  }
  result.outcome = IPDetection::Outcome::Found;
  return result;
}

}  // namespace drovanel::setup
