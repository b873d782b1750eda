// The host record, the mail domains with their setup job, and their certificates, through the
// running panel with the fake agent; and what every per-domain route answers to a malformed id,
// a missing mail domain and another user's mail domain.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "integration/support/mail_domain_panel.hpp"
#include "models/emailserver.hpp"
#include "models/relay.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace drovanel {
namespace {

using testing::fileExists;
using testing::expectError;
using testing::HttpResult;
using testing::jsonLine;

class MailDomainsTest : public testing::MailDomainPanel {
 protected:
  // Output path of the setup job for mail domain id; for id 5 it is setup_5.out in the temp
  // directory, the same path the setup route answers as output_file.
  std::string setupFile(std::uint64_t id) const { return paths().inTmp("setup_" + std::to_string(id) + ".out"); }
  // Output path of the certificate job, named the same way; id 5 gives certbot_5.out.
  std::string certFile(std::uint64_t id) const { return paths().inTmp("certbot_" + std::to_string(id) + ".out"); }
  // A job counts as ended once a companion file named with ".exit" appended exists and is not
  // empty, so a file that exists but is not yet written does not count. The result is waitFor's,
  // so it is false if the wait gives up.
  bool ended(const std::string& outputFile) {
    return testing::waitFor([&] { return fileExists(outputFile + ".exit") && !testing::readFile(outputFile + ".exit").empty(); });
  }
};

// ---- host record ----

// Without a host record the user's mail domains are not read: the list stays empty.
TEST_F(MailDomainsTest, HostRecordIsNullWithAnEmptyListUntilSaved) {
  // The user owns a mail domain, yet the answer lists none while no host record is saved.
  createDomain(owner, "example.com");
  auto r = call(owner, "GET", "/api/server");
  EXPECT_EQ(r.status, 200);
  // The exact text fixes the member order (email_servers before server) and the newline that ends
  // the JSON answers.
  EXPECT_EQ(r.body, "{\"email_servers\":[],\"server\":null}\n");
}

TEST_F(MailDomainsTest, SavingTwiceKeepsOneHostRecord) {
  auto first = call(owner, "POST", "/api/server", R"({"name":"mx1","public_ip":"203.0.113.7"})");
  ASSERT_EQ(first.status, 200) << first.body;
  // rfind at position 0 checks that the body starts with the id member, not merely that an id is
  // present.
  EXPECT_EQ(first.body.rfind("{\"id\":", 0), 0u) << "record members in field order: " << first.body;
  EXPECT_EQ(first.json()["setup_status"], "pending");
  EXPECT_EQ(first.json()["user_id"], owner.id);

  // The address is not examined.
  auto second = call(owner, "POST", "/api/server", R"({"name":"mx2","public_ip":"not an address"})");
  ASSERT_EQ(second.status, 200) << second.body;
  // The second save answers the first save's id, so it updated the one record instead of adding
  // another.
  EXPECT_EQ(second.json()["id"], first.json()["id"]);
  EXPECT_EQ(second.json()["name"], "mx2");
  EXPECT_EQ(second.json()["public_ip"], "not an address");
  EXPECT_EQ(second.json()["setup_status"], "pending");

  auto read = call(owner, "GET", "/api/server");
  // Drop the closing newline so the saved record can be embedded in the larger answer; the read
  // must give back the saved record byte for byte.
  const std::string secondRecord = second.body.substr(0, second.body.size() - 1);
  EXPECT_EQ(read.body, "{\"email_servers\":[],\"server\":" + secondRecord + "}\n");

  createDomain(owner, "example.com");
  auto withDomain = call(owner, "GET", "/api/server").json();
  // Once a domain exists, the host record's answer carries it.
  ASSERT_EQ(withDomain["email_servers"].size(), 1u);
  EXPECT_EQ(withDomain["email_servers"][0]["domain"], "example.com");
  // Another user's host record is their own.
  EXPECT_EQ(call(other, "GET", "/api/server").json()["server"], nullptr);
}

TEST_F(MailDomainsTest, HostRecordNeedsANameAndAnAddress) {
  // Unparsable or mistyped bodies get "Invalid request body"; a missing or empty field gets the
  // required-fields message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid request body"},
      {"{", "Invalid request body"},
      {R"({"name":7,"public_ip":"1.2.3.4"})", "Invalid request body"},
      {R"({"name":"mx"})", "Name and public IP are required"},
      {R"({"name":"mx","public_ip":""})", "Name and public IP are required"},
      {R"({"public_ip":"1.2.3.4"})", "Name and public IP are required"},
  };
  // expectError's last argument labels the case that failed.
  for (const auto& [body, message] : cases) expectError(call(owner, "POST", "/api/server", body), 400, message, body);
  // No failed attempt left a host record behind.
  EXPECT_EQ(call(owner, "GET", "/api/server").json()["server"], nullptr);
}

// ---- mail domains ----

TEST_F(MailDomainsTest, CreateListAndGet) {
  // No domains yields an empty JSON array, not null.
  EXPECT_EQ(call(owner, "GET", "/api/email-servers").body, "[]\n");

  auto created = call(owner, "POST", "/api/email-servers", R"({"domain":"example.com"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto record = created.json();
  // The record's first member is its id.
  EXPECT_EQ(created.body.rfind("{\"id\":", 0), 0u) << created.body;
  EXPECT_EQ(record["domain"], "example.com");
  // The subdomain defaults to "mail" when the body leaves it out.
  EXPECT_EQ(record["subdomain"], "mail");
  // A new mail domain starts with no mailbox seats.
  EXPECT_EQ(record["num_seats"], 0);
  EXPECT_EQ(record["user_id"], owner.id);

  // Stored as sent, letter case included.
  auto again = call(owner, "POST", "/api/email-servers", R"({"domain":"Example.NET","subdomain":"MX"})");
  ASSERT_EQ(again.status, 201);
  EXPECT_NE(again.json()["id"], record["id"]);
  EXPECT_EQ(again.json()["domain"], "Example.NET");
  EXPECT_EQ(again.json()["subdomain"], "MX");

  auto list = call(owner, "GET", "/api/email-servers").json();
  ASSERT_EQ(list.size(), 2u);
  // Compared as sets because the list order is not checked.
  std::set<std::uint64_t> ids{list[0]["id"].get<std::uint64_t>(), list[1]["id"].get<std::uint64_t>()};
  EXPECT_EQ(ids, (std::set<std::uint64_t>{record["id"].get<std::uint64_t>(), again.json()["id"].get<std::uint64_t>()}));

  auto got = call(owner, "GET", domainPath(record["id"].get<std::uint64_t>()));
  EXPECT_EQ(got.status, 200);
  // A single read answers the same bytes the create did.
  EXPECT_EQ(got.body, created.body);
  // The owner's domains do not appear in another user's list.
  EXPECT_EQ(call(other, "GET", "/api/email-servers").body, "[]\n");
}

TEST_F(MailDomainsTest, CreateNeedsADomain) {
  // Bad JSON or a non-string domain gives "Invalid request body"; a missing or empty domain gives
  // "Domain is required".
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid request body"},
      {"{", "Invalid request body"},
      {R"({"domain":["example.com"]})", "Invalid request body"},
      {R"({"subdomain":"mx"})", "Domain is required"},
      {R"({"domain":""})", "Domain is required"},
  };
  for (const auto& [body, message] : cases)
    expectError(call(owner, "POST", "/api/email-servers", body), 400, message, body);
  // None of the refused bodies stored a domain.
  EXPECT_EQ(call(owner, "GET", "/api/email-servers").body, "[]\n");
}

// Both names go to the mail stack and into DNS: only host names pass, and nothing is stored or
// run otherwise.
TEST_F(MailDomainsTest, CreateTakesOnlyValidNames) {
  const char* kBadDomain = "Invalid domain name: use a domain such as example.com";
  const char* kBadSubdomain = "Invalid subdomain: use a host name such as mail";
  struct Case {
    const char* domain;
    const char* subdomain;
    const char* error;  // nullptr: created
  };
  // Accepted: plain, multi-label, punycode and an empty subdomain. Refused domains include an IP
  // address, a trailing dot, leading space or hyphen, an underscore, path pieces, a newline, a
  // quote and a non-ASCII letter; refused subdomains include a leading hyphen, spaces, a trailing
  // dot, a path and a semicolon.
  const Case cases[] = {
      {"example.com", "", nullptr},
      {"mail-1.example.co.uk", "mx.eu", nullptr},
      {"xn--bcher-kva.example", "MX2", nullptr},
      {"203.0.113.5", "", kBadDomain},
      {"example.com.", "", kBadDomain},
      {" example.com", "", kBadDomain},
      {"-example.com", "", kBadDomain},
      {"exa_mple.com", "", kBadDomain},
      {"example..com", "", kBadDomain},
      {"../../etc/passwd", "", kBadDomain},
      {"example.com/x", "", kBadDomain},
      {"example.com\nrelayhost=evil", "", kBadDomain},
      {"ex'ample.com", "", kBadDomain},
      {"bücher.example", "", kBadDomain},
      {"a.b.example.com", "-mx", kBadSubdomain},
      {"b.example.com", " MX ", kBadSubdomain},
      {"c.example.com", "mx.", kBadSubdomain},
      {"d.example.com", "../mx", kBadSubdomain},
      {"e.example.com", "mail;reboot", kBadSubdomain},
  };
  // Counts the accepted cases so the final list size can be matched against exactly them.
  std::size_t created = 0;
  for (const auto& c : cases) {
    // The body is built with nlohmann::json so newlines and quotes in the names are escaped as
    // valid JSON.
    nlohmann::json body{{"domain", c.domain}, {"subdomain", c.subdomain}};
    auto r = call(owner, "POST", "/api/email-servers", body.dump());
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, 201) << c.domain << ": " << r.body;
      ++created;
    } else {
      expectError(r, 400, c.error, std::string(c.domain) + " / " + c.subdomain);
    }
  }
  EXPECT_EQ(call(owner, "GET", "/api/email-servers").json().size(), created);
  // The agent saw nothing, so creating a domain runs nothing on the host, whether accepted or
  // refused.
  EXPECT_TRUE(f.agentCommands().empty());
}

// A second owner of a name would have the agent list, change and remove the first owner's live
// mail domain.
TEST_F(MailDomainsTest, ADomainNameHasOneOwnerOnTheHost) {
  const auto id = createDomain(owner, "example.com");
  const char* kTaken = "An email server for this domain already exists";
  // The name is refused to a second user with 409.
  expectError(call(other, "POST", "/api/email-servers", R"({"domain":"example.com"})"), 409, kTaken, "other");
  // Different letter case is still the same name, although names are stored as sent.
  expectError(call(other, "POST", "/api/email-servers", R"({"domain":"EXAMPLE.com","subdomain":"mx"})"), 409, kTaken,
              "letter case");
  // The current owner cannot create the name twice either.
  expectError(call(owner, "POST", "/api/email-servers", R"({"domain":"example.com"})"), 409, kTaken, "same owner");
  // The refused attempts stored nothing for the other user.
  EXPECT_EQ(call(other, "GET", "/api/email-servers").body, "[]\n");

  // Once deleted, the name is free again.
  ASSERT_EQ(call(owner, "DELETE", domainPath(id)).status, 200);
  // After the owner's delete the other user's create succeeds.
  EXPECT_EQ(call(other, "POST", "/api/email-servers", R"({"domain":"example.com"})").status, 201);
}

TEST_F(MailDomainsTest, SimultaneousCreatesOfOneNameMakeOneDomain) {
  constexpr int kCreates = 8;
  std::vector<long> statuses(kCreates);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) {
    // Each thread writes only its own slot of statuses, so the vector needs no lock.
    threads.emplace_back([&, i] {
      // Odd i posts as owner and even i as other, so the race spans two users.
      statuses[i] = call(i % 2 ? owner : other, "POST", "/api/email-servers", R"({"domain":"race.example"})").status;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one create wins; the other seven get 409.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kCreates - 1);
  // Summed across both users' lists there is one domain, whichever user won.
  EXPECT_EQ(call(owner, "GET", "/api/email-servers").json().size() + call(other, "GET", "/api/email-servers").json().size(),
            1u);
}

// A row stored before names were checked is never handed to the agent, and can still be deleted.
TEST_F(MailDomainsTest, AStoredNameTheAgentCannotTakeNeverReachesIt) {
  // Stored through the model instead of the route, so the name check of the create route does not
  // apply to this row.
  const auto id = models::CreateEmailServer(f.db(), "bad name;rm -rf", "mail", owner.id)->ID;
  const char* kBadDomain = "Invalid domain name: use a domain such as example.com";
  // Every route that would hand the domain name to the agent.
  const std::pair<const char*, const char*> agentRoutes[] = {
      {"POST", "/setup"},    {"POST", "/add-cert"},   {"GET", "/get-certs"},
      {"GET", "/get-users"}, {"POST", "/add-user"},   {"POST", "/change-password"},
      {"POST", "/sendTest"}, {"POST", "/add-dkim-record"},
  };
  for (const auto& [method, route] : agentRoutes) {
    // One body with the fields the mailbox and test-mail routes read, sent to every route alike;
    // each still stops at the domain name.
    auto r = call(owner, method, domainPath(id, route), R"({"username":"a","password":"b","to":"x@example.net"})");
    expectError(r, 400, kBadDomain, route);
  }
  // The delete succeeds without the agent, as the next check confirms.
  EXPECT_EQ(call(owner, "DELETE", domainPath(id)).status, 200);
  EXPECT_TRUE(f.agentCommands().empty());
}

// A domain leaves the panel only once the host holds nothing of it: a later owner of the name
// must find no mail or key of this one.
TEST_F(MailDomainsTest, DeleteKeepsTheRowWhileTheAgentCannotRemoveTheDomain) {
  const auto id = createDomain(owner, "example.com", "mx");
  // A relay is saved so the test can see it survive the failed delete and go with the successful
  // one.
  ASSERT_EQ(call(owner, "POST", domainPath(id, "/outbound-relay"), R"({"smtp_endpoint":"relay.test:587"})").status, 200);
  // The fake agent answers with empty output, "cannot remove\n" on standard error and exit status
  // 1.
  f.agentAnswers("removeEmailServer", "", "cannot remove\n", 1);

  // The answer embeds the agent's exit status and standard error verbatim, trailing newline
  // included.
  expectError(call(owner, "DELETE", domainPath(id)), 500,
              "Failed to remove email server from the host: agent error: exit status 1: cannot remove\n");
  // After the failed delete the domain and its relay row are both still there.
  EXPECT_EQ(call(owner, "GET", domainPath(id)).status, 200);
  ASSERT_TRUE(models::GetOutboundRelayByEmailServerID(f.db(), id));

  // The agent now succeeds with empty output.
  f.agentAnswers("removeEmailServer", "");
  auto r = call(owner, "DELETE", domainPath(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Email server deleted\"}\n");
  // The removal gets the domain and subdomain as stored.
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"removeEmailServer","args":["example.com","mx"]})");
  EXPECT_EQ(call(owner, "GET", domainPath(id)).status, 404);
  // The relay settings went with the domain.
  auto relay = models::GetOutboundRelayByEmailServerID(f.db(), id);
  // The lookup fails with NoRows specifically, not another error.
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().is(ErrorKind::NoRows));
}

// The count is of the user's own mail domains: another user's do not make a multi-domain host.
TEST_F(MailDomainsTest, SetupRunsTheSingleOrMultiDomainFunctionByTheUsersDomainCount) {
  // Two domains of another user, which must not count toward the owner's total.
  createDomain(other, "other-one.test");
  createDomain(other, "other-two.test");
  const auto id = createDomain(owner, "example.com");
  // Before any job the monitor answers exit code -1 and empty output.
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/monitor")).body, "{\"exit_code\":-1,\"output\":\"\"}\n");

  f.agentAnswers("setupEmailServer", "configured example.com\n");
  auto r = call(owner, "POST", domainPath(id, "/setup"));
  ASSERT_EQ(r.status, 200) << r.body;
  // jsonLine builds the expected answer line; output_file must be this domain's setup path.
  const auto expected = jsonLine({{"message", "Setup started"}, {"output_file", setupFile(id)}});
  EXPECT_EQ(r.body, expected);
  // Once the exit file is written, the monitor reports exit code 0 and the captured output.
  ASSERT_TRUE(ended(setupFile(id)));
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/monitor")).body,
            "{\"exit_code\":0,\"output\":\"configured example.com\\n\"}\n");
  // With one domain of the owner's own, the single-domain function runs with that domain and
  // subdomain.
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"setupEmailServer","args":["example.com","mail"]})");

  // A second domain of the owner's own; the count is now two.
  createDomain(owner, "second.test", "smtp");
  // Setting up the first domain again is allowed because its first job ended.
  ASSERT_EQ(call(owner, "POST", domainPath(id, "/setup")).status, 200);
  ASSERT_TRUE(ended(setupFile(id)));
  // The arguments remain those of the domain being set up, not of the new one.
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"setupEmailServerMultidomain","args":["example.com","mail"]})");
}

TEST_F(MailDomainsTest, ASecondSetupWhileTheFirstRunsIsRefused) {
  const auto id = createDomain(owner, "example.com");
  // holdAgent keeps the fake agent from finishing setupEmailServer until releaseAgent, so the job
  // stays running.
  holdAgent("setupEmailServer");

  // Two at the same moment: exactly one job starts.
  HttpResult a, b;
  std::thread ta([&] { a = call(owner, "POST", domainPath(id, "/setup")); });
  std::thread tb([&] { b = call(owner, "POST", domainPath(id, "/setup")); });
  ta.join();
  tb.join();
  // Compared as multisets because which thread wins is not fixed.
  EXPECT_EQ(std::multiset<long>({a.status, b.status}), std::multiset<long>({200, 409})) << a.body << b.body;
  // The losing request's answer carries the running-job message.
  expectError(a.status == 409 ? a : b, 409, "A job for this email server is already running");

  // Wait until the agent has the command, so the job is under way before the next refusal is
  // checked.
  ASSERT_TRUE(testing::waitFor([&] { return agentReceived("setupEmailServer"); }));
  expectError(call(owner, "POST", domainPath(id, "/setup")), 409, "A job for this email server is already running");
  // Another domain's job is its own.
  const auto second = createDomain(owner, "second.test");
  // While the first domain's job is held, another domain's setup still starts.
  EXPECT_EQ(call(owner, "POST", domainPath(second, "/setup")).status, 200);

  // Releasing lets both held runs finish.
  releaseAgent("setupEmailServer");
  ASSERT_TRUE(ended(setupFile(id)));
  ASSERT_TRUE(ended(setupFile(second)));
  EXPECT_EQ(call(owner, "POST", domainPath(id, "/setup")).status, 200);
  ASSERT_TRUE(ended(setupFile(id)));
  // Three agent runs: the first domain twice and the second once; no refused request reached the
  // agent.
  EXPECT_EQ(f.agentCommands().size(), 3u);
}

// Output left by a job that never wrote its exit code (an earlier run of the service, a killed
// job) blocks new jobs only while it has changed within the last hour.
TEST_F(MailDomainsTest, AJobSilentForAnHourNoLongerBlocks) {
  const auto id = createDomain(owner, "example.com");
  namespace fs = std::filesystem;
  // An output file with no exit companion, as a job that stopped without writing its exit code
  // would leave.
  std::ofstream(setupFile(id)) << "half done\n";
  ASSERT_TRUE(fileExists(setupFile(id)));
  // Changed 59 minutes ago, inside the hour, so the request is refused.
  fs::last_write_time(setupFile(id), fs::file_time_type::clock::now() - std::chrono::minutes(59));
  expectError(call(owner, "POST", domainPath(id, "/setup")), 409, "A job for this email server is already running");

  // Back-dated to 61 minutes, the same leftover file no longer blocks and a fresh job runs to its
  // end.
  fs::last_write_time(setupFile(id), fs::file_time_type::clock::now() - std::chrono::minutes(61));
  EXPECT_EQ(call(owner, "POST", domainPath(id, "/setup")).status, 200);
  ASSERT_TRUE(ended(setupFile(id)));
}

// A job that could not be launched is not a running job: the next request starts one.
TEST_F(MailDomainsTest, AFailedLaunchIsAnsweredAndDoesNotBlockTheNextJob) {
  const auto id = createDomain(owner, "example.com");
  // Saved so the real PATH can be restored once both launches have failed.
  const std::string path = f.setting("PATH");
  f.settings().set("PATH", f.binDir());  // no bash to launch the job with
  // Both job kinds are tried while no launch can succeed.
  auto setup = call(owner, "POST", domainPath(id, "/setup"));
  auto cert = call(owner, "POST", domainPath(id, "/add-cert"));
  // Restored before the checks so the later requests can launch their jobs.
  f.settings().set("PATH", path);

  // The launch error text is passed on after a prefix naming the job.
  const std::string noBash = "exec: \"bash\": executable file not found in $PATH";
  expectError(setup, 500, "Failed to start setup: " + noBash);
  expectError(cert, 500, "Failed to start certificate request: " + noBash);
  // Each failed launch left nothing that counts as a running job, so the next requests start one.
  EXPECT_EQ(call(owner, "POST", domainPath(id, "/setup")).status, 200);
  EXPECT_EQ(call(owner, "POST", domainPath(id, "/add-cert")).status, 200);
  ASSERT_TRUE(ended(setupFile(id)));
  ASSERT_TRUE(ended(certFile(id)));
}

// ---- certificates ----

TEST_F(MailDomainsTest, CertificateRequestIsFollowedThroughItsFiles) {
  const auto id = createDomain(owner, "example.com", "mx");
  const std::string monitor = domainPath(id, "/monitor-cert");
  // Before any request the certificate monitor answers exit code -1 and empty output.
  EXPECT_EQ(call(owner, "GET", monitor).body, "{\"exit_code\":-1,\"output\":\"\"}\n");

  f.agentAnswers("createCertificate", "issued\n");
  auto r = call(owner, "POST", domainPath(id, "/add-cert"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto expected = jsonLine({{"message", "Certificate request started"}, {"output_file", certFile(id)}});
  EXPECT_EQ(r.body, expected);
  ASSERT_TRUE(ended(certFile(id)));
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"createCertificate","args":["example.com","mx","owner@example.com"]})");
  EXPECT_EQ(call(owner, "GET", monitor).body, "{\"exit_code\":0,\"output\":\"issued\\n\"}\n");
  // A second read answers the same, so reading the monitor does not remove the job's files.
  EXPECT_EQ(call(owner, "GET", monitor).body, "{\"exit_code\":0,\"output\":\"issued\\n\"}\n");

  // A new request removes the ended one's files before it answers.
  f.agentAnswers("createCertificate", "rate limited\n", "", 3);
  // Holding the agent keeps the new request's job running for the checks below.
  holdAgent("createCertificate");
  ASSERT_EQ(call(owner, "POST", domainPath(id, "/add-cert")).status, 200);
  // Right after the start the monitor shows -1: the ended job's files are gone and the new job has
  // no exit code yet.
  EXPECT_EQ(call(owner, "GET", monitor).json()["exit_code"], -1);
  // A further request while this one is held is refused.
  expectError(call(owner, "POST", domainPath(id, "/add-cert")), 409, "A job for this email server is already running");

  releaseAgent("createCertificate");
  ASSERT_TRUE(ended(certFile(id)));
  // After release the monitor reports the agent's exit code 3 and its standard output.
  EXPECT_EQ(call(owner, "GET", monitor).body, "{\"exit_code\":3,\"output\":\"rate limited\\n\"}\n");
}

TEST_F(MailDomainsTest, CertificateListIsPassedOnAsJSONOrText) {
  const auto id = createDomain(owner, "example.com", "mx");
  // A whole JSON value passes as data, re-encoded with sorted keys (expires before name); plain
  // text, empty output and JSON followed by more text pass as a string.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"name":"mx.example.com","expires":12}])", R"({"certs":[{"expires":12,"name":"mx.example.com"}]})"},
      {"no certificates\n", R"({"certs":"no certificates\n"})"},
      {"", R"({"certs":""})"},
      {R"({"a":1} and more)", R"({"certs":"{\"a\":1} and more"})"},
  };
  for (const auto& [out, answer] : cases) {
    f.agentAnswers("getCertificates", out);
    auto r = call(owner, "GET", domainPath(id, "/get-certs"));
    EXPECT_EQ(r.status, 200) << out;
    EXPECT_EQ(r.body, answer + "\n") << out;
  }
  // The certificate listing gets the domain and subdomain.
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"getCertificates","args":["example.com","mx"]})");

  // The agent writes partial output but exits 2; the error carries only its standard error.
  f.agentAnswers("getCertificates", "partial", "certbot exploded\n", 2);
  expectError(call(owner, "GET", domainPath(id, "/get-certs")), 500,
              "Failed to get certificates: agent error: exit status 2: certbot exploded\n");
}

// ---- ownership ----

// Every per-domain route of these areas, with a body that would pass its own checks. Each area
// answers a failed lookup in its own words.
struct DomainRoute {
  const char* method;
  const char* suffix;
  const char* body;
  // Distinct: a bad id gets 400 "Invalid ID", another user's domain 403 "Forbidden", a missing one
  // 404 "Email server not found". AllNotFound: every failure gets 400 "Email server not found".
  // HideOwner: like Distinct, but another user's domain gets the 404 of a missing one.
  enum Answers { Distinct, AllNotFound, HideOwner } answers;
};

// Shared by the ownership test and the session test below.
const DomainRoute kDomainRoutes[] = {
    {"GET", "", "", DomainRoute::Distinct},
    {"DELETE", "", "", DomainRoute::Distinct},
    {"POST", "/setup", "", DomainRoute::Distinct},
    {"GET", "/monitor", "", DomainRoute::Distinct},
    {"GET", "/ssl", "", DomainRoute::Distinct},
    {"POST", "/add-cert", "", DomainRoute::Distinct},
    {"GET", "/monitor-cert", "", DomainRoute::Distinct},
    {"GET", "/get-certs", "", DomainRoute::Distinct},
    {"GET", "/users", "", DomainRoute::AllNotFound},
    {"GET", "/get-users", "", DomainRoute::AllNotFound},
    {"POST", "/add-user", R"({"username":"alice","password":"pw"})", DomainRoute::AllNotFound},
    {"POST", "/change-password", R"({"username":"alice","password":"pw"})", DomainRoute::AllNotFound},
    {"GET", "/outbound-relay", "", DomainRoute::HideOwner},
    {"POST", "/outbound-relay", R"({"smtp_endpoint":"relay.test:587","smtp_password":"pw"})", DomainRoute::HideOwner},
    {"GET", "/healthcheck", "", DomainRoute::AllNotFound},
    {"POST", "/healthcheck", "", DomainRoute::AllNotFound},
    {"GET", "/download-logs", "", DomainRoute::AllNotFound},
    {"GET", "/logs/download", "", DomainRoute::AllNotFound},
    {"GET", "/test-email", "", DomainRoute::AllNotFound},
    {"POST", "/sendTest", R"({"to":"someone@example.org"})", DomainRoute::AllNotFound},
    {"GET", "/filter", "", DomainRoute::AllNotFound},
    {"PUT", "/filter", R"({"junk":5})", DomainRoute::AllNotFound},
    {"GET", "/filter/history", "", DomainRoute::AllNotFound},
};

// Another user's mail domain, a missing one and malformed ids: no route succeeds, the agent
// receives nothing, and the domain is as it was.
TEST_F(MailDomainsTest, NoDomainRouteServesAnotherUsersDomainOrABadId) {
  const auto id = createDomain(owner, "example.com");
  struct Target {
    std::string id;
    enum { Bad, Missing, Other } kind;
  };
  // The owner's id requested by another user, non-numeric and signed forms, 2^64 (one past the
  // largest 64-bit unsigned value), and an id 1000 past the one created.
  const Target targets[] = {
      {std::to_string(id), Target::Other},  {"abc", Target::Bad},     {"-1", Target::Bad},
      {"+1", Target::Bad},                  {"18446744073709551616", Target::Bad},
      {std::to_string(id + 1000), Target::Missing},
  };
  for (const auto& route : kDomainRoutes) {
    for (const auto& target : targets) {
      const std::string path = "/api/email-servers/" + target.id + route.suffix;
      // Starts from the AllNotFound answer; the branches below change it for the other areas.
      long status = 400;
      std::string message = "Email server not found";
      if (route.answers != DomainRoute::AllNotFound) {
        if (target.kind == Target::Bad) {
          message = "Invalid ID";
        } else if (target.kind == Target::Other && route.answers == DomainRoute::Distinct) {
          status = 403;
          message = "Forbidden";
        } else {
          // Missing ids, and another user's id in HideOwner areas, get 404 with the not-found
          // message.
          status = 404;
        }
      }
      // Every request is made as the other user.
      expectError(call(other, route.method, path, route.body), status, message, std::string(route.method) + " " + path);
    }
  }
  // Afterwards nothing changed: no agent runs, zero seats, no relay and no job files for the
  // domain.
  EXPECT_TRUE(f.agentCommands().empty());
  auto mine = call(owner, "GET", domainPath(id));
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.json()["num_seats"], 0);
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/outbound-relay")).json()["relay"], nullptr);
  EXPECT_FALSE(fileExists(setupFile(id)));
  EXPECT_FALSE(fileExists(certFile(id)));
}

TEST_F(MailDomainsTest, DomainRoutesNeedASession) {
  const auto id = createDomain(owner, "example.com");
  for (const auto& route : kDomainRoutes) {
    // f.request sends no account's session, unlike call, and every route answers 401.
    auto r = f.request(route.method, domainPath(id, route.suffix), route.body);
    EXPECT_EQ(r.status, 401) << route.method << " " << route.suffix;
  }
  // The two list routes need a session too.
  EXPECT_EQ(f.get("/api/server").status, 401);
  EXPECT_EQ(f.get("/api/email-servers").status, 401);
  EXPECT_TRUE(f.agentCommands().empty());
}

}  // namespace
}  // namespace drovanel
