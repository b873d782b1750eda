/*
 * Tests fetching, checking and installing the agent binary from a download host on loopback HTTPS.
 * Once per suite, openssl makes an Ed25519 key pair and signs the agent, a different script, and a
 * copy of the agent run through the release script. Each test gets a fresh directory, a server
 * whose handler picks body, signature, redirect or 404 by path, and settings that point the agent
 * path, download address, signing key and CA bundle at them. Tests call FetchAgent, EnsureAgent,
 * RedownloadAgent or runDownloadAgent, then check the stored bytes, the file mode, the directory's
 * entries and the exact error text.
 */
#include "setup/agent_install.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures/local_server.hpp"
#include "fixtures/raw_tls_server.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace drovanel::setup {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;

const std::string kNewAgent = "#!/bin/sh\necho agent v2\n";
// Tests run this script both to make a signature the fetch must accept and to check which keys it
// refuses.
const std::string kSignAgentScript = DROVANEL_FIXTURES_DIR "/../../scripts/sign-agent";
const std::string kOldAgent = "#!/bin/sh\necho agent v1\n";

// set -e makes the first failing command fail the whole script. ASSERT_TRUE only returns from this
// helper, so the calling test keeps running, but gtest still records the failure.
void sh(const std::string& script) {
  auto r = platform::runProcess({.argv = {"bash", "-c", "set -e; " + script}});
  ASSERT_TRUE(r.ok() && r->exitCode == 0) << script << "\n" << (r.ok() ? r->err : r.error().message());
}

// Files in dir other than the expected one: a failed or finished fetch leaves no temporary file.
std::vector<std::string> entriesOf(const std::string& dir) {
  // Sorted, so the comparison with an expected list does not depend on the order of directory
  // iteration.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A download host on loopback HTTPS with a test CA, serving the agent signed by a key pair made
// with the openssl tool, and the settings that point the system at both.
class AgentInstallTest : public ::testing::Test {
 protected:
  // Key generation is slow, so it runs once and all tests share it through keys_. other.sig is a
  // valid signature over different bytes, so it fails only on content. agent.sig.b64 is the same
  // signature as agent.sig, in text form.
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    const std::string d = keys_->path();
    keys_->write("agent", kNewAgent);
    keys_->write("other", "#!/bin/sh\necho not what was signed\n");
    sh("cd '" + d + "'; openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null;"
       "openssl pkey -in key.pem -pubout -out pub.pem;"
       "openssl pkeyutl -sign -rawin -inkey key.pem -in agent -out agent.sig;"
       "openssl pkeyutl -sign -rawin -inkey key.pem -in other -out other.sig;"
       "base64 agent.sig > agent.sig.b64");
    // The release script signs the same bytes with the same key, in a file of its own.
    keys_->write("scripted/agent", kNewAgent);
    // The script writes scripted/agent.sig beside its input; the SignedByTheReleaseScript case
    // serves that file.
    sh("'" + kSignAgentScript + "' '" + keys_->file("scripted/agent") + "' '" + keys_->file("key.pem") + "'");
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // Members are built in declaration order and server_ comes last, so dir_, agentPath_,
  // signature_, requests_ and wizard_ exist before the server can call handle. The settings give
  // every test a working default that it may override.
  AgentInstallTest()
      : server_([this](http::Request& req, http::Response& res) { handle(req, res); }) {
    settings().set("AGENT_PATH", agentPath_);
    settings().set("AGENT_DOWNLOAD_URL", server_.url() + "/agent");
    settings().set("AGENT_SIGNING_KEY", keys_->file("pub.pem"));
    settings().set("CA_BUNDLE_FILE", server_.caFile());
  }

  env::SettingsStore& settings() { return *wizard_.settings(); }

  // Every request is counted, so a test can show that none was made. requests_ is atomic because
  // the handler is not read from the test's own flow.
  void handle(http::Request& req, http::Response& res) {
    ++requests_;
    const std::string p = req.path;
    // The signature is fetched at the configured address plus ".sig", not where the body was
    // redirected. /redirected leads to /redirected.sig, which is redirected again, while
    // /moved/agent has no signature and gets a 404.
    if (p == "/agent" || p == "/moved/agent") {
      res.body = kNewAgent;
    } else if (p == "/agent.sig") {
      // A missing file is read as an empty body.
      res.body = readFile(keys_->file(signature_));
    } else if (p == "/redirected") {
      res.status = 302;
      res.setHeader("Location", "/moved/agent");
    } else if (p == "/redirected.sig") {
      res.status = 301;
      res.setHeader("Location", "/agent.sig");
    } else {
      res.status = 404;
      res.body = "404 page not found\n";
    }
  }

  // Mode 0700 differs from the 0755 a successful fetch sets, so the mode check in
  // expectOldAgentIntact shows the old file was never rewritten.
  void placeOldAgent() {
    dir_.write("agent", kOldAgent, 0700);
  }
  void expectOldAgentIntact() {
    EXPECT_EQ(readFile(agentPath_), kOldAgent);
    EXPECT_EQ(modeOf(agentPath_), 0700);
    // Only "agent" may remain, so a temporary download file left behind fails the test.
    EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"agent"});
  }

  static inline TempDir* keys_ = nullptr;
  TempDir dir_;
  // Depends on dir_ being declared, and so initialised, before it.
  const std::string agentPath_ = dir_.file("agent");
  // Relative to keys_, and served at /agent.sig; tests swap it to serve a wrong, encoded or
  // missing signature.
  std::string signature_ = "agent.sig";
  std::atomic<int> requests_{0};
  WizardState wizard_{std::make_shared<env::SettingsStore>()};
  testing::LocalServer server_;
};

struct FetchCase {
  const char* name;
  const char* urlPath;
  const char* signatureFile;
};

class FetchAgentSucceeds : public AgentInstallTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchAgentSucceeds, StoresTheSignedBodyExecutable) {
  placeOldAgent();
  settings().set("AGENT_DOWNLOAD_URL", server_.url() + GetParam().urlPath);
  signature_ = GetParam().signatureFile;
  auto st = FetchAgent(wizard_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(agentPath_), kNewAgent);
  EXPECT_EQ(modeOf(agentPath_), 0755);
  EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"agent"});
}

// The case names become the test names.
INSTANTIATE_TEST_SUITE_P(Downloads, FetchAgentSucceeds,
                         ::testing::Values(FetchCase{"RawSignature", "/agent", "agent.sig"},
                                           FetchCase{"Base64Signature", "/agent", "agent.sig.b64"},
                                           FetchCase{"ThroughRedirects", "/redirected", "agent.sig"},
                                           FetchCase{"SignedByTheReleaseScript", "/agent", "scripted/agent.sig"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The release script signs only with an Ed25519 key, and writes nothing otherwise.
TEST_F(AgentInstallTest, ReleaseScriptRefusesAKeyThePanelCannotCheck) {
  dir_.write("agent", kNewAgent);
  // An RSA key and a missing key must both give exit status 1, a "sign-agent: " message and no
  // signature file.
  sh("cd '" + dir_.path() + "'; openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null");
  for (const std::string& key : {dir_.file("rsa.pem"), dir_.file("missing.pem")}) {
    auto r = platform::runProcess({.argv = {kSignAgentScript, dir_.file("agent"), key}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, 1) << key;
    EXPECT_NE(r->err.find("sign-agent: "), std::string::npos) << r->err;
  }
  EXPECT_FALSE(testing::fileExists(dir_.file("agent.sig")));
  EXPECT_EQ(entriesOf(dir_.path()), (std::vector<std::string>{"agent", "rsa.pem"}));
}

TEST_F(AgentInstallTest, NotFoundLeavesTheAgentUntouched) {
  placeOldAgent();
  settings().set("AGENT_DOWNLOAD_URL", server_.url() + "/no-such-agent");
  auto st = FetchAgent(wizard_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to download agent: HTTP 404");
  expectOldAgentIntact();
}

TEST_F(AgentInstallTest, BadSignatureKeepsThePreviousAgent) {
  placeOldAgent();
  signature_ = "other.sig";
  auto st = FetchAgent(wizard_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to verify agent: signature does not match the agent");
  expectOldAgentIntact();
}

TEST_F(AgentInstallTest, MissingSignatureKeepsThePreviousAgent) {
  placeOldAgent();
  // An empty body fails verification with some message; only its prefix is checked.
  signature_ = "no-such-file";  // served as an empty body: not a signature
  auto st = FetchAgent(wizard_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to verify agent: ", 0), 0u) << st.error().message();
  expectOldAgentIntact();

  // /moved/agent.sig matches no route, so the signature fetch itself gets the 404.
  settings().set("AGENT_DOWNLOAD_URL", server_.url() + "/moved/agent");  // no .sig beside it: 404
  st = FetchAgent(wizard_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to verify agent: fetch signature: HTTP 404");
  expectOldAgentIntact();
}

TEST_F(AgentInstallTest, MissingKeyFailsBeforeDownloading) {
  placeOldAgent();
  settings().set("AGENT_SIGNING_KEY", dir_.file("absent.pem"));
  auto st = FetchAgent(wizard_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to verify agent: open signing key " + dir_.file("absent.pem") + ": No such file or directory");
  // No request at all: the key is opened before anything is downloaded.
  EXPECT_EQ(requests_.load(), 0);
  expectOldAgentIntact();
}

TEST_F(AgentInstallTest, PlainHttpAddressIsRefused) {
  testing::LocalServer plain([](http::Request&, http::Response& res) { res.body = kNewAgent; },
                             testing::LocalServer::Scheme::Http);
  settings().set("AGENT_DOWNLOAD_URL", plain.url() + "/agent");
  auto st = FetchAgent(wizard_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to download agent: ", 0), 0u) << st.error().message();
  // No old agent was placed, so any file here would have come from the refused plain-HTTP host.
  EXPECT_FALSE(testing::fileExists(agentPath_));
}

TEST_F(AgentInstallTest, MissingDirectoryCannotBeSaved) {
  const std::string path = dir_.file("no-dir/agent");
  settings().set("AGENT_PATH", path);
  auto st = FetchAgent(wizard_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to save agent binary: open " + path + ": No such file or directory");
}

// A transfer that breaks part-way must not leave a partial agent that EnsureAgent would later
// accept as installed.
TEST_F(AgentInstallTest, TruncatedTransferKeepsThePreviousAgent) {
  // The header promises 1000 bytes but fewer follow, so the body is short. The fetch must report a
  // write failure rather than store the partial body.
  testing::RawTlsServer cut([](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kNewAgent;
  });
  settings().set("AGENT_DOWNLOAD_URL", cut.url() + "/agent");
  // The raw server has its own certificate, so the CA bundle must point at it too.
  settings().set("CA_BUNDLE_FILE", cut.caFile());
  placeOldAgent();
  auto st = FetchAgent(wizard_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to write agent binary: ", 0), 0u) << st.error().message();
  expectOldAgentIntact();

  // With no agent present, EnsureAgent must fetch. It meets the same cut transfer and must again
  // leave nothing behind.
  fs::remove(agentPath_);
  ASSERT_FALSE(EnsureAgent(wizard_).ok());
  EXPECT_FALSE(testing::fileExists(agentPath_));
}

// A directory at the agent path does not count as an installed agent; it is replaced by the
// fetched file.
TEST_F(AgentInstallTest, EnsureAgentReplacesADirectory) {
  dir_.write("agent/leftover", "x");
  auto st = EnsureAgent(wizard_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(agentPath_), kNewAgent);
  EXPECT_EQ(modeOf(agentPath_), 0755);
}

// EnsureAgent accepts any existing file, even an empty one with mode 0600, without a request.
// RedownloadAgent fetches whatever is there.
TEST_F(AgentInstallTest, EnsureAgentKeepsAnyFileRedownloadReplacesIt) {
  dir_.write("agent", "", 0600);
  ASSERT_TRUE(EnsureAgent(wizard_).ok());
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(readFile(agentPath_), "");

  auto st = RedownloadAgent(wizard_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(agentPath_), kNewAgent);
}

TEST_F(AgentInstallTest, EnsureAgentFetchesAMissingAgent) {
  auto st = EnsureAgent(wizard_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(agentPath_), kNewAgent);
}

TEST_F(AgentInstallTest, DownloadAgentCommandLogsAndGivesExitStatus) {
  ::testing::internal::CaptureStderr();
  const int ok = runDownloadAgent(wizard_);
  settings().set("AGENT_DOWNLOAD_URL", server_.url() + "/gone");
  const int failed = runDownloadAgent(wizard_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(failed, 1);
  // Searched with a leading blank because each log line has a prefix before its message. The
  // failure line repeats "failed to download agent" because the command's own message wraps the
  // status message.
  EXPECT_NE(log.find(" Downloading agent...\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Agent downloaded successfully.\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Failed to download agent: failed to download agent: HTTP 404\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace drovanel::setup
