// Mailboxes, the outbound relay and the monitoring tools of a mail domain, through the running
// panel with the fake agent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "integration/support/mail_domain_panel.hpp"
#include "platform/env.hpp"

namespace drovanel {
namespace {

using testing::expectError;
using testing::HttpResult;
using testing::jsonLine;

class MailToolsTest : public testing::MailDomainPanel {
 protected:
  void SetUp() override {
    MailDomainPanel::SetUp();
    id = createDomain(owner, "example.com", "mx");
  }
  int seats() { return call(owner, "GET", domainPath(id)).json()["num_seats"].get<int>(); }
  std::uint64_t id = 0;
};

// Every page answers the mail domain record as its only member (the relay page adds the relay).
TEST_F(MailToolsTest, PagesAnswerTheMailDomain) {
  auto record = call(owner, "GET", domainPath(id));
  ASSERT_EQ(record.status, 200);
  const std::string recordText = record.body.substr(0, record.body.size() - 1);
  for (const char* page : {"/users", "/ssl", "/healthcheck", "/download-logs", "/test-email"}) {
    auto r = call(owner, "GET", domainPath(id, page));
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.body, "{\"email_server\":" + recordText + "}\n") << page;
  }
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/outbound-relay")).body,
            "{\"email_server\":" + recordText + ",\"relay\":null}\n");
  EXPECT_TRUE(f.agentCommands().empty());
}

// The agent's list, health report and certificate list go out as data: one JSON value re-encoded
// with sorted keys, anything else as a string.
TEST_F(MailToolsTest, AgentReportsArePassedOnAsJSONOrText) {
  struct Tool {
    const char* fn;
    const char* method;
    const char* route;
    const char* key;
    const char* command;
  };
  const Tool tools[] = {
      {"listUsers", "GET", "/get-users", "users", R"({"fn":"listUsers","args":["example.com"]})"},
      {"healthcheck", "POST", "/healthcheck", "result", R"({"fn":"healthcheck","args":["example.com"]})"},
  };
  const std::pair<std::string, std::string> outputs[] = {
      {R"([{"b":1,"a":2}])", R"([{"a":2,"b":1}])"},
      {" {\"z\":{\"y\":true,\"x\":null}}\n", R"({"z":{"x":null,"y":true}})"},
      {"alice\nbob\n", R"("alice\nbob\n")"},
      {"", R"("")"},
      {"[1] [2]", R"("[1] [2]")"},
  };
  for (const auto& tool : tools) {
    for (const auto& [out, value] : outputs) {
      f.agentAnswers(tool.fn, out);
      auto r = call(owner, tool.method, domainPath(id, tool.route));
      EXPECT_EQ(r.status, 200) << tool.fn << " " << out;
      EXPECT_EQ(r.body, "{\"" + std::string(tool.key) + "\":" + value + "}\n") << tool.fn << " " << out;
      EXPECT_EQ(f.agentCommands().back(), tool.command);
    }
  }
  f.agentAnswers("listUsers", "ignored", "no such domain\n", 1);
  expectError(call(owner, "GET", domainPath(id, "/get-users")), 500,
              "Failed to list users: agent error: exit status 1: no such domain\n");
  f.agentAnswers("healthcheck", "", "postfix down\n", 4);
  expectError(call(owner, "POST", domainPath(id, "/healthcheck")), 500,
              "Healthcheck failed: agent error: exit status 4: postfix down\n");
}

// A tenant's health check and logs are of the host's services and its own domain only; the
// administrator, through any account's domain, gets the whole host.
TEST_F(MailToolsTest, HealthAndLogsAreScopedToTheTenantsDomain) {
  const auto second = createDomain(owner, "second.test");
  const auto admin = f.createAccount("root@example.com", "password123", "Root", "admin");
  struct Case {
    const Account* who;
    std::uint64_t domain;
    const char* args;
  };
  const Case cases[] = {
      {&owner, id, R"(["example.com"])"},
      {&owner, second, R"(["second.test"])"},
      {&admin, id, "[]"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call(*c.who, "POST", domainPath(c.domain, "/healthcheck")).status, 200);
    EXPECT_EQ(f.agentCommands().back(), std::string(R"({"fn":"healthcheck","args":)") + c.args + "}");
    ASSERT_EQ(call(*c.who, "GET", domainPath(c.domain, "/logs/download")).status, 200);
    EXPECT_EQ(f.agentCommands().back(), std::string(R"({"fn":"downloadLogs","args":)") + c.args + "}");
  }
}

// An agent that never ends is ended at the run time limit (set short here), the request is
// answered, and the next run works again.
class HungAgentTest : public MailToolsTest {
 protected:
  void SetUp() override {
    f.settings().set("AGENT_RUN_TIMEOUT", "300ms");
    MailToolsTest::SetUp();
  }
  void TearDown() override { f.settings().unset("AGENT_RUN_TIMEOUT"); }
};

TEST_F(HungAgentTest, AHungRunIsEndedAndAnswered) {
  holdAgent("healthcheck");
  expectError(call(owner, "POST", domainPath(id, "/healthcheck")), 500,
              "Healthcheck failed: agent error: timed out after 300ms: ");
  releaseAgent("healthcheck");
  EXPECT_EQ(call(owner, "POST", domainPath(id, "/healthcheck")).status, 200);
}

// ---- mailboxes ----

TEST_F(MailToolsTest, AddingAMailboxSendsTheBase64PasswordAndCountsASeat) {
  f.agentAnswers("addUser", "created\n");
  auto r = call(owner, "POST", domainPath(id, "/add-user"), R"({"username":"alice","password":"pässwörd €"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"message":"User created","output":"created\n"})" "\n");
  // The user name alone, and the password as padded base64 of its UTF-8 bytes.
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"addUser","args":["example.com","alice","cMOkc3N3w7ZyZCDigqw="]})");
  EXPECT_EQ(seats(), 1);

  ASSERT_EQ(call(owner, "POST", domainPath(id, "/add-user"), R"({"username":"bob","password":"x"})").status, 201);
  EXPECT_EQ(seats(), 2);

  f.agentAnswers("addUser", "", "mailbox exists\n", 1);
  expectError(call(owner, "POST", domainPath(id, "/add-user"), R"({"username":"bob","password":"x"})"), 500,
              "Failed to add user: agent error: exit status 1: mailbox exists\n");
  EXPECT_EQ(seats(), 2);
}

TEST_F(MailToolsTest, ChangingAPasswordLeavesTheSeatCount) {
  f.agentAnswers("changePassword", "changed\n");
  auto r = call(owner, "POST", domainPath(id, "/change-password"), R"({"username":"alice","password":"new-pw"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Password changed","output":"changed\n"})" "\n");
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"changePassword","args":["example.com","alice","bmV3LXB3"]})");
  EXPECT_EQ(seats(), 0);

  f.agentAnswers("changePassword", "", "unknown mailbox\n", 1);
  expectError(call(owner, "POST", domainPath(id, "/change-password"), R"({"username":"zed","password":"pw"})"),
              500, "Failed to change password: agent error: exit status 1: unknown mailbox\n");
}

TEST_F(MailToolsTest, MailboxRequestsAreCheckedBeforeTheAgentRuns) {
  struct Case {
    std::string id;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      // The domain is looked up before the body is read.
      {"abc", "{", "Email server not found"},
      {std::to_string(id), "{", "Invalid request body"},
      {std::to_string(id), "", "Invalid request body"},
      {std::to_string(id), R"({"username":"alice","password":1})", "Invalid request body"},
      {std::to_string(id), R"({"username":"alice"})", "Username and password are required"},
      {std::to_string(id), R"({"password":"pw"})", "Username and password are required"},
      {std::to_string(id), R"({"username":"alice","password":""})", "Username and password are required"},
  };
  // The name becomes a passwd-file key and a maildir under the domain: a plain local part only.
  const std::string kBadName =
      "Invalid username: use 1 to 64 letters, digits and . _ + - (no leading, trailing or double dot)";
  const std::string badNames[] = {"alice@example.com", "../alice", "al ice", ".alice", "alice.", "a..b",
                                  "al/ice",            "alice:x",  "alice\n", "ålice",  std::string(65, 'a')};
  for (const std::string& name : badNames) {
    nlohmann::json body{{"username", name}, {"password", "pw"}};
    expectError(call(owner, "POST", domainPath(id, "/add-user"), body.dump()), 400, kBadName, name);
    expectError(call(owner, "POST", domainPath(id, "/change-password"), body.dump()), 400, kBadName, name);
  }
  for (const char* route : {"/add-user", "/change-password"}) {
    for (const auto& c : cases) {
      expectError(call(owner, "POST", "/api/email-servers/" + c.id + route, c.body), 400, c.message,
                  route + c.body);
    }
  }
  EXPECT_TRUE(f.agentCommands().empty());
  EXPECT_EQ(seats(), 0);
}

// ---- outbound relay ----

TEST_F(MailToolsTest, RelayIsStoredEncryptedAndAppliedWithoutShowingThePassword) {
  const std::string sudoLog = f.dir().file("sudo.log");
  f.settings().set("FAKE_SUDO_LOG", sudoLog);
  const std::string password = "s3cret-relay-pw";

  ::testing::internal::CaptureStderr();
  auto saved = call(owner, "POST", domainPath(id, "/outbound-relay"),
                    R"({"smtp_endpoint":"[smtp.relay.test]:587","smtp_username":"relay-user","smtp_password":")" +
                        password + "\"}");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  f.settings().unset("FAKE_SUDO_LOG");

  ASSERT_EQ(saved.status, 200) << saved.body;
  auto body = saved.json();
  EXPECT_EQ(body["message"], "Relay configuration saved and applied");
  EXPECT_EQ(body["relay"]["email_server_id"], id);
  EXPECT_EQ(body["relay"]["smtp_endpoint"], "[smtp.relay.test]:587");
  EXPECT_EQ(body["relay"]["smtp_username"], "relay-user");
  EXPECT_EQ(saved.body.find("smtp_password"), std::string::npos);
  EXPECT_EQ(saved.body.find(password), std::string::npos);

  // The agent gets the password plain, on its standard input only.
  EXPECT_EQ(f.agentCommands().back(),
            R"({"fn":"setupOutboundRelay","args":["example.com","[smtp.relay.test]:587","relay-user","s3cret-relay-pw"]})");
  EXPECT_EQ(testing::readFile(sudoLog).find(password), std::string::npos);
  EXPECT_EQ(logged.find(password), std::string::npos);
  auto stored = f.db().queryRow("SELECT smtp_password FROM outbound_relays WHERE email_server_id = ?", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text(0).rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(stored->text(0).find(password), std::string::npos);

  auto page = call(owner, "GET", domainPath(id, "/outbound-relay"));
  EXPECT_EQ(page.json()["relay"], body["relay"]);
  EXPECT_EQ(page.body.find("smtp_password"), std::string::npos);

  // Only an endpoint: the user name and password become empty, in the row and for the agent.
  auto second = call(owner, "POST", domainPath(id, "/outbound-relay"), R"({"smtp_endpoint":"relay.test"})");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json()["relay"]["id"], body["relay"]["id"]);
  EXPECT_EQ(second.json()["relay"]["smtp_username"], "");
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"setupOutboundRelay","args":["example.com","relay.test","",""]})");
}

TEST_F(MailToolsTest, ARelayThatFailsToApplyStaysSavedWithAWarning) {
  f.agentAnswers("setupOutboundRelay", "", "postfix reload failed\n", 1);
  auto r = call(owner, "POST", domainPath(id, "/outbound-relay"), R"({"smtp_endpoint":"relay.test:2525"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.json();
  EXPECT_FALSE(body.contains("message"));
  EXPECT_EQ(body["warning"], "Saved but failed to apply on server: agent error: exit status 1: postfix reload failed\n");
  EXPECT_EQ(body["relay"]["smtp_endpoint"], "relay.test:2525");
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/outbound-relay")).json()["relay"]["smtp_endpoint"], "relay.test:2525");
}

// The endpoint becomes Postfix's relayhost and a key of its password map: a host or address
// with an optional port, nothing else.
TEST_F(MailToolsTest, RelayEndpointMustBeAHostWithAnOptionalPort) {
  for (const char* good : {"relay.test", "relay.test:587", "[relay.test]:587", "[relay.test]", "192.0.2.10:2525",
                           "[2001:db8::1]:25"}) {
    nlohmann::json body{{"smtp_endpoint", good}};
    auto r = call(owner, "POST", domainPath(id, "/outbound-relay"), body.dump());
    EXPECT_EQ(r.status, 200) << good << ": " << r.body;
    EXPECT_EQ(r.json()["relay"]["smtp_endpoint"], good);
  }
  const std::size_t applied = f.agentCommands().size();
  const char* kBad =
      "Invalid SMTP endpoint: use a host or IP address with an optional port, such as relay.example.com:587 or "
      "[relay.example.com]:587";
  for (const char* bad : {"relay.test:0", "relay.test:65536", "relay.test:smtp", "relay test", "-relay.test",
                          "relay.test\nrelayhost = evil.test", "[relay.test", "[relay.test]587", "smtp://relay.test",
                          "relay.test:587:1", "relay.test,evil.test", "2001:db8::1"}) {
    nlohmann::json body{{"smtp_endpoint", bad}, {"smtp_username", "u"}, {"smtp_password", "p"}};
    expectError(call(owner, "POST", domainPath(id, "/outbound-relay"), body.dump()), 400, kBad, bad);
  }
  EXPECT_EQ(f.agentCommands().size(), applied);
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/outbound-relay")).json()["relay"]["smtp_endpoint"], "[2001:db8::1]:25");
}

TEST_F(MailToolsTest, RelayBodyMustBeAnObjectOfStrings) {
  for (const char* body : {"{", R"({"smtp_endpoint":587})"})
    expectError(call(owner, "POST", domainPath(id, "/outbound-relay"), body), 400, "Invalid request body", body);
  EXPECT_TRUE(f.agentCommands().empty());
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/outbound-relay")).json()["relay"], nullptr);
}

// An empty endpoint removes the domain's relay, from the panel and from the mail stack; the
// credentials given with it go nowhere.
TEST_F(MailToolsTest, AnEmptyEndpointRemovesTheDomainsRelay) {
  ASSERT_EQ(call(owner, "POST", domainPath(id, "/outbound-relay"), R"({"smtp_endpoint":"relay.test:587"})").status,
            200);
  auto r = call(owner, "POST", domainPath(id, "/outbound-relay"), R"({"smtp_username":"u","smtp_password":"p"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, jsonLine({{"message", "Relay configuration removed"}, {"relay", nullptr}}));
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"setupOutboundRelay","args":["example.com","","",""]})");
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/outbound-relay")).json()["relay"], nullptr);
}

// The save reads the domain's row and then inserts or updates it; saves at the same moment must
// still leave one row. The table is locked while the saves arrive, so that every save that is
// not held back inside the panel reaches the table and they all go on together.
// The password is stored encrypted in a 255-character column: a longer one is refused at once.
TEST_F(MailToolsTest, RelayCredentialsHaveALengthLimit) {
  struct Case {
    std::string username, password;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {"user", std::string(129, 'p'), 400, "SMTP password must be at most 128 bytes"},
      {std::string(256, 'u'), "secret", 400, "SMTP username must be at most 255 bytes"},
      {std::string(255, 'u'), std::string(128, 'p'), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(owner, "POST", domainPath(id, "/outbound-relay"),
                  nlohmann::json{{"smtp_endpoint", "relay.example.com:587"}, {"smtp_username", c.username},
                                 {"smtp_password", c.password}}
                      .dump());
    EXPECT_EQ(r.status, c.status) << c.username.size() << " " << c.password.size() << " " << r.body;
    if (c.status == 400) {
      const std::string expected = nlohmann::json{{"error", c.error}}.dump() + "\n";
      EXPECT_EQ(r.body, expected);
    }
  }
}

TEST_F(MailToolsTest, SimultaneousRelaySavesLeaveOneRow) {
  auto lease = f.db().acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->exec("LOCK TABLES outbound_relays WRITE"));
  auto waitingAtTable = [&] {
    auto r = f.db().queryRow(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT id FROM outbound_relays%'");
    return r ? r->int64(0) : -1;
  };

  // As many as one account's share of the agent takes in (two running, four waiting).
  constexpr int kSaves = 6;
  std::vector<std::thread> clients;
  std::vector<long> statuses(kSaves);
  for (int i = 0; i < kSaves; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = call(owner, "POST", domainPath(id, "/outbound-relay"),
                         R"({"smtp_endpoint":"relay)" + std::to_string(i) + R"(.test"})")
                        .status;
    });
  }
  ASSERT_TRUE(testing::waitFor([&] { return waitingAtTable() >= 1; }));
  // Saves held back inside the panel never show up at the table, so this wait has a short limit.
  testing::waitFor([&] { return waitingAtTable() == kSaves; }, std::chrono::seconds(1));
  ASSERT_TRUE((*lease)->exec("UNLOCK TABLES"));
  for (auto& t : clients) t.join();

  EXPECT_EQ(statuses, std::vector<long>(kSaves, 200));
  auto rows = f.db().queryRow("SELECT COUNT(*) FROM outbound_relays WHERE email_server_id = ?", id);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->int64(0), 1);
}

// ---- test e-mail ----

TEST_F(MailToolsTest, TestEmailDefaultsAndSenderAtTheDomain) {
  f.agentAnswers("sendTest", "queued\n");
  auto r = call(owner, "POST", domainPath(id, "/sendTest"), R"({"to":"someone@elsewhere.test"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Test email sent","output":"queued\n"})" "\n");
  // From postmaster at the domain, not at the mail server's host name.
  EXPECT_EQ(f.agentCommands().back(),
            R"({"fn":"sendTest","args":["postmaster@example.com","someone@elsewhere.test","Test Email",)"
            R"("This is a test email from your drovanel email server.","owner@example.com"]})");

  ASSERT_EQ(call(owner, "POST", domainPath(id, "/sendTest"), R"({"to":"a@b.test","subject":"Hi","body":"Text"})")
                .status,
            200);
  EXPECT_EQ(f.agentCommands().back(),
            R"({"fn":"sendTest","args":["postmaster@example.com","a@b.test","Hi","Text","owner@example.com"]})");

  f.agentAnswers("sendTest", "", "relay refused\n", 75);
  expectError(call(owner, "POST", domainPath(id, "/sendTest"), R"({"to":"a@b.test"})"), 500,
              "Failed to send test email: agent error: exit status 75: relay refused\n");
}

TEST_F(MailToolsTest, TestEmailNeedsARecipient) {
  const std::pair<std::string, std::string> cases[] = {
      {"{", "Invalid request body"},
      {R"({"to":["a@b.test"]})", "Invalid request body"},
      {R"({"subject":"Hi"})", "Recipient email is required"},
      // The recipient goes into a header and an envelope: one plain address only.
      {R"({"to":"someone"})", "Invalid recipient email address"},
      {R"({"to":"someone@localhost"})", "Invalid recipient email address"},
      {R"({"to":"@example.net"})", "Invalid recipient email address"},
      {R"({"to":"a@example.net, b@example.net"})", "Invalid recipient email address"},
      {R"({"to":"<a@example.net>"})", "Invalid recipient email address"},
      {R"({"to":"a@example.net\nBcc: b@example.net"})", "Invalid recipient email address"},
      {R"({"to":"-oQ/tmp/x@example.net"})", "Invalid recipient email address"},
  };
  for (const auto& [body, message] : cases)
    expectError(call(owner, "POST", domainPath(id, "/sendTest"), body), 400, message, body);
  EXPECT_TRUE(f.agentCommands().empty());
}

// ---- log download ----

TEST_F(MailToolsTest, LogDownloadIsAPlainTextAttachment) {
  const std::string log = "Dec 14 postfix/smtpd: <alice@example.com> & more\n\xc3\xbc\n";
  f.agentAnswers("downloadLogs", log);
  auto r = call(owner, "GET", domainPath(id, "/logs/download"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, log);
  EXPECT_EQ(r.headerValues("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=logs.txt");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(log.size()));
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"downloadLogs","args":["example.com"]})");

  f.agentAnswers("downloadLogs", "partial", "journal unreadable\n", 1);
  auto failed = call(owner, "GET", domainPath(id, "/logs/download"));
  expectError(failed, 500, "Failed to download logs: agent error: exit status 1: journal unreadable\n");
  EXPECT_EQ(failed.header("Content-Type"), "application/json");
}

// A client that reads the response only when told to.
class SlowReader {
 public:
  SlowReader(unsigned short port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send");
  }
  ~SlowReader() { ::close(fd_); }

  // Reads until the end of the response header; returns it (part of the body may follow in data_).
  std::string readHeader() {
    std::size_t end;
    while ((end = data_.find("\r\n\r\n")) == std::string::npos) readSome();
    std::string header = data_.substr(0, end + 4);
    data_.erase(0, end + 4);
    return header;
  }
  std::string readBody(std::size_t length) {
    while (data_.size() < length) readSome();
    return std::move(data_);
  }

 private:
  void readSome() {
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("connection closed early");
    data_.append(buf, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string data_;
};

// A 50 MB log is held whole while the agent produces it and while it is sent; neither holds up
// other requests.
TEST_F(MailToolsTest, ALargeLogDownloadDoesNotStallOtherRequests) {
  std::string log;
  log.reserve(50u << 20);
  for (int i = 0; log.size() < (50u << 20); ++i) log += "Dec 14 10:00:00 mx postfix/qmgr[" + std::to_string(i) + "]: queued\n";
  log.resize(50u << 20);
  f.dir().write("agent-answers/downloadLogs.stdout", log);
  holdAgent("downloadLogs");

  SlowReader download(f.panel().mainPort(), "GET " + domainPath(id, "/logs/download") +
                                                " HTTP/1.1\r\nHost: t\r\nCookie: " + owner.cookie() +
                                                "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(testing::waitFor([&] { return agentReceived("downloadLogs"); }));
  // While the agent runs.
  EXPECT_EQ(call(owner, "GET", domainPath(id)).status, 200);
  EXPECT_EQ(call(owner, "POST", domainPath(id, "/healthcheck")).status, 200);

  releaseAgent("downloadLogs");
  const std::string header = download.readHeader();
  // While most of the body still waits to be sent.
  EXPECT_EQ(call(owner, "GET", domainPath(id)).status, 200);
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/monitor-cert")).status, 200);

  EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("\r\nContent-Length: 52428800\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << header;
  const std::string body = download.readBody(log.size());
  EXPECT_EQ(body.size(), log.size());
  EXPECT_TRUE(body == log);
}

}  // namespace
}  // namespace drovanel
