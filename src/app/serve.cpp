#include "app/serve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <vector>

#include "app/reset_2fa.hpp"
#include "http/middleware.hpp"
#include "http/security.hpp"
#include "platform/duration.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "setup/agent_install.hpp"
#include "setup/autoupdate.hpp"
#include "setup/settings.hpp"

namespace drovanel::app {

env::Settings loadSettingsFiles(env::Settings::Map environment) {
  environment.erase("NOTIFY_SOCKET");
  // Either file may be missing (no .env; no configuration before the wizard writes one). One that
  // exists but cannot be read is passed over whole, which can leave the panel without its TLS
  // settings: that is said in the log.
  return env::loadSettings(std::move(environment), {".env", paths().configFile()},
                           [](const std::string& file, const std::string& reason) {
                             logging::logf("Loading settings from {} failed: {}", file, reason);
                           });
}

// Requests whose handling never waits on anything slow: the setup status, the log sink and the
// front-end files. Everything else may wait on the database, the agent or a peer.
bool neverBlocks(const http::Request& req) {
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (req.path.rfind("/api", 0) != 0) return read;
  if (req.path == "/api/setup/status") return read;
  return req.path == "/api/logs" && req.method == "POST";
}

// Descriptors the process needs besides its client connections: database pool, agent and job
// pipes, files being served, outgoing HTTPS, DNS, the log.
constexpr std::size_t kDescriptorsBesidesConnections = 512;
// Room the server takes beyond its connection cap for a moment (closing and refused ones).
constexpr std::size_t kDescriptorsOverCap = 128;

namespace {

// The write end of the pipe on which a stopping signal is handed to the main thread.
int stopSignalPipe = -1;

void onStopSignal(int sig) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t written = ::write(stopSignalPipe, &n, 1);
  errno = saved;
}

// Blocks until SIGTERM (systemd stopping the service) or SIGINT arrives, then writes the access
// log's pending lines and ends the process by that signal, as it would have ended without this:
// the lines of requests already answered are not lost with the process. The handler only writes
// to a pipe; the work is done here, on the main thread. Children do not inherit the handler (a
// caught signal is reset to its default by exec).
void waitForStopSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logging::logf("Stop signal pipe: {}", std::strerror(errno));
    return;
  }
  stopSignalPipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
  unsigned char sig = 0;
  for (;;) {
    const ssize_t got = ::read(fds[0], &sig, 1);
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
  http::flushAccessLog();
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

void durationSetting(const env::Settings& settings, const char* key, std::chrono::milliseconds& value) {
  const std::string text = settings.get(key);
  if (text.empty()) return;
  auto d = platform::parseDuration(text);
  if (d && *d >= std::chrono::milliseconds(1)) {
    value = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    return;
  }
  logging::logf("{} \"{}\" is not a positive duration; using {}", key, text, platform::formatDuration(value));
}

}  // namespace

http::ServerLimits serverLimitsFromSettings(const env::Settings& settings) {
  http::ServerLimits limits;
  durationSetting(settings, "HTTP_HEADER_TIMEOUT", limits.headerTime);
  durationSetting(settings, "HTTP_IDLE_TIMEOUT", limits.idleTime);
  durationSetting(settings, "HTTP_TLS_HANDSHAKE_TIMEOUT", limits.handshakeTime);
  durationSetting(settings, "HTTP_SEND_TIMEOUT", limits.sendTime);
  durationSetting(settings, "HTTP_BODY_TIMEOUT", limits.bodyTime);
  if (const std::string text = settings.get("HTTP_MAX_CONNECTIONS"); !text.empty()) {
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && ptr == text.data() + text.size() && n > 0) {
      limits.maxConnections = n;
    } else {
      logging::logf("HTTP_MAX_CONNECTIONS \"{}\" is not a positive count; using {}", text, limits.maxConnections);
    }
  }
  // The descriptors for all of that: raised as far as the hard limit allows, and the cap
  // lowered to what fits when the hard limit is lower.
  const std::size_t wanted = limits.maxConnections + kDescriptorsOverCap + kDescriptorsBesidesConnections;
  const std::size_t got = platform::raiseOpenFileLimit(wanted);
  if (got < wanted) {
    const std::size_t reserve = kDescriptorsOverCap + kDescriptorsBesidesConnections;
    const std::size_t fits = got > reserve + 64 ? got - reserve : 64;
    logging::logf("Open-file limit is {}; serving at most {} connections instead of {}", got, fits,
                  limits.maxConnections);
    limits.maxConnections = fits;
  }
  return limits;
}

Result<std::unique_ptr<Panel>> Panel::start(const Options& options) {
  auto panel = std::unique_ptr<Panel>(new Panel());
  auto store = options.settings ? options.settings : std::make_shared<env::SettingsStore>();
  panel->agent_ = agent_client::New(store);
  panel->manager_ = setup::NewManager(store);
  setup::removeStaleConfigCopies(panel->manager_->wizard());
  const auto status = panel->manager_->DetectStatus();
  logging::logf("Setup status: {}", status);

  auto setupRouter = buildSetupRouter(panel->manager_, panel->agent_);
  MainRouter mainRouter;
  if (status == setup::kReady) mainRouter = buildMainRouter(panel->manager_, panel->agent_);
  panel->root_ = std::make_shared<RootHandler>(panel->manager_, panel->agent_, std::move(setupRouter),
                                               std::move(mainRouter));
  if (options.startUpdater) setup::startAutoUpdater(panel->manager_);

  if (status == setup::kNeedsDBSetup && setup::isAdminRegistered()) {
    panel->watcher_ = std::thread(&Panel::watchDatabase, panel.get(), options.databaseRetryInterval);
  }

  // With TLS on the main listener, the always-plain one would carry passwords and cookies in the
  // clear: it listens on loopback only (so that other hosts cannot even send to it) unless
  // PLAIN_HTTP_ALLOW_REMOTE opens it. Detection may have filled settings from the configuration
  // file: the listeners use those.
  const auto settings = panel->manager_->settings();
  const bool tls = setup::IsSSLConfigured(*settings);
  const bool plainLoopbackOnly = tls && !settings->isTrue("PLAIN_HTTP_ALLOW_REMOTE");
  auto root = panel->root_;
  panel->server_ = std::make_unique<http::Server>([root](http::Request& req, http::Response& res) { (*root)(req, res); });
  panel->server_->runInlineWhen(neverBlocks);
  panel->server_->stageBeforeHandler(
      [root](const http::Request& req) { return root->prefetchWanted(req); },
      [root](http::Request& req, std::function<void()> done) { root->startPrefetch(req, std::move(done)); });
  panel->server_->setLimits(serverLimitsFromSettings(*settings));

  logging::logf("HTTP listener starting on :{}", options.secondPort);
  auto second = panel->server_->listen(plainLoopbackOnly ? "127.0.0.1" : "", options.secondPort);
  if (second) {
    panel->secondPort_ = *second;
    // IPv6 loopback as well where the host has it ("localhost" may name either).
    if (plainLoopbackOnly) (void)panel->server_->listen("::1", std::to_string(*second));
  } else {
    logging::logf("HTTP listener stopped: {}", second.error().message());
  }

  Result<unsigned short> main = Error("not started");
  if (tls) {
    const auto [cert, key] = setup::SSLCertFiles(*settings);
    logging::logf("Server starting with TLS on :{}", options.port);
    main = panel->server_->listen("", options.port, http::TlsFiles{cert, key});
  } else {
    logging::logf("Server starting on :{} (insecure)", options.port);
    main = panel->server_->listen("", options.port);
  }
  if (!main) return main.error();
  panel->mainPort_ = *main;
  panel->server_->start();
  return panel;
}

void Panel::watchDatabase(std::chrono::milliseconds interval) {
  std::unique_lock lock(watchMu_);
  while (!stopping_) {
    if (watchCv_.wait_for(lock, interval, [this] { return stopping_; })) return;
    lock.unlock();
    const bool moved = manager_->RetryDatabaseDetection();
    const auto status = manager_->GetStatus();
    lock.lock();
    if (moved) logging::logf("Setup status: {}", status);
    if (status != setup::kNeedsDBSetup) return;
  }
}

void Panel::stop() {
  {
    std::lock_guard lock(watchMu_);
    stopping_ = true;
  }
  watchCv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (server_) server_->stop();
}

Panel::~Panel() { stop(); }

int main(int argc, char** argv) {
  // The only reads of the process environment: here, once, before any thread starts.
  auto environment = env::processEnvironment();
  const std::string notifySocket = environment.count("NOTIFY_SOCKET") ? environment["NOTIFY_SOCKET"] : "";
  setPaths(Paths::fromSettings(env::Settings(environment)));
  auto store = std::make_shared<env::SettingsStore>(loadSettingsFiles(std::move(environment)));
  if (argc > 1 && std::string(argv[1]) == "download-agent") {
    setup::WizardState wizard(store);
    return setup::runDownloadAgent(wizard);
  }
  if (argc > 1 && std::string(argv[1]) == "reset-2fa") {
    if (argc != 3) {
      logging::line("usage: drovanel-email reset-2fa EMAIL");
      return 2;
    }
    return runResetTwoFactor(*store->current(), argv[2]);
  }

  Panel::Options options;
  options.port = store->current()->port();
  options.secondPort = std::to_string(paths().secondPort);
  options.settings = store;
  auto panel = Panel::start(options);
  if (!panel) {
    logging::line(panel.error().message());
    return 1;
  }
  // Both listeners accept connections from here on: a Type=notify service is ready now.
  if (auto ready = platform::notifyReady(notifySocket); !ready) logging::logf("Readiness notification failed: {}", ready.error().message());
  waitForStopSignal();
  (*panel)->wait();
  return 1;
}

}  // namespace drovanel::app
