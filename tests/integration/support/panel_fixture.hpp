#pragma once
// The running panel for integration tests: the real server on free loopback ports, in this
// process, with Paths in a temporary directory, the fake platform tools first on PATH, a fake
// agent, and (when asked) a panel database on a throwaway MariaDB whose root has a password.

#include <map>
#include <memory>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "app/serve.hpp"
#include "fixtures/mariadb.hpp"
#include "fixtures/tempdir.hpp"
#include "http/json.hpp"

namespace drovanel::testing {

struct HttpResult {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (name compared ignoring case), or empty.
  std::string header(const std::string& name) const;
  std::vector<std::string> headerValues(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// A JSON value as the panel writes an answer: compact, then a newline.
inline std::string jsonLine(const nlohmann::json& value) { return value.dump() + "\n"; }

// The answer is the panel's error object with this status and message.
void expectError(const HttpResult& r, long status, const std::string& message, const std::string& context = "");

// The MariaDB server of this test binary whose root logs in with kRootPassword over TCP, as
// after the wizard's database step. Started on first use.
MariaDB& panelMariaDB();
inline constexpr const char* kRootPassword = "root-pw";

class PanelFixture {
 public:
  // Settings from the test's environment without any setting of the system, the temporary
  // Paths and the fake tools (first on the settings' PATH). Nothing is started yet.
  PanelFixture();
  ~PanelFixture();

  // Finished wizard up to the database: ALLOW_INSECURE=true, ".setup_complete", and a fresh
  // migrated panel database reachable with the DB_ settings (root with its password).
  void prepareInstalledHost();

  // Starts the panel (detection runs now). Ports are picked free.
  void start();
  void stop();
  app::Panel& panel() { return *panel_; }
  setup::Manager& manager() { return *panel_->manager(); }
  // The panel's settings: change them here (before or after start) instead of the environment.
  env::SettingsStore& settings() { return *settings_; }
  const std::shared_ptr<env::SettingsStore>& settingsStore() const { return settings_; }
  std::string setting(const std::string& key) const { return settings_->current()->get(key); }
  // The panel database (after prepareInstalledHost).
  db::Pool& db();

  // An account with a session made directly in the database; returns the session token. The
  // role is "user" unless told ("admin" for the host's administrator).
  struct Account {
    std::uint64_t id = 0;
    std::string email;
    std::string password;
    std::string token;
    std::string cookie() const { return "session_token=" + token; }
  };
  Account createAccount(const std::string& email = "admin@example.com", const std::string& password = "password123",
                        const std::string& name = "Admin", const std::string& role = "user");

  // A request to the main listener ("http://127.0.0.1:<port>" + path).
  HttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {});
  HttpResult get(const std::string& path, const std::string& cookie = "");
  HttpResult post(const std::string& path, const std::string& body, const std::string& cookie = "");
  std::string baseUrl() const;
  // Requests go to https:// instead (the main listener serves TLS once a certificate is
  // configured); the client trusts what CA_BUNDLE_FILE names.
  void useTLS(bool on) { tls_ = on; }
  // Sends the bytes as they are and returns everything the server sent until it closed the
  // connection (for requests an HTTP client would normalise).
  std::string raw(const std::string& requestText);

  const TempDir& dir() const { return dir_; }
  const std::string& binDir() const { return binDir_; }
  // The file the fake agent records its commands in, one JSON command per line.
  std::string agentLog() const { return dir_.file("agent-commands.log"); }
  // The commands the fake agent received so far, in order.
  std::vector<std::string> agentCommands() const;
  // How the fake agent answers a function (see tests/fixtures/bin/fake-agent).
  void agentAnswers(const std::string& fn, const std::string& out, const std::string& err = "", int exitStatus = 0);
  std::string agentAnswerDir() const { return dir_.file("agent-answers"); }

 private:
  TempDir dir_;
  std::string binDir_;
  std::shared_ptr<env::SettingsStore> settings_;
  std::unique_ptr<app::Panel> panel_;
  std::shared_ptr<db::Pool> db_;
  bool tls_ = false;
};

}  // namespace drovanel::testing
