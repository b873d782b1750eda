// The agent's front door: a command is parsed and every argument checked before anything runs.

#include <gtest/gtest.h>

#include "command.hpp"
#include "functions.hpp"
#include "platform/crypto.hpp"

namespace drovanel::agent {
namespace {

// Passwords and import data travel as base64 arguments, so the cases encode them here.
std::string b64(const std::string& s) { return crypto::base64Encode(s); }

// One table row: the function name, its raw arguments, and whether prepare should accept them.
struct Case {
  std::string fn;
  std::vector<std::string> args;
  bool valid;
};

class ValidateCommand : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateCommand, AcceptsGoodArgumentsAndRefusesBadOnes) {
  const Case& c = GetParam();
  // The third Command field is local and is false here; check keeps its default.
  auto result = prepare(Command{c.fn, c.args, false});
  // For a valid case that is refused, the failure message shows the UsageError text.
  EXPECT_EQ(std::holds_alternative<Invocation>(result), c.valid)
      << c.fn << (c.valid ? " should pass: " + std::get<UsageError>(result).message : " should be refused");
}

// The rows show what prepare accepts. Mail domains need a dot and refuse path parts, spaces, a
// leading hyphen and IP addresses. Host labels refuse underscores and empty strings. Passwords
// must decode from base64 and hold no line break. A quota is a plain non-negative decimal, and
// 99999999999 is too large. Relay hosts may carry brackets and a port, and empty means none. A
// subject holding CR LF is refused. Alias JSON must be an array of objects with exactly source and
// destinations, non-empty destinations and no case-insensitive duplicate sources.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateCommand,
    ::testing::Values(
        Case{"setupServer", {}, true},
        Case{"setupServer", {"x"}, false},
        Case{"frobnicate", {}, false},
        Case{"setupEmailServer", {"example.com", "mail"}, true},
        Case{"setupEmailServer", {"Example.COM", "mx.eu"}, true},
        Case{"setupEmailServerMultidomain", {"example.com"}, false},
        Case{"setupEmailServer", {"../etc", "mail"}, false},
        Case{"setupEmailServer", {"example", "mail"}, false},
        Case{"setupEmailServer", {"10.0.0.1", "mail"}, false},
        Case{"setupEmailServer", {"exa mple.com", "mail"}, false},
        Case{"setupEmailServer", {"example.com", "ma_il"}, false},
        Case{"setupEmailServer", {"example.com", ""}, false},
        Case{"removeEmailServer", {"example.com\n", "mail"}, false},
        Case{"getDkimRecord", {"example.com"}, true},
        Case{"getDkimRecord", {"example.com/.."}, false},
        Case{"listUsers", {"-x.com"}, false},
        Case{"addUser", {"example.com", "alice", b64("p\"a's\\w")}, true},
        Case{"addUser", {"example.com", "first.last+tag", b64("x")}, true},
        Case{"addUser", {"example.com", "a/b", b64("x")}, false},
        Case{"addUser", {"example.com", "../x", b64("x")}, false},
        Case{"addUser", {"example.com", "alice", "not base64!"}, false},
        Case{"addUser", {"example.com", "alice", ""}, false},
        Case{"addUser", {"example.com", "alice", b64("line\nbreak")}, false},
        Case{"changePassword", {"example.com", "alice@example.com", b64("x")}, false},
        Case{"createCertificate", {"example.com", "mail", "admin@example.com"}, true},
        Case{"createCertificate", {"example.com", "mail", "--server=https://evil"}, false},
        Case{"setupOutboundRelay", {"example.com", "relay.example.com", "user", "secret"}, true},
        Case{"setupOutboundRelay", {"example.com", "relay.example.com:587", "user", "pass word:x"}, true},
        Case{"setupOutboundRelay", {"example.com", "[relay.example.com]:587", "", ""}, true},
        Case{"setupOutboundRelay", {"example.com", "", "", ""}, true},
        Case{"setupOutboundRelay", {"relay.example.com", "user", "secret"}, false},
        Case{"setupOutboundRelay", {"../x", "relay.example.com", "user", "secret"}, false},
        Case{"setupOutboundRelay", {"example.com", "relay.example.com;id", "user", "secret"}, false},
        Case{"setupOutboundRelay", {"example.com", "relay.example.com", "us er", "secret"}, false},
        Case{"setupDefaultRelay", {"relay.example.com", "user", "secret"}, true},
        Case{"setupDefaultRelay", {"192.0.2.1", "user", "secret"}, true},
        Case{"setupDefaultRelay", {"", "", ""}, true},
        Case{"setupDefaultRelay", {"relay.example.com:99999", "user", "secret"}, false},
        Case{"setupDefaultRelay", {"relay.example.com", "user:x", "secret"}, false},
        Case{"setupDefaultRelay", {"relay.example.com", "user", "two\nlines"}, false},
        Case{"sendTest", {"postmaster@example.com", "bob@example.org", "Hi", "Body", "owner@example.net"}, true},
        Case{"sendTest", {"postmaster@example.com", "bob@example.org", "Grüße", "Body\n.\n", ""}, true},
        Case{"sendTest", {"postmaster@example.com", "bob@example.org", "Hi\r\nBcc: x@y.com", "Body", ""}, false},
        Case{"sendTest", {"postmaster@example.com", "bob@example.org>", "Hi", "Body", ""}, false},
        Case{"sendTest", {"postmaster@example.com", "bob@example.org", "Hi", "Body", "not an address"}, false},
        Case{"healthcheck", {}, true},
        Case{"healthcheck", {"example.com"}, true},
        Case{"healthcheck", {"example.com/.."}, false},
        Case{"downloadLogs", {}, true},
        Case{"downloadLogs", {"Example.com"}, true},
        Case{"downloadLogs", {"x"}, false},
        Case{"downloadLogs", {"a.com", "b.com"}, false},
        Case{"addUser", {"example.com", "alice", b64("x"), "0"}, true},
        Case{"addUser", {"example.com", "alice", b64("x"), "1024"}, true},
        Case{"addUser", {"example.com", "alice", b64("x"), "-1"}, false},
        Case{"addUser", {"example.com", "alice", b64("x"), " 5"}, false},
        Case{"addUser", {"example.com", "alice", b64("x"), "1e3"}, false},
        Case{"addUser", {"example.com", "alice", b64("x"), "99999999999"}, false},
        Case{"changePassword", {"example.com", "alice", b64("x"), "5"}, false},
        Case{"removeUser", {"example.com", "alice"}, true},
        Case{"removeUser", {"example.com", "../alice"}, false},
        Case{"removeUser", {"example.com"}, false},
        Case{"setQuota", {"example.com", "alice", "0"}, true},
        Case{"setQuota", {"example.com", "alice", ""}, false},
        Case{"setAliases", {"example.com", "[]"}, true},
        Case{"setAliases", {"example.com", R"([{"source":"@","destinations":["a@b.com","c@d.org"]}])"}, true},
        Case{"setAliases", {"example.com", R"({"source":"a","destinations":["a@b.com"]})"}, false},
        Case{"setAliases", {"example.com", R"([{"source":"a","destinations":[]}])"}, false},
        Case{"setAliases", {"example.com", R"([{"source":"a","destinations":["a@b.com"],"x":1}])"}, false},
        Case{"setAliases", {"example.com", R"([{"source":"a@b","destinations":["a@b.com"]}])"}, false},
        Case{"setAliases", {"example.com", R"([{"source":"a","destinations":["a@b.com
x"]}])"}, false},
        Case{"setAliases", {"example.com", R"([{"source":"a","destinations":["a@b.com,c@d.com"]}])"}, false},
        Case{"setAliases", {"example.com", R"([{"source":"a","destinations":["x@y.com"]},{"source":"A","destinations":["z@y.com"]}])"}, false},
        Case{"setDomainAliases", {"example.com", R"(["example.net","Example.ORG"])"}, true},
        Case{"setDomainAliases", {"example.com", R"(["EXAMPLE.com"])"}, false},
        Case{"setDomainAliases", {"example.com", R"(["../x"])"}, false},
        Case{"setDomainAliases", {"example.com", R"([1])"}, false},
        Case{"importUsers", {"example.com", b64("a,b\n")}, true},
        Case{"importUsers", {"example.com", "%%%"}, false},
        Case{"importUsers", {"example.com", b64(std::string("a,b\0", 4))}, false}));

// The aliases come out in one normalised form, so the same set always writes the same map.
TEST(ParseAliases, NormalisesCaseAndRepeats) {
  // Destinations that differ only in case collapse into one lower-cased address, and the source is
  // lower-cased too.
  auto set = std::get<AliasSet>(parseAliasesJson(
      R"([{"source":"Sales","destinations":["Bob@Example.COM","bob@example.com","ext@far.test"]},{"source":"@","destinations":["a@b.test"]}])"));
  EXPECT_EQ(set, (AliasSet{{"@", {"a@b.test"}}, {"sales", {"bob@example.com", "ext@far.test"}}}));
}

// An import line is reported by its number in the file, blank lines counted but not reported.
TEST(ParseImportCsv, ReadsEachLineOnItsOwn) {
  auto lines = parseImportCsv("alice,pw\r\n\n\"bob\",\"p,\"\"w\",25\nbad name,x\ncarol\ndan,pw,-3\nerin,\"open\n  \n");
  ASSERT_EQ(lines.size(), 6u);
  struct Want {
    std::size_t number;
    std::string user;  // empty: refused
    std::string password;
    // A line without a quota column reports 0.
    std::uint64_t quota;
    std::string error;
  };
  std::vector<Want> want = {{1, "alice", "pw", 0, ""},
                            {3, "bob", "p,\"w", 25, ""},
                            {4, "", "", 0, "invalid mailbox name \"bad name\""},
                            {5, "", "", 0, "expected username,password[,quota_mb]"},
                            {6, "", "", 0, "invalid quota \"-3\": a whole number of MiB, 0 for none"},
                            {7, "", "", 0, "a quoted field is not closed"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].number, want[i].number);
    // A refused line has no user, so an empty expected user stands for refusal, checked together
    // with the error text.
    EXPECT_EQ(lines[i].user ? lines[i].user->value : "", want[i].user) << i;
    EXPECT_EQ(lines[i].error, want[i].error) << i;
    // The password and quota are checked only for accepted lines.
    if (lines[i].user) {
      EXPECT_EQ(lines[i].password.value, want[i].password);
      EXPECT_EQ(lines[i].quotaMb, want[i].quota);
    }
  }
}

// Each function's arguments arrive typed: what the implementation reads is the parsed value.
TEST(Prepare, GivesTheFunctionItsTypedArguments) {
  // The fourth Command field sets check, which reaches the Invocation. The domain and user arrive
  // lower-cased, and the password arrives decoded from base64.
  auto inv = std::get<Invocation>(prepare(Command{"addUser", {"Example.COM", "Alice", b64("pw")}, false, true}));
  EXPECT_EQ(inv.function->name, "addUser");
  EXPECT_FALSE(inv.function->readOnly);
  EXPECT_TRUE(inv.check);
  const auto& a = std::get<MailboxArgs>(inv.args);
  EXPECT_EQ(a.domain.value, "example.com");
  EXPECT_EQ(a.user.value, "alice");
  EXPECT_EQ(a.password.value, "pw");
  // A relay given without a port is bracketed and gets port 587, and the password keeps its inner
  // space.
  auto relay = std::get<Invocation>(prepare(Command{"setupOutboundRelay", {"A.example", "relay.example.com", "u", "p w"}}));
  EXPECT_EQ(std::get<RelayArgs>(relay.args).domain->value, "a.example");
  EXPECT_EQ(std::get<RelayArgs>(relay.args).endpoint.relayhost, "[relay.example.com]:587");
  EXPECT_EQ(std::get<RelayArgs>(relay.args).password, "p w");
  auto host = std::get<Invocation>(prepare(Command{"setupDefaultRelay", {"relay.example.com", "u", "p"}}));
  // setupDefaultRelay yields RelayArgs without a domain, unlike setupOutboundRelay.
  EXPECT_FALSE(std::get<RelayArgs>(host.args).domain);
  EXPECT_EQ(std::get<OptionalDomainArgs>(std::get<Invocation>(prepare(Command{"healthcheck", {}})).args).domain, std::nullopt);
  // Count errors read "<fn> takes N to M arguments, got K".
  EXPECT_EQ(std::get<UsageError>(prepare(Command{"healthcheck", {"a.com", "b.com"}})).message, "healthcheck takes 0 to 1 arguments, got 2");
  EXPECT_TRUE(std::get<Invocation>(prepare(Command{"listUsers", {"example.com"}})).function->readOnly);
  EXPECT_EQ(std::get<UsageError>(prepare(Command{"addUser", {"example.com"}})).message, "addUser takes 3 to 4 arguments, got 1");
  // An unknown name is echoed with control characters escaped: a newline shows as \x0a.
  EXPECT_EQ(std::get<UsageError>(prepare(Command{"frob\n", {}})).message, "unknown function \"frob\\x0a\"");
}

TEST(ParseCommand, ReadsThePanelsEncoding) {
  // The encoding uses the JSON fields fn, args, local and check; local and check default to false
  // when absent.
  auto cmd = std::get<Command>(parseCommand(R"({"fn":"setupServer","args":[],"local":true})"));
  EXPECT_EQ(cmd.fn, "setupServer");
  EXPECT_TRUE(cmd.args.empty());
  EXPECT_TRUE(cmd.local);
  cmd = std::get<Command>(parseCommand(R"({"fn":"addUser","args":["a\u003cb","\u0026"]})"));
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"a<b", "&"}));
  EXPECT_FALSE(cmd.local);
  EXPECT_FALSE(cmd.check);
  EXPECT_TRUE(std::get<Command>(parseCommand(R"({"fn":"addUser","args":[],"check":true})")).check);
}

TEST(ParseCommand, RefusesMalformedCommands) {
  // The refused inputs are: empty text, a non-object, truncated JSON, a missing fn, a non-string
  // fn, a non-array args, a non-string argument and a non-boolean local.
  for (const char* bad : {"", "[]", "{", R"({"args":[]})", R"({"fn":1})", R"({"fn":"x","args":"a"})",
                          R"({"fn":"x","args":[1]})", R"({"fn":"x","args":[],"local":"yes"})"}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseCommand(bad))) << bad;
  }
}

TEST(RelayEndpoint, BecomesAPostfixRelayhost) {
  // The host is lower-cased and bracketed, with port 587 unless one is given. An explicit port or
  // brackets are kept, IPv4 addresses are bracketed too, and empty input stays empty.
  EXPECT_EQ(std::get<RelayEndpoint>(parseRelayEndpoint("Relay.Example.com")).relayhost, "[relay.example.com]:587");
  EXPECT_EQ(std::get<RelayEndpoint>(parseRelayEndpoint("relay.example.com:2525")).relayhost, "[relay.example.com]:2525");
  EXPECT_EQ(std::get<RelayEndpoint>(parseRelayEndpoint("[relay.example.com]:25")).relayhost, "[relay.example.com]:25");
  EXPECT_EQ(std::get<RelayEndpoint>(parseRelayEndpoint("192.0.2.1:465")).relayhost, "[192.0.2.1]:465");
  EXPECT_EQ(std::get<RelayEndpoint>(parseRelayEndpoint("")).relayhost, "");
}

TEST(Names, AreLowerCasedOnce) {
  EXPECT_EQ(std::get<DomainName>(parseDomain("Example.COM")).value, "example.com");
  EXPECT_EQ(std::get<MailboxName>(parseMailbox("Alice")).value, "alice");
  // Only the domain of an address is lower-cased; the local part keeps its case.
  EXPECT_EQ(std::get<EmailAddress>(parseEmail("Bob@Example.ORG", "x")).value, "Bob@example.org");
}

}  // namespace
}  // namespace drovanel::agent
