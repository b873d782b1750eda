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

class Throttle : public ::testing::Test {
 protected:
  LoginThrottle throttle{LoginThrottle::Policy{}, [this] { return now; }};
  LoginThrottle::Clock::time_point now{};

  // One attempt that fails; the wait it was refused with, if any.
  std::optional<std::chrono::seconds> failOnce(const std::string& account, const std::string& address) {
    auto wait = throttle.begin(account, address);
    if (!wait) throttle.failed(account, address);
    return wait;
  }
};

}  // namespace

TEST_F(Throttle, FiveFreeFailuresPerAccountAndAddressThenDoublingWaits) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(failOnce("admin@example.com", "192.0.2.1")) << i;
  // The fifth failure starts the waits: 1 s, then 2, 4, 8 ...
  EXPECT_FALSE(failOnce("admin@example.com", "192.0.2.1"));
  for (const auto expected : {1s, 2s, 4s, 8s}) {
    EXPECT_EQ(throttle.begin("admin@example.com", "192.0.2.1"), expected);
    EXPECT_EQ(throttle.begin("ADMIN@example.com", "192.0.2.1"), expected) << "letter case is no way around";
    now += expected;
    EXPECT_FALSE(failOnce("admin@example.com", "192.0.2.1"));
  }
  // Another address is not held up by these failures, nor is another account from this one.
  EXPECT_FALSE(throttle.begin("admin@example.com", "192.0.2.99"));
  throttle.succeeded("admin@example.com", "192.0.2.99");
  EXPECT_FALSE(throttle.begin("other@example.com", "192.0.2.1"));
  throttle.succeeded("other@example.com", "192.0.2.1");

  // The waits stop growing at 15 minutes, and an hour without failures forgets them.
  for (int i = 0; i < 20; ++i) {
    now += 16min;
    EXPECT_FALSE(failOnce("admin@example.com", "192.0.2.1"));
  }
  EXPECT_EQ(throttle.begin("admin@example.com", "192.0.2.1"), 15min);
  now += 1h;
  EXPECT_FALSE(throttle.begin("admin@example.com", "192.0.2.1"));
}

TEST_F(Throttle, ASuccessClearsTheAccountButNotTheAddress) {
  for (int i = 0; i < 4; ++i) failOnce("admin@example.com", "192.0.2.1");
  ASSERT_FALSE(throttle.begin("admin@example.com", "192.0.2.1"));
  throttle.succeeded("admin@example.com", "192.0.2.1");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(failOnce("admin@example.com", "192.0.2.1")) << i;
  EXPECT_FALSE(throttle.clean("192.0.2.1"));
  EXPECT_TRUE(throttle.clean("192.0.2.2"));
}

TEST_F(Throttle, TwentyFreeFailuresPerAddressOverAllAccounts) {
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(failOnce("user" + std::to_string(i) + "@example.com", "192.0.2.1")) << i;
  EXPECT_EQ(throttle.begin("fresh@example.com", "192.0.2.1"), 1s);
  EXPECT_FALSE(throttle.begin("fresh@example.com", "192.0.2.2"));
}

// Attempts still at work count: a burst cannot run more comparisons than there are free
// failures, and past them only one at a time.
TEST_F(Throttle, AttemptsInProgressCount) {
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.begin("admin@example.com", "192.0.2.1")) << i;
  EXPECT_TRUE(throttle.begin("admin@example.com", "192.0.2.1"));
  throttle.abandoned("admin@example.com", "192.0.2.1");
  EXPECT_FALSE(throttle.begin("admin@example.com", "192.0.2.1"));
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
