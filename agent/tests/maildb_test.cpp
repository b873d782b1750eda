// The text Postfix and Dovecot get for their lookups in the mail database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "maildb.hpp"
#include "mailstack.hpp"

namespace drovanel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::map<std::string, std::string> maps(const std::string& hostName = "mail.example.com") {
  std::map<std::string, std::string> out;
  for (const auto& m : postfixSqlMaps(hostName)) out[m.name] = m.query;
  return out;
}

// Postfix skips a query naming %u when the key has no local part ("@domain", the catch-all), and
// %d would not be the key's own domain for "user" keys: every query works from %s alone.
TEST(PostfixSqlMaps, WorkFromTheWholeKeyOnly) {
  for (const auto& [name, query] : maps()) {
    EXPECT_THAT(query, HasSubstr("'%s'")) << name;
    EXPECT_THAT(query, Not(HasSubstr("%u"))) << name;
    EXPECT_THAT(query, Not(HasSubstr("%d"))) << name;
  }
  auto m = maps();
  EXPECT_EQ(m["domains"], "SELECT 'OK' FROM domains WHERE name = '%s'");
  EXPECT_EQ(m["senders"], "SELECT address FROM mailboxes WHERE address = '%s'");
  // The catch-all is the alias row whose address is "@domain", the key Postfix asks last.
  EXPECT_THAT(m["virtual"], HasSubstr("SELECT destinations FROM aliases WHERE address = '%s'"));
  // A mailbox maps to itself, so its domain's catch-all does not take its mail.
  EXPECT_THAT(m["virtual"], HasSubstr("SELECT address FROM mailboxes WHERE address = '%s'"));
}

// The server's name takes the SRS replies in as an alias domain, unless it is a hosted domain:
// Postfix cannot have one name in both classes.
TEST(PostfixSqlMaps, TheServerNameIsAnAliasDomainUnlessHosted) {
  EXPECT_THAT(maps("mail.example.com")["alias_domains"],
              HasSubstr("WHERE '%s' = 'mail.example.com' AND NOT EXISTS (SELECT 1 FROM domains WHERE name = '%s')"));
}

TEST(PostfixSqlMaps, FileLogsInOverTheSocketAsTheReader) {
  std::string file = postfixSqlMapFile(Layout::under("/r"), {"domains", "SELECT 1"}, "0123abcd");
  EXPECT_THAT(file, HasSubstr("\nhosts = unix:/run/mysqld/mysqld.sock\n"));  // the host's path, not the test root's
  EXPECT_THAT(file, HasSubstr("\nuser = drovanel_mail_read\npassword = 0123abcd\ndbname = drovanel_mail\nquery = SELECT 1\n"));
}

TEST(DovecotSql, QuotaFromTheRowAndThePasswordReadBack) {
  const std::string pw(48, 'a');
  std::string conf = dovecotSqlConfig(hostLayout(), pw);
  EXPECT_THAT(conf, HasSubstr("connect = host=/run/mysqld/mysqld.sock dbname=drovanel_mail user=drovanel_mail_read password=" + pw + "\n"));
  EXPECT_THAT(conf, HasSubstr("password_query = SELECT address AS user, password FROM mailboxes WHERE address = '%u'\n"));
  EXPECT_THAT(conf, HasSubstr("IF(quota_mb > 0, CONCAT('*:storage=', quota_mb, 'M'), NULL) AS quota_rule"));
  EXPECT_THAT(conf, HasSubstr("CONCAT('/var/vmail/', domain, '/', local_part) AS home"));
  EXPECT_EQ(readerPasswordIn(conf), pw);
  // Only a password of the agent's own making is taken: it goes into SQL text as it is.
  for (const auto& bad : {std::string(48, 'A'), std::string(40, 'a') + "' OR '1", std::string("abc"), std::string()}) {
    EXPECT_EQ(readerPasswordIn(dovecotSqlConfig(hostLayout(), bad)), "") << bad;
  }
  EXPECT_EQ(readerPasswordIn(""), "");
}

TEST(MailPackages, IncludeTheSqlLookups) {
  EXPECT_THAT(mailPackages(), ::testing::IsSupersetOf({"postfix-mysql", "dovecot-mysql", "mariadb-server"}));
}

}  // namespace
}  // namespace drovanel::agent
