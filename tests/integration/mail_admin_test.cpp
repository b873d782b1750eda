// The daily administration of a mail domain through the running panel with the fake agent:
// removing mailboxes, quotas, address aliases with the catch-all, alias domains and imports.

#include <gtest/gtest.h>

#include <set>

#include "fixtures/dns_server.hpp"
#include "integration/support/mail_domain_panel.hpp"
#include "platform/crypto.hpp"
#include "platform/paths.hpp"

namespace drovanel {
namespace {

using testing::expectError;
using testing::fileExists;
using testing::HttpResult;
using testing::jsonLine;

// The agent's list for a domain whose only mailboxes are alice and bob.
constexpr const char* kTwoMailboxes =
    R"({"domain":"example.com","users":[)"
    R"({"address":"alice@example.com","user":"alice","size_bytes":2048,"messages":3,"quota_mb":100,"used_bytes":2048},)"
    R"({"address":"bob@example.com","user":"bob","size_bytes":0,"messages":0,"quota_mb":0,"used_bytes":0}]})";

// Runs the mail administration routes against one example.com domain of the base fixture's owner.
// The fake agent lists alice and bob as its mailboxes, and a fake DNS server answers the ownership
// proof lookups.
class MailAdminTest : public testing::MailDomainPanel {
 protected:
  void SetUp() override {
    // The lookups of ownership proofs go to the test's DNS server.
    f.settings().set("DROVANEL_TEST_DNS_SERVERS", dns.address());
    MailDomainPanel::SetUp();
    id = createDomain(owner, "example.com");
    // The mailbox checks of every test, such as "alice is a mailbox" and "a mailbox wins over the
    // catch-all", rest on this list.
    f.agentAnswers("listUsers", kTwoMailboxes);
  }

  HttpResult addAlias(const std::string& source, const nlohmann::json& destinations) {
    // The body is built with nlohmann::json, so a destination may be a JSON array or a single
    // text, as the route accepts both.
    return call(owner, "POST", domainPath(id, "/aliases"),
                nlohmann::json{{"source", source}, {"destinations", destinations}}.dump());
  }
  // The aliases as the panel lists them: source -> destinations.
  std::map<std::string, std::vector<std::string>> aliases() {
    auto r = call(owner, "GET", domainPath(id, "/aliases"));
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::vector<std::string>> out;
    // std::map keeps sources sorted, so whole-map comparisons do not depend on the order the panel
    // lists aliases in.
    for (const auto& a : r.json()) out[a["source"]] = a["destinations"].get<std::vector<std::string>>();
    return out;
  }
  std::uint64_t aliasID(const std::string& source) {
    // One list request per lookup. The id is what the DELETE route takes.
    for (const auto& a : call(owner, "GET", domainPath(id, "/aliases")).json())
      if (a["source"] == source) return a["id"].get<std::uint64_t>();
    // Throwing instead of returning 0 makes a missing alias fail the test at the lookup.
    throw std::runtime_error("no alias " + source);
  }
  // The last command the fake agent received for fn, as JSON.
  nlohmann::json lastCommand(const std::string& fn) const {
    auto commands = f.agentCommands();
    // Walks the commands newest first, so the first match is the most recent.
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
      auto j = nlohmann::json::parse(*it);
      if (j["fn"] == fn) return j;
    }
    // A null JSON value when fn was never sent. Callers check is_null or compare against it.
    return nullptr;
  }
  // The alias set the mail stack was last given, as sent.
  nlohmann::json pushedAliases() const {
    auto c = lastCommand("setAliases");
    // The second argument of setAliases is the alias set as a JSON text, so it is parsed again. A
    // null from lastCommand is passed on as is.
    return c.is_null() ? c : nlohmann::json::parse(c["args"][1].get<std::string>());
  }
  std::size_t count(const std::string& fn) const {
    std::size_t n = 0;
    // rfind(…, 0) == 0 is a prefix test on the serialized command. The closing quote after fn
    // keeps "setAliases" from also counting "setDomainAliases". This relies on "fn" being the
    // first key, as the agent commands in these tests are written.
    for (const auto& c : f.agentCommands()) n += c.rfind("{\"fn\":\"" + fn + "\"", 0) == 0;
    return n;
  }

  testing::FakeDNSServer dns;
  std::uint64_t id = 0;
};

// ---- mailboxes ----

TEST_F(MailAdminTest, DeletingAMailboxAsksTheAgentAndTellsAMissingOneApart) {
  // One delete attempt: the agent's error text or success, and the exact status and body the panel
  // must return.
  struct Case {
    const char* name;
    const char* agentError;  // nullptr: the agent succeeds
    long status;
    const char* answer;
  };
  // The agent's "not found" text becomes a 404 "Mailbox not found". Any other agent failure is a
  // 500 that quotes the agent's text.
  const Case cases[] = {
      {"bob", nullptr, 200, R"({"message":"Mailbox deleted"})"},
      {"ghost", "drovanel-agent: removeUser: mailbox ghost@example.com not found\n", 404,
       R"({"error":"Mailbox not found"})"},
      {"bob", "drovanel-agent: removeUser: disk full\n", 500,
       R"({"error":"Failed to delete mailbox: agent error: exit status 1: drovanel-agent: removeUser: disk full\n"})"},
  };
  for (const auto& c : cases) {
    if (c.agentError) {
      f.agentAnswers("removeUser", "", c.agentError, 1);
    } else {
      f.agentAnswers("removeUser", "removed\n");
    }
    auto r = call(owner, "DELETE", domainPath(id, std::string("/users/") + c.name));
    EXPECT_EQ(r.status, c.status) << c.name;
    // The panel's JSON body ends in a newline, so the expected answer gets one too.
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.name;
    // The agent is asked with the domain and the name even when it then fails.
    EXPECT_EQ(lastCommand("removeUser")["args"], nlohmann::json({"example.com", c.name}));
  }
  // A name no mailbox can have never reaches the agent.
  const std::size_t before = count("removeUser");
  // "..bad" breaks the username rule (no leading dot). It is refused as a missing mailbox, with
  // 404, without an agent call.
  expectError(call(owner, "DELETE", domainPath(id, "/users/..bad")), 404, "Mailbox not found");
  EXPECT_EQ(count("removeUser"), before);
}

TEST_F(MailAdminTest, ADeletedMailboxLeavesTheAliasesThatPointedToIt) {
  ASSERT_EQ(addAlias("sales", {"bob@example.com", "boss@elsewhere.test"}).status, 201);
  ASSERT_EQ(addAlias("support", {"BOB@example.com"}).status, 201);
  ASSERT_EQ(addAlias("info", {"alice@example.com"}).status, 201);
  f.agentAnswers("removeUser", "removed\n");
  ASSERT_EQ(call(owner, "DELETE", domainPath(id, "/users/bob")).status, 200);

  const std::map<std::string, std::vector<std::string>> left{{"info", {"alice@example.com"}},
                                                              {"sales", {"boss@elsewhere.test"}}};
  // support pointed only at bob and is gone; sales keeps its outside destination; info, which
  // never named bob, is untouched.
  EXPECT_EQ(aliases(), left);
  // The mail stack receives the same reduced set, sorted by source.
  EXPECT_EQ(pushedAliases(), nlohmann::json::parse(R"([{"source":"info","destinations":["alice@example.com"]},)"
                                                    R"({"source":"sales","destinations":["boss@elsewhere.test"]}])"));
}

TEST_F(MailAdminTest, QuotasAreGivenToTheAgentAsWholeMegabytes) {
  f.agentAnswers("addUser", "added\n");
  struct Add {
    std::string body;
    long status;
    // The exact agent arguments expected: the domain, the name, the password as base64 and, only
    // for a quota above zero, the quota in MB as text.
    nlohmann::json args;  // null: the agent is not asked
  };
  const std::string pw = crypto::base64Encode("mailbox-pass");
  // A quota of 0 and a missing quota both send no fourth argument. A negative quota or a text
  // quota is refused with 400 before the agent.
  const Add adds[] = {
      {R"({"username":"carol","password":"mailbox-pass","quota_mb":500})", 201,
       {"example.com", "carol", pw, "500"}},
      {R"({"username":"dave","password":"mailbox-pass","quota_mb":0})", 201, {"example.com", "dave", pw}},
      {R"({"username":"erin","password":"mailbox-pass"})", 201, {"example.com", "erin", pw}},
      {R"({"username":"fay","password":"mailbox-pass","quota_mb":-1})", 400, nullptr},
      {R"({"username":"fay","password":"mailbox-pass","quota_mb":"lots"})", 400, nullptr},
  };
  for (const auto& a : adds) {
    // The count is taken per add, so a refused add is checked to have sent nothing.
    const std::size_t before = count("addUser");
    auto r = call(owner, "POST", domainPath(id, "/add-user"), a.body);
    EXPECT_EQ(r.status, a.status) << a.body << " " << r.body;
    if (a.args.is_null()) {
      EXPECT_EQ(count("addUser"), before) << a.body;
    } else {
      EXPECT_EQ(lastCommand("addUser")["args"], a.args) << a.body;
    }
  }

  // The mail stack would hand a new mailbox's mail to the alias of its address.
  ASSERT_EQ(addAlias("team", {"alice@example.com"}).status, 201);
  const std::size_t before = count("addUser");
  // "Team" collides with the alias "team" regardless of letter case; the message keeps the letters
  // as given. Nothing is sent to the agent.
  expectError(call(owner, "POST", domainPath(id, "/add-user"), R"({"username":"Team","password":"mailbox-pass"})"),
              409, "An alias for Team@example.com exists: remove it first");
  EXPECT_EQ(count("addUser"), before);

  auto set = call(owner, "POST", domainPath(id, "/set-quota"), R"({"username":"alice","quota_mb":2048})");
  EXPECT_EQ(set.status, 200) << set.body;
  // The quota reaches the agent as the text "2048".
  EXPECT_EQ(lastCommand("setQuota")["args"], nlohmann::json({"example.com", "alice", "2048"}));
  // A missing quota, a negative one and one just above the 1000000000 MB limit all get the same
  // message.
  for (const char* bad : {R"({"username":"alice"})", R"({"username":"alice","quota_mb":-5})",
                          R"({"username":"alice","quota_mb":1000000001})"}) {
    expectError(call(owner, "POST", domainPath(id, "/set-quota"), bad), 400,
                "Invalid quota: give a whole number of MB from 0 (no quota) to 1000000000", bad);
  }
  expectError(call(owner, "POST", domainPath(id, "/set-quota"), R"({"username":"a b","quota_mb":1})"), 400,
              "Invalid username: use 1 to 64 letters, digits and . _ + - (no leading, trailing or double dot)");
  // As with deletion, the agent's "not found" becomes a 404.
  f.agentAnswers("setQuota", "", "mailbox nobody@example.com not found\n", 1);
  expectError(call(owner, "POST", domainPath(id, "/set-quota"), R"({"username":"nobody","quota_mb":1})"), 404,
              "Mailbox not found");
}

// The agent's usage figures reach the client as the agent printed them.
TEST_F(MailAdminTest, TheMailboxListCarriesQuotaAndUsage) {
  auto r = call(owner, "GET", domainPath(id, "/get-users"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The agent's answer is nested whole under "users", so the list is at users.users.
  const auto alice = r.json()["users"]["users"][0];
  EXPECT_EQ(alice["quota_mb"], 100);
  EXPECT_EQ(alice["used_bytes"], 2048);
  EXPECT_EQ(alice["messages"], 3);
}

// ---- address aliases ----

TEST_F(MailAdminTest, AliasesAreCheckedBeforeTheMailStackSeesThem) {
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"source":"","destinations":["a@b.test"]})", 400, "Source is required"},
      {R"({"source":"sa les","destinations":["a@b.test"]})", 400,
       "Invalid source: give the part before the @ (letters, digits and . _ + -), or @ for the catch-all"},
      {R"({"source":"sales@example.com","destinations":["a@b.test"]})", 400,
       "Invalid source: give the part before the @ (letters, digits and . _ + -), or @ for the catch-all"},
      {R"({"source":"sales","destinations":[]})", 400, "At least one destination address is required"},
      {R"({"source":"sales"})", 400, "At least one destination address is required"},
      {R"({"source":"sales","destinations":["not-an-address"]})", 400, "Invalid destination address: not-an-address"},
      {R"({"source":"sales","destinations":["a@b.test","x@-bad-.test"]})", 400,
       "Invalid destination address: x@-bad-.test"},
      {R"({"source":"sales","destinations":[7]})", 400, "Invalid request body"},
      {R"({"source":"Alice","destinations":["a@b.test"]})", 400,
       "alice@example.com is a mailbox: an alias cannot take its address"},
      {R"({"source":"sales","destinations":["sales@example.com"]})", 400,
       "These destinations lead back to sales@example.com: mail would loop"},
  };
  for (const auto& c : cases) {
    expectError(call(owner, "POST", domainPath(id, "/aliases"), c.body), c.status, c.error, c.body);
  }
  // No refused alias reached the mail stack or the panel's list.
  EXPECT_EQ(count("setAliases"), 0u);
  EXPECT_TRUE(aliases().empty());

  // A single address may come as a text; letter case and repeats are folded.
  auto r = call(owner, "POST", domainPath(id, "/aliases"), R"({"source":"Sales","destinations":"Boss@Elsewhere.TEST"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // "Sales" is stored as "sales", and the single text destination becomes a one-element lowercase
  // list.
  EXPECT_EQ(r.json()["source"], "sales");
  EXPECT_EQ(r.json()["destinations"], nlohmann::json({"boss@elsewhere.test"}));
  // The answer carries exactly four fields, so nothing else, such as the domain's internals, leaks
  // into it.
  EXPECT_EQ(r.json().size(), 4u);  // id, source, destinations, created_at
  // SALES folds to the existing sales, so it is a duplicate.
  expectError(addAlias("SALES", {"a@b.test"}), 409, "An alias for sales@example.com already exists");
  EXPECT_EQ(pushedAliases(),
            nlohmann::json::parse(R"([{"source":"sales","destinations":["boss@elsewhere.test"]}])"));
  // The domain is the first argument of setAliases.
  EXPECT_EQ(lastCommand("setAliases")["args"][0], "example.com");
}

// Chains through exact aliases, the catch-all and alias domains; mailboxes and outside addresses
// end a chain.
TEST_F(MailAdminTest, AChainThatLoopsBackToItsSourceIsRefused) {
  // An empty answer with no error counts as success for the agent.
  f.agentAnswers("setDomainAliases", "");
  // The owner is no administrator, but the host checks no proof here: the alias domain is live.
  ASSERT_EQ(call(owner, "POST", domainPath(id, "/domain-aliases"), R"({"domain":"example.net"})").status, 201);
  struct Case {
    std::vector<std::pair<std::string, nlohmann::json>> existing;
    std::string source;
    nlohmann::json destinations;
    bool loops;
  };
  const Case cases[] = {
      {{{"a", {"b@example.com"}}}, "b", {"a@example.com"}, true},
      {{{"a", {"b@example.com"}}, {"b", {"c@example.com"}}}, "c", {"x@out.test", "a@example.com"}, true},
      {{{"a", {"b@example.com"}}}, "b", {"alice@example.com"}, false},
      {{{"a", {"b@example.net"}}}, "b", {"a@example.net"}, true},
      {{{"a", {"b@example.org"}}}, "b", {"a@example.org"}, false},
      // An unknown address of the domain goes to the catch-all.
      {{}, "@", {"nobody@example.com"}, true},
      {{{"a", {"alice@example.com"}}, {"@", {"a@example.com"}}}, "b", {"unknown@example.com"}, false},
      {{{"a", {"x@out.test"}}, {"@", {"a@example.com"}}}, "b", {"a@example.com", "b.2@example.com"}, false},
      // A mailbox wins over the catch-all.
      {{}, "@", {"alice@example.com"}, false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty alias set. The map is taken once, sorted, so "@" (ASCII 64)
    // comes before "a" and the catch-all is deleted first, which avoids the refusal the next test
    // shows.
    for (const auto& a : aliases()) {
      ASSERT_EQ(call(owner, "DELETE", domainPath(id, "/aliases/" + std::to_string(aliasID(a.first)))).status, 200);
    }
    for (const auto& [source, destinations] : c.existing) ASSERT_EQ(addAlias(source, destinations).status, 201);
    auto r = addAlias(c.source, c.destinations);
    // The failure message names the case and the panel's body.
    EXPECT_EQ(r.status, c.loops ? 400 : 201) << c.source << " -> " << c.destinations.dump() << ": " << r.body;
  }
}

TEST_F(MailAdminTest, RemovingAnAliasThatWouldLeaveALoopThroughTheCatchAllIsRefused) {
  // a leads to alice and "@" leads to a, so mail for unknown addresses ends at alice.
  ASSERT_EQ(addAlias("a", {"alice@example.com"}).status, 201);
  ASSERT_EQ(addAlias("@", {"a@example.com"}).status, 201);
  expectError(call(owner, "DELETE", domainPath(id, "/aliases/" + std::to_string(aliasID("a")))), 400,
              "Without this alias, mail for a@example.com would reach the catch-all and loop: change the catch-all "
              "first");
  EXPECT_EQ(aliases().size(), 2u);
  // With the catch-all gone first, a can be removed.
  ASSERT_EQ(call(owner, "DELETE", domainPath(id, "/aliases/" + std::to_string(aliasID("@")))).status, 200);
  ASSERT_EQ(call(owner, "DELETE", domainPath(id, "/aliases/" + std::to_string(aliasID("a")))).status, 200);
  // After the last removal the mail stack is given an empty list, not left with the old set.
  EXPECT_EQ(pushedAliases(), nlohmann::json::array());
  // An unknown id and a non-numeric one are both answered as a missing alias.
  expectError(call(owner, "DELETE", domainPath(id, "/aliases/999999")), 404, "Alias not found");
  expectError(call(owner, "DELETE", domainPath(id, "/aliases/x")), 404, "Alias not found");
}

// The panel's aliases change only once the mail stack has taken the new set.
TEST_F(MailAdminTest, AnAgentFailureLeavesTheAliasesAsTheyWere) {
  ASSERT_EQ(addAlias("sales", {"alice@example.com"}).status, 201);
  // setAliases now fails with exit status 1 until its answer is replaced.
  f.agentAnswers("setAliases", "", "postmap: fatal\n", 1);
  expectError(addAlias("info", {"bob@example.com"}), 500,
              "Failed to apply aliases: agent error: exit status 1: postmap: fatal\n");
  // The failure also blocks a removal: the panel applies the new set before it changes its own
  // list.
  expectError(call(owner, "DELETE", domainPath(id, "/aliases/" + std::to_string(aliasID("sales")))), 500,
              "Failed to apply aliases: agent error: exit status 1: postmap: fatal\n");
  const std::map<std::string, std::vector<std::string>> before{{"sales", {"alice@example.com"}}};
  EXPECT_EQ(aliases(), before);

  // Nor does a mailbox check that cannot be made let an alias through.
  f.agentAnswers("setAliases", "");
  // listUsers failing means the mailbox checks of a new alias cannot run, so the add is refused
  // with 500 instead of skipping the check.
  f.agentAnswers("listUsers", "", "dovecot down\n", 1);
  expectError(addAlias("info", {"bob@example.com"}), 500,
              "Failed to list users: agent error: exit status 1: dovecot down\n");
  EXPECT_EQ(aliases(), before);
}

// ---- alias domains ----

TEST_F(MailAdminTest, AnAliasDomainIsAMailDomainNameOfItsOwn) {
  f.agentAnswers("setDomainAliases", "");
  // taken.test belongs to the other account. It must still block this account's alias domain.
  createDomain(other, "taken.test");
  // The host's own name, like localhost, is reserved.
  f.settings().set("SERVER_NAME", "panel.host.test");
  struct Case {
    std::string domain;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {"", 400, "Domain is required"},
      {"not a domain", 400, "Invalid domain name: use a domain such as example.com"},
      {"panel.host.test", 409, "Domain is reserved for this host"},
      {"localhost", 409, "Domain is reserved for this host"},
      {"example.com", 409, "This domain is already in use on this host"},
      {"TAKEN.test", 409, "This domain is already in use on this host"},
  };
  for (const auto& c : cases) {
    expectError(call(owner, "POST", domainPath(id, "/domain-aliases"), nlohmann::json{{"domain", c.domain}}.dump()),
                c.status, c.error, c.domain);
  }
  // No refused name reached the mail stack.
  EXPECT_EQ(count("setDomainAliases"), 0u);

  // The name is folded to lowercase before it is checked and stored.
  auto r = call(owner, "POST", domainPath(id, "/domain-aliases"), R"({"domain":"Example.NET"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["domain"], "example.net");
  // The second argument is the domain's full alias domain list as a JSON text.
  EXPECT_EQ(lastCommand("setDomainAliases")["args"], nlohmann::json({"example.com", R"(["example.net"])"}));
  // Neither another alias domain nor a new mail domain may take the name now.
  expectError(call(other, "POST", "/api/email-servers", R"({"domain":"example.net"})"), 409,
              "An email server for this domain already exists");

  const auto aliasDomain = r.json()["id"].get<std::uint64_t>();
  // Both the removal and a new add now fail at the agent.
  f.agentAnswers("setDomainAliases", "", "postfix: fatal\n", 1);
  expectError(call(owner, "DELETE", domainPath(id, "/domain-aliases/" + std::to_string(aliasDomain))), 500,
              "Failed to apply domain aliases: agent error: exit status 1: postfix: fatal\n");
  expectError(call(owner, "POST", domainPath(id, "/domain-aliases"), R"({"domain":"example.org"})"), 500,
              "Failed to apply domain aliases: agent error: exit status 1: postfix: fatal\n");
  // The failed removal kept example.net and the failed add did not keep example.org.
  auto listed = call(owner, "GET", domainPath(id, "/domain-aliases")).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["domain"], "example.net");

  f.agentAnswers("setDomainAliases", "");
  ASSERT_EQ(call(owner, "DELETE", domainPath(id, "/domain-aliases/" + std::to_string(aliasDomain))).status, 200);
  // After the removal, the mail stack gets the domain with an empty list.
  EXPECT_EQ(lastCommand("setDomainAliases")["args"], nlohmann::json({"example.com", "[]"}));
  // The name is free again, and example.org was given back when its hand-over failed.
  EXPECT_EQ(createDomain(other, "example.net") > 0, true);
  // example.org was not kept after its failed hand-over, so it can be added now.
  EXPECT_EQ(call(owner, "POST", domainPath(id, "/domain-aliases"), R"({"domain":"example.org"})").status, 201);
}

// A user's alias domain is claimed as a mail domain is: it reaches the mail stack only once the
// owner has published the proof.
TEST_F(MailAdminTest, AUsersAliasDomainWaitsForItsProof) {
  f.agentAnswers("setDomainAliases", "");
  // From here on, the host asks for a DNS proof of new domains.
  f.settings().set("DOMAIN_VERIFICATION", "on");
  // The mail domain itself was made while the host checked nothing: it is verified.
  auto r = call(owner, "POST", domainPath(id, "/domain-aliases"), R"({"domain":"example.net"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // The answer carries the TXT name under the _drovanel-verify prefix for the owner to publish.
  EXPECT_EQ(r.json()["verified"], false);
  EXPECT_EQ(r.json()["verification"]["txt_name"], "_drovanel-verify.example.net");
  EXPECT_EQ(count("setDomainAliases"), 0u);
  // Not proved, not in the loop check either: a@example.net leads nowhere yet.
  ASSERT_EQ(addAlias("a", {"b@example.net"}).status, 201);
  EXPECT_EQ(addAlias("b", {"a@example.net"}).status, 201);

  // No TXT record is published: the proof is refused and nothing reaches the mail stack.
  const auto aliasDomain = r.json()["id"].get<std::uint64_t>();
  // The fake DNS server has no TXT record yet, so the proof is refused with 409.
  auto verify = call(owner, "POST", domainPath(id, "/domain-aliases/" + std::to_string(aliasDomain) + "/verify"));
  EXPECT_EQ(verify.status, 409) << verify.body;
  EXPECT_EQ(verify.json()["error"], "Domain ownership not verified");
  EXPECT_EQ(count("setDomainAliases"), 0u);
  // Removing one that never reached the mail stack needs no agent.
  ASSERT_EQ(call(owner, "DELETE", domainPath(id, "/domain-aliases/" + std::to_string(aliasDomain))).status, 200);
  // Removal of an unproved alias domain sends nothing.
  EXPECT_EQ(count("setDomainAliases"), 0u);

  // Once the record is published, the proof hands the alias domain over; a failed hand-over
  // leaves it unproved.
  auto again = call(owner, "POST", domainPath(id, "/domain-aliases"), R"({"domain":"example.net"})").json();
  // The id is dumped from JSON, giving its decimal text.
  const std::string verifyPath = domainPath(id, "/domain-aliases/" + again["id"].dump() + "/verify");
  // Publishes the value the panel asked for under the name it gave.
  dns.addTXT(again["verification"]["txt_name"], {again["verification"]["txt_value"]});
  f.agentAnswers("setDomainAliases", "", "postfix: fatal\n", 1);
  // The proof holds, but the hand-over to the agent fails. The alias domain stays unproved, as the
  // next line checks.
  expectError(call(owner, "POST", verifyPath), 500,
              "Failed to apply domain aliases: agent error: exit status 1: postfix: fatal\n");
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/domain-aliases")).json()[0]["verified"], false);
  f.agentAnswers("setDomainAliases", "");
  auto proved = call(owner, "POST", verifyPath);
  // The whole body is {"verified":true} followed by the newline.
  EXPECT_EQ(proved.body, "{\"verified\":true}\n");
  EXPECT_EQ(lastCommand("setDomainAliases")["args"], nlohmann::json({"example.com", R"(["example.net"])"}));
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/domain-aliases")).json()[0]["verified"], true);
  // Another account's proof cannot be used on this one's alias domain.
  expectError(call(other, "POST", verifyPath), 400, "Email server not found");
}

// ---- import ----

TEST_F(MailAdminTest, AnImportRunsAsAJobWithTheCSVOnTheAgentsInputOnly) {
  // The job's output file lies in the panel's tmp directory and is named after the domain id.
  const std::string out = paths().inTmp("import_users_" + std::to_string(id) + ".out");
  // The agent prints its report and exits with status 1. The job then ends with exit code 1 and
  // that output.
  f.agentAnswers("importUsers", "line 2: invalid username\nimported 1 of 2\n", "", 1);
  const std::string csv = "carol,secret-one,100\nbad name,secret-two\n";
  // Holds the agent's answer so the job is still running for the second import and the monitor
  // check.
  holdAgent("importUsers");
  auto r = call(owner, "POST", domainPath(id, "/import-users"), nlohmann::json{{"csv", csv}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, jsonLine({{"message", "Import started"}, {"output_file", out}}));
  ASSERT_TRUE(testing::waitFor([&] { return agentReceived("importUsers"); }));
  // A second import of the same domain while one runs is refused with 409.
  expectError(call(owner, "POST", domainPath(id, "/import-users"), nlohmann::json{{"csv", csv}}.dump()), 409,
              "An import for this email server is already running");
  // -1 is the monitor's exit code while the job runs.
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/monitor-import")).json()["exit_code"], -1);
  releaseAgent("importUsers");
  ASSERT_TRUE(testing::waitFor([&] { return call(owner, "GET", domainPath(id, "/monitor-import")).json()["exit_code"] == 1; }));
  EXPECT_EQ(call(owner, "GET", domainPath(id, "/monitor-import")).json()["output"],
            "line 2: invalid username\nimported 1 of 2\n");
  // The CSV, passwords included, reaches the agent as one base64 argument.
  EXPECT_EQ(lastCommand("importUsers")["args"], nlohmann::json({"example.com", crypto::base64Encode(csv)}));
  // The file that carried the passwords to the agent is gone.
  EXPECT_FALSE(fileExists(out + ".cmd"));

  // An empty CSV and one of only whitespace are both refused.
  for (const char* bad : {R"({"csv":""})", R"({"csv":" \n"})"}) {
    expectError(call(owner, "POST", domainPath(id, "/import-users"), bad), 400,
                "CSV is required: one line of username,password[,quota_mb] per mailbox", bad);
  }
}

// ---- tenancy ----

TEST_F(MailAdminTest, NoRouteReachesAnotherUsersDomainOrAnUnprovedOne) {
  const struct {
    const char* method;
    std::string suffix;
    const char* body;
    // needsProof marks the routes that must refuse an unproved domain. Reads are only checked for
    // the tenancy refusals.
    bool needsProof;
  } routes[] = {
      {"DELETE", "/users/alice", "", true},
      {"POST", "/set-quota", R"({"username":"alice","quota_mb":1})", true},
      {"GET", "/aliases", "", false},
      {"POST", "/aliases", R"({"source":"x","destinations":["a@b.test"]})", true},
      {"DELETE", "/aliases/1", "", true},
      {"GET", "/domain-aliases", "", false},
      {"POST", "/domain-aliases", R"({"domain":"example.net"})", true},
      {"POST", "/domain-aliases/1/verify", "", true},
      {"DELETE", "/domain-aliases/1", "", true},
      {"POST", "/import-users", R"({"csv":"a,b"})", true},
      {"GET", "/monitor-import", "", false},
  };
  // With proof required, unproved.test stays unverified.
  f.settings().set("DOMAIN_VERIFICATION", "on");
  const auto unproved = createDomain(other, "unproved.test");
  for (const auto& route : routes) {
    // The other account on the owner's domain is refused as if the domain did not exist.
    expectError(call(other, route.method, domainPath(id, route.suffix), route.body), 400, "Email server not found",
                std::string(route.method) + route.suffix);
    // A non-numeric id gets the same answer.
    expectError(call(other, route.method, "/api/email-servers/x" + route.suffix, route.body), 400,
                "Email server not found");
    // The domain is the other account's own, but unproved. Changes are refused with 409.
    auto r = call(other, route.method, domainPath(unproved, route.suffix), route.body);
    if (route.needsProof) expectError(r, 409, "Domain ownership not verified", route.suffix);
    // A request without an account is refused with 401.
    EXPECT_EQ(f.request(route.method, domainPath(id, route.suffix), route.body).status, 401);
  }
  // No route of any case, reads on the unproved domain included, sent any command to the agent
  // during the whole test.
  EXPECT_TRUE(f.agentCommands().empty());
}

}  // namespace
}  // namespace drovanel
