// Mailbox password hashes: made by the agent, checked by Dovecot itself when it is installed.

#include <gtest/gtest.h>

#include <unistd.h>

#include "password.hpp"
#include "platform/process.hpp"

namespace drovanel::agent {
namespace {

// Quotes, backslashes, non-ASCII text, spaces, and a password that itself looks like a hash
// prefix; each reaches doveadm as one whole argument.
const std::vector<std::string> kPasswords = {"simple", "pa\"ss'w\\ord\\\\", "Grüße ✓ with spaces", "$6$notasalt$"};

TEST(MailboxPassword, IsSha512CryptWithAFreshSalt) {
  auto a = hashMailboxPassword("secret");
  auto b = hashMailboxPassword("secret");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->rfind("{SHA512-CRYPT}$6$", 0), 0u) << *a;
  // The same password hashed twice must differ, which shows a new salt is drawn on every call.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verifyMailboxPassword(*a, "secret"));
  EXPECT_FALSE(verifyMailboxPassword(*a, "Secret"));
  // The explicit length 3 keeps the embedded NUL byte in the string; such a password must be
  // refused.
  EXPECT_FALSE(hashMailboxPassword(std::string("a\0b", 3)).ok());
}

TEST(MailboxPassword, DovecotAcceptsTheHash) {
  if (::access("/usr/bin/doveadm", X_OK) != 0) GTEST_SKIP() << "dovecot is not installed";
  for (const auto& pw : kPasswords) {
    auto hash = hashMailboxPassword(pw);
    ASSERT_TRUE(hash.ok());
    platform::ProcessSpec good{{"doveadm", "pw", "-t", *hash, "-p", pw}};
    auto r = platform::runProcess(good);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, 0) << pw << ": " << r->err;
    // A password one character off must fail, so a zero exit above means the hash really matched.
    platform::ProcessSpec bad{{"doveadm", "pw", "-t", *hash, "-p", pw + "x"}};
    r = platform::runProcess(bad);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->exitCode, 0) << pw;
  }
}

}  // namespace
}  // namespace drovanel::agent
