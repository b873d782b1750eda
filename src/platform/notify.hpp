#pragma once
// Readiness for the service manager: one datagram to the socket systemd names in NOTIFY_SOCKET.

#include "platform/error.hpp"

namespace drovanel::platform {

// Sends "READY=1" when the process was started with NOTIFY_SOCKET (a path, or an abstract name
// written with a leading "@"), then removes the variable so that children never inherit it.
// Without NOTIFY_SOCKET it does nothing and succeeds.
Status notifyReady();

}  // namespace drovanel::platform
