// Readiness reaches the service manager's datagram socket, and the variable is not passed on.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"
#include "platform/notify.hpp"

namespace env = drovanel::env;
using drovanel::testing::TempDir;

namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // name: a path, or "@..." for an abstract socket, as systemd writes it in NOTIFY_SOCKET.
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~NotifySocket() { ::close(fd_); }
  std::string receive() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::string("(nothing: ") + std::strerror(errno) + ")" : std::string(buf, n);
  }

 private:
  int fd_ = -1;
};

}  // namespace

TEST(Notify, SendsReadyToAPathOrAnAbstractSocketAndForgetsTheVariable) {
  TempDir dir;
  const std::string names[] = {dir.path() + "/notify", "@drovanel-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    NotifySocket socket(name);
    env::setEnv("NOTIFY_SOCKET", name);
    ASSERT_TRUE(drovanel::platform::notifyReady().ok());
    EXPECT_EQ(socket.receive(), "READY=1");
    // Children (sudo, the agent, shell jobs) must not be able to speak for the service.
    EXPECT_FALSE(env::lookup("NOTIFY_SOCKET").has_value());
  }
}

TEST(Notify, WithoutAServiceManagerNothingIsSent) {
  env::unsetEnv("NOTIFY_SOCKET");
  EXPECT_TRUE(drovanel::platform::notifyReady().ok());
}

TEST(Notify, AnAddressThatIsNoSocketIsAnError) {
  env::setEnv("NOTIFY_SOCKET", "relative/name");
  EXPECT_FALSE(drovanel::platform::notifyReady().ok());
  TempDir dir;
  env::setEnv("NOTIFY_SOCKET", dir.path() + "/nobody-listens");
  EXPECT_FALSE(drovanel::platform::notifyReady().ok());
}
