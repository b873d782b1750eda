/*
 * Sends one "READY=1" datagram to the service manager's socket, named either by a filesystem path
 * or by an abstract name written with a leading "@".
 */
#include "platform/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>


namespace drovanel::platform {

Status notifyReady(const std::string& socket) {
  if (socket.empty()) return {};
  const std::string* socketName = &socket;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Any other first character is refused before a socket is opened.
  if ((*socketName)[0] != '/' && (*socketName)[0] != '@') return Error("NOTIFY_SOCKET is not a socket address");
  // The name must stay shorter than sun_path so that a path keeps the zeroed byte after it as its
  // terminator.
  if (socketName->size() >= sizeof(addr.sun_path)) return Error("NOTIFY_SOCKET is too long");
  std::memcpy(addr.sun_path, socketName->data(), socketName->size());
  // An abstract socket's name starts with a NUL byte in place of the "@".
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length ends exactly at the name, with no trailing NUL, since an abstract name counts every
  // byte given.
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName->size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("notify socket: ") + std::strerror(errno));
  static constexpr char kReady[] = "READY=1";
  const ssize_t sent = ::sendto(fd, kReady, sizeof(kReady) - 1, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addrLen);
  // errno is saved first because close may overwrite it.
  const int sendErrno = errno;
  ::close(fd);
  if (sent < 0) return Error(std::string("notify: ") + std::strerror(sendErrno));
  return {};
}

}  // namespace drovanel::platform
