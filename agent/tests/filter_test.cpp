// The filter's configuration as data: the blocklist setting, per-domain thresholds, the
// controller's password file, the settings the panel sends, and the verdicts a tenant may see.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filter.hpp"
#include "antivirus.hpp"
#include "filter_functions.hpp"
#include "plan.hpp"

namespace drovanel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each case pairs a DNSBL_ZONES setting with the postscreen sites text it should become, or with
// nullopt when it must be refused. The second case shows the normalising: spaces around names are
// trimmed, entries are joined by ", ", and a zone without a weight gets "*1".
TEST(DnsblZones, BecomePostscreensSitesOrAnError) {
  struct Case {
    std::string setting;
    std::optional<std::string> sites;  // nothing: refused
  };
  for (const auto& c : std::vector<Case>{
           {kDefaultDnsblZones, "zen.spamhaus.org*2"},
           {" bl.example.net*3 , list.example.org ", "bl.example.net*3, list.example.org*1"},
           {"zen.spamhaus.org=127.0.0.[2..11]*3 swl.spamhaus.org*-2", "zen.spamhaus.org=127.0.0.[2..11]*3, swl.spamhaus.org*-2"},
           {"", ""},  // empty turns the check off
           {"zen.spamhaus.org=any*2", std::nullopt},
           {"zen.spamhaus.org*x", std::nullopt},
           {"zen.spamhaus.org*", std::nullopt},
           {"zen.spamhaus.org*2 reject_rbl_client", std::nullopt},  // not a zone
           {"zen.spamhaus.org*1000", std::nullopt},
           {"localhost", std::nullopt},
           {"a.test,$(id).test", std::nullopt},
       }) {
    // parseDnsblZones reports a refusal through its result being empty and explains it in the
    // error string passed by pointer.
    std::string error;
    auto got = parseDnsblZones(c.setting, &error);
    // A refused setting must also name DNSBL_ZONES in its error, so whoever reads it knows which
    // setting to correct.
    if (!c.sites) {
      EXPECT_FALSE(got) << c.setting;
      EXPECT_THAT(error, HasSubstr("DNSBL_ZONES")) << c.setting;
      continue;
    }
    // On an unexpected refusal the error text is printed with the setting, which shows why the
    // parser said no.
    ASSERT_TRUE(got) << c.setting << ": " << error;
    EXPECT_EQ(got->sites, *c.sites);
  }
}

// FilterSettings reads in the order add-header score, Junk score, reject score, greylisting, send
// limit, as the expectations below show: strict gives add_header 2, Junk 3, reject 8, greylisting
// on, limit 50.
TEST(RspamdSettings, EachDomainHasItsThresholdsAndGreylistsOnlyWhenAsked) {
  FilterSettings strict{2, 3, 8, true, 50};
  std::string conf = rspamdSettings({{"a.test", FilterSettings{}}, {"b.test", strict}});
  // The slice for a.test runs up to where b.test's block starts, so it depends on a.test being
  // printed first; b is everything from b.test on.
  auto a = conf.substr(conf.find("\"a.test\""), conf.find("\"b.test\"") - conf.find("\"a.test\""));
  auto b = conf.substr(conf.find("\"b.test\""));
  EXPECT_THAT(a, HasSubstr("rcpt = \"@a.test\";"));
  EXPECT_THAT(a, HasSubstr("reject = 15;"));
  // With greylisting off, the threshold is null and both greylist symbols are disabled, so rspamd
  // never greylists for that domain.
  EXPECT_THAT(a, HasSubstr("greylist = null;"));
  EXPECT_THAT(a, HasSubstr("symbols_disabled = [\"GREYLIST_CHECK\", \"GREYLIST_SAVE\"];"));
  EXPECT_THAT(b, HasSubstr("reject = 8;"));
  EXPECT_THAT(b, HasSubstr("add_header = 2;"));
  // Greylisting never starts above the score that marks mail as spam.
  EXPECT_THAT(b, HasSubstr("greylist = 2;"));
  // With greylisting on, the greylist symbols stay enabled for the domain.
  EXPECT_THAT(b, Not(HasSubstr("GREYLIST_CHECK")));
  // junkMap has one "domain score" line per domain in key order, and default settings give a Junk
  // score of 6.
  EXPECT_EQ(junkMap({{"a.test", FilterSettings{}}, {"b.test", strict}}), "a.test 6\nb.test 3\n");
  // The default send limit is 300.
  EXPECT_EQ(sendLimitMap({{"a.test", FilterSettings{}}, {"b.test", strict}}), "a.test 300\nb.test 50\n");
}

TEST(FilterState, RoundTripsAndIgnoresWhatItCannotRead) {
  // Every field differs from the defaults, so a field that is lost in printing or parsing shows up
  // as a mismatch.
  std::map<std::string, FilterSettings> in{{"a.test", {1.5, 4, 20, true, 10}}};
  EXPECT_EQ(parseFilterState(printFilterState(in)), in);
  // b.test's junk is a string and is dropped, but its send_limit of 7 is kept; "../x" is not a
  // domain name and c.test's value is not an object, so both entries are skipped whole.
  auto got = parseFilterState(R"({"b.test":{"junk":"high","send_limit":7},"../x":{"junk":1},"c.test":3})");
  ASSERT_EQ(got.size(), 1u);
  // Apart from the send limit of 7, the defaults 5, 6, 15 and no greylisting fill in.
  EXPECT_EQ(got["b.test"], (FilterSettings{5, 6, 15, false, 7}));
  // Unreadable state gives an empty map, not an error.
  EXPECT_TRUE(parseFilterState("not json").empty());
}

TEST(ControllerSecret, IsTheHeaderValueOnly) {
  // Only the value after "Password: " is returned, without the line end.
  EXPECT_EQ(controllerSecret("Password: 0a1b\n"), "0a1b");
  EXPECT_EQ(controllerSecret("Password: \n"), "");
  // A line without the header gives an empty secret.
  EXPECT_EQ(controllerSecret("0a1b\n"), "");
  // A carriage return or a second header line makes the whole text count for nothing.
  EXPECT_EQ(controllerSecret("Password: a\r\nX-Other: b\n"), "");
}

TEST(FilterSettingsArgs, TakeKnownSettingsInTheirRanges) {
  // The domain is lowercased ("A.Test" becomes "a.test") and the settings come as a JSON object.
  auto ok = parseFilterSettingsArgs({"A.Test", R"({"junk":4.567,"greylist":true,"send_limit":20})"});
  ASSERT_TRUE(std::holds_alternative<Args>(ok));
  const auto& a = std::get<FilterSettingsArgs>(std::get<Args>(ok));
  EXPECT_EQ(a.domain.value, "a.test");
  // 4.567 is rounded to two decimals, 4.57.
  EXPECT_EQ(a.junk, 4.57);
  EXPECT_EQ(a.greylist, true);
  EXPECT_EQ(a.sendLimit, 20);
  // A setting that is left out stays unset, so planning keeps the domain's stored value for it.
  EXPECT_FALSE(a.reject);
  // Each of these is refused: no setting at all, a non-object, a negative or huge score, a score
  // given as a string, greylist given as a number, a send limit of zero or a fraction, an unknown
  // key, and text that is not JSON.
  for (const std::string bad : {R"({})", R"([1])", R"({"junk":-1})", R"({"reject":1e9})", R"({"junk":"5"})",
                                R"({"greylist":1})", R"({"send_limit":0})", R"({"send_limit":2.5})",
                                R"({"sendlimit":5})", "junk=5"}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseFilterSettingsArgs({"a.test", bad}))) << bad;
  }
}

// A host with two domains, where only b.test has stored settings and a.test runs on the defaults.
Observed hostWithTwoDomains() {
  Observed h;
  h.layout = Layout::under("/r");
  h.hostName = "mail.a.test";
  h.basePresent = true;
  h.domains = {"a.test", "b.test"};
  h.filter["b.test"] = FilterSettings{2, 3, 8, false, 50};
  return h;
}

TEST(PlanFilterSettings, MergesIntoTheDomainsSettingsAndKeepsTheOthers) {
  // Only the Junk score (7) and the send limit (10) are given; the unset fields must keep b.test's
  // stored 2, 8 and no greylisting.
  FilterSettingsArgs a{{"b.test"}, std::nullopt, 7.0, std::nullopt, std::nullopt, 10};
  auto p = planFilterSettings(hostWithTwoDomains(), a);
  ASSERT_TRUE(p) << p.error().message();
  // Returns a planned file's content by path, or "(none)" when the plan lacks it, so a missing
  // file fails as a readable mismatch.
  auto file = [&](const std::string& path) {
    for (const auto& f : p->files) {
      if (f.path == path) return f.content;
    }
    return std::string("(none)");
  };
  const Layout& l = hostWithTwoDomains().layout;
  // a.test still gets its default Junk score of 6 in the rewritten map.
  EXPECT_EQ(file(l.junkMap), "a.test 6\nb.test 7\n");
  EXPECT_EQ(file(l.sendLimitMap), "a.test 300\nb.test 10\n");
  // The state written for b.test is the stored settings with the two given fields replaced.
  EXPECT_EQ(parseFilterState(file(l.filterState))["b.test"], (FilterSettings{2, 7, 8, false, 10}));
}

TEST(PlanFilterSettings, RefusesAnUnknownDomainAndARejectBelowTheOthers) {
  // c.test is not one of the host's domains.
  auto unknown = planFilterSettings(hostWithTwoDomains(), FilterSettingsArgs{{"c.test"}, {}, {}, {}, {}, {}});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("unknown mail domain c.test"));
  // b.test rejects from 8: a Junk score of 9 could never be reached.
  auto low = planFilterSettings(hostWithTwoDomains(), FilterSettingsArgs{{"b.test"}, {}, 9.0, {}, {}, {}});
  ASSERT_FALSE(low);
  EXPECT_THAT(low.error().message(), HasSubstr("reject score of b.test"));
}

// What the controller keeps is every tenant's mail; a domain sees its own recipients and its own
// senders' messages only.
TEST(FilterHistory, ShowsADomainItsOwnVerdictsOnlyNewestFirst) {
  // For b.test, the first row shows only bob's copy, the second shows everything because bob sent
  // it, the third concerns a.test alone and is left out, and the fourth matches through its MIME
  // fields and an upper-case domain; "garbage" is skipped. That gives three verdicts.
  const std::string controller = R"({"version":2,"rows":[
    {"unix_time":1781000100,"sender_smtp":"x@outside.test","rcpt_smtp":["alice@a.test","bob@b.test"],"score":7.126,"action":"add header"},
    {"unix_time":1781000300,"sender_smtp":"bob@b.test","rcpt_smtp":["carol@outside.test"],"score":0.5,"action":"no action"},
    {"unix_time":1781000200,"sender_smtp":"y@outside.test","rcpt_smtp":["alice@a.test"],"score":20,"action":"reject"},
    {"unix_time":1781000400,"sender_mime":"z@outside.test","rcpt_mime":["BOB@B.TEST"],"score":1,"action":"no action"},
    "garbage"]})";
  auto h = historyForDomain(controller, "b.test", 50);
  ASSERT_EQ(h.verdicts.size(), 3u);
  // Rows come newest first, so the fourth row leads, with its sender taken from sender_mime.
  EXPECT_EQ(h.verdicts[0].sender, "z@outside.test");
  EXPECT_EQ(h.verdicts[1].recipient, "carol@outside.test");  // b.test's own sender: all its recipients
  EXPECT_EQ(h.verdicts[2].recipient, "bob@b.test");          // alice@a.test is not b.test's to see
  // A score of 7.126 is shown rounded to 7.13.
  EXPECT_EQ(h.verdicts[2].score, 7.13);
  EXPECT_EQ(h.verdicts[2].action, "add header");
  // The Unix time is given as an ISO 8601 UTC string.
  EXPECT_EQ(h.verdicts[2].time, "2026-06-09T10:15:00Z");
  // The last argument caps the count: 2 keeps the two newest of the three.
  EXPECT_EQ(historyForDomain(controller, "b.test", 2).verdicts.size(), 2u);
  // a.test's view of the first row shows only alice, never bob's address.
  for (const auto& v : historyForDomain(controller, "a.test", 50).verdicts) {
    EXPECT_THAT(v.sender + v.recipient, Not(HasSubstr("b.test")));
  }
  // Controller output that is not JSON gives an empty history.
  EXPECT_TRUE(historyForDomain("<html>", "a.test", 50).verdicts.empty());
}

// Virus scanning follows the agent's recorded choice in every plan, setupServer's included, so a
// later setup never turns it on or off by itself.
TEST(Antivirus, EveryPlanKeepsTheRecordedChoice) {
  for (bool on : {false, true}) {
    Observed h = hostWithTwoDomains();
    h.antivirus = on;
    // setupServer is planned with the recorded choice set either way, and the plan must carry it
    // over rather than apply a choice of its own.
    auto p = plan(h, "setupServer", NoArgs{});
    ASSERT_TRUE(p) << p.error().message();
    // "(none)" stays when a file is missing from the plan, so the checks below fail instead of
    // passing on an empty string.
    std::string conf = "(none)", state = "(none)";
    for (const auto& f : p->files) {
      if (f.path == h.layout.rspamdLocalDir + "/antivirus.conf") {
        conf = f.content;
        // A change to the antivirus settings asks for rspamd to be notified.
        EXPECT_EQ(f.notify, "rspamd");
      }
      if (f.path == h.layout.antivirusState) state = f.content;
    }
    // The state file records the same choice the host started with.
    EXPECT_EQ(parseAntivirusState(state), on);
    if (on) {
      // When on, rspamd reaches clamd over its Unix socket and rejects infected mail.
      EXPECT_THAT(conf, HasSubstr("servers = \"/var/run/clamav/clamd.ctl\";"));
      EXPECT_THAT(conf, HasSubstr("action = \"reject\";"));
    } else {
      EXPECT_THAT(conf, Not(HasSubstr("clamav {")));
    }
  }
}

TEST(Antivirus, ArgumentIsOnOrOff) {
  // Case does not matter ("ON"), but "yes", an empty argument and trailing spaces are refused.
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"on", true}, {"ON", true}, {"1", true}, {"true", true}, {"off", false}, {"0", false}, {"false", false},
      {"yes", std::nullopt}, {"", std::nullopt}, {"on ", std::nullopt}};
  for (const auto& [arg, want] : cases) {
    auto r = parseAntivirusArgs({arg});
    if (!want) {
      EXPECT_TRUE(std::holds_alternative<UsageError>(r)) << arg;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Args>(r)) << arg;
    EXPECT_EQ(std::get<AntivirusArgs>(std::get<Args>(r)).on, *want) << arg;
  }
}

TEST(Antivirus, SignaturesNeedTheMainAndTheDailyDatabase) {
  // The process ID makes the directory unique to this run.
  const std::string dir = ::testing::TempDir() + "/clamav-db-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(clamavSignaturesPresent(dir));
  // The main database on its own is not enough.
  std::ofstream(dir + "/main.cvd") << "x";
  EXPECT_FALSE(clamavSignaturesPresent(dir));
  // The daily database counts in its .cld form as well as .cvd.
  std::ofstream(dir + "/daily.cld") << "x";
  EXPECT_TRUE(clamavSignaturesPresent(dir));
  std::filesystem::remove_all(dir);
}

// Hits of every tenant share one list; a domain sees its own mailboxes' only, and unreadable
// lines (the list is outside input to the agent) are skipped.
TEST(SendLimitHits, ADomainSeesItsOwnMailboxesNewestFirst) {
  // Each line is "<unix time> <limit> <mailbox>".
  const std::string entries =
      "1800000300 10 carol@b.test\n"
      "1800000200 300 bob@a.test\n"
      "garbage\n"
      "1800000150 0 zero@b.test\n"
      "1800000100 10 alice@b.test extra\n"
      "1800000050 10 dave@B.TEST\n"
      "1700000000 10 old@b.test\n";
  // For b.test from 1800000000, these lines are dropped: the a.test mailbox, "garbage", the limit
  // of 0, the line with an extra field, and the entry older than the cutoff.
  auto hits = sendLimitHitsFrom(entries, "b.test", 1800000000, 50);
  ASSERT_EQ(hits.size(), 2u);
  // A hit keeps the mailbox, the time as an ISO 8601 UTC string, and the limit that was reached.
  EXPECT_EQ(hits[0], (contract::SendLimitHit{"carol@b.test", "2027-01-15T08:05:00Z", 10}));
  // The domain matches case-insensitively, and the mailbox is kept as it was written.
  EXPECT_EQ(hits[1].mailbox, "dave@B.TEST");
  // An empty domain with a cutoff of 0 keeps every readable line of every tenant: carol, bob, dave
  // and old, which makes 4.
  EXPECT_EQ(sendLimitHitsFrom(entries, "", 0, 50).size(), 4u);
  // The cap of 1 keeps only the newest.
  EXPECT_EQ(sendLimitHitsFrom(entries, "", 0, 1).size(), 1u);
}

}  // namespace
}  // namespace drovanel::agent
