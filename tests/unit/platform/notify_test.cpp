// Readiness reaches the service manager's datagram socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixtures/tempdir.hpp"
#include "platform/notify.hpp"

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
    // The name is copied without a terminator, and the length given to bind counts exactly
    // name.size() bytes past sun_path's offset. For "@…" the first byte becomes NUL, which puts
    // the name in Linux's abstract namespace.
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    // A five-second receive limit keeps a missing datagram from hanging the test. receive() then
    // returns "(nothing: …)" with the errno text, so the comparison fails visibly.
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

TEST(Notify, SendsReadyToAPathOrAnAbstractSocket) {
  TempDir dir;
  // The abstract name includes the PID so parallel runs cannot collide. Each socket is bound
  // before notifyReady is called, so the datagram has a receiver.
  const std::string names[] = {dir.path() + "/notify", "@drovanel-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    NotifySocket socket(name);
    ASSERT_TRUE(drovanel::platform::notifyReady(name).ok());
    EXPECT_EQ(socket.receive(), "READY=1");
  }
}

TEST(Notify, WithoutAServiceManagerNothingIsSent) {
  // An empty address stands for a process started without a service manager: this succeeds and
  // sends nothing.
  EXPECT_TRUE(drovanel::platform::notifyReady("").ok());
}

TEST(Notify, AnAddressThatIsNoSocketIsAnError) {
  // A relative name is refused, and so is an absolute path where no socket is bound.
  EXPECT_FALSE(drovanel::platform::notifyReady("relative/name").ok());
  TempDir dir;
  EXPECT_FALSE(drovanel::platform::notifyReady(dir.path() + "/nobody-listens").ok());
}
