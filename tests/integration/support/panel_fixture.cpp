/*
 * Builds and drives a live panel for integration tests. The constructor lays out temporary Paths,
 * installs the fake tools and the fake agent's answer directory, and starts from the test
 * environment with every setting the system reads removed. prepareInstalledHost then points the
 * DB_ settings at a fresh, migrated database on the shared MariaDB, and start brings the real
 * server up on OS-chosen ports. Requests go through the platform HTTP client, or as raw bytes over
 * a socket. The fake agent is observed through its command log, read back line by line, and
 * steered through per-function files in agent-answers.
 */
#include "integration/support/panel_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "models/session.hpp"
#include "models/user.hpp"
#include "platform/crypto.hpp"
#include "platform/settings.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace drovanel::testing {

namespace {

// Every setting the system reads; a fixture starts from none of them.
const char* const kSettings[] = {
    "PORT", "AGENT_PATH", "FRONTEND_PATH", "ALLOW_INSECURE", "SSL_CERT_FILE", "SSL_KEY_FILE", "SSL_DOMAIN",
    "ACME_SERVER_URL", "SERVER_NAME", "SERVER_IP", "DATABASE_URL", "DB_USER", "DB_PASSWORD", "DB_HOST", "DB_PORT",
    "DB_NAME", "AUTO_UPDATE_INTERVAL", "AGENT_DOWNLOAD_URL", "CA_BUNDLE_FILE", "CLOUDFLARE_API_URL", "IP_ECHO_URL",
    "AGENT_SIGNING_KEY", "ALLOW_REGISTRATION", "PLAIN_HTTP_ALLOW_REMOTE", "SESSION_IDLE_TIMEOUT", "FAKE_AGENT_LOG",
    "FAKE_AGENT_DIR",
};

// Counts databases made in this process. Together with the process id it names each
// prepareInstalledHost database apart from every other fixture and every other test binary running
// at the same time, e.g. panel_4242_1 and then panel_4242_2.
int databaseCounter = 0;

}  // namespace

// Linear scan that returns the first match, so an absent header and a header with an empty value
// read the same.
std::string HttpResult::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

// Every value of a header sent more than once, in the order the response listed them.
std::vector<std::string> HttpResult::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

// Function-local static: the server starts on the first call and is shared by every fixture in the
// binary, each of which takes its own database on it.
MariaDB& panelMariaDB() {
  static MariaDB server(MariaDB::Options{kRootPassword});
  return server;
}

// Paths are set before anything else reads them. The loop strips every system setting before the
// three fake-agent settings are added, so those three survive the strip.
PanelFixture::PanelFixture() {
  setPaths(pathsUnder(dir_.path()));
  binDir_ = installFakeTools(dir_.path());
  std::filesystem::create_directories(agentAnswerDir());
  env::Settings s = testEnvironment(binDir_);
  for (const char* k : kSettings) s = s.without(k);
  s = s.with("AGENT_PATH", binDir_ + "/fake-agent").with("FAKE_AGENT_LOG", agentLog()).with("FAKE_AGENT_DIR", agentAnswerDir());
  settings_ = std::make_shared<env::SettingsStore>(std::move(s));
}

// The body runs before the members are destroyed, so the listeners are down before dir_, the first
// member and the last destroyed, removes the temporary directory.
PanelFixture::~PanelFixture() { stop(); }

// Each step throws on failure, and db_ is assigned only at the very end, so after a failed call
// db() still throws rather than handing out a half-prepared database.
void PanelFixture::prepareInstalledHost() {
  MariaDB& server = panelMariaDB();
  Paths p = paths();
  p.rootDbHost = "127.0.0.1";
  p.rootDbPort = server.port();
  p.mysqlSocket = server.socketPath();
  setPaths(p);

  const std::string name = "panel_" + std::to_string(::getpid()) + "_" + std::to_string(++databaseCounter);
  server.exec("CREATE DATABASE `" + name + "`");
  settings_->set("ALLOW_INSECURE", "true");
  settings_->set("DB_USER", "root");
  settings_->set("DB_PASSWORD", kRootPassword);
  settings_->set("DB_HOST", "127.0.0.1");
  settings_->set("DB_PORT", std::to_string(server.port()));
  settings_->set("DB_NAME", name);
  std::filesystem::create_directories(p.configDir);
  // Marks the wizard as finished, as the header describes; written owner-only (0600).
  dir_.write("etc/drovanel-email/.setup_complete", "1", 0600);

  // Connect reads the current settings snapshot, so the DB_ values set above must be in place
  // before this line.
  auto pool = db::Connect(*settings_->current());
  if (!pool) throw std::runtime_error("panel database: " + pool.error().message());
  if (auto r = db::Migrate(**pool); !r) throw std::runtime_error("migrate: " + r.error().message());
  db_ = *pool;
}

void PanelFixture::start() {
  app::Panel::Options options;
  // Port "0" lets the OS pick a free port; baseUrl and raw later read the real one through
  // mainPort().
  options.port = "0";
  options.secondPort = "0";
  options.startUpdater = false;
  options.settings = settings_;
  auto panel = app::Panel::start(options);
  if (!panel) throw std::runtime_error("panel start: " + panel.error().message());
  panel_ = std::move(*panel);
}

// Safe to call twice: after reset, panel_ is empty and the check skips it, so an explicit stop in
// TearDown and the destructor's stop do not collide.
void PanelFixture::stop() {
  if (panel_) panel_->stop();
  panel_.reset();
}

// Any test that touches the database before prepareInstalledHost fails here with a message, not a
// null dereference.
db::Pool& PanelFixture::db() {
  if (!db_) throw std::runtime_error("no panel database: call prepareInstalledHost first");
  return *db_;
}

PanelFixture::Account PanelFixture::createAccount(const std::string& email, const std::string& password,
                                                  const std::string& name, const std::string& role) {
  auto hash = crypto::bcryptHash(password);
  if (!hash) throw std::runtime_error(hash.error().message());
  auto user = models::CreateUser(db(), name, email, *hash, role);
  if (!user) throw std::runtime_error("create user: " + user.error().message());
  auto session = models::CreateSession(db(), user->ID, "127.0.0.1:1");
  if (!session) throw std::runtime_error("create session: " + session.error().message());
  return Account{user->ID, email, password, session->ID};
}

std::string PanelFixture::baseUrl() const {
  // Dereferences panel_, so it is valid only between start and stop.
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(panel_->mainPort());
}

HttpResult PanelFixture::request(const std::string& method, const std::string& path, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  platform::HttpRequest req;
  req.method = method;
  req.url = baseUrl() + path;
  req.body = body;
  req.headers = headers;
  // With redirects off, a test sees the panel's own 3xx answer. Content-Type is added only when
  // there is a body and the caller set none; names are matched without regard to case.
  req.maxRedirects = 0;
  req.timeout = std::chrono::seconds(120);
  req.caFile = setting("CA_BUNDLE_FILE");
  if (!body.empty()) {
    bool hasType = false;
    for (const auto& h : headers) hasType = hasType || equalFold(h.first, "Content-Type");
    if (!hasType) req.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = platform::defaultHttpClient()->send(req);
  // Only a transport failure throws here; any HTTP status, including 4xx and 5xx, comes back as an
  // HttpResult for the test to check.
  if (!res) throw std::runtime_error(method + " " + path + ": " + res.error().message());
  return HttpResult{res->status, res->body, res->headers};
}

HttpResult PanelFixture::get(const std::string& path, const std::string& cookie) {
  std::vector<std::pair<std::string, std::string>> h;
  // With an empty cookie, no Cookie header is sent at all, which is how the tests make
  // unauthenticated requests.
  if (!cookie.empty()) h.emplace_back("Cookie", cookie);
  return request("GET", path, "", h);
}

HttpResult PanelFixture::post(const std::string& path, const std::string& body, const std::string& cookie) {
  std::vector<std::pair<std::string, std::string>> h;
  if (!cookie.empty()) h.emplace_back("Cookie", cookie);
  return request("POST", path, body, h);
}

std::string PanelFixture::raw(const std::string& requestText) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(panel_->mainPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
  // that would end the test binary.
  if (::send(fd, requestText.data(), requestText.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  std::string out;
  char buf[8192];
  // read returns 0 only when the server closes, so the result is everything sent on the
  // connection.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> PanelFixture::agentCommands() const {
  std::vector<std::string> out;
  // Re-reads the whole log on each call and skips blank lines, so every call sees all the commands
  // logged so far.
  std::istringstream in(readFile(agentLog()));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Three files per function name; the exit status is written as decimal text, e.g. 1 goes to
// "<fn>.exit".
void PanelFixture::agentAnswers(const std::string& fn, const std::string& out, const std::string& err, int exitStatus) {
  dir_.write("agent-answers/" + fn + ".stdout", out);
  dir_.write("agent-answers/" + fn + ".stderr", err);
  dir_.write("agent-answers/" + fn + ".exit", std::to_string(exitStatus));
}

// Compares the whole body byte for byte, trailing newline included, so an error object with any
// extra field fails the check.
void expectError(const HttpResult& r, long status, const std::string& message, const std::string& context) {
  EXPECT_EQ(r.status, status) << context << ": " << r.body;
  EXPECT_EQ(r.body, jsonLine({{"error", message}})) << context;
}

}  // namespace drovanel::testing
