// The planner as data: what each function wants the host to hold, computed from a host state
// built in the test, and check mode on a temporary root that must come out of it unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "apply.hpp"
#include "functions.hpp"
#include "plan.hpp"
#include "platform/crypto.hpp"

namespace drovanel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A host with setupServer done, one domain a.test with the mailbox alice, its DKIM key and its own
// relay, a host relay, and no certificate but the self-signed one.
Observed hostWithOneDomain(const std::string& root = "/r") {
  Observed h;
  h.layout = Layout::under(root);
  h.hostName = "mail.a.test";
  h.vmailUid = 5000;
  h.vmailGid = 5000;
  h.basePresent = true;
  h.db = {true, true, true, std::string(48, 'f')};
  h.domains = {"a.test"};
  h.mailboxes["a.test"] = {{"alice@a.test", "{SHA512-CRYPT}$6$old"}};
  h.dkimKeys = {"a.test"};
  h.existing = {h.layout.domainMail("a.test"), h.layout.dkimKeyDir("a.test")};
  h.relays.host = {"[smart.example]:587", "hu", "hp"};
  h.relays.domains["a.test"] = {"[relay-a.example]:587", "au", "ap"};
  h.now = 1'781'000'000;  // 2026-06-09 10:13:20 UTC
  h.passwordHash = "{SHA512-CRYPT}$6$new";
  h.reloadCommand = "/etc/init.d/postfix reload; /etc/init.d/dovecot reload";
  return h;
}

Args argsOf(const std::string& fn, std::vector<std::string> args) {
  auto prepared = prepare(Command{fn, std::move(args)});
  return std::get<Invocation>(prepared).args;
}

const FileSpec* file(const Plan& p, const std::string& path) {
  for (const auto& f : p.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The row changes of a plan, "target action" each, in order.
std::vector<std::string> rows(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.sql) {
    if (!s.structural) out.push_back(s.target + " " + s.action);
  }
  return out;
}

bool hasDir(const Plan& p, const std::string& path) {
  return std::any_of(p.dirs.begin(), p.dirs.end(), [&](const DirSpec& d) { return d.path == path; });
}

std::map<std::string, std::string> postconf(const Plan& p) { return {p.postconf.begin(), p.postconf.end()}; }

const ServiceSpec& service(const Plan& p, const std::string& name) {
  for (const auto& s : p.services) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no service " + name);
}

struct PlanCase {
  const char* name;
  std::string fn;
  std::vector<std::string> args;
  // Checks on the plan of the one-domain host.
  std::function<void(const Plan&, const Layout&)> check;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTable, WantsWhatTheFunctionMeans) {
  const auto& c = GetParam();
  Observed host = hostWithOneDomain();
  auto p = plan(host, c.fn, argsOf(c.fn, c.args));
  ASSERT_TRUE(p) << p.error().message();
  // Every file and directory is planned once: nothing is written twice in one run.
  std::set<std::string> paths;
  for (const auto& f : p->files) EXPECT_TRUE(paths.insert(f.path).second) << f.path << " planned twice";
  for (const auto& d : p->dirs) EXPECT_TRUE(paths.insert(d.path).second) << d.path << " planned twice";
  c.check(*p, host.layout);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, PlanTable,
    ::testing::Values(
        PlanCase{"SetupServerKeepsTheDomains", "setupServer", {},
                 [](const Plan& p, const Layout& l) {
                   // The database is as wanted: no statement at all.
                   EXPECT_TRUE(p.sql.empty());
                   // No file lists the mailboxes: a mailbox may send as its own domain without one.
                   EXPECT_EQ(file(p, l.filterSendersMap)->content, "");
                   EXPECT_EQ(file(p, l.filterSendersMap)->owner, (OwnerSpec{"root", "_rspamd"}));
                   EXPECT_EQ(file(p, l.mailboxesMap), nullptr);
                   EXPECT_EQ(postconf(p)["myhostname"], "mail.a.test");
                   EXPECT_EQ(postconf(p)["virtual_mailbox_domains"], "proxy:mysql:/r/etc/postfix/drovanel/sql/domains.cf");
                   // The files with the read-only account's password: root and the mail system only.
                   for (const auto& name : {"domains", "mailboxes", "senders", "alias_domains", "virtual", "local_senders"}) {
                     const FileSpec* f = file(p, l.sqlMap(name));
                     ASSERT_NE(f, nullptr) << name;
                     EXPECT_THAT(f->content, HasSubstr("\npassword = " + std::string(48, 'f') + "\n"));
                     EXPECT_EQ(std::make_pair(f->mode, f->owner), std::make_pair(mode_t{0640}, OwnerSpec{"root", "postfix"})) << name;
                   }
                   EXPECT_EQ(std::make_pair(file(p, l.dovecotSqlConf)->mode, file(p, l.dovecotSqlConf)->owner),
                             std::make_pair(mode_t{0640}, OwnerSpec{"root", "dovecot"}));
                   // Postfix and Dovecot look up in MariaDB: it comes first.
                   EXPECT_EQ(p.services.front().name, "mariadb");
                   EXPECT_EQ(postconf(p).count("relayhost"), 0u);  // the relay's own setting is left alone
                   // The relays are kept as the host holds them.
                   EXPECT_EQ(file(p, l.senderRelayMap)->content, "@a.test [relay-a.example]:587\n");
                   EXPECT_EQ(file(p, l.relayPasswordMap)->content, "@a.test au:ap\n[smart.example]:587 hu:hp\n");
                   // Lists of mailboxes, senders and relays: root and the mail system only.
                   for (const auto* path : {&l.senderRelayMap, &l.relayTlsMap}) {
                     EXPECT_EQ(file(p, *path)->mode, 0640u) << *path;
                     EXPECT_EQ(file(p, *path)->owner, (OwnerSpec{"root", "postfix"})) << *path;
                   }
                   EXPECT_EQ(file(p, l.relayPasswordMap)->mode, 0600u);
                   EXPECT_EQ(file(p, l.relayPasswordMap)->owner, OwnerSpec{});
                   EXPECT_EQ(p.keys.at(0).kind, KeyKind::SelfSigned);
                   EXPECT_EQ(file(p, l.dovecotConf)->notify, "dovecot");
                   EXPECT_FALSE(service(p, "postfix").reload);
                 }},
        PlanCase{"SetupEmailServerAddsTheDomainOnce", "setupEmailServer", {"New.Test", "mail"},
                 [](const Plan& p, const Layout& l) {
                   EXPECT_EQ(rows(p), std::vector<std::string>{"domain new.test insert"});
                   // Each domain gets the filter's default thresholds until its owner sets others.
                   EXPECT_EQ(file(p, l.junkMap)->content, "a.test 6\nnew.test 6\n");
                   EXPECT_THAT(file(p, l.rspamdLocalDir + "/settings.conf")->content, HasSubstr("rcpt = \"@new.test\";"));
                   // No running service restarts for a domain.
                   EXPECT_FALSE(service(p, "postsrsd").reload);
                   EXPECT_TRUE(hasDir(p, "/r/var/vmail/new.test"));
                   EXPECT_TRUE(hasDir(p, "/r/etc/opendkim/keys/new.test"));
                   ASSERT_EQ(p.keys.size(), 3u);
                   EXPECT_EQ(p.keys[2].keyFile, "/r/etc/opendkim/keys/new.test/mail.private");
                   EXPECT_EQ(p.keys[2].owner, (OwnerSpec{"_rspamd", "_rspamd"}));
                 }},
        PlanCase{"RemoveEmailServerDropsTheDomainAndMovesItsMailAside", "removeEmailServer", {"a.test", "mail"},
                 [](const Plan& p, const Layout& l) {
                   // Its mailboxes, aliases and alias domains go with its row.
                   ASSERT_EQ(p.sql.size(), 4u);
                   EXPECT_EQ(p.sql[0].text, "DELETE FROM mailboxes WHERE domain = ?");
                   EXPECT_EQ(p.sql[2].text, "DELETE FROM alias_domains WHERE domain = ?");
                   EXPECT_EQ(p.sql[3].params, SqlRow{"a.test"});
                   EXPECT_EQ(file(p, l.junkMap)->content, "");
                   ASSERT_EQ(p.moves.size(), 1u);
                   EXPECT_EQ(p.moves[0].from, "/r/var/vmail/a.test");
                   EXPECT_EQ(p.moves[0].to, "/r/var/vmail/.removed/a.test-20260609-101320");
                   // The mail sits below a root-only folder, out of Dovecot's (vmail's) reach.
                   for (const auto& d : p.dirs) {
                     if (d.path == l.removed) {
                       EXPECT_EQ(std::make_pair(d.mode, d.owner), std::make_pair(mode_t{0700}, OwnerSpec{}));
                     }
                   }
                   // The key goes: the domain set up again gets a new one.
                   EXPECT_EQ(p.deletes, std::vector<std::string>{"/r/etc/opendkim/keys/a.test"});
                   EXPECT_TRUE(std::none_of(p.keys.begin(), p.keys.end(), [](const KeySpec& k) { return k.name == "a.test"; }));
                   // So does its relay; the host's stays.
                   EXPECT_EQ(file(p, l.senderRelayMap)->content, "");
                   EXPECT_EQ(file(p, l.relayPasswordMap)->content, "[smart.example]:587 hu:hp\n");
                 }},
        // A mailbox is one row: no file, no service, nothing host-wide.
        PlanCase{"AddUserInsertsOneRow", "addUser", {"a.test", "Bob", "cHc=", "5"},
                 [](const Plan& p, const Layout&) {
                   ASSERT_EQ(p.sql.size(), 1u);
                   EXPECT_EQ(p.sql[0].params, (SqlRow{"bob@a.test", "a.test", "bob", "{SHA512-CRYPT}$6$new", "5"}));
                   EXPECT_TRUE(p.files.empty());
                   EXPECT_TRUE(p.services.empty());
                   EXPECT_TRUE(p.postconf.empty());
                   EXPECT_TRUE(hasDir(p, "/r/var/vmail/a.test/bob"));
                 }},
        PlanCase{"ChangePasswordUpdatesTheRowAlone", "changePassword", {"a.test", "alice", "cHc="},
                 [](const Plan& p, const Layout&) {
                   ASSERT_EQ(p.sql.size(), 1u);
                   EXPECT_EQ(p.sql[0].text, "UPDATE mailboxes SET password = ?, quota_mb = ? WHERE address = ?");
                   EXPECT_EQ(p.sql[0].params, (SqlRow{"{SHA512-CRYPT}$6$new", "0", "alice@a.test"}));
                   EXPECT_TRUE(p.files.empty());
                   EXPECT_TRUE(p.services.empty());
                 }},
        PlanCase{"DomainRelayCarriesOnlyItsSendersMail", "setupOutboundRelay", {"a.test", "relay.example.com:2525", "u", "p:w"},
                 [](const Plan& p, const Layout& l) {
                   EXPECT_EQ(file(p, l.senderRelayMap)->content, "@a.test [relay.example.com]:2525\n");
                   EXPECT_EQ(file(p, l.relayPasswordMap)->content, "@a.test u:p:w\n[smart.example]:587 hu:hp\n");
                   EXPECT_EQ(file(p, l.relayTlsMap)->content, "[relay.example.com]:2525 encrypt\n[smart.example]:587 encrypt\n");
                   // Never the host-wide relayhost.
                   EXPECT_EQ(postconf(p).count("relayhost"), 0u);
                   EXPECT_EQ(std::count_if(p.services.begin(), p.services.end(),
                                           [](const ServiceSpec& s) { return s.name == "postfix"; }),
                             1);
                 }},
        PlanCase{"DomainRelayRemovedLeavesTheHostRelay", "setupOutboundRelay", {"a.test", "", "", ""},
                 [](const Plan& p, const Layout& l) {
                   EXPECT_EQ(file(p, l.senderRelayMap)->content, "");
                   EXPECT_EQ(file(p, l.relayPasswordMap)->content, "[smart.example]:587 hu:hp\n");
                   EXPECT_EQ(postconf(p).count("relayhost"), 0u);
                 }},
        PlanCase{"HostRelaySetsRelayhost", "setupDefaultRelay", {"relay.example.com:2525", "u", "p:w"},
                 [](const Plan& p, const Layout& l) {
                   EXPECT_EQ(file(p, l.relayPasswordMap)->content, "@a.test au:ap\n[relay.example.com]:2525 u:p:w\n");
                   EXPECT_EQ(file(p, l.relayPasswordMap)->mode, 0600u);
                   EXPECT_EQ(file(p, l.senderRelayMap)->content, "@a.test [relay-a.example]:587\n");
                   EXPECT_EQ(postconf(p)["relayhost"], "[relay.example.com]:2525");
                 }},
        PlanCase{"HostRelayRemovedKeepsTheDomainsRelay", "setupDefaultRelay", {"", "", ""},
                 [](const Plan& p, const Layout& l) {
                   EXPECT_EQ(file(p, l.relayPasswordMap)->content, "@a.test au:ap\n");
                   EXPECT_EQ(file(p, l.relayTlsMap)->content, "[relay-a.example]:587 encrypt\n");
                   EXPECT_EQ(postconf(p)["relayhost"], "");
                 }},
        // Nothing renewed in place: only configuration changes reload the services.
        PlanCase{"CertificateWritesTheRenewalHook", "createCertificate", {"a.test", "mail", "admin@a.test"},
                 [](const Plan& p, const Layout& l) {
                   EXPECT_THAT(file(p, l.renewalHook)->content, HasSubstr("/etc/init.d/postfix reload; /etc/init.d/dovecot reload\n"));
                   EXPECT_EQ(file(p, l.renewalHook)->mode, 0755u);
                   EXPECT_TRUE(hasDir(p, l.renewalDeployDir));
                   EXPECT_FALSE(service(p, "postfix").reload);
                   EXPECT_FALSE(service(p, "dovecot").reload);
                   EXPECT_FALSE(service(p, "rspamd").reload);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Plan, RefusesWhatTheHostCannotTake) {
  struct Case {
    std::string fn;
    std::vector<std::string> args;
    bool base;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"setupEmailServer", {"b.test", "mail"}, false, "the mail server is not set up yet: run setupServer first"},
           {"addUser", {"b.test", "bob", "cHc="}, true, "unknown mail domain b.test: run setupEmailServer first"},
           {"addUser", {"a.test", "alice", "cHc="}, true, "mailbox alice@a.test already exists"},
           {"changePassword", {"a.test", "bob", "cHc="}, true, "mailbox bob@a.test does not exist"},
           {"createCertificate", {"b.test", "mail", "x@b.test"}, true, "unknown mail domain b.test: run setupEmailServer first"},
           {"setupDefaultRelay", {"", "", ""}, false, "the mail server is not set up yet: run setupServer first"},
           {"setupOutboundRelay", {"b.test", "relay.example.com", "u", "p"}, true, "unknown mail domain b.test: run setupEmailServer first"},
           // Postfix would log in with the host relay's account for a domain relay without a login.
           {"setupOutboundRelay", {"a.test", "smart.example", "", ""}, true,
            "the relay of a.test is the host's relay [smart.example]:587 without a login of its own: give it a login"},
           {"removeUser", {"a.test", "bob"}, true, "mailbox bob@a.test not found"},
           {"setQuota", {"a.test", "bob", "5"}, true, "mailbox bob@a.test not found"},
           {"setAliases", {"b.test", "[]"}, true, "unknown mail domain b.test: run setupEmailServer first"},
           {"setAliases", {"a.test", R"([{"source":"alice","destinations":["x@far.test"]}])"}, true,
            "alice@a.test is a mailbox and cannot be an alias"},
           {"setAliases", {"a.test", R"([{"source":"x","destinations":["y@a.test"]},{"source":"y","destinations":["far@b.test","x@a.test"]}])"}, true,
            "the aliases loop back to x@a.test"},
           {"setAliases", {"a.test", R"([{"source":"x","destinations":["x@a.test"]}])"}, true, "the aliases loop back to x@a.test"},
           {"setDomainAliases", {"a.test", R"(["a2.test"])"}, false, "the mail server is not set up yet: run setupServer first"},
           {"addUser", {"a.test", "sales", "cHc="}, true, "sales@a.test is an alias: remove the alias first"},
       }) {
    Observed host = hostWithOneDomain();
    host.basePresent = c.base;
    host.aliases["a.test"] = {{"sales", {"alice@a.test"}}};
    auto p = plan(host, c.fn, argsOf(c.fn, c.args));
    ASSERT_FALSE(p) << c.fn;
    EXPECT_EQ(p.error().message(), c.error);
  }
  // An alias domain is a name of one mail domain only.
  Observed host = hostWithOneDomain();
  host.domains.insert("b.test");
  host.aliasDomains = {{"a2.test", "a.test"}};
  EXPECT_EQ(plan(host, "setDomainAliases", argsOf("setDomainAliases", {"a.test", R"(["b.test"])"})).error().message(),
            "b.test is a mail domain of its own");
  EXPECT_EQ(plan(host, "setDomainAliases", argsOf("setDomainAliases", {"b.test", R"(["a2.test"])"})).error().message(),
            "a2.test is an alias domain of a.test already");
  EXPECT_EQ(plan(host, "setupEmailServer", argsOf("setupEmailServer", {"a2.test", "mail"})).error().message(),
            "a2.test is an alias domain of a.test: remove it there first");
}

// A removed mailbox takes its mail and its place in the aliases with it; an alias left without
// destination goes, and so does the catch-all that only pointed to it.
TEST(Plan, RemovingAMailboxDropsItEverywhere) {
  Observed host = hostWithOneDomain();
  host.mailboxes["a.test"]["bob@a.test"] = "{SHA512-CRYPT}$6$bob";
  host.quotas["a.test"] = {{"bob@a.test", 10}, {"alice@a.test", 20}};
  host.aliases["a.test"] = {{"@", {"bob@a.test"}}, {"team", {"alice@a.test", "bob@a.test"}}, {"solo", {"bob@a.test"}}};
  host.existing.insert(host.layout.mailboxHome("a.test", "bob"));
  auto p = plan(host, "removeUser", argsOf("removeUser", {"a.test", "Bob"}));
  ASSERT_TRUE(p) << p.error().message();
  const Layout& l = host.layout;
  EXPECT_EQ(p->deletes, std::vector<std::string>{l.mailboxHome("a.test", "bob")});
  EXPECT_EQ(rows(*p), (std::vector<std::string>{"mailbox bob@a.test delete", "alias @a.test delete", "alias solo@a.test delete",
                                                "alias team@a.test update"}));
  EXPECT_EQ(p->sql.back().params, (SqlRow{"team@a.test", "a.test", "team", "alice@a.test"}));
}

// Aliases are the whole set per call: rows that differ change, the same set changes nothing.
TEST(Plan, SetAliasesChangesOnlyTheRowsThatDiffer) {
  Observed host = hostWithOneDomain();
  host.aliases["a.test"] = {{"team", {"alice@a.test"}}, {"old", {"alice@a.test"}}};
  const std::string wanted = R"([{"source":"team","destinations":["alice@a.test","x@far.test"]},{"source":"@","destinations":["alice@a.test"]}])";
  auto p = plan(host, "setAliases", argsOf("setAliases", {"a.test", wanted}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(rows(*p), (std::vector<std::string>{"alias old@a.test delete", "alias @a.test insert", "alias team@a.test update"}));
  host.aliases["a.test"] = {{"team", {"alice@a.test", "x@far.test"}}, {"@", {"alice@a.test"}}};
  p = plan(host, "setAliases", argsOf("setAliases", {"a.test", wanted}));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->sql.empty());
}

// Postsrsd spares the hosted domains through a lookup, so its settings (read only at its start)
// do not change with them.
TEST(Plan, PostsrsdSettingsDoNotFollowTheDomains) {
  Observed host = hostWithOneDomain();
  auto one = plan(host, "setupServer", NoArgs{});
  host.domains.insert("b.test");
  host.aliasDomains = {{"b2.test", "b.test"}};
  auto two = plan(host, "setupServer", NoArgs{});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(file(*one, host.layout.postsrsdDefaults)->content, file(*two, host.layout.postsrsdDefaults)->content);
  EXPECT_THAT(file(*two, host.layout.postsrsdDefaults)->content, HasSubstr("SRS_EXCLUDE_DOMAINS=\n"));
}

// A host whose read-only account does not work (new, or its password lost) gets it made with the
// password the files carry; a missing schema is created before any row is written.
TEST(Plan, SetupServerMakesTheTablesAndTheReader) {
  Observed host = hostWithOneDomain();
  host.db = {true, false, false, std::string(48, 'e')};
  auto p = plan(host, "setupServer", NoArgs{});
  ASSERT_TRUE(p);
  std::vector<std::string> structural;
  for (const auto& s : p->sql) {
    EXPECT_TRUE(s.structural);
    structural.push_back(s.kind + " " + s.target + " " + s.action);
  }
  EXPECT_THAT(structural, ::testing::IsSupersetOf({"table drovanel_mail create", "table mailboxes create",
                                                  "account drovanel_mail_read create", "account drovanel_mail_read grant select"}));
  EXPECT_EQ(p->sql.back().text, "GRANT SELECT ON `drovanel_mail`.* TO 'drovanel_mail_read'@'localhost'");
  EXPECT_THAT(file(*p, host.layout.dovecotSqlConf)->content, HasSubstr(" password=" + std::string(48, 'e') + "\n"));
}

// A host set up with the agent's files before the database: setupServer imports the rows (those
// the tables hold already win) and moves the files aside.
TEST(Plan, SetupServerMovesAFileHostIntoTheDatabase) {
  Observed host = hostWithOneDomain();
  host.legacy.present = true;
  host.legacy.domains = {"a.test", "old.test"};
  host.legacy.mailboxes["a.test"] = {{"alice@a.test", "{SHA512-CRYPT}$6$file"}, {"carol@a.test", "{SHA512-CRYPT}$6$carol"}};
  host.legacy.quotas["a.test"] = {{"carol@a.test", 7}};
  host.legacy.aliases["old.test"] = {{"team", {"carol@a.test"}}};
  host.legacy.aliasDomains = {{"o2.test", "old.test"}};
  host.legacy.paths = {"/r/etc/postfix/drovanel/domains", "/r/etc/dovecot/drovanel/a.test.passwd"};
  auto p = plan(host, "setupServer", NoArgs{});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(rows(*p), (std::vector<std::string>{"mailbox carol@a.test insert", "domain old.test insert", "alias team@old.test insert",
                                                "alias domain o2.test insert"}));
  EXPECT_EQ(p->sql[0].params.back(), "7");
  ASSERT_EQ(p->moves.size(), 2u);
  EXPECT_EQ(p->moves[1].to, "/r/etc/postfix/drovanel/migrated-20260609-101320/a.test.passwd");
  EXPECT_TRUE(hasDir(*p, "/r/var/vmail/old.test"));
}

TEST(Plan, CertificatesFollowTheDomainsAndTheServerName) {
  Observed host = hostWithOneDomain();
  host.live = {{"mail.a.test", "/le/mail.a.test/fullchain.pem", "/le/mail.a.test/privkey.pem"},
               {"mail.other.test", "/le/mail.other.test/fullchain.pem", "/le/mail.other.test/privkey.pem"}};
  auto p = plan(host, "setupServer", NoArgs{});
  ASSERT_TRUE(p);
  // Another tenant's name that is not a configured domain is never served.
  EXPECT_EQ(file(*p, host.layout.sniMap)->content, "mail.a.test /le/mail.a.test/privkey.pem /le/mail.a.test/fullchain.pem\n");
  EXPECT_EQ(postconf(*p)["smtpd_tls_cert_file"], "/le/mail.a.test/fullchain.pem");
  EXPECT_THAT(file(*p, host.layout.dovecotConf)->content, HasSubstr("ssl_cert = </le/mail.a.test/fullchain.pem\n"));
  EXPECT_THAT(file(*p, host.layout.dovecotConf)->content, Not(HasSubstr("other.test")));
}

// A certificate renewed under the same path changes no file: the services are told to reload.
TEST(Plan, ACertificateRenewedInPlaceReloadsPostfixAndDovecotOnly) {
  Observed host = hostWithOneDomain();
  host.certificateRenewed = true;
  auto p = plan(host, "createCertificate", argsOf("createCertificate", {"a.test", "mail", "x@a.test"}));
  ASSERT_TRUE(p);
  EXPECT_TRUE(service(*p, "postfix").reload);
  EXPECT_TRUE(service(*p, "dovecot").reload);
  EXPECT_FALSE(service(*p, "rspamd").reload);
}

// ---- check mode on a temporary root --------------------------------------------------------

// Everything under root: path, type, mode, size and content, to see that nothing moved.
std::string snapshot(const std::string& root) {
  std::string out;
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string line = e.path().string() + " " + std::to_string(static_cast<int>(e.status().permissions()));
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      line += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class CheckMode : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-plan-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    layout_ = Layout::under(root_);
    // What setupServer leaves, by hand: the agent's folders, a domain with a mailbox, the
    // Postfix configuration files postconf reads.
    for (const auto& d : {layout_.postfixDir, layout_.dovecotPasswdDir, layout_.opendkimDir, layout_.vmail,
                          layout_.panelConfig.substr(0, layout_.panelConfig.rfind('/'))}) {
      fs::create_directories(d);
    }
    write(layout_.postfixConfigDir + "/main.cf", "myhostname = mail.a.test\n");
    write(layout_.postfixConfigDir + "/master.cf", "");
    write(layout_.panelConfig, "SERVER_NAME=mail.a.test\n");
    // An earlier version's files: no database here, so setupServer plans to make it and move them in.
    write(layout_.domainsMap, "a.test OK\n");
    write(layout_.passwdFile("a.test"), "alice@a.test:{SHA512-CRYPT}$6$old::::::\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static bool postconfPresent() { return ::access("/usr/sbin/postconf", X_OK) == 0; }

  // Runs the command in check mode through the function table; its standard output.
  std::string check(const std::string& fn, std::vector<std::string> args) {
    auto prepared = prepare(Command{fn, std::move(args), false, true});
    auto& inv = std::get<Invocation>(prepared);
    ::testing::internal::CaptureStdout();
    auto st = invoke(Context{layout_, inv.check}, inv);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  std::string root_;
  Layout layout_;
};

TEST_F(CheckMode, PrintsThePlannedChangesAndChangesNothing) {
  if (!postconfPresent()) GTEST_SKIP() << "postconf is not installed";
  const std::string before = snapshot(root_);
  std::string out = check("setupServer", {});
  EXPECT_EQ(snapshot(root_), before);

  auto report = contract::parsePlanReport(out);
  ASSERT_TRUE(report) << out;
  EXPECT_EQ(report->fn, "setupServer");
  EXPECT_TRUE(report->changed);
  auto has = [&](const std::string& kind, const std::string& target, const std::string& action) {
    return std::any_of(report->changes.begin(), report->changes.end(), [&](const contract::PlannedChange& c) {
      return c.kind == kind && c.target == target && c.action.starts_with(action);
    });
  };
  EXPECT_TRUE(has("table", "drovanel_mail", "create"));
  EXPECT_TRUE(has("account", "drovanel_mail_read", "create"));
  EXPECT_TRUE(has("row", "mailbox alice@a.test", "insert"));
  EXPECT_TRUE(has("move", layout_.passwdFile("a.test"), "move to " + layout_.postfixDir + "/migrated-"));
  EXPECT_TRUE(has("file", layout_.dovecotSqlConf, "create"));
  EXPECT_TRUE(has("postconf", "myhostname", "set") == false);  // already what it should be
  EXPECT_TRUE(has("postconf", "mynetworks", "set"));
  EXPECT_TRUE(has("master.cf", "submission/inet", "set"));
  // Neither a hash nor the read-only account's password is shown.
  EXPECT_THAT(out, Not(HasSubstr("SHA512")));
  EXPECT_THAT(out, Not(HasSubstr("IDENTIFIED")));
  EXPECT_THAT(out, Not(HasSubstr("password=")));
}

TEST_F(CheckMode, AFileAlreadyAsPlannedIsNotListed) {
  if (!postconfPresent()) GTEST_SKIP() << "postconf is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "the planned owner is root";
  write(layout_.srsMap, srsAcceptMap("mail.a.test"));
  ::chmod(layout_.srsMap.c_str(), 0644);
  auto report = contract::parsePlanReport(check("setupServer", {}));
  ASSERT_TRUE(report);
  for (const auto& c : report->changes) EXPECT_NE(c.target, layout_.srsMap) << c.action;
}

// The files of a host set up before the database are read as what setupServer imports.
TEST_F(CheckMode, ObserveReadsTheFilesOfAnEarlierSetup) {
  fs::create_directories(layout_.aliasesDir);
  write(layout_.aliasesFile("a.test"), "team alice@a.test,x@far.test\n");
  write(layout_.passwdFile("a.test"), "alice@a.test:{SHA512-CRYPT}$6$old::::::userdb_quota_rule=*:storage=3M\n");
  Observed host = observe(layout_);
  EXPECT_FALSE(host.basePresent);  // no tables
  ASSERT_TRUE(host.legacy.present);
  EXPECT_EQ(host.legacy.domains, (std::set<std::string>{"a.test"}));
  EXPECT_EQ(host.legacy.mailboxes["a.test"]["alice@a.test"], "{SHA512-CRYPT}$6$old");
  EXPECT_EQ(host.legacy.quotas["a.test"]["alice@a.test"], 3u);
  EXPECT_EQ(host.legacy.aliases["a.test"]["team"], (std::vector<std::string>{"alice@a.test", "x@far.test"}));
  EXPECT_THAT(host.legacy.paths, ::testing::UnorderedElementsAre(layout_.domainsMap, layout_.passwdFile("a.test"), layout_.aliasesDir));
  // The read-only account gets a random password of the agent's own making.
  EXPECT_EQ(host.db.readerPassword.size(), 48u);
}

// The relays are read back from main.cf and the maps as they were written: planning again from
// them keeps them.
TEST_F(CheckMode, ObserveReadsTheRelaysBack) {
  write(layout_.postfixConfigDir + "/main.cf", "myhostname = mail.a.test\nrelayhost = [smart.example]:587\n");
  write(layout_.senderRelayMap, "@a.test [relay-a.example]:2525\n");
  write(layout_.relayPasswordMap, "@a.test au:a p:w\n[smart.example]:587 hu:hp\n");
  Observed host = observe(layout_);
  EXPECT_EQ(host.relays.host, (Relay{"[smart.example]:587", "hu", "hp"}));
  ASSERT_EQ(host.relays.domains.size(), 1u);
  EXPECT_EQ(host.relays.domains["a.test"], (Relay{"[relay-a.example]:2525", "au", "a p:w"}));
  auto p = plan(host, "setupServer", NoArgs{});
  ASSERT_TRUE(p);
  EXPECT_EQ(file(*p, layout_.senderRelayMap)->content, "@a.test [relay-a.example]:2525\n");
  EXPECT_EQ(file(*p, layout_.relayPasswordMap)->content, "@a.test au:a p:w\n[smart.example]:587 hu:hp\n");
}

// Apply changes only what differs and says what it changed; a second run changes nothing.
TEST_F(CheckMode, ApplyChangesOnlyWhatDiffers) {
  struct passwd* pw = ::getpwuid(::geteuid());
  struct group* gr = ::getgrgid(::getegid());
  ASSERT_TRUE(pw && gr);
  const OwnerSpec me{pw->pw_name, gr->gr_name};
  Plan p;
  p.dirs.push_back({root_ + "/new", 0750, me});
  p.files.push_back({root_ + "/new/list", "one\n", 0640, me, MapIndex::None, false, false, ""});
  p.files.push_back({root_ + "/kept", "default\n", 0644, me, MapIndex::None, true, false, ""});
  write(root_ + "/kept", "the operator's\n");

  auto first = apply(p, layout_, false);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].target, root_ + "/new");
  EXPECT_EQ((*first)[0].action, "create");
  EXPECT_EQ((*first)[1].action, "create");
  EXPECT_EQ(fs::status(root_ + "/new/list").permissions(), fs::perms(0640));
  std::ifstream kept(root_ + "/kept");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the operator's\n");

  auto second = apply(p, layout_, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());

  fs::permissions(root_ + "/new/list", fs::perms(0666));
  write(root_ + "/new/list", "one\n");
  auto third = apply(p, layout_, false);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0].action, "owner/mode");
  EXPECT_EQ(fs::status(root_ + "/new/list").permissions(), fs::perms(0640));
}

TEST_F(CheckMode, ErrorsOfThePlanAreTheFunctionsErrors) {
  auto prepared = prepare(Command{"addUser", {"b.test", "bob", crypto::base64Encode("pw")}, false, true});
  auto& inv = std::get<Invocation>(prepared);
  ::testing::internal::CaptureStdout();
  auto st = invoke(Context{layout_, true}, inv);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the mail server is not set up yet: run setupServer first");
}

}  // namespace
}  // namespace drovanel::agent
