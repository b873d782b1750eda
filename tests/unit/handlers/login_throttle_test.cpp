// The login throttle on a clock of the test's own.

#include "handlers/login_throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures/tempdir.hpp"

using drovanel::handlers::BoundedGate;
using drovanel::handlers::clientIP;
using drovanel::handlers::LoginThrottle;
using namespace std::chrono_literals;

namespace {

using drovanel::handlers::accountKey;
using drovanel::handlers::foldEmail;
using drovanel::handlers::LoginAttempt;

class Throttle : public ::testing::Test {
 protected:
  LoginThrottle throttle{LoginThrottle::Policy{}, [this] { return now; }};
  LoginThrottle::Clock::time_point now{};

  static LoginAttempt at(const std::string& account, const std::string& network, const std::string& device = "") {
    return LoginAttempt{account, network, device};
  }
  // One attempt that fails; the wait it was refused with, if any.
  std::optional<std::chrono::seconds> failOnce(const LoginAttempt& a) {
    auto wait = throttle.begin(a);
    if (!wait) throttle.failed(a);
    return wait;
  }
};

}  // namespace

TEST_F(Throttle, FiveFreeFailuresPerAccountThenDoublingWaitsFromEveryNetwork) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(failOnce(at("user:1", "192.0.2." + std::to_string(i)))) << i;
  // The fifth failure starts the waits: 1 s, then 2, 4, 8 ... whichever network asks.
  EXPECT_FALSE(failOnce(at("user:1", "192.0.2.4")));
  for (const auto expected : {1s, 2s, 4s, 8s}) {
    EXPECT_EQ(throttle.begin(at("user:1", "198.51.100.1")), expected);
    EXPECT_EQ(throttle.begin(at("user:1", "2001:db8::/64")), expected);
    now += expected;
    EXPECT_FALSE(failOnce(at("user:1", "203.0.113.1")));
  }
  // Another account from the same networks is not held up.
  EXPECT_FALSE(throttle.begin(at("user:2", "192.0.2.1")));
  throttle.succeeded(at("user:2", "192.0.2.1"));

  // The waits stop growing at 15 minutes, and an hour without failures forgets them.
  for (int i = 0; i < 20; ++i) {
    now += 16min;
    EXPECT_FALSE(failOnce(at("user:1", "192.0.2.1")));
  }
  EXPECT_EQ(throttle.begin(at("user:1", "192.0.2.1")), 15min);
  now += 1h;
  EXPECT_FALSE(throttle.begin(at("user:1", "192.0.2.1")));
}

// The owner's browser, which signed in before and shows its device cookie, is not held back by
// an attack on the account; it has its own count.
TEST_F(Throttle, ADeviceThatSignedInBeforeIsCountedApart) {
  for (int i = 0; i < 10; ++i) failOnce(at("user:1", "203.0.113." + std::to_string(i)));
  EXPECT_TRUE(throttle.begin(at("user:1", "192.0.2.1"))) << "a client without the cookie is held";
  EXPECT_FALSE(throttle.begin(at("user:1", "192.0.2.1", "device-a")));
  throttle.succeeded(at("user:1", "192.0.2.1", "device-a"));
  // A device's own failures hold it (and only it) back.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(failOnce(at("user:1", "192.0.2.1", "device-a"))) << i;
  EXPECT_TRUE(throttle.begin(at("user:1", "192.0.2.1", "device-a")));
  EXPECT_FALSE(throttle.begin(at("user:1", "192.0.2.1", "device-b")));
}

TEST_F(Throttle, ASuccessClearsTheAccountButNotTheNetwork) {
  for (int i = 0; i < 4; ++i) failOnce(at("user:1", "192.0.2.1"));
  ASSERT_FALSE(throttle.begin(at("user:1", "192.0.2.1")));
  throttle.succeeded(at("user:1", "192.0.2.1"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(failOnce(at("user:1", "192.0.2.1"))) << i;
  EXPECT_FALSE(throttle.clean("192.0.2.1"));
  EXPECT_TRUE(throttle.clean("192.0.2.2"));
}

TEST_F(Throttle, TwentyFreeFailuresPerNetworkOverAllAccounts) {
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(failOnce(at("email:user" + std::to_string(i), "2001:db8::/64"))) << i;
  EXPECT_EQ(throttle.begin(at("email:fresh", "2001:db8::/64")), 1s);
  EXPECT_FALSE(throttle.begin(at("email:fresh", "2001:db8:0:1::/64")));
}

// Attempts still at work count: a burst cannot run more comparisons than there are free
// failures, and past them only one at a time.
TEST_F(Throttle, AttemptsInProgressCount) {
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.begin(at("user:1", "192.0.2.1"))) << i;
  EXPECT_TRUE(throttle.begin(at("user:1", "192.0.2.1")));
  throttle.abandoned(at("user:1", "192.0.2.1"));
  EXPECT_FALSE(throttle.begin(at("user:1", "192.0.2.1")));
}

// The addresses an attacker tried as different accounts, though the database finds one.
TEST(AccountKey, AnAccountIsOneKeyAndAnUnknownAddressIsFolded) {
  EXPECT_EQ(accountKey(7, "whatever@example.com"), "user:7");
  EXPECT_EQ(foldEmail("  Admin@Acc.TEST \t"), "admin@acc.test");
  EXPECT_EQ(foldEmail("ÄDMIN@acc.test"), "ädmin@acc.test") << "Latin-1 capitals fold too";
  EXPECT_EQ(foldEmail("\xC3\x97"), "\xC3\x97") << "the multiplication sign has no lower case";
  EXPECT_EQ(accountKey(std::nullopt, " Nobody@Example.com"), accountKey(std::nullopt, "nobody@example.com"));
}

TEST(LoginGate, APriorityHolderGoesFirstAndAFullGateRefusesAfterItsLimit) {
  BoundedGate gate(1);
  ASSERT_TRUE(gate.enter(false, 1s));
  EXPECT_FALSE(gate.enter(false, 20ms));
  std::atomic<int> order{0};
  int normalAt = 0, priorityAt = 0;
  std::thread normal([&] {
    if (gate.enter(false, 10s)) {
      normalAt = ++order;
      gate.leave();
    }
  });
  ASSERT_TRUE(drovanel::testing::waitFor([&] { return gate.waiting() == 1; }));
  std::thread priority([&] {
    if (gate.enter(true, 10s)) {
      priorityAt = ++order;
      gate.leave();
    }
  });
  ASSERT_TRUE(drovanel::testing::waitFor([&] { return gate.waiting() == 2; }));
  gate.leave();
  normal.join();
  priority.join();
  EXPECT_EQ(priorityAt, 1);
  EXPECT_EQ(normalAt, 2);
}

TEST(ClientIP, WithoutThePort) {
  EXPECT_EQ(clientIP("192.0.2.1:5000"), "192.0.2.1");
  EXPECT_EQ(clientIP("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(clientIP(""), "");
}
