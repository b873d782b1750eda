// The panel's certificate job with the fake certbot, and the public IP detection against a
// local IP-echo service.

#include "setup/host_prep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent_client/agent.hpp"
#include "fixtures/local_server.hpp"
#include "fixtures/stderr_capture.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "setup/manager.hpp"

namespace env = drovanel::env;
namespace setup = drovanel::setup;
namespace http = drovanel::http;
using drovanel::testing::readFile;
using drovanel::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Settings the job or the fake tools read; SetUp strips each one from the test environment so a
// value from the runner's shell or an earlier test cannot reach certbot or change a case.
const char* const kSettings[] = {"FAKE_TOOLS_LOG", "FAKE_CERTBOT_GATE", "FAKE_CERTBOT_EXIT", "FAKE_CERTBOT_LIVE_DIR",
                                 "ACME_SERVER_URL", "ACME_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "SSL_DOMAIN", "SSL_CERT_FILE", "SSL_KEY_FILE", "CA_BUNDLE_FILE"};

using drovanel::testing::waitFor;

class CertificateJob : public ::testing::Test {
 protected:
  // Paths are set before anything else so the files the job writes and reads point into this
  // test's own directory.
  void SetUp() override {
    drovanel::setPaths(drovanel::testing::pathsUnder(dir.path()));
    const std::string bin = drovanel::testing::installFakeTools(dir.path());
    env::Settings s = drovanel::testing::testEnvironment(bin);
    // without returns a new Settings rather than changing s, so the result has to be assigned
    // back.
    for (const char* k : kSettings) s = s.without(k);
    // The callback ignores the current settings and replaces them wholesale with the stripped
    // environment, plus the log file where the fake tools write the arguments they were called
    // with.
    settings().update([&](const env::Settings&) { return s.with("FAKE_TOOLS_LOG", dir.file("tools.log")); });
  }
  void TearDown() override {
    // Removing the gate lets a job that is still held finish. The wait then keeps a running job
    // from outliving the temporary directory, which is destroyed after TearDown.
    std::filesystem::remove(gate());
    EXPECT_TRUE(waitFor([&] { return !setup::CertificateJobRunning(*manager); }));
  }
  env::SettingsStore& settings() { return *manager->settingsStore(); }
  std::string gate() const { return dir.file("certbot.gate"); }
  // Polls the exit file until it holds a code; -1 means none yet. If waitFor gives up, the last
  // value read, -1, is returned.
  int waitForExitCode() {
    int code = -1;
    waitFor([&] { return (code = drovanel::agent_client::ReadExitCode(setup::sslOutputFile())) != -1; });
    return code;
  }

  TempDir dir;
  std::shared_ptr<setup::Manager> manager = setup::NewManager(std::make_shared<env::SettingsStore>());
};

}  // namespace

// The domain and email carry quotes, semicolons and $(...). They must arrive as one argument each,
// and the absent "pwned" files show that no shell ran them.
TEST_F(CertificateJob, EveryValueReachesCertbotAsOneArgument) {
  const std::string domain = "mail example.com\"; touch " + dir.file("pwned") + "; echo '";
  const std::string email = "o'neil@example.com $(touch " + dir.file("pwned2") + ")";
  settings().set("ACME_SERVER_URL", "https://acme.test/dir?x=1&y=2");
  auto started = setup::StartCertificateJob(*manager, domain, email);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(*started, setup::JobStart::Started);
  EXPECT_EQ(waitForExitCode(), 0);

  // The fake tools log one line per call with the arguments separated by tabs; --server appears
  // only because ACME_SERVER_URL was set.
  EXPECT_EQ(readFile(dir.file("tools.log")),
            "certbot\tcertonly\t--standalone\t--non-interactive\t--agree-tos\t--email\t" + email + "\t-d\t" + domain +
                "\t--server\thttps://acme.test/dir?x=1&y=2\n");
  EXPECT_FALSE(drovanel::testing::fileExists(dir.file("pwned")));
  EXPECT_FALSE(drovanel::testing::fileExists(dir.file("pwned2")));
  EXPECT_THAT(readFile(setup::sslOutputFile()), ::testing::HasSubstr("Successfully received certificate."));
  EXPECT_EQ(readFile(setup::sslOutputFile() + ".exit"), "0\n");
  // The job's files are the owner's alone, the exit file as much as the output.
  for (const auto& f : {setup::sslOutputFile(), setup::sslOutputFile() + ".exit"}) {
    // Masking with perms::all keeps only the permission bits, which must equal exactly 0600.
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << f;
  }
}

// A local or private ACME server's CA is handed to certbot the way it reads one; the panel's own
// environment is otherwise unchanged.
TEST_F(CertificateJob, TheACMEServersCAFileReachesCertbot) {
  // The space in the path checks that it is passed as a single value.
  const std::string ca = dir.file("acme ca.pem");
  settings().set("ACME_CA_BUNDLE", ca);
  ASSERT_EQ(*setup::StartCertificateJob(*manager, "a.example.com", "a@example.com"), setup::JobStart::Started);
  EXPECT_EQ(waitForExitCode(), 0);
  EXPECT_THAT(readFile(setup::sslOutputFile()), ::testing::HasSubstr("Trusting REQUESTS_CA_BUNDLE=" + ca + "\n"));
  // The bundle is handed to certbot only; the manager's own settings still have no
  // REQUESTS_CA_BUNDLE.
  EXPECT_EQ(manager->settings()->get("REQUESTS_CA_BUNDLE"), "");

  settings().unset("ACME_CA_BUNDLE");
  // Without this wait, the second start could still find the first job running and return
  // AlreadyRunning.
  ASSERT_TRUE(waitFor([&] { return !setup::CertificateJobRunning(*manager); }));
  ASSERT_EQ(*setup::StartCertificateJob(*manager, "a.example.com", "a@example.com"), setup::JobStart::Started);
  EXPECT_EQ(waitForExitCode(), 0);
  EXPECT_THAT(readFile(setup::sslOutputFile()), ::testing::Not(::testing::HasSubstr("REQUESTS_CA_BUNDLE")));
}

TEST_F(CertificateJob, ASecondRequestWhileOneRunsIsRefusedAndLeavesItsFilesAlone) {
  // While this file exists the fake certbot is held, keeping the job running until the gate is
  // removed below.
  dir.write("certbot.gate", "");
  settings().set("FAKE_CERTBOT_GATE", gate());
  settings().set("FAKE_CERTBOT_EXIT", "1");
  ASSERT_EQ(*setup::StartCertificateJob(*manager, "a.example.com", "a@example.com"), setup::JobStart::Started);
  // Waiting for the "Requesting" line makes sure the first job is really underway before the
  // second request.
  ASSERT_TRUE(waitFor([&] { return readFile(setup::sslOutputFile()).find("Requesting") != std::string::npos; }));

  auto second = setup::StartCertificateJob(*manager, "b.example.com", "b@example.com");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, setup::JobStart::AlreadyRunning);
  EXPECT_THAT(readFile(setup::sslOutputFile()), ::testing::HasSubstr("a.example.com"));
  // Still -1: no exit code has been written, so the refused request did not touch the running
  // job's files.
  EXPECT_EQ(drovanel::agent_client::ReadExitCode(setup::sslOutputFile()), -1);

  // Once it has ended (here with a failure), the next request starts a new job.
  std::filesystem::remove(gate());
  // FAKE_CERTBOT_EXIT=1 makes the held job end with code 1 once released.
  EXPECT_EQ(waitForExitCode(), 1);
  // The exit file can appear before the job is marked as ended, so the test waits for both.
  EXPECT_TRUE(waitFor([&] { return !setup::CertificateJobRunning(*manager); }));
  settings().unset("FAKE_CERTBOT_EXIT");
  ASSERT_EQ(*setup::StartCertificateJob(*manager, "b.example.com", "b@example.com"), setup::JobStart::Started);
  EXPECT_EQ(waitForExitCode(), 0);
}

TEST_F(CertificateJob, MissingCertbotIsAnErrorAndBlocksNothing) {
  // PATH names a directory that was never created, so certbot cannot be found and the start fails
  // before any job is recorded.
  settings().set("PATH", dir.file("empty-bin"));
  auto started = setup::StartCertificateJob(*manager, "a.example.com", "a@example.com");
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().message(), ::testing::HasSubstr("certbot"));
  EXPECT_FALSE(setup::CertificateJobRunning(*manager));
}

TEST_F(CertificateJob, ASuccessfulJobIsRecordedForTheDomain) {
  manager->SetStatus(setup::kNeedsSSL);
  settings().set("SSL_DOMAIN", "panel.example.com");
  setup::RecordPanelCertificate(*manager);
  const std::string live = drovanel::paths().letsencryptLive + "/panel.example.com/";
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsSetup);
  EXPECT_EQ(manager->settings()->get("SSL_CERT_FILE"), live + "fullchain.pem");
  EXPECT_EQ(manager->settings()->get("SSL_KEY_FILE"), live + "privkey.pem");
  // The configuration file holds just these two keys, in this order.
  EXPECT_EQ(readFile(drovanel::paths().configFile()),
            "SSL_CERT_FILE=" + live + "fullchain.pem\nSSL_KEY_FILE=" + live + "privkey.pem\n");
}

// A configuration file that cannot be written leaves the panel without TLS after its restart:
// the log says so instead of passing over it.
TEST_F(CertificateJob, ACertificateThatCannotBeRecordedIsLogged) {
  manager->SetStatus(setup::kNeedsSSL);
  settings().set("SSL_DOMAIN", "panel.example.com");
  // With a directory at the file's path the write fails, yet RecordPanelCertificate still returns
  // true; the failure for each key only appears in the log.
  std::filesystem::create_directories(drovanel::paths().configFile());  // a directory where the file belongs
  drovanel::testing::StderrCapture log;
  EXPECT_TRUE(setup::RecordPanelCertificate(*manager));
  const std::string text = log.stop();
  for (const char* key : {"SSL_CERT_FILE", "SSL_KEY_FILE"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(std::string("[RecordPanelCertificate] Saving ") + key +
                                           " failed, the panel restarts without TLS: "));
  }
}

namespace {

// A local IP-echo service whose answer each case sets; it can also keep a request waiting.
class IPEcho : public ::testing::Test {
 protected:
  // The handler records the raw query, then waits on released. The wait drops mu, so answer and
  // release can still take it from the test thread.
  IPEcho()
      : server([this](http::Request& req, http::Response& res) {
          std::unique_lock lock(mu);
          query = req.rawQuery;
          // When hold is true the request hangs until release(), standing in for a service that
          // never answers.
          released.wait(lock, [&] { return !hold; });
          res.status = status;
          res.setHeader("Content-Type", "application/json");
          res.body = body;
        }) {}
  // Releasing first lets a held handler return before the server member is destroyed.
  ~IPEcho() override { release(); }
  void answer(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    released.notify_all();
  }

  std::mutex mu;
  std::condition_variable released;
  bool hold = false;
  int status = 200;
  std::string body;
  std::string query;
  drovanel::testing::LocalServer server;
};

}  // namespace

TEST_F(IPEcho, AnswersOfTheService) {
  using Outcome = setup::IPDetection::Outcome;
  struct Case {
    int status;
    std::string body;
    Outcome outcome;
    std::string ip;
  };
  // A key spelled "IP" is accepted too. An object without an ip key is Found with an empty ip, and
  // a body that is not an object, or an ip that is not a string, is BadAnswer.
  const Case cases[] = {
      {200, R"({"ip":"203.0.113.7"})", Outcome::Found, "203.0.113.7"},
      {200, R"({"IP":"2001:db8::1","country":"XX"})", Outcome::Found, "2001:db8::1"},
      {200, R"({"address":"203.0.113.7"})", Outcome::Found, ""},
      {503, R"({"ip":"203.0.113.9"})", Outcome::Found, "203.0.113.9"},  // the status is not looked at
      {200, "203.0.113.7", Outcome::BadAnswer, ""},
      {200, "<html>busy</html>", Outcome::BadAnswer, ""},
      {200, R"(["203.0.113.7"])", Outcome::BadAnswer, ""},
      {200, R"({"ip":7})", Outcome::BadAnswer, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.status, c.body);
    // Each call gets the status and body that answer() has just stored.
    auto found = setup::DetectPublicIP(*drovanel::platform::defaultHttpClient(), server.url(), server.caFile());
    EXPECT_EQ(found.outcome, c.outcome);
    EXPECT_EQ(found.ip, c.ip);
  }
  // query keeps only the last request's query string.
  EXPECT_EQ(query, "format=json");
}

TEST_F(IPEcho, ASilentOrAbsentServiceIsARequestFailure) {
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  // The 300ms limit expires while the handler is held, so the call reports RequestFailed; release
  // then lets the handler return.
  auto found = setup::DetectPublicIP(*drovanel::platform::defaultHttpClient(), server.url(), server.caFile(), 300ms);
  EXPECT_EQ(found.outcome, setup::IPDetection::Outcome::RequestFailed);
  release();

  // Nothing listens on a free port, so the connection itself fails and the outcome is again
  // RequestFailed.
  found = setup::DetectPublicIP(*drovanel::platform::defaultHttpClient(),
                                "https://127.0.0.1:" + std::to_string(drovanel::testing::freePort()), server.caFile());
  EXPECT_EQ(found.outcome, setup::IPDetection::Outcome::RequestFailed);
}
