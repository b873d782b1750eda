// One mail host, many accounts: roles, proof of control of a domain, removal that leaves nothing
// behind, relays per domain and for the host, and each account's share of the agent, through the
// running panel with the fake agent, a local DNS server and a local fake of Cloudflare.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "db/migrations.hpp"
#include "fixtures/cloudflare_fake.hpp"
#include "fixtures/dns_server.hpp"
#include "integration/support/panel_fixture.hpp"
#include "models/cloudflare.hpp"
#include "models/emailserver.hpp"
#include "setup/manager.hpp"

namespace drovanel {
namespace {

using testing::expectError;
using testing::HttpResult;
using testing::jsonLine;
using Account = testing::PanelFixture::Account;

// Messages the panel sends; expectError compares them exactly.
constexpr const char* kNotVerified = "Domain ownership not verified";
constexpr const char* kAdminOnly = "Administrator only";

// Three accounts, one of them the administrator, are made before start-up so that the panel comes
// up ready. The fakes are declared before f, so the panel is destroyed before the fakes it talks
// to.
class TenancyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.prepareInstalledHost();
    f.settings().set("SERVER_NAME", "mx.host.test");
    f.settings().set("SSL_DOMAIN", "panel.host.test");
    // Points Cloudflare calls at the local fake. Its CA also serves as CA_BUNDLE_FILE, which
    // request() passes to the HTTP client.
    f.settings().set("CLOUDFLARE_API_URL", cf.baseURL());
    f.settings().set("CA_BUNDLE_FILE", cf.caFile());
    f.settings().set("DROVANEL_TEST_DNS_SERVERS", dns.address());
    admin = f.createAccount("root@example.com", "password123", "Root", "admin");
    alice = f.createAccount("alice@example.com", "password123", "Alice");
    bob = f.createAccount("bob@example.com", "password123", "Bob");
    f.start();
    // A failed ASSERT in SetUp skips the test body, so no test runs against a panel still in
    // setup.
    ASSERT_EQ(f.manager().GetStatus(), setup::kReady);
  }
  void TearDown() override { f.stop(); }

  HttpResult call(const Account& who, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return f.request(method, path, body, {{"Cookie", who.cookie()}});
  }
  // Returns the whole creation answer, not just the id, since tests read its verification block.
  nlohmann::json createDomain(const Account& who, const std::string& domain) {
    auto r = call(who, "POST", "/api/email-servers", nlohmann::json{{"domain", domain}}.dump());
    if (r.status != 201) throw std::runtime_error("create domain: " + r.body);
    return r.json();
  }
  // Sets verified directly in the database, skipping the TXT or Cloudflare proof, for tests whose
  // subject is not ownership.
  std::uint64_t verifiedDomain(const Account& who, const std::string& domain) {
    const auto id = createDomain(who, domain)["id"].get<std::uint64_t>();
    if (!models::MarkEmailServerVerified(f.db(), id)) throw std::runtime_error("verify");
    return id;
  }
  static std::string domainPath(std::uint64_t id, const std::string& rest = "") {
    return "/api/email-servers/" + std::to_string(id) + rest;
  }
  // The where text is raw SQL, e.g. "1" counts every row. A failed query gives -1, which never
  // equals an expected count.
  std::int64_t count(const std::string& table, const std::string& where) {
    auto r = f.db().queryRow("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    return r ? r->int64(0) : -1;
  }
  // The prefix includes the closing quote after the name, so "setupEmailServer" does not match
  // commands for "setupEmailServerMultidomain".
  std::vector<std::string> commandsOf(const std::string& fn) const {
    std::vector<std::string> out;
    for (const auto& c : f.agentCommands())
      if (c.rfind("{\"fn\":\"" + fn + "\"", 0) == 0) out.push_back(c);
    return out;
  }
  // An empty gate file holds the fake agent; releaseAgent removes the same file through
  // agentAnswerDir.
  void holdAgent(const std::string& fn) { f.dir().write("agent-answers/" + fn + ".gate", ""); }
  void releaseAgent(const std::string& fn) { std::remove((f.agentAnswerDir() + "/" + fn + ".gate").c_str()); }

  testing::FakeCloudflare cf;
  testing::FakeDNSServer dns;
  testing::PanelFixture f;
  Account admin, alice, bob;
};

// ---- roles ----

TEST_F(TenancyTest, TheAccountsRoleIsPartOfItsRecord) {
  EXPECT_EQ(call(admin, "GET", "/api/auth/me").json()["role"], "admin");
  EXPECT_EQ(call(alice, "GET", "/api/auth/me").json()["role"], "user");
  EXPECT_EQ(call(alice, "GET", "/api/profile").json()["role"], "user");

  f.settings().set("ALLOW_REGISTRATION", "true");
  auto r = f.post("/api/auth/register", R"({"name":"Carol","email":"carol@example.com","password":"password123"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["role"], "user");
}

TEST_F(TenancyTest, HostOperationsAreTheAdministratorsOnly) {
  // PATCH and DELETE on user 1 must be refused by role before any lookup; the final count proves
  // that no account was removed.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/system/status"},          {"POST", "/api/system/update"},
      {"GET", "/api/system/update/monitor"},  {"POST", "/api/system/redownload-agent"},
      {"GET", "/api/admin/users"},            {"PATCH", "/api/admin/users/1"},
      {"DELETE", "/api/admin/users/1"},       {"GET", "/api/admin/relay"},
      {"POST", "/api/admin/relay"},           {"GET", "/api/email-servers?all=true"},
      {"POST", "/api/admin/relay/test"},
  };
  for (const auto& [method, path] : routes) {
    // The body carries the fields the write routes read, so any refusal comes from the role check
    // and not from the body.
    expectError(call(alice, method, path, R"({"role":"user","smtp_endpoint":""})"), 403, kAdminOnly, path);
  }
  EXPECT_TRUE(f.agentCommands().empty());
  EXPECT_EQ(count("users", "1"), 3);
  EXPECT_EQ(call(admin, "GET", "/api/admin/users").status, 200);
}

TEST_F(TenancyTest, TheAdministratorListsAccountsAndChangesRoles) {
  createDomain(alice, "alice.test");
  createDomain(alice, "alice2.test");
  auto list = call(admin, "GET", "/api/admin/users");
  ASSERT_EQ(list.status, 200);
  auto users = list.json();
  // Rows come in account order: the administrator, made first in SetUp, is users[0] and Alice is
  // users[1].
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[1]["email"], "alice@example.com");
  EXPECT_EQ(users[1]["role"], "user");
  EXPECT_EQ(users[1]["domains"], 2);
  EXPECT_EQ(users[0]["domains"], 0);
  EXPECT_TRUE(users[1].contains("created_at"));
  // Bcrypt hashes begin with "$2", so its absence anywhere in the body shows that no hash leaked.
  EXPECT_EQ(list.body.find("$2"), std::string::npos);  // no password hash

  const std::string alicePath = "/api/admin/users/" + std::to_string(alice.id);
  struct Case {
    std::string path;
    std::string body;
    long status;
    std::string error;  // empty: the account comes back
  };
  // Order matters: demoting the administrator fails while it is the only one, and only the last
  // case promotes Alice.
  const Case cases[] = {
      {alicePath, R"({"role":"root"})", 400, "Invalid role: use \"admin\" or \"user\""},
      {alicePath, R"({"role":1})", 400, "Invalid role: use \"admin\" or \"user\""},
      {alicePath, R"({"name":"x"})", 400, "Nothing to change"},
      {alicePath, "[", 400, "Invalid request body"},
      {"/api/admin/users/999", R"({"role":"user"})", 404, "User not found"},
      {"/api/admin/users/x", R"({"role":"user"})", 400, "Invalid ID"},
      {"/api/admin/users/" + std::to_string(admin.id), R"({"role":"user"})", 409,
       "Cannot demote the last administrator"},
      {alicePath, R"({"role":"admin"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(admin, "PATCH", c.path, c.body);
    // An empty error marks the success case, which must return the promoted account.
    if (c.error.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.json()["role"], "admin");
    } else {
      expectError(r, c.status, c.error, c.body);
    }
  }
  // The role counts from the next request: Alice is an administrator now, and with two of them
  // the first may step down.
  EXPECT_EQ(call(alice, "GET", "/api/admin/users").status, 200);
  // With Alice promoted there are two administrators, so she may demote Root, who then loses
  // access on his next request.
  auto demoted = call(alice, "PATCH", "/api/admin/users/" + std::to_string(admin.id), R"({"role":"user"})");
  EXPECT_EQ(demoted.status, 200) << demoted.body;
  expectError(call(admin, "GET", "/api/admin/users"), 403, kAdminOnly);
}

// An administrator can open any account's domain and work on it; a user only its own.
TEST_F(TenancyTest, TheAdministratorReachesEveryAccountsDomains) {
  const auto id = verifiedDomain(alice, "alice.test");
  createDomain(bob, "bob.test");

  EXPECT_EQ(call(admin, "GET", domainPath(id)).status, 200);
  EXPECT_EQ(call(admin, "GET", domainPath(id, "/get-users")).status, 200);
  // The agent command carries the domain name, not the id: listUsers for alice.test.
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"listUsers","args":["alice.test"]})");
  expectError(call(bob, "GET", domainPath(id)), 403, "Forbidden");

  auto all = call(admin, "GET", "/api/email-servers?all=true").json();
  ASSERT_EQ(all.size(), 2u);
  // Bob's domain, made second, is listed first, and each entry carries its owner's id, name and
  // email.
  EXPECT_EQ(all[0]["domain"], "bob.test");
  EXPECT_EQ(all[0]["owner"], (nlohmann::json{{"id", bob.id}, {"name", "Bob"}, {"email", "bob@example.com"}}));
  EXPECT_EQ(all[1]["owner"]["email"], "alice@example.com");
  // Without all=true the list is the administrator's own.
  EXPECT_EQ(call(admin, "GET", "/api/email-servers").json(), nlohmann::json::array());
}

// ---- claiming a domain ----

TEST_F(TenancyTest, TheHostsOwnNamesAreReserved) {
  // Matching ignores case, as MX.Host.Test shows, and covers SERVER_NAME, SSL_DOMAIN and the
  // localhost names, for administrators as well.
  for (const char* name : {"mx.host.test", "MX.Host.Test", "panel.host.test", "localhost", "mail.localhost"}) {
    for (const Account* who : {&alice, &admin}) {
      auto r = call(*who, "POST", "/api/email-servers", nlohmann::json{{"domain", name}}.dump());
      expectError(r, 409, "Domain is reserved for this host", name);
    }
  }
  // Every refused claim left no row behind.
  EXPECT_EQ(count("email_servers", "1"), 0);
  // A neighbour of the host's name is an ordinary domain.
  EXPECT_EQ(createDomain(alice, "host.test")["domain"], "host.test");
}

TEST_F(TenancyTest, AUsersDomainWaitsForItsProofWhileTheAdministratorsIsTrusted) {
  auto mine = createDomain(alice, "alice.test");
  EXPECT_EQ(mine["verified"], false);
  // The token is "drovanel-verify=" plus more than 20 characters, and a different token is issued
  // for each domain.
  const std::string token = mine["verification"]["txt_value"].get<std::string>();
  EXPECT_EQ(mine["verification"]["txt_name"], "_drovanel-verify.alice.test");
  EXPECT_EQ(token.rfind("drovanel-verify=", 0), 0u);
  EXPECT_GT(token.size(), std::string("drovanel-verify=").size() + 20);
  EXPECT_NE(createDomain(bob, "bob.test")["verification"]["txt_value"], token);

  auto trusted = createDomain(admin, "admin.test");
  EXPECT_EQ(trusted["verified"], true);
  EXPECT_EQ(trusted["verification"], nullptr);
}

// Until its owner proves control, nothing of the domain reaches the mail stack; its DNS routes
// work, since they are how the owner proves it.
TEST_F(TenancyTest, AnUnverifiedDomainStaysOffTheMailStack) {
  // Created unverified, since DOMAIN_VERIFICATION is not turned off in SetUp.
  const auto id = createDomain(alice, "alice.test")["id"].get<std::uint64_t>();
  const std::pair<const char*, const char*> mailStack[] = {
      {"POST", "/setup"},    {"GET", "/get-users"},       {"POST", "/add-user"},
      {"POST", "/change-password"}, {"POST", "/add-cert"}, {"GET", "/get-certs"},
      {"POST", "/outbound-relay"},
  };
  // One body with the username, password and endpoint fields, so that each route fails on
  // verification rather than on a missing field.
  const std::string body = R"({"username":"bob","password":"pw123456","smtp_endpoint":"relay.test"})";
  for (const auto& [method, route] : mailStack) expectError(call(alice, method, domainPath(id, route), body), 409, kNotVerified, route);
  EXPECT_TRUE(f.agentCommands().empty());

  // The read routes still answer 200, including DNS, which the owner needs in order to publish the
  // proof.
  for (const char* route : {"", "/dns", "/ssl", "/users", "/outbound-relay", "/monitor"}) {
    EXPECT_EQ(call(alice, "GET", domainPath(id, route)).status, 200) << route;
  }
  // The proof is of the domain, not of who asks: the administrator meets the same answer.
  expectError(call(admin, "GET", domainPath(id, "/get-users")), 409, kNotVerified);

  // A host run by one operator turns the check off.
  f.settings().set("DOMAIN_VERIFICATION", "off");
  // The setting takes effect without a restart: the next request is served, and new domains start
  // out verified.
  EXPECT_EQ(call(alice, "GET", domainPath(id, "/get-users")).status, 200);
  EXPECT_EQ(createDomain(alice, "second.test")["verified"], true);
}

TEST_F(TenancyTest, OwnershipIsProvedByTheTXTRecord) {
  auto created = createDomain(alice, "alice.test");
  const auto id = created["id"].get<std::uint64_t>();
  const std::string name = created["verification"]["txt_name"];
  const std::string value = created["verification"]["txt_value"];

  // Nothing published yet, then a record with another token: refused, with what was seen.
  auto none = call(alice, "POST", domainPath(id, "/verify-ownership"));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.json()["error"], kNotVerified);
  EXPECT_EQ(none.json()["txt"]["name"], name);
  EXPECT_EQ(none.json()["txt"]["expected"], value);
  dns.addTXT(name, {"drovanel-verify=someone-elses"});
  auto wrong = call(alice, "POST", domainPath(id, "/verify-ownership"));
  EXPECT_EQ(wrong.status, 409);
  // found lists the values the lookup saw, here the other account's token.
  EXPECT_EQ(wrong.json()["txt"]["found"], nlohmann::json::array({"drovanel-verify=someone-elses"}));
  // Another account cannot prove it for her.
  expectError(call(bob, "POST", domainPath(id, "/verify-ownership")), 403, "Forbidden");

  // With the right value published, the domain verifies and the verification block disappears from
  // its answer.
  dns.addTXT(name, {value});
  auto ok = call(alice, "POST", domainPath(id, "/verify-ownership"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, jsonLine({{"verified", true}}));
  auto shown = call(alice, "GET", domainPath(id)).json();
  EXPECT_EQ(shown["verified"], true);
  EXPECT_EQ(shown["verification"], nullptr);

  // Once verified, setup reaches the agent; the answer is prepared so that the fake succeeds.
  f.agentAnswers("setupEmailServer", "done\n");
  EXPECT_EQ(call(alice, "POST", domainPath(id, "/setup")).status, 200);
}

TEST_F(TenancyTest, OwnershipIsProvedByACloudflareTokenThatReadsTheZone) {
  const auto id = createDomain(alice, "alice.test")["id"].get<std::uint64_t>();
  cf.addToken("cf-alice");
  cf.addZone("elsewhere.test");
  // The token is stored directly for the domain. The fake accepts it, but at first it sees only a
  // zone for another domain.
  ASSERT_TRUE(models::SaveCloudflareToken(f.db(), id, "cf-alice"));
  auto refused = call(alice, "POST", domainPath(id, "/verify-ownership"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["cloudflare"]["checked"], true);
  EXPECT_EQ(refused.json()["cloudflare"]["zone_found"], false);
  // The refusal reports the check without echoing the token.
  EXPECT_EQ(refused.body.find("cf-alice"), std::string::npos);

  cf.addZone("alice.test");
  EXPECT_EQ(call(alice, "POST", domainPath(id, "/verify-ownership")).status, 200);
  EXPECT_EQ(call(alice, "GET", domainPath(id)).json()["verified"], true);
}

// ---- removal ----

// Deleting an account takes each of its domains off the host first; one that cannot be removed
// keeps everything, so the removal can be tried again and no later owner finds the old mail.
TEST_F(TenancyTest, AnAccountGoesOnlyOnceItsDomainsAreOffTheHost) {
  // Both domains are verified, so removal goes through the agent for each of them.
  verifiedDomain(alice, "one.test");
  verifiedDomain(alice, "two.test");
  struct Case {
    const Account* who;
    std::string method, path;
  };
  const Case ways[] = {
      {&alice, "DELETE", "/api/profile"},
      {&admin, "DELETE", "/api/admin/users/" + std::to_string(alice.id)},
  };
  for (const auto& way : ways) {
    // A failing removal is set up before each way of deleting, so both the profile route and the
    // admin route are checked.
    f.agentAnswers("removeEmailServer", "", "maildir busy\n", 1);
    expectError(call(*way.who, way.method, way.path), 500,
                "Failed to remove two.test from the host: agent error: exit status 1: maildir busy\n", way.path);
    // The account, both of its domains and its session all stay, so the deletion can be tried
    // again.
    EXPECT_EQ(count("users", "id = " + std::to_string(alice.id)), 1);
    EXPECT_EQ(count("email_servers", "user_id = " + std::to_string(alice.id)), 2);
    EXPECT_EQ(call(alice, "GET", "/api/auth/me").status, 200);
  }

  // Answers are reset to success; counting first skips the removeEmailServer commands of the
  // failed attempts.
  f.agentAnswers("removeEmailServer", "");
  const std::size_t before = commandsOf("removeEmailServer").size();
  auto r = call(admin, "DELETE", "/api/admin/users/" + std::to_string(alice.id));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, jsonLine({{"message", "User deleted"}}));
  auto removed = commandsOf("removeEmailServer");
  // Exactly one command per domain, newest first, each with "mail" as its second argument.
  ASSERT_EQ(removed.size(), before + 2);
  EXPECT_EQ(removed[before], R"({"fn":"removeEmailServer","args":["two.test","mail"]})");
  EXPECT_EQ(removed[before + 1], R"({"fn":"removeEmailServer","args":["one.test","mail"]})");
  EXPECT_EQ(count("email_servers", "1"), 0);
  // The deleted account's session no longer authenticates.
  EXPECT_EQ(call(alice, "GET", "/api/auth/me").status, 401);

  // Bob's own deletion runs the same way and ends his session.
  verifiedDomain(bob, "bob.test");
  auto own = call(bob, "DELETE", "/api/profile");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(commandsOf("removeEmailServer").back(), R"({"fn":"removeEmailServer","args":["bob.test","mail"]})");
  EXPECT_EQ(call(bob, "GET", "/api/auth/me").status, 401);
}

TEST_F(TenancyTest, TheLastAdministratorCannotBeRemoved) {
  // Both the profile route and the admin route refuse to remove the only administrator.
  expectError(call(admin, "DELETE", "/api/profile"), 409, "Cannot remove the last administrator");
  expectError(call(admin, "DELETE", "/api/admin/users/" + std::to_string(admin.id)), 409,
              "Cannot remove the last administrator");
  expectError(call(admin, "DELETE", "/api/admin/users/999"), 404, "User not found");
  EXPECT_EQ(call(admin, "GET", "/api/auth/me").status, 200);
}

// ---- relays ----

TEST_F(TenancyTest, TheHostRelayIsTheAdministratorsAndKeepsItsPasswordSealed) {
  EXPECT_EQ(call(admin, "GET", "/api/admin/relay").body, jsonLine({{"relay", nullptr}}));
  const std::string password = "host-relay-s3cret";
  auto saved = call(admin, "POST", "/api/admin/relay",
                    nlohmann::json{{"smtp_endpoint", "[smtp.host-relay.test]:587"},
                                   {"smtp_username", "host"},
                                   {"smtp_password", password}}
                        .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["message"], "Relay configuration saved and applied");
  // The agent gets the password in plain text, but the answer omits it and the stored value
  // carries the enc:v1: prefix.
  EXPECT_EQ(saved.body.find(password), std::string::npos);
  EXPECT_EQ(f.agentCommands().back(),
            R"({"fn":"setupDefaultRelay","args":["[smtp.host-relay.test]:587","host","host-relay-s3cret"]})");
  auto stored = f.db().queryRow("SELECT smtp_password FROM host_relay");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text(0).rfind("enc:v1:", 0), 0u);

  auto page = call(admin, "GET", "/api/admin/relay").json();
  EXPECT_EQ(page["relay"]["smtp_endpoint"], "[smtp.host-relay.test]:587");
  EXPECT_EQ(page["relay"]["smtp_username"], "host");
  EXPECT_FALSE(page["relay"].contains("smtp_password"));

  // An endpoint with a space is refused with the whole usage text.
  expectError(call(admin, "POST", "/api/admin/relay", R"({"smtp_endpoint":"relay test"})"), 400,
              "Invalid SMTP endpoint: use a host or IP address with an optional port, such as relay.example.com:587 "
              "or [relay.example.com]:587");
  // An empty endpoint removes the relay and sends the agent three empty arguments.
  auto removed = call(admin, "POST", "/api/admin/relay", R"({"smtp_endpoint":""})");
  EXPECT_EQ(removed.body, jsonLine({{"message", "Relay configuration removed"}, {"relay", nullptr}}));
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"setupDefaultRelay","args":["","",""]})");
  EXPECT_EQ(call(admin, "GET", "/api/admin/relay").body, jsonLine({{"relay", nullptr}}));
}

// The host's own name has no relay of its own, so a message from it tests the host relay.
TEST_F(TenancyTest, TheHostRelaysTestComesFromTheHostsOwnName) {
  expectError(call(admin, "POST", "/api/admin/relay/test", R"({"to":""})"), 400, "Recipient email is required");
  expectError(call(admin, "POST", "/api/admin/relay/test", R"({"to":"not an address"})"), 400,
              "Invalid recipient email address");
  auto sent = call(admin, "POST", "/api/admin/relay/test", R"({"to":"ops@outside.test"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The sender is postmaster at SERVER_NAME, which SetUp set to mx.host.test.
  EXPECT_EQ(sent.json()["from"], "postmaster@mx.host.test");
  const auto json = nlohmann::json::parse(f.agentCommands().back());
  EXPECT_EQ(json["fn"], "sendTest");
  EXPECT_EQ(json["args"][0], "postmaster@mx.host.test");
  EXPECT_EQ(json["args"][1], "ops@outside.test");
}

// A tenant's relay carries its own domain's mail only: the agent gets the domain first.
TEST_F(TenancyTest, ADomainsRelayIsKeyedByTheDomain) {
  const auto a = verifiedDomain(alice, "a.test");
  const auto b = verifiedDomain(bob, "b.test");
  ASSERT_EQ(call(alice, "POST", domainPath(a, "/outbound-relay"), R"({"smtp_endpoint":"relay-a.test:587"})").status,
            200);
  // The domain comes first in the arguments; unset credentials are sent as empty strings.
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"setupOutboundRelay","args":["a.test","relay-a.test:587","",""]})");
  ASSERT_EQ(call(bob, "POST", domainPath(b, "/outbound-relay"), R"({"smtp_endpoint":""})").status, 200);
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"setupOutboundRelay","args":["b.test","","",""]})");
  // A tenant's change never touches the host's default relay.
  EXPECT_TRUE(commandsOf("setupDefaultRelay").empty());
}

// ---- the agent's share ----

// One account with many slow requests: two run, four wait, the rest are told to come back at
// once; another account is served meanwhile, and the waiting ones run once the first end.
TEST_F(TenancyTest, OneAccountCannotTakeEveryTurnOfTheAgent) {
  const auto a = verifiedDomain(alice, "a.test");
  const auto b = verifiedDomain(bob, "b.test");
  holdAgent("listUsers");
  // With 11 requests, 2 run, 4 wait and 5 are refused. The refused ones answer at once while the
  // others are held, so 5 answers and 2 received commands mark the steady state.
  constexpr int kRequests = 11;  // two running, four waiting, five refused, whatever their order
  std::mutex mu;
  std::vector<HttpResult> results;
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      auto r = call(alice, "GET", domainPath(a, "/get-users"));
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
    });
  }
  auto answered = [&] {
    std::lock_guard lock(mu);
    return results.size();
  };
  ASSERT_TRUE(testing::waitFor([&] { return answered() == 5 && commandsOf("listUsers").size() == 2; }));
  {
    std::lock_guard lock(mu);
    for (const auto& r : results) {
      expectError(r, 429, "Busy: try again shortly");
      // Every early answer is a 429 that tells the client to retry after 2 seconds.
      EXPECT_EQ(r.header("Retry-After"), "2");
    }
  }
  // Bob is served while Alice's requests hold her share.
  EXPECT_EQ(call(bob, "POST", domainPath(b, "/healthcheck")).status, 200);

  // The 2 held calls finish and the 4 waiting run, giving 6 served requests and 6 listUsers
  // commands.
  releaseAgent("listUsers");
  for (auto& t : clients) t.join();
  int served = 0;
  for (const auto& r : results) served += r.status == 200 ? 1 : 0;
  EXPECT_EQ(served, 6);
  EXPECT_EQ(commandsOf("listUsers").size(), 6u);
}

// Background jobs count: two running setups fill the account's share until they end.
TEST_F(TenancyTest, BackgroundJobsHoldTheirAccountsTurns) {
  const auto one = verifiedDomain(alice, "one.test");
  const auto two = verifiedDomain(alice, "two.test");
  holdAgent("setupEmailServerMultidomain");
  // Setup answers 200 while its job is still held at the agent, and the job keeps one of Alice's
  // turns.
  ASSERT_EQ(call(alice, "POST", domainPath(one, "/setup")).status, 200);
  ASSERT_EQ(call(alice, "POST", domainPath(two, "/setup")).status, 200);
  ASSERT_TRUE(testing::waitFor([&] { return commandsOf("setupEmailServerMultidomain").size() == 2; }));

  // With both turns taken by the jobs, of five requests four wait and one is refused at once.
  std::mutex mu;
  std::vector<long> statuses;
  std::vector<std::thread> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back([&] {
      const long status = call(alice, "GET", domainPath(one, "/get-users")).status;
      std::lock_guard lock(mu);
      statuses.push_back(status);
    });
  }
  // With both turns held by jobs, the first answer is the one refused at once; at that moment it
  // is the only answer.
  ASSERT_TRUE(testing::waitFor([&] {
    std::lock_guard lock(mu);
    return !statuses.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses, std::vector<long>{429});
  }
  // Another account is still served while Alice's turns are taken.
  EXPECT_EQ(call(bob, "GET", "/api/email-servers").status, 200);

  releaseAgent("setupEmailServerMultidomain");
  for (auto& t : clients) t.join();
  std::sort(statuses.begin(), statuses.end());
  // After release, the four waiting requests all succeed.
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 200, 429}));
}

// ---- upgrade ----

// A database from before roles: its first account becomes the administrator, the others users,
// and its domains, live on the mail stack already, count as verified.
TEST(TenancyMigration, AnOlderDatabaseGetsRolesAndVerifiedDomains) {
  // A bare fixture that is never started: only the database and the migrations are exercised.
  testing::PanelFixture f;
  f.prepareInstalledHost();
  auto& db = f.db();
  // Dropping the role and verification columns recreates the older schema.
  ASSERT_TRUE(db.exec("ALTER TABLE users DROP COLUMN role"));
  ASSERT_TRUE(db.exec("ALTER TABLE email_servers DROP COLUMN verified, DROP COLUMN verification_token"));
  for (const char* email : {"first@example.com", "second@example.com"}) {
    ASSERT_TRUE(db.exec("INSERT INTO users (name, email, password) VALUES ('n', ?, 'x')", email));
  }
  // The domain belongs to the second account, MAX(id), so verification does not depend on the
  // administrator.
  ASSERT_TRUE(db.exec("INSERT INTO email_servers (domain, user_id) SELECT 'old.test', MAX(id) FROM users"));

  ASSERT_TRUE(db::Migrate(db));
  // Running the migrations a second time must still succeed and leave the results below unchanged.
  ASSERT_TRUE(db::Migrate(db));  // a second run changes nothing
  auto roles = db.query("SELECT email, role FROM users ORDER BY id");
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  // Rows are ordered by id: the first account becomes admin and the second stays user.
  EXPECT_EQ((*roles)[0].text(1), "admin");
  EXPECT_EQ((*roles)[1].text(1), "user");
  auto verified = db.queryRow("SELECT verified FROM email_servers");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->int64(0), 1);
}

}  // namespace
}  // namespace drovanel
