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
  h.domains = {"a.test"};
  h.mailboxes["a.test"] = {{"alice@a.test", "{SHA512-CRYPT}$6$old"}};
  h.dkimKeys = {"a.test"};
  h.existing = {h.layout.domainMail("a.test"), h.layout.passwdFile("a.test"), h.layout.dkimKeyDir("a.test")};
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
                   EXPECT_EQ(file(p, l.domainsMap)->content, "a.test OK\n");
                   EXPECT_EQ(file(p, l.mailboxesMap)->content, "alice@a.test a.test/alice/\n");
                   EXPECT_EQ(file(p, l.senderLoginMap)->content, "alice@a.test alice@a.test\n");
                   // The filter reads the same senders from its own copy (rspamd is not in the postfix group).
                   EXPECT_EQ(file(p, l.filterSendersMap)->content, "alice@a.test alice@a.test\n");
                   EXPECT_EQ(file(p, l.filterSendersMap)->owner, (OwnerSpec{"root", "_rspamd"}));
                   EXPECT_EQ(postconf(p)["myhostname"], "mail.a.test");
                   EXPECT_EQ(postconf(p)["virtual_mailbox_domains"], "hash:/r/etc/postfix/drovanel/domains");
                   EXPECT_EQ(postconf(p).count("relayhost"), 0u);  // the relay's own setting is left alone
                   // The relays are kept as the host holds them.
                   EXPECT_EQ(file(p, l.senderRelayMap)->content, "@a.test [relay-a.example]:587\n");
                   EXPECT_EQ(file(p, l.relayPasswordMap)->content, "@a.test au:ap\n[smart.example]:587 hu:hp\n");
                   // Lists of mailboxes, senders and relays: root and the mail system only.
                   for (const auto* path : {&l.mailboxesMap, &l.senderLoginMap, &l.senderRelayMap, &l.relayTlsMap}) {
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
                   EXPECT_EQ(file(p, l.domainsMap)->content, "a.test OK\nnew.test OK\n");
                   // Each domain gets the filter's default thresholds until its owner sets others.
                   EXPECT_EQ(file(p, l.junkMap)->content, "a.test 6\nnew.test 6\n");
                   EXPECT_THAT(file(p, l.rspamdLocalDir + "/settings.conf")->content, HasSubstr("rcpt = \"@new.test\";"));
                   const FileSpec* passwd = file(p, l.passwdFile("new.test"));
                   ASSERT_NE(passwd, nullptr);
                   EXPECT_EQ(passwd->content, "");
                   EXPECT_EQ(passwd->mode, 0640u);
                   EXPECT_EQ(passwd->owner, (OwnerSpec{"root", "dovecot"}));
                   EXPECT_TRUE(hasDir(p, "/r/var/vmail/new.test"));
                   EXPECT_TRUE(hasDir(p, "/r/etc/opendkim/keys/new.test"));
                   ASSERT_EQ(p.keys.size(), 3u);
                   EXPECT_EQ(p.keys[2].keyFile, "/r/etc/opendkim/keys/new.test/mail.private");
                   EXPECT_EQ(p.keys[2].owner, (OwnerSpec{"_rspamd", "_rspamd"}));
                 }},
        PlanCase{"RemoveEmailServerDropsTheDomainAndMovesItsMailAside", "removeEmailServer", {"a.test", "mail"},
                 [](const Plan& p, const Layout& l) {
                   EXPECT_EQ(file(p, l.domainsMap)->content, "");
                   EXPECT_EQ(file(p, l.mailboxesMap)->content, "");
                   EXPECT_EQ(file(p, l.junkMap)->content, "");
                   EXPECT_EQ(file(p, l.passwdFile("a.test")), nullptr);
                   ASSERT_EQ(p.moves.size(), 2u);
                   EXPECT_EQ(p.moves[0].from, "/r/var/vmail/a.test");
                   EXPECT_EQ(p.moves[0].to, "/r/var/vmail/.removed/a.test-20260609-101320");
                   EXPECT_EQ(p.moves[1].to, "/r/etc/dovecot/drovanel/removed/a.test-20260609-101320.passwd");
                   EXPECT_TRUE(hasDir(p, l.dovecotRemovedDir));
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
        PlanCase{"AddUserWritesTheHashAndTheMaps", "addUser", {"a.test", "Bob", "cHc="},
                 [](const Plan& p, const Layout& l) {
                   const FileSpec* passwd = file(p, l.passwdFile("a.test"));
                   ASSERT_NE(passwd, nullptr);
                   EXPECT_EQ(passwd->content, "alice@a.test:{SHA512-CRYPT}$6$old::::::\nbob@a.test:{SHA512-CRYPT}$6$new::::::\n");
                   EXPECT_TRUE(passwd->settle);
                   EXPECT_EQ(file(p, l.mailboxesMap)->content, "alice@a.test a.test/alice/\nbob@a.test a.test/bob/\n");
                   EXPECT_TRUE(hasDir(p, "/r/var/vmail/a.test/bob"));
                 }},
        PlanCase{"ChangePasswordTouchesThePasswdFileAlone", "changePassword", {"a.test", "alice", "cHc="},
                 [](const Plan& p, const Layout&) {
                   ASSERT_EQ(p.files.size(), 1u);
                   EXPECT_EQ(p.files[0].content, "alice@a.test:{SHA512-CRYPT}$6$new::::::\n");
                   EXPECT_TRUE(p.services.empty());
                   EXPECT_TRUE(p.postconf.empty());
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
  ASSERT_NE(file(*p, l.passwdFile("a.test")), nullptr);
  EXPECT_EQ(file(*p, l.passwdFile("a.test"))->content, "alice@a.test:{SHA512-CRYPT}$6$old::::::userdb_quota_rule=*:storage=20M\n");
  EXPECT_TRUE(file(*p, l.passwdFile("a.test"))->settle);
  EXPECT_EQ(file(*p, l.aliasesFile("a.test"))->content, "team alice@a.test\n");
  EXPECT_EQ(file(*p, l.virtualAliasMap)->content, "team@a.test alice@a.test\n");
  EXPECT_EQ(file(*p, l.mailboxesMap)->content, "alice@a.test a.test/alice/\n");
}

// A removed domain's aliases and alias domains go with it, and postsrsd stops sparing them.
TEST(Plan, RemovingADomainDropsItsAliasesAndAliasDomains) {
  Observed host = hostWithOneDomain();
  host.domains.insert("b.test");
  host.aliases["a.test"] = {{"team", {"alice@a.test"}}};
  host.aliasDomains = {{"a2.test", "a.test"}, {"b2.test", "b.test"}};
  host.existing.insert(host.layout.aliasesFile("a.test"));
  auto before = plan(host, "setupServer", NoArgs{});
  ASSERT_TRUE(before);
  EXPECT_THAT(file(*before, host.layout.postsrsdDefaults)->content, HasSubstr("SRS_EXCLUDE_DOMAINS=a.test,a2.test,b.test,b2.test\n"));
  auto p = plan(host, "removeEmailServer", argsOf("removeEmailServer", {"a.test", "mail"}));
  ASSERT_TRUE(p) << p.error().message();
  const Layout& l = host.layout;
  EXPECT_THAT(p->deletes, ::testing::Contains(l.aliasesFile("a.test")));
  EXPECT_EQ(file(*p, l.aliasDomainsMap)->content, "b2.test b.test\n");
  EXPECT_EQ(file(*p, l.virtualAliasMap)->content, "");
  EXPECT_THAT(file(*p, l.postsrsdDefaults)->content, HasSubstr("SRS_EXCLUDE_DOMAINS=b.test,b2.test\n"));
  EXPECT_EQ(service(*p, "postsrsd").restartOnChange, true);
}

// The server's name takes SRS replies as an alias domain, except where it is a mail domain:
// Postfix cannot have one name in both classes.
TEST(Plan, TheServerNameIsAnAliasDomainOnlyWhenNotHosted) {
  Observed host = hostWithOneDomain();
  auto p = plan(host, "setupServer", NoArgs{});
  ASSERT_TRUE(p);
  EXPECT_EQ(postconf(*p)["virtual_alias_domains"], "mail.a.test hash:/r/etc/postfix/drovanel/alias_domains");
  host.domains.insert("mail.a.test");
  p = plan(host, "setupServer", NoArgs{});
  ASSERT_TRUE(p);
  EXPECT_EQ(postconf(*p)["virtual_alias_domains"], "hash:/r/etc/postfix/drovanel/alias_domains");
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
  std::string out = check("addUser", {"a.test", "bob", crypto::base64Encode("pw")});
  EXPECT_EQ(snapshot(root_), before);

  auto report = contract::parsePlanReport(out);
  ASSERT_TRUE(report) << out;
  EXPECT_EQ(report->fn, "addUser");
  EXPECT_TRUE(report->changed);
  auto has = [&](const std::string& kind, const std::string& target, const std::string& action) {
    return std::any_of(report->changes.begin(), report->changes.end(), [&](const contract::PlannedChange& c) {
      return c.kind == kind && c.target == target && c.action == action;
    });
  };
  EXPECT_TRUE(has("file", layout_.passwdFile("a.test"), "update"));
  EXPECT_TRUE(has("file", layout_.mailboxesMap, "create"));
  EXPECT_TRUE(has("directory", layout_.mailboxHome("a.test", "bob"), "create"));
  EXPECT_TRUE(has("postconf", "myhostname", "set") == false);  // already what it should be
  EXPECT_TRUE(has("postconf", "mynetworks", "set"));
  EXPECT_TRUE(has("master.cf", "submission/inet", "set"));
  // Neither the password nor its hash is shown.
  EXPECT_THAT(out, Not(HasSubstr("pw")));
  EXPECT_THAT(out, Not(HasSubstr("SHA512")));
}

TEST_F(CheckMode, AFileAlreadyAsPlannedIsNotListed) {
  if (!postconfPresent()) GTEST_SKIP() << "postconf is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "the planned owner is root";
  ::chmod(layout_.domainsMap.c_str(), 0644);
  write(layout_.domainsMap + ".db", "indexed");
  auto report = contract::parsePlanReport(check("setupServer", {}));
  ASSERT_TRUE(report);
  for (const auto& c : report->changes) EXPECT_NE(c.target, layout_.domainsMap) << c.action;
}

// A domain set up again after its entry left the domains map keeps the mailboxes of its list.
TEST_F(CheckMode, ObserveKeepsTheMailboxListOfTheCommandsDomain) {
  write(layout_.passwdFile("b.test"), "bob@b.test:{SHA512-CRYPT}$6$b::::::\n");
  Observed host = observe(layout_, "b.test");
  EXPECT_EQ(host.domains, (std::set<std::string>{"a.test"}));
  EXPECT_TRUE(host.existing.count(layout_.passwdFile("b.test")));
  auto p = plan(host, "setupEmailServer", argsOf("setupEmailServer", {"b.test", "mail"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(file(*p, layout_.passwdFile("b.test"))->content, "bob@b.test:{SHA512-CRYPT}$6$b::::::\n");
  EXPECT_EQ(file(*p, layout_.mailboxesMap)->content, "alice@a.test a.test/alice/\nbob@b.test b.test/bob/\n");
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

TEST_F(CheckMode, RemovingADomainListsItsKeyDeletedAndItsMailMoved) {
  if (!postconfPresent()) GTEST_SKIP() << "postconf is not installed";
  fs::create_directories(layout_.dkimKeyDir("a.test"));
  write(layout_.dkimKeyFile("a.test"), "key");
  fs::create_directories(layout_.domainMail("a.test") + "/alice");
  const std::string before = snapshot(root_);
  auto report = contract::parsePlanReport(check("removeEmailServer", {"a.test", "mail"}));
  EXPECT_EQ(snapshot(root_), before);
  ASSERT_TRUE(report);
  auto has = [&](const std::string& kind, const std::string& target, const std::string& action) {
    return std::any_of(report->changes.begin(), report->changes.end(), [&](const contract::PlannedChange& c) {
      return c.kind == kind && c.target == target && c.action.starts_with(action);
    });
  };
  EXPECT_TRUE(has("key", layout_.dkimKeyDir("a.test"), "delete"));
  EXPECT_TRUE(has("move", layout_.domainMail("a.test"), "move to " + layout_.removed + "/a.test-"));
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
  EXPECT_EQ(st.error().message(), "unknown mail domain b.test: run setupEmailServer first");
}

}  // namespace
}  // namespace drovanel::agent
