#pragma once
// Readiness for the service manager: one datagram to the socket systemd names in NOTIFY_SOCKET.

#include <string>

#include "platform/error.hpp"

namespace drovanel::platform {

// Sends "READY=1" to socketName, the NOTIFY_SOCKET the process was started with (a path, or an
// abstract name written with a leading "@"). Empty: it does nothing and succeeds. Start-up
// keeps the variable out of the settings, so children never inherit it.
Status notifyReady(const std::string& socketName);

}  // namespace drovanel::platform
