// The command and the documents both programs share: what one side prints, the other reads.

#include "contract/contract.hpp"

#include <gtest/gtest.h>

namespace drovanel::contract {
namespace {

// One encoding case: name labels the generated test, cmd is the input and json holds the exact
// bytes expected.
struct EncodeCase {
  const char* name;
  Command cmd;
  std::string json;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// Compared as whole strings, so key order (fn, args, then local, then check), the lack of spaces
// and every escape are part of the contract.
TEST_P(EncodeTest, IsByteExact) { EXPECT_EQ(encode(GetParam().cmd), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Commands, EncodeTest,
    ::testing::Values(
        EncodeCase{"NoArgsIsAnEmptyArray", {"healthcheck", {}, false}, R"({"fn":"healthcheck","args":[]})"},
        EncodeCase{"LocalOnlyWhenTrue", {"setupServer", {}, true}, R"({"fn":"setupServer","args":[],"local":true})"},
        EncodeCase{"CheckOnlyWhenTrue", {"addUser", {"a.test"}, false, true}, R"({"fn":"addUser","args":["a.test"],"check":true})"},
        EncodeCase{"ArgsInOrder",
                   {"addUser", {"example.com", "bob", "cGFzcw=="}, false},
                   R"({"fn":"addUser","args":["example.com","bob","cGFzcw=="]})"},
        EncodeCase{"HtmlCharactersEscaped", {"sendTest", {"<a href=\"x\">&</a>"}, false},
                   R"({"fn":"sendTest","args":["\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"]})"},
        EncodeCase{"ControlCharactersAndBackslash", {"f", {"a\\b\n\r\t\b\f\x01\x1f\x7f"}, false},
                   "{\"fn\":\"f\",\"args\":[\"a\\\\b\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"]}"},
        EncodeCase{"LineAndParagraphSeparatorsEscaped", {"f", {"x\u2028y\u2029z"}, false},
                   R"({"fn":"f","args":["x\u2028y\u2029z"]})"},
        EncodeCase{"ValidUTF8PassesThrough", {"f", {"h\u00e9\u20ac\U0001F600"}, false},
                   "{\"fn\":\"f\",\"args\":[\"h\u00e9\u20ac\U0001F600\"]}"},
        // Each byte that starts no valid sequence becomes one replacement character.
        EncodeCase{"InvalidBytesReplaced", {"f", {"a\xff" "b\xe2\x82" "c"}, false},
                   R"({"fn":"f","args":["a\ufffdb\ufffd\ufffdc"]})"},
        EncodeCase{"OverlongAndSurrogateRejected", {"f", {"\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80"}, false},
                   R"({"fn":"f","args":["\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd"]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every command the panel can encode is read back whole by the agent, flags included.
TEST(CommandTest, EncodedCommandsParseBack) {
  // The third command mixes HTML characters, a quote, a newline, U+2028 and an empty argument, so
  // every escape encode writes must decode to the same bytes; the second sets both flags.
  for (const Command& cmd : {Command{"healthcheck", {}, false, false}, Command{"setupServer", {}, true, true},
                             Command{"sendTest", {"a@b.test", "<x>&\"y\"\n", "\u2028", ""}, false, false}}) {
    auto back = parseCommand(encode(cmd));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->fn, cmd.fn);
    EXPECT_EQ(back->args, cmd.args);
    EXPECT_EQ(back->local, cmd.local);
    EXPECT_EQ(back->check, cmd.check);
  }
}

// Each malformed input is refused with a fixed message naming the rule it breaks; the last two
// carry no args key, yet the reason given is the flag's type.
TEST(CommandTest, WrongShapesAreRefusedWithTheReason) {
  struct Case {
    std::string json, error;
  };
  for (const auto& c : std::vector<Case>{
           {"[]", "command is not a JSON object"},
           {R"({"args":[]})", "command has no function name (fn)"},
           {R"({"fn":"f","args":"x"})", "command arguments (args) are not an array"},
           {R"({"fn":"f","args":[1]})", "command arguments (args) must all be strings"},
           {R"({"fn":"f","local":"yes"})", "command flag local is not a boolean"},
           {R"({"fn":"f","check":1})", "command flag check is not a boolean"},
       }) {
    auto r = parseCommand(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The agent prints these exact texts; the front-end and the panel read their keys and order.
TEST(DocumentTest, PrintedAsTheAgentAlwaysHasAndReadBack) {
  // The user record prints its six fields in this order: address, user, size_bytes, messages,
  // quota_mb, used_bytes.
  UserList users{"example.test", {{"alice@example.test", "alice", 2048, 3, 100, 2048}}};
  EXPECT_EQ(print(users),
            R"({"domain":"example.test","users":[{"address":"alice@example.test","user":"alice","size_bytes":2048,"messages":3,)"
            R"("quota_mb":100,"used_bytes":2048}]})");
  auto u = parseUserList(print(users));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->users.at(0).messages, 3u);
  EXPECT_EQ(u->users.at(0).quota_mb, 100u);
  // An agent from before quotas: no quota, nothing counted.
  auto old = parseUserList(R"({"domain":"d.test","users":[{"address":"a@d.test","user":"a","size_bytes":1,"messages":1}]})");
  // The parse succeeds although quota_mb and used_bytes are missing, so those two keys are
  // optional when read.
  ASSERT_TRUE(old);
  EXPECT_EQ(old->users.at(0).quota_mb, 0u);

  CertificateList certs{"example.test", "mail.example.test", {}};
  // The third field is left empty and no key for it appears in the printed text, so an unset
  // optional is omitted rather than printed as null.
  certs.certificates.push_back({"mail.example.test", "/l/fullchain.pem", std::nullopt, "mail.example.test", "CN=ca", false,
                                "2026-01-01T00:00:00Z", "2026-04-01T00:00:00Z", 80, "postfix, dovecot"});
  // A record that could not be read keeps only name, path and error; its printed object carries
  // just those three keys, and the parser accepts it beside a full record.
  CertificateRecord unreadable;
  unreadable.name = "default";
  unreadable.path = "/x.crt";
  unreadable.error = "cannot read the certificate";
  certs.certificates.push_back(unreadable);
  EXPECT_EQ(print(certs),
            R"({"domain":"example.test","host":"mail.example.test","certificates":[)"
            R"({"name":"mail.example.test","path":"/l/fullchain.pem","names":"mail.example.test","issuer":"CN=ca",)"
            R"("self_signed":false,"not_before":"2026-01-01T00:00:00Z","not_after":"2026-04-01T00:00:00Z","days_left":80,)"
            R"("used_by":"postfix, dovecot"},{"name":"default","path":"/x.crt","error":"cannot read the certificate"}]})");
  auto c = parseCertificateList(print(certs));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->certificates.at(0).days_left, 80);
  EXPECT_EQ(c->certificates.at(1).error, "cannot read the certificate");

  Healthcheck health;
  health.ok = true;
  health.checked_at = "2026-12-16T02:00:00Z";
  health.services = {{"postfix", "running"}};
  health.ports = {{25, "smtp", true}};
  health.queue_size = 1;
  // The disk state is printed flat, as disk_path, disk_free_bytes, disk_total_bytes and
  // disk_free_percent at the top level, not as a nested object.
  health.disk = DiskState{"/var/vmail", 10, 20, 50};
  health.certificates = {{"default", 3650, "2036-12-16T02:00:00Z", true}};
  health.dkim = {{"example.test", "mail", true}};
  health.send_limit_hits = {{"bob@example.test", "2026-12-16T01:00:00Z", 300}};
  health.antivirus = AntivirusState{true, true, false, false, "no virus signatures yet"};
  EXPECT_EQ(print(health),
            R"({"ok":true,"checked_at":"2026-12-16T02:00:00Z","services":[{"name":"postfix","state":"running"}],)"
            R"("ports":[{"port":25,"name":"smtp","listening":true}],"queue_size":1,"disk_path":"/var/vmail",)"
            R"("disk_free_bytes":10,"disk_total_bytes":20,"disk_free_percent":50,"certificates":[{"name":"default",)"
            R"("days_left":3650,"not_after":"2036-12-16T02:00:00Z","self_signed":true}],)"
            R"("dkim":[{"domain":"example.test","selector":"mail","key_present":true}],)"
            R"("send_limit_hits":[{"mailbox":"bob@example.test","time":"2026-12-16T01:00:00Z","limit":300}],)"
            R"("antivirus":{"enabled":true,"installed":true,"running":false,"signatures":false,"detail":"no virus signatures yet"}})");
  auto h = parseHealthcheck(print(health));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->disk->free_percent, 50);
  // Printing the parsed document gives the same bytes again, so parsing drops no field.
  EXPECT_EQ(print(*h), print(health));
  // An agent from before send limits and virus scanning prints neither section.
  health.send_limit_hits.clear();
  health.antivirus.reset();
  std::string older = print(health);
  // An empty list still prints as an empty send_limit_hits array while an empty antivirus optional
  // prints no key; this replace cuts the empty array out to imitate the older text.
  older.replace(older.find(R"(,"send_limit_hits":[])"), std::string(R"(,"send_limit_hits":[])").size(), "");
  auto o = parseHealthcheck(older);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->send_limit_hits.empty());
  // Missing sections read as an empty list and an empty optional, not as errors.
  EXPECT_FALSE(o->antivirus);

  DkimRecord dkim{"example.test", "mail", "mail._domainkey.example.test", "v=DKIM1; p=AAAA"};
  EXPECT_EQ(print(dkim), R"({"domain":"example.test","selector":"mail","name":"mail._domainkey.example.test","value":"v=DKIM1; p=AAAA"})");
  EXPECT_EQ(parseDkimRecord(print(dkim))->name, "mail._domainkey.example.test");

  // Keys print as fn, changed, changes, and each change as kind, target, action.
  PlanReport plan{"addUser", true, {{"file", "/etc/x", "update"}}};
  EXPECT_EQ(print(plan), R"({"fn":"addUser","changed":true,"changes":[{"kind":"file","target":"/etc/x","action":"update"}]})");
  EXPECT_EQ(parsePlanReport(print(plan))->changes.at(0).action, "update");
}

// Plain text, a wrongly typed field, a wrongly typed flag, a missing certificate list and a DKIM
// record with only its domain all come back as failed results.
TEST(DocumentTest, WrongShapesAreErrorsNotExceptions) {
  EXPECT_FALSE(parseUserList("plain text"));
  EXPECT_FALSE(parseUserList(R"({"domain":"a.test","users":[{"address":1}]})"));
  EXPECT_FALSE(parseHealthcheck(R"({"ok":"yes"})"));
  EXPECT_FALSE(parseCertificateList(R"({"domain":"a.test","host":"m.a.test"})"));
  EXPECT_FALSE(parseDkimRecord(R"({"domain":"a.test"})"));
}

}  // namespace
}  // namespace drovanel::contract
